/*
 * Holds the process's one runtime link: the target address and the communicator that opens its
 * port and carries read-writes. OpenZelConnection keeps a port already enabled,
 * RefreshTargetAddress points Addr at the local address with the runtime's port, and ZelReadWrite
 * sends every exchange to Addr, which stays zero until a refresh succeeds.
 */
#include "ZelCommunication.h"

ZelAddr Addr{};
PZelAddr const pAddr = &Addr;
ZelCommunicatior communicator;

void ZelCommunicatior::OpenZelConnection() {
    int32_t nEnabled = 0;
    ZelKroPortEnabled(&nEnabled);
    if (nEnabled != 0)
        return; // a port of this process is open already: keep using it
    // A port this object still holds but that is no longer enabled is closed first, so nPort never
    // names an old port.
    if (nPort != 0)
        CloseZelConnection();
    nPort = ZelPortOpen();
}

void ZelCommunicatior::CloseZelConnection() {
    ZelPortClose();
    nPort = 0;
}

int32_t ZelCommunicatior::ZelReadWrite(uint32_t indexGroup, uint32_t indexOffset,
                                       uint32_t readLength, void* pReadData, uint32_t writeLength,
                                       void* pWriteData, uint32_t* pBytesRead) {
    return ZelSyncReadWriteReqEx(pAddr, indexGroup, indexOffset, readLength, pReadData, writeLength,
                                 pWriteData, pBytesRead);
}

void ZelCommunicatior::RefreshTargetAddress() {
    int32_t nEnabled = 0;
    ZelKroPortEnabled(&nEnabled);
    if (nEnabled == 0)
        return;
    // On a failed lookup the port is not set to the runtime's.
    if (ZelGetLocalAddress(pAddr) != 0)
        return;
    Addr.port = ZEL_RUNTIME_PORT;
}
