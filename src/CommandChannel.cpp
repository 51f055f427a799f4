#include "CommandChannel.h"

#include "ProcessObjects.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace http = boost::beast::http;

static int s_iSessionId = 1;

// Size of the buffers that the reply texts are formatted into.
constexpr size_t REPLY_TEXT_SIZE = 40;
// The command word's size; the payload follows it.
constexpr size_t COMMAND_WORD_SIZE = 4;

uint32_t DecodeCommand(char const* pCopy) {
    auto const b0 = static_cast<int8_t>(pCopy[0]);
    int32_t nValue;
    if (b0 >= 'A') {
        // Letter form: two letters read as hexadecimal digits, 'A' standing for 0.
        auto const b1 = static_cast<int8_t>(pCopy[1]);
        nValue = (b0 - 'A') * 16 + (b1 - 'A');
    } else {
        nValue = b0;
    }
    return static_cast<uint32_t>(nValue) & 0x7FFFFFFFu;
}

namespace {

// A command's answer: its bytes (none for the empty reply) and the link's status.
struct CAnswer {
    std::unique_ptr<char[]> pBytes;
    size_t nSize = 0;
    int32_t nStatus = 0;
};

// A reply text formatted into a buffer of its own.
CAnswer TextAnswer(char const* format, ...) __attribute__((format(printf, 1, 2)));
CAnswer TextAnswer(char const* format, ...) {
    CAnswer answer;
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
CAnswer SessionOpen() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A link port that could not be opened at start (no link then) is opened now, so the
        // link comes back without a restart.
        communicator.OpenZelConnection();
        communicator.RefreshTargetAddress();
    }
    return TextAnswer("|%d|%d|%d|%s|", int(COMMAND_BUFFER_SIZE), 0, s_iSessionId, "false");
}

// Relays the payload behind the command word to the runtime and answers its reply, copied out
// of the exchange buffer before the lock is given up.
CAnswer RuntimeExchange(char* pCopy, size_t nBody) {
    CAnswer answer;
    // A body without a whole command word gets the empty reply.
    if (nBody < COMMAND_WORD_SIZE || commandBuffer == nullptr)
        return answer;
    std::lock_guard<std::mutex> lock(_mutex);
    uint32_t nRead = 0;
    answer.nStatus = communicator.ZelReadWrite(
        ZEL_RUNTIME_INDEX_GROUP, ZEL_RUNTIME_INDEX_OFFSET, COMMAND_BUFFER_SIZE, commandBuffer,
        static_cast<uint32_t>(nBody - COMMAND_WORD_SIZE), pCopy + COMMAND_WORD_SIZE, &nRead);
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

CCommandReply HandleCommand(boost::beast::string_view body, bool bKeepAlive) {
    size_t const nBody = body.size();

    // A private copy with one extra zero byte, so a missing second byte reads as zero.
    std::unique_ptr<char[]> pCopy(new char[nBody + 1]());
    std::memcpy(pCopy.get(), body.data(), nBody);

    CAnswer answer;
    switch (DecodeCommand(pCopy.get())) {
    case COMMAND_SESSION_OPEN:
        answer = SessionOpen();
        break;
    case COMMAND_RUNTIME_EXCHANGE:
        answer = RuntimeExchange(pCopy.get(), nBody);
        break;
    case COMMAND_ADDRESS:
        answer = TextAnswer("IPv4:%s|", "::1");
        break;
    default:
        break;
    }

    CCommandReply reply;
    reply.response.set(http::field::content_type, sReply);
    reply.response.keep_alive(bKeepAlive);
    if (answer.nStatus == 0 && answer.pBytes && answer.nSize > 0) {
        reply.response.body().data = answer.pBytes.get();
        reply.response.body().size = answer.nSize;
        reply.pBytes = std::move(answer.pBytes);
    } else {
        reply.response.body().data = nullptr;
        reply.response.body().size = 0;
    }
    reply.response.body().more = false;
    return reply;
}
