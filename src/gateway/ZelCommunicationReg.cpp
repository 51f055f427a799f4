#include "ZelCommunicationReg.h"

#include "ZelCommunication.h"

#include <cstring>

static const char* const ORVANE_KEY = "Software\\Mervold\\Orvane3";
constexpr uint32_t VERSION_CAPACITY = 10;
constexpr uint32_t DIRECTORY_CAPACITY = 1024;
constexpr uint32_t ALLOWED_HOSTS_CAPACITY = 4096;

CZelRegKey::~CZelRegKey() {
    if (pSync != nullptr)
        pSync->Release();
}

void CZelRegKey::SetKey(const char* keyPath) {
    sKey = keyPath ? keyPath : "";
}

void CZelRegKey::SetKeyValueName(const char* valueName, std::string& request) {
    request = sKey;
    request.push_back('\0');
    if (valueName != nullptr)
        request.append(valueName);
}

uint8_t* CZelRegKey::GetBuffer() {
    if (!pBuffer) {
        pBuffer.reset(new uint8_t[ZEL_REGISTRY_BUFFER_SIZE]);
        nBufferLen = ZEL_REGISTRY_BUFFER_SIZE;
    }
    return pBuffer.get();
}

IZelSync* CZelRegKey::GetZelSync() {
    if (pSync == nullptr)
        pSync = CreateZelSync();
    return pSync;
}

IZelSync* CZelRegKey::CreateZelSync() {
    IZelClient* pClient = nullptr;
    if (CreateZelClient(&pClient) < 0 || pClient == nullptr)
        return nullptr;
    ZelNetId netId{}; // the local system
    IZelSync* pNewSync = nullptr;
    int32_t nStatus =
        pClient->CreateSync(&netId, ZEL_REGISTRY_PORT, 0, &pNewSync, 0, vtMissing, vtMissing);
    pClient->Release();
    if (nStatus < 0) {
        if (pNewSync != nullptr)
            pNewSync->Release();
        return nullptr;
    }
    return pNewSync;
}

std::string RegValueText(const char* buffer, uint32_t nReceived) {
    return std::string(buffer, strnlen(buffer, nReceived));
}

int32_t GetCurrentVersionKeyName(char* buffer, uint64_t nSize) {
    std::string sName = ORVANE_KEY;
    COvReg<CZelRegKey> key;
    int32_t nStatus = key.Open(HKEY_LOCAL_MACHINE, sName.c_str(), KEY_READ);
    if (nStatus == ERROR_SUCCESS) {
        char version[VERSION_CAPACITY];
        uint32_t nLen = VERSION_CAPACITY;
        nStatus = key.QueryStringValue("CurrentVersion", version, &nLen);
        if (nStatus == ERROR_SUCCESS) {
            sName += "\\";
            sName += RegValueText(version, nLen);
        }
    }
    key.Close();
    if (nStatus == ERROR_SUCCESS) {
        if (nSize < sName.size() + 1)
            return ERROR_MORE_DATA;
        std::memcpy(buffer, sName.c_str(), sName.size() + 1);
    }
    return nStatus;
}

std::string GetCurrentVersionKeyName() {
    char buffer[1024];
    if (GetCurrentVersionKeyName(buffer, sizeof(buffer)) == ERROR_SUCCESS)
        return buffer;
    return std::string();
}

// Reads a directory value of the current version's key; false when it can't be read.
static bool QueryDirectory(COvReg<CZelRegKey>& key, const char* valueName, std::string& value) {
    char buffer[DIRECTORY_CAPACITY];
    uint32_t nLen = DIRECTORY_CAPACITY;
    if (key.QueryStringValue(valueName, buffer, &nLen) != ERROR_SUCCESS)
        return false;
    value = RegValueText(buffer, nLen);
    return true;
}

static void EndWithSlash(std::string& path) {
    if (!path.empty() && path.back() != '/')
        path += '/';
}

// Opens the current version's key, which holds the directories and the server's settings.
static bool OpenVersionKey(COvReg<CZelRegKey>& key) {
    return key.Open(HKEY_LOCAL_MACHINE, GetCurrentVersionKeyName().c_str(), KEY_READ) ==
           ERROR_SUCCESS;
}

bool ZelCommunicatior::GetOvInstallPath(std::string& path) {
    path.clear();
    COvReg<CZelRegKey> key;
    if (!OpenVersionKey(key))
        return false;
    if (!QueryDirectory(key, "InstallDir", path))
        return false;
    EndWithSlash(path);
    return true;
}

bool ZelCommunicatior::GetOvBootPath(std::string& path) {
    auto const eSource = FindOvBootPath(path);
    return eSource == EBootDirSource::BootDir || eSource == EBootDirSource::InstallDir;
}

// Whether the registry could be asked at all shows in the platform's current version, which
// every installation has: a registry that can't give it does not answer (yet), one that gives it
// has answered the directories too.
EBootDirSource ZelCommunicatior::FindOvBootPath(std::string& path) {
    path.clear();
    std::string const sVersionKey = GetCurrentVersionKeyName();
    if (sVersionKey.empty())
        return EBootDirSource::NoAnswer;
    COvReg<CZelRegKey> key;
    if (key.Open(HKEY_LOCAL_MACHINE, sVersionKey.c_str(), KEY_READ) != ERROR_SUCCESS)
        return EBootDirSource::NotSet;
    EBootDirSource eSource = EBootDirSource::BootDir;
    if (!QueryDirectory(key, "BootDir", path)) {
        if (!QueryDirectory(key, "InstallDir", path)) {
            path.clear();
            return EBootDirSource::NotSet;
        }
        path += "Boot/"; // the install directory's own separator is kept as it is
        eSource = EBootDirSource::InstallDir;
    }
    EndWithSlash(path);
    return eSource;
}

bool ZelCommunicatior::GetVelmoraAccessLog(std::string& path) {
    path.clear();
    COvReg<CZelRegKey> key;
    if (!OpenVersionKey(key))
        return false;
    return QueryDirectory(key, "VelmoraAccessLog", path);
}

bool ZelCommunicatior::GetVelmoraAllowedHosts(std::string& hosts) {
    hosts.clear();
    COvReg<CZelRegKey> key;
    if (!OpenVersionKey(key))
        return false;
    char buffer[ALLOWED_HOSTS_CAPACITY];
    uint32_t nLen = ALLOWED_HOSTS_CAPACITY;
    if (key.QueryStringValue("VelmoraAllowedHosts", buffer, &nLen) != ERROR_SUCCESS)
        return false;
    hosts = RegValueText(buffer, nLen);
    return true;
}
