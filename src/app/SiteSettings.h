// What the registry says of the site: the document root and where it came from, the further
// names to answer to, the access log. A value whose read got no answer is asked for again
// (CRegistryRetry) until the registry answers it; what was answered stays.
#pragma once

#include "ZelCommunication.h"

#include <cstdint>
#include <string>
#include <vector>

// The boot directory when the registry gives none.
constexpr char FALLBACK_BOOT_DIR[] = "/usr/local/etc/Orvane/3.1/Boot/";

struct CSiteSettings {
    std::string sDocRoot; // the fallback's until the boot directory is answered
    EBootDirSource eSource = EBootDirSource::NoAnswer;
    std::string sAllowedHosts;
    std::string sAccessLog;
    // HTTPS: the certificate's and the key's paths (both set: TLS on), the port's text.
    std::string sTlsCertificate;
    std::string sTlsKey;
    std::string sTlsPort;
    // The values whose reads got no answer yet, by name; all of them while the registry does
    // not answer at all.
    std::vector<std::string> pending;
    // The link's status of the last read that got no answer (ZEL_ERR_ACCESS_DENIED: the link
    // refuses this program).
    int32_t nLinkStatus = 0;
    // Which values are answered (the Answered* bits).
    unsigned nAnswered = 0;

    bool Complete() const { return pending.empty(); }
};

// Reads through the link (`communicator`) the values `settings` still lacks (all of them at
// first); true when any of them was answered now.
bool ReadSiteSettings(CSiteSettings& settings);

// The TLS port the settings name (the default when none); 0 when the text is not a port.
unsigned short TlsPort(CSiteSettings const& settings);

// Where the document root came from, and what is still being asked, as the start line and the
// switch line say it.
std::string SourceText(CSiteSettings const& settings);
