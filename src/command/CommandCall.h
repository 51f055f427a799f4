// A command as a connection hands it on, and its answer: the one contract between the side that
// takes commands (HTTP) and the side that carries them out (the gateway). Neither sees the other;
// the server's start gives the HTTP side a command sink that leads to the gateway's worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// How long a command may wait for its turn before its client is answered 503: the link's
// time-out, within which the exchange under way ends too.
constexpr std::chrono::milliseconds COMMAND_WAIT_LIMIT{5000};

// How a command was answered.
enum class ECommandOutcome {
    Reply,     // carried out: its reply bytes (none: the empty reply)
    Busy,      // not taken: too many commands wait for the link
    Displaced, // taken, then given up for another client's: its client had the most waiting
    Expired,   // not carried out: it waited COMMAND_WAIT_LIMIT for its turn
    Stopping,  // not carried out: the server stops
    Failed,    // carrying it out threw: sError says what
};

// What a client is told, with a 503, of a command that was not carried out.
inline const char* CommandRefusalText(ECommandOutcome eOutcome) {
    switch (eOutcome) {
    case ECommandOutcome::Busy:
        return "Too many commands wait for the PLC runtime";
    case ECommandOutcome::Displaced:
        return "Too many commands of this client wait for the PLC runtime: its newest made room "
               "for another client's";
    case ECommandOutcome::Expired:
        return "The PLC runtime did not take the command in time";
    case ECommandOutcome::Stopping:
        return "The server is stopping";
    case ECommandOutcome::Reply:
    case ECommandOutcome::Failed:
        break;
    }
    return "The command was not carried out";
}

// The outcome of a command not carried out, as a word of the access log.
inline const char* CommandOutcomeWord(ECommandOutcome eOutcome) {
    switch (eOutcome) {
    case ECommandOutcome::Busy:
        return "busy";
    case ECommandOutcome::Displaced:
        return "displaced";
    case ECommandOutcome::Expired:
        return "expired";
    case ECommandOutcome::Stopping:
        return "stopping";
    case ECommandOutcome::Failed:
        return "failed";
    case ECommandOutcome::Reply:
        break;
    }
    return nullptr;
}

// A command's answer: its reply bytes and, for an exchange that reached the runtime, the link's
// status.
struct CCommandAnswer {
    ECommandOutcome eOutcome = ECommandOutcome::Reply;
    std::unique_ptr<char[]> pBytes; // none for the empty reply
    size_t nSize = 0;
    bool bRuntimeReached = false; // the link was called for it: nStatus is its status
    int32_t nStatus = 0;
    std::string sError;
};

// One command, shared by the connection that sent it and whoever carries it out. The connection
// may give it up until its turn comes; from then on it is carried out and answered.
class CCommandCall {
public:
    virtual ~CCommandCall() = default;

    // Who sent it, set by the connection: the client's address. The commands waiting for the
    // link are shared out by it.
    std::string sClient;
    // What the command is, set by the sink before it queues or answers it: its kind
    // ("session", "exchange", "address", "other") and its payload's bytes.
    const char* pKind = "other";
    size_t nPayload = 0;

    // The command's turn has come: true when its connection still wants it; from then on it can't
    // be withdrawn.
    bool Take() { return Claim(TAKEN); }
    // The connection gives the command up: true when its turn had not come (and never will: it is
    // never answered).
    bool Withdraw() { return Claim(WITHDRAWN); }

    // Called once with the answer, on any thread: on the sink's caller's thread when the command
    // needs no turn or is refused at once, else on the worker's when its turn is over. It hands
    // the answer on and must not call the sink.
    virtual void Answer(CCommandAnswer answer) = 0;

private:
    enum : uint8_t { WAITING, TAKEN, WITHDRAWN };
    bool Claim(uint8_t to) {
        uint8_t waiting = WAITING;
        return m_claim.compare_exchange_strong(waiting, to);
    }
    std::atomic<uint8_t> m_claim{WAITING};
};

// Takes a command: its body (moved, never copied again on its way to the link) and its call.
using CommandSink = std::function<void(std::string&& body, std::shared_ptr<CCommandCall> pCall)>;
