// What the registry says of the site: the document root and where it came from, the further
// names to answer to, the access log.
#pragma once

#include "ZelCommunication.h"

#include <string>

// The boot directory when the registry gives none.
constexpr char FALLBACK_BOOT_DIR[] = "/usr/local/etc/Orvane/3.1/Boot/";

struct CSiteSettings {
    std::string sDocRoot;
    EBootDirSource eSource = EBootDirSource::NoAnswer;
    std::string sAllowedHosts;
    std::string sAccessLog;
};

// Reads the settings through the link (`communicator`); the fallback root when the registry
// gives no boot directory.
CSiteSettings ReadSiteSettings();

// Where the document root came from, as the start line says it.
const char* SourceText(EBootDirSource eSource);
