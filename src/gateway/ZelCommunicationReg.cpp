/*
 * Reads string values of the platform registry from the registry service over the link, one
 * request per value. COvReg opens a key by recording its path and making the requester
 * (CZelRegKey's sync); each query sends key path, NUL, value name and reads the answer into the
 * caller's buffer. ReadRegistryString sorts a read into Value, Absent or NoAnswer by the link's
 * last status, and ReadVersionKey and FindOvBootPath build on it. GetCurrentVersionKeyName and
 * GetOvInstallPath use plain status codes, which do not tell a missing value from no answer.
 */
#include "ZelCommunicationReg.h"

#include "ZelCommunication.h"

#include <cstring>

static const char* const ORVANE_KEY = "Software\\Mervold\\Orvane3";
constexpr uint32_t VERSION_CAPACITY = 10;
constexpr uint32_t DIRECTORY_CAPACITY = REG_DIRECTORY_CAPACITY;

// Releases the requester that GetZelSync made on first use; the buffer frees itself.
CZelRegKey::~CZelRegKey() {
    if (pSync != nullptr)
        pSync->Release();
}

void CZelRegKey::SetKey(const char* keyPath) {
    sKey = keyPath ? keyPath : "";
}

void CZelRegKey::SetKeyValueName(const char* valueName, std::string& request) {
    request = sKey;
    // The request goes out with its own trailing NUL as well, so the service gets path, NUL, name,
    // NUL.
    request.push_back('\0');
    if (valueName != nullptr)
        request.append(valueName);
}

uint8_t* CZelRegKey::GetBuffer() {
    // Made on first use only, by a query that passes no buffer of its own.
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
    // Each failure gives nullptr, which COvReg::OpenInternalA turns into ERROR_ACCESS_DENIED.
    if (CreateZelClient(&pClient) < 0 || pClient == nullptr)
        return nullptr;
    ZelNetId netId{}; // the local system
    IZelSync* pNewSync = nullptr;
    int32_t nStatus =
        pClient->CreateSync(&netId, ZEL_REGISTRY_PORT, 0, &pNewSync, 0, vtMissing, vtMissing);
    // Only the sync is kept; the client is released here whether or not the sync was made.
    pClient->Release();
    if (nStatus < 0) {
        if (pNewSync != nullptr)
            pNewSync->Release();
        return nullptr;
    }
    return pNewSync;
}

std::string RegValueText(const char* buffer, uint32_t nReceived) {
    // strnlen stops at nReceived, so a value sent without a NUL is taken whole: 3 bytes "abc" give
    // "abc".
    return std::string(buffer, strnlen(buffer, nReceived));
}

int32_t GetCurrentVersionKeyName(char* buffer, uint64_t nSize) {
    std::string sName = ORVANE_KEY;
    COvReg<CZelRegKey> key;
    int32_t nStatus = key.Open(HKEY_LOCAL_MACHINE, sName.c_str(), KEY_READ);
    if (nStatus == ERROR_SUCCESS) {
        char version[VERSION_CAPACITY];
        uint32_t nLen = VERSION_CAPACITY;
        // nLen goes in as 10 and comes back as the bytes received, which RegValueText cuts at the
        // first NUL.
        nStatus = key.QueryStringValue("CurrentVersion", version, &nLen);
        if (nStatus == ERROR_SUCCESS) {
            sName += "\\";
            sName += RegValueText(version, nLen);
        }
    }
    // Closed on every path; nStatus still holds the status of the first step that failed.
    key.Close();
    if (nStatus == ERROR_SUCCESS) {
        // The name needs room for its NUL: a 40-character name needs nSize of at least 41, else
        // ERROR_MORE_DATA and the buffer is left untouched.
        if (nSize < sName.size() + 1)
            return ERROR_MORE_DATA;
        std::memcpy(buffer, sName.c_str(), sName.size() + 1);
    }
    return nStatus;
}

CRegRead ReadRegistryString(std::string const& keyPath, const char* valueName, uint32_t nCapacity) {
    CRegRead read;
    COvReg<CZelRegKey> key;
    // With the local-machine root, the open fails only when the requester can't be made, so the
    // read stays NoAnswer with nStatus 0.
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS)
        return read; // no requester: the link library can't reach its registry service
    std::unique_ptr<char[]> buffer(new char[nCapacity]);
    uint32_t nLen = nCapacity;
    if (key.QueryStringValue(valueName, buffer.get(), &nLen) == ERROR_SUCCESS) {
        read.eAnswer = ERegAnswer::Value;
        read.sText = RegValueText(buffer.get(), nLen);
    } else if (key.pKey->nLastStatus == ZEL_ERR_NOT_FOUND) {
        read.eAnswer = ERegAnswer::Absent;
    } else {
        read.nStatus = key.pKey->nLastStatus;
    }
    return read;
}

CRegRead ReadVersionKey() {
    CRegRead read = ReadRegistryString(ORVANE_KEY, "CurrentVersion", VERSION_CAPACITY);
    if (read.eAnswer == ERegAnswer::Value)
        read.sText = std::string(ORVANE_KEY) + "\\" + read.sText;
    return read;
}

std::string GetCurrentVersionKeyName() {
    char buffer[1024];
    // On any failure, a name of 1024 bytes or more included, the name is empty and OpenVersionKey
    // opens the empty key path.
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
    // An empty path stays empty, so a missing directory never becomes "/".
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
    // NotSet and NoAnswer both give false, with the path empty.
    return eSource == EBootDirSource::BootDir || eSource == EBootDirSource::InstallDir;
}

// The registry's answers told apart: a read that got no answer is NoAnswer, never "not set".
// Without a version the values are read under the empty key path.
EBootDirSource ZelCommunicatior::FindOvBootPath(std::string& path) {
    return FindOvBootPath(ReadVersionKey(), path);
}

EBootDirSource ZelCommunicatior::FindOvBootPath(CRegRead const& version, std::string& path) {
    path.clear();
    if (version.eAnswer == ERegAnswer::NoAnswer)
        return EBootDirSource::NoAnswer;
    // An Absent version reads under the empty key path, the same steps as under a version's key.
    std::string const sKey = version.eAnswer == ERegAnswer::Value ? version.sText : "";
    CRegRead read = ReadRegistryString(sKey, "BootDir", DIRECTORY_CAPACITY);
    EBootDirSource eSource = EBootDirSource::BootDir;
    // Only an Absent BootDir falls back to InstallDir; a BootDir read that got no answer goes on
    // to the check below and is not retried there.
    if (read.eAnswer == ERegAnswer::Absent) {
        read = ReadRegistryString(sKey, "InstallDir", DIRECTORY_CAPACITY);
        if (read.eAnswer == ERegAnswer::Absent)
            return EBootDirSource::NotSet;
        read.sText += "Boot/"; // the install directory's own separator is kept as it is
        eSource = EBootDirSource::InstallDir;
    }
    // Either read without an answer ends here with the path empty. Example: BootDir Absent,
    // InstallDir "/opt/x/" give "/opt/x/Boot/" from InstallDir.
    if (read.eAnswer == ERegAnswer::NoAnswer)
        return EBootDirSource::NoAnswer;
    path = read.sText;
    EndWithSlash(path);
    return eSource;
}
