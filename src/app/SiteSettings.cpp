#include "SiteSettings.h"

// The document root's folder, right after the boot directory.
static const char* const DOC_ROOT_FOLDER = "Plc";

CSiteSettings ReadSiteSettings() {
    CSiteSettings settings;
    std::string sBootPath;
    settings.eSource = communicator.FindOvBootPath(sBootPath);
    if (settings.eSource == EBootDirSource::NotSet || settings.eSource == EBootDirSource::NoAnswer)
        sBootPath = FALLBACK_BOOT_DIR;
    settings.sDocRoot = sBootPath + DOC_ROOT_FOLDER;
    // None when the values can't be read.
    communicator.GetVelmoraAllowedHosts(settings.sAllowedHosts);
    communicator.GetVelmoraAccessLog(settings.sAccessLog);
    return settings;
}

const char* SourceText(EBootDirSource eSource) {
    switch (eSource) {
    case EBootDirSource::BootDir:
        return "the registry's BootDir";
    case EBootDirSource::InstallDir:
        return "the registry's InstallDir followed by Boot/: it has no BootDir";
    case EBootDirSource::NotSet:
        return "the fallback: the registry has neither BootDir nor InstallDir";
    case EBootDirSource::NoAnswer:
        break;
    }
    return "the fallback: the registry does not answer yet; asking again in the background";
}
