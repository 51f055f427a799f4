// The command channel: one command per POST under the service prefix, answered with raw bytes.
#pragma once

#include "CommandCall.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Guards the link traffic of the command channel: the target's refresh and each exchange with
// the copy of its answer out of the exchange buffer.
extern std::mutex _mutex;

// Size of the exchange buffer; also the reply capacity announced to clients.
constexpr uint32_t COMMAND_BUFFER_SIZE = 50000;

// The commands, by the number decoded from a body's command word.
enum ECommand : uint32_t {
    COMMAND_SESSION_OPEN = 1,     // point the link at the runtime; reply the session parameters
    COMMAND_RUNTIME_EXCHANGE = 2, // relay the payload to the runtime; reply its answer
    COMMAND_ADDRESS = 3,          // reply the address text
};

// A command as it was read once from its body: its number, and the body itself, whose string
// ends in a zero byte, so a missing second byte of the command word reads as zero.
struct CCommand {
    uint32_t nCommand = 0;
    std::string sBody;
};
CCommand ReadCommand(std::string&& body);

// Reads the command number from the first bytes of a body (zero-padded by one byte).
uint32_t DecodeCommand(char const* pBody);

// Whether a command calls the link: session open, and an exchange with a whole command word.
// The others are answered without it.
bool CommandNeedsLink(CCommand const& command);

// For the access log: the command's kind ("session", "exchange", "address", "other") and its
// payload's bytes.
const char* CommandKind(CCommand const& command);
size_t CommandPayload(CCommand const& command);

// Carries out a command, the link calls included, and answers it; an exchange's answer comes
// through the exchange buffer `commandBuffer` (COMMAND_BUFFER_SIZE bytes). Blocks for as long as
// the link takes: only the gateway's worker calls it for commands that need the link.
CCommandAnswer CarryOutCommand(CCommand const& command, char* commandBuffer);
