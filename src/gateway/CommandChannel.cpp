#include "CommandChannel.h"

#include "ZelCommunication.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

std::mutex _mutex;

static const int s_iSessionId = 1;

// Size of the buffers that the reply texts are formatted into.
constexpr size_t REPLY_TEXT_SIZE = 40;
// The command word's size; the payload follows it.
constexpr size_t COMMAND_WORD_SIZE = 4;

uint32_t DecodeCommand(char const* pBody) {
    auto const b0 = static_cast<int8_t>(pBody[0]);
    int32_t nValue;
    if (b0 >= 'A') {
        // Letter form: two letters read as hexadecimal digits, 'A' standing for 0.
        auto const b1 = static_cast<int8_t>(pBody[1]);
        nValue = (b0 - 'A') * 16 + (b1 - 'A');
    } else {
        nValue = b0;
    }
    return static_cast<uint32_t>(nValue) & 0x7FFFFFFFu;
}

CCommand ReadCommand(std::string&& body) {
    CCommand command;
    command.sBody = std::move(body);
    // c_str(): the string's own zero byte stands in for a missing second byte.
    command.nCommand = DecodeCommand(command.sBody.c_str());
    return command;
}

bool CommandNeedsLink(CCommand const& command) {
    switch (command.nCommand) {
    case COMMAND_SESSION_OPEN:
        return true;
    case COMMAND_RUNTIME_EXCHANGE:
        return command.sBody.size() >= COMMAND_WORD_SIZE;
    default:
        return false;
    }
}

const char* CommandKind(CCommand const& command) {
    switch (command.nCommand) {
    case COMMAND_SESSION_OPEN:
        return "session";
    case COMMAND_RUNTIME_EXCHANGE:
        return "exchange";
    case COMMAND_ADDRESS:
        return "address";
    default:
        return "other";
    }
}

size_t CommandPayload(CCommand const& command) {
    return command.sBody.size() > COMMAND_WORD_SIZE ? command.sBody.size() - COMMAND_WORD_SIZE : 0;
}

namespace {

// A reply text formatted into a buffer of its own.
CCommandAnswer TextAnswer(char const* format, ...) __attribute__((format(printf, 1, 2)));
CCommandAnswer TextAnswer(char const* format, ...) {
    CCommandAnswer answer;
    answer.pBytes.reset(new char[REPLY_TEXT_SIZE]);
    va_list args;
    va_start(args, format);
    // Always terminated; a text that does not fit is cut.
    vsnprintf(answer.pBytes.get(), REPLY_TEXT_SIZE, format, args);
    va_end(args);
    answer.nSize = std::strlen(answer.pBytes.get());
    return answer;
}

// Points the link at the runtime and answers the session parameters.
CCommandAnswer SessionOpen() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A link port that could not be opened at start (no link then) is opened now, so the
        // link comes back without a restart.
        communicator.OpenZelConnection();
        communicator.RefreshTargetAddress();
    }
    return TextAnswer("|%d|%d|%d|%s|", int(COMMAND_BUFFER_SIZE), 0, s_iSessionId, "false");
}

// Relays the payload behind the command word to the runtime (in place, from the body) and
// answers its reply, copied out of the exchange buffer before the lock is given up. A failed
// exchange is the empty reply.
CCommandAnswer RuntimeExchange(CCommand const& command, char* commandBuffer) {
    CCommandAnswer answer;
    // A body without a whole command word gets the empty reply.
    if (command.sBody.size() < COMMAND_WORD_SIZE || commandBuffer == nullptr)
        return answer;
    std::lock_guard<std::mutex> lock(_mutex);
    uint32_t nRead = 0;
    answer.bRuntimeReached = true;
    answer.nStatus = communicator.ZelReadWrite(
        ZEL_RUNTIME_INDEX_GROUP, ZEL_RUNTIME_INDEX_OFFSET, COMMAND_BUFFER_SIZE, commandBuffer,
        static_cast<uint32_t>(command.sBody.size() - COMMAND_WORD_SIZE),
        const_cast<char*>(command.sBody.data()) + COMMAND_WORD_SIZE, &nRead);
    if (answer.nStatus == 0) {
        answer.nSize = std::min<size_t>(nRead, COMMAND_BUFFER_SIZE);
        if (answer.nSize > 0) {
            answer.pBytes.reset(new char[answer.nSize]);
            std::memcpy(answer.pBytes.get(), commandBuffer, answer.nSize);
        }
    }
    return answer;
}

} // namespace

CCommandAnswer CarryOutCommand(CCommand const& command, char* commandBuffer) {
    switch (command.nCommand) {
    case COMMAND_SESSION_OPEN:
        return SessionOpen();
    case COMMAND_RUNTIME_EXCHANGE:
        return RuntimeExchange(command, commandBuffer);
    case COMMAND_ADDRESS:
        return TextAnswer("IPv4:%s|", "::1");
    default:
        return CCommandAnswer{};
    }
}
