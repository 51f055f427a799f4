// The command channel: one command per POST under the service prefix, answered with raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The exchange buffer with the PLC runtime: the gateway's worker owns it, and points this at it
// while it lives. `_mutex` guards the buffer and the link traffic of the command channel.
extern char* commandBuffer;
extern std::mutex _mutex;

// Size of the exchange buffer; also the reply capacity announced to clients.
constexpr uint32_t COMMAND_BUFFER_SIZE = 50000;

// The commands, by the number decoded from a body's command word.
enum ECommand : uint32_t {
    COMMAND_SESSION_OPEN = 1,     // point the link at the runtime; reply the session parameters
    COMMAND_RUNTIME_EXCHANGE = 2, // relay the payload to the runtime; reply its answer
    COMMAND_ADDRESS = 3,          // reply the address text
};

// How a command was answered.
enum class ECommandOutcome {
    Reply,    // its reply bytes (none: the empty reply)
    Busy,     // not taken: too many commands wait for the link
    Expired,  // not carried out: it waited for its turn longer than the link's time-out
    Stopping, // not carried out: the server stops
    Failed,   // carrying it out threw: sError says what
};

// A command's answer: its reply bytes and the link's status (an exchange's; 0 otherwise).
struct CCommandAnswer {
    ECommandOutcome eOutcome = ECommandOutcome::Reply;
    std::unique_ptr<char[]> pBytes; // none for the empty reply
    size_t nSize = 0;
    int32_t nStatus = 0;
    std::string sError;
};

// A body's private copy: its bytes and one zero byte more, so a missing second byte reads as
// zero.
struct CCommandBody {
    std::unique_ptr<char[]> pCopy;
    size_t nSize = 0;
};
CCommandBody CopyCommandBody(std::string_view body);

// Reads the command number from the first bytes of a body copy (zero-padded by one byte).
uint32_t DecodeCommand(char const* pCopy);

// Whether a body's command calls the link: session open, and an exchange with a whole command
// word. The others are answered without it.
bool CommandNeedsLink(CCommandBody const& body);

// Carries out the command of a body copy, the link calls included, and answers it. Blocks for as
// long as the link takes: only the gateway's worker calls it for commands that need the link.
CCommandAnswer CarryOutCommand(CCommandBody const& body);
