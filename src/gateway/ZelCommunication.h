// The runtime link: the program's port on the link, the target of the PLC runtime and its
// read-writes; also the install and boot directory queries over the registry.
#pragma once

#include "OvZel.h"

#include <cstdint>
#include <string>

// Target of the runtime exchanges: zero until the first successful refresh.
extern ZelAddr Addr;
extern PZelAddr const pAddr;

// Link port of the PLC runtime, and where its exchanges are addressed.
constexpr uint16_t ZEL_RUNTIME_PORT = 851;
constexpr uint32_t ZEL_RUNTIME_INDEX_GROUP = 42;
constexpr uint32_t ZEL_RUNTIME_INDEX_OFFSET = 42;

// Where the boot directory came from.
enum class EBootDirSource {
    BootDir,    // the version key's "BootDir"
    InstallDir, // no "BootDir": the "InstallDir" followed by "Boot/"
    NotSet,     // the registry answered, and has neither
    NoAnswer,   // the registry could not be asked: the link or its registry service does not
                // answer yet (the platform's current version can't be read)
};

struct CRegRead; // a registry read's answer (ZelCommunicationReg.h)

class ZelCommunicatior {
public:
    ZelCommunicatior() = default;

    void OpenZelConnection();
    void CloseZelConnection();
    int32_t ZelReadWrite(uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength,
                         void* pReadData, uint32_t writeLength, void* pWriteData,
                         uint32_t* pBytesRead);
    void RefreshTargetAddress();

    bool GetOvInstallPath(std::string& path);
    bool GetOvBootPath(std::string& path);
    // GetOvBootPath and where its answer came from (EBootDirSource).
    EBootDirSource FindOvBootPath(std::string& path);
    // The same under a version key already read (ReadVersionKey: `version`), so that a caller that
    // reads more values there asks for the version once.
    EBootDirSource FindOvBootPath(CRegRead const& version, std::string& path);

    int64_t nPort = 0; // the port this object opened; 0 when none is held
};

// The one runtime link of the process.
extern ZelCommunicatior communicator;
