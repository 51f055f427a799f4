/*
 * Fills CSiteSettings from the registry through the link, reading only the values whose answered
 * bit is still clear, so repeated calls fill in what earlier ones missed. Each read either gets an
 * answer, which sets its bit and makes the call report something new, or none, which names the
 * value in pending and keeps the link's status. TlsPort turns the port text into a number, and
 * SourceText phrases where the document root came from.
 */
#include "SiteSettings.h"

#include "HttpTlsContext.h"
#include "ZelCommunicationReg.h"

// The document root's folder, right after the boot directory.
static const char* const DOC_ROOT_FOLDER = "Plc";

namespace {

// One bit per value in nAnswered; once a bit is set its value is not read again.
enum : unsigned {
    ANSWERED_BOOT_DIR = 1u << 0,
    ANSWERED_ALLOWED_HOSTS = 1u << 1,
    ANSWERED_ACCESS_LOG = 1u << 2,
    ANSWERED_TLS_CERTIFICATE = 1u << 3,
    ANSWERED_TLS_KEY = 1u << 4,
    ANSWERED_TLS_PORT = 1u << 5,
};

// A value of the version key, taken when the registry answers for it (a value that is not set
// is an empty text); its name kept as pending otherwise.
void ReadValue(CSiteSettings& settings, std::string const& sKey, const char* pName,
               uint32_t nCapacity, unsigned nBit, std::string& value, bool& bNew) {
    if (settings.nAnswered & nBit)
        return;
    CRegRead const read = ReadRegistryString(sKey, pName, nCapacity);
    // No answer leaves the value and its bit untouched; the status kept lets SourceText tell a
    // refused link from a silent one.
    if (read.eAnswer == ERegAnswer::NoAnswer) {
        settings.pending.push_back(pName);
        settings.nLinkStatus = read.nStatus;
        return;
    }
    value = read.sText;
    settings.nAnswered |= nBit;
    bNew = true;
}

} // namespace

bool ReadSiteSettings(CSiteSettings& settings) {
    // Until the boot directory is answered, the document root is the fallback boot directory
    // followed by Plc.
    if (settings.sDocRoot.empty())
        settings.sDocRoot = std::string(FALLBACK_BOOT_DIR) + DOC_ROOT_FOLDER;
    // Rebuilt on each call, so it names only what this call could not read.
    settings.pending.clear();
    CRegRead const version = ReadVersionKey();
    // Without a version answer nothing else is read: pending holds only CurrentVersion, and values
    // answered earlier keep their bits.
    if (version.eAnswer == ERegAnswer::NoAnswer) {
        settings.nLinkStatus = version.nStatus;
        settings.pending.push_back("CurrentVersion");
        return false;
    }
    // Without a version the values are read under the empty key path.
    std::string const sKey = version.eAnswer == ERegAnswer::Value ? version.sText : "";
    bool bNew = false;
    if (!(settings.nAnswered & ANSWERED_BOOT_DIR)) {
        std::string sBootPath;
        auto const eSource = communicator.FindOvBootPath(version, sBootPath);
        if (eSource == EBootDirSource::NoAnswer) {
            settings.pending.push_back("BootDir");
        } else {
            settings.eSource = eSource;
            // NotSet still counts as answered: the source is recorded, and the document root stays
            // the fallback's.
            if (eSource != EBootDirSource::NotSet)
                settings.sDocRoot = sBootPath + DOC_ROOT_FOLDER;
            settings.nAnswered |= ANSWERED_BOOT_DIR;
            bNew = true;
        }
    }
    ReadValue(settings, sKey, "VelmoraAllowedHosts", REG_LIST_CAPACITY, ANSWERED_ALLOWED_HOSTS,
              settings.sAllowedHosts, bNew);
    ReadValue(settings, sKey, "VelmoraAccessLog", REG_DIRECTORY_CAPACITY, ANSWERED_ACCESS_LOG,
              settings.sAccessLog, bNew);
    ReadValue(settings, sKey, "VelmoraTlsCertificate", REG_DIRECTORY_CAPACITY,
              ANSWERED_TLS_CERTIFICATE, settings.sTlsCertificate, bNew);
    ReadValue(settings, sKey, "VelmoraTlsKey", REG_DIRECTORY_CAPACITY, ANSWERED_TLS_KEY,
              settings.sTlsKey, bNew);
    ReadValue(settings, sKey, "VelmoraTlsPort", REG_DIRECTORY_CAPACITY, ANSWERED_TLS_PORT,
              settings.sTlsPort, bNew);
    return bNew;
}

unsigned short TlsPort(CSiteSettings const& settings) {
    if (settings.sTlsPort.empty())
        return default_tls_port;
    unsigned long nPort = 0;
    for (char c : settings.sTlsPort) {
        // The bound is checked before each further digit: "70000" reaches 70000 and is refused
        // below, "700000" is refused on its last digit; "0" and "-1" also give 0.
        if (c < '0' || c > '9' || nPort > 65535)
            return 0;
        nPort = nPort * 10 + static_cast<unsigned long>(c - '0');
    }
    return nPort >= 1 && nPort <= 65535 ? static_cast<unsigned short>(nPort) : 0;
}

std::string SourceText(CSiteSettings const& settings) {
    std::string sText;
    switch (settings.eSource) {
    case EBootDirSource::BootDir:
        sText = "the registry's BootDir";
        break;
    case EBootDirSource::InstallDir:
        sText = "the registry's InstallDir followed by Boot/: it has no BootDir";
        break;
    case EBootDirSource::NotSet:
        sText = "the fallback: the registry has neither BootDir nor InstallDir";
        break;
    case EBootDirSource::NoAnswer:
        // A refused link is named first; with no value answered at all, the registry is said not
        // to answer yet.
        if (settings.nLinkStatus == ZEL_ERR_ACCESS_DENIED)
            sText = "the fallback: the link refuses this program (permission denied)";
        else if (settings.nAnswered == 0)
            sText = "the fallback: the registry does not answer yet";
        else
            sText = "the fallback: the registry did not answer for BootDir";
        break;
    }
    if (settings.pending.empty())
        return sText;
    // With nothing answered, the pending names are left out.
    if (settings.nAnswered == 0)
        return sText + "; asking again in the background";
    sText += "; asking again in the background for ";
    // Pending BootDir and VelmoraTlsKey read "…in the background for BootDir, VelmoraTlsKey".
    for (size_t i = 0; i < settings.pending.size(); ++i)
        sText += (i == 0 ? "" : ", ") + settings.pending[i];
    return sText;
}
