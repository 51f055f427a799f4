/*
 * Serves clients on a Unix socket. Router accepts each connection and hands the socket to a
 * Session. The Session collects bytes in a growing buffer, cuts out one whole frame at a time,
 * asks Services for a Reply, and writes that answer before taking the next frame, so one client's
 * requests are answered in order. Services checks each op's payload and routes read-write requests
 * to the runtime port (echo, plant, error or silent) or the registry port. A Session lives only
 * while a pending asynchronous handler holds a shared pointer to it.
 */
#include "Router.h"

#include "Hex.h"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <sstream>

namespace zelrouter {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
using zelwire::Op;

namespace {

// Encodes v as four bytes through zelwire::PutU32; used for the port-open answer.
std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> b(4);
    zelwire::PutU32(b.data(), v);
    return b;
}

// One client's requests, answered in order. Requests are read in chunks, so a small request and
// its payload take one read.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The timer uses the socket's executor, so timer and socket handlers run in the same context.
    // The input buffer starts at kChunk bytes.
    Session(stream::socket socket, const Options& options, Services& services, std::FILE* log)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), options_(options),
          services_(services), log_(log), in_(kChunk) {}

    void Start() { ReadSome(); }

private:
    static constexpr size_t kChunk = 16 * 1024;

    // Reads into the free tail of in_, after the have_ unanswered bytes. When the buffer is full
    // it doubles, capped at one header plus the largest payload: 16 KiB grows to 32 KiB, then 64
    // KiB.
    void ReadSome() {
        if (have_ == in_.size()) // a frame larger than the buffer: room for the whole of it
            in_.resize(std::min(in_.size() * 2, zelwire::kHeaderSize + zelwire::kMaxPayload));
        socket_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                                [self = shared_from_this()](auto ec, size_t n) {
                                    // On an error, such as end of stream or a socket closed by
                                    // Refuse or a drop, no further operation is queued. The last
                                    // shared pointer then goes and the Session is destroyed.
                                    if (!ec)
                                        self->OnRead(n);
                                });
    }

    void OnRead(size_t n) {
        have_ += n;
        NextFrame();
    }

    // Answers the first whole frame in the buffer, or reads on.
    void NextFrame() {
        // With fewer bytes than one header, nothing can be decoded yet.
        if (have_ < zelwire::kHeaderSize)
            return ReadSome();
        zelwire::Header header;
        // A header that DecodeHeader rejects closes the connection; there is no attempt to
        // resynchronise.
        if (!zelwire::DecodeHeader(in_.data(), header))
            return Refuse();
        // A header with length 12 needs kHeaderSize + 12 buffered bytes before it is answered.
        size_t const size = zelwire::kHeaderSize + header.length;
        if (have_ < size)
            return ReadSome();
        // The payload is copied out first. Then any bytes of following frames move to the front,
        // so the next NextFrame again decodes from offset zero and have_ counts only those
        // leftovers.
        payload_.assign(in_.begin() + zelwire::kHeaderSize, in_.begin() + long(size));
        std::copy(in_.begin() + long(size), in_.begin() + long(have_), in_.begin());
        have_ -= size;
        Answer(header);
    }

    // Handle returning false means the frame broke the rules and the connection closes. Otherwise
    // the log line is written and flushed before any answer, so it appears even when the reply is
    // delayed, dropped or never sent.
    void Answer(const zelwire::Header& request) {
        Reply reply;
        if (!services_.Handle(request.op, payload_, reply))
            return Refuse();
        if (log_) {
            std::fputs(reply.logLine.c_str(), log_);
            std::fputc('\n', log_);
            std::fflush(log_);
        }
        // Dropping closes the socket without an answer. No read is pending at this point, so
        // nothing continues on this session.
        if (reply.drop) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            return;
        }
        // A reply that is never sent goes straight on to the next buffered frame, so later
        // requests on the connection are still answered.
        if (!reply.send)
            return NextFrame();

        // The answer carries the request's op and id, with the status and data length from the
        // Reply.
        zelwire::Header h;
        h.op = request.op;
        h.id = request.id;
        h.status = reply.status;
        h.length = uint32_t(reply.data.size());
        // out_ is reused for each answer: it is cut to the header size, the header is encoded, and
        // the data is appended.
        out_.resize(zelwire::kHeaderSize);
        zelwire::EncodeHeader(h, out_.data());
        out_.insert(out_.end(), reply.data.begin(), reply.data.end());
        // Only runtime-port replies set delayed, and a delayMs of 0 sends at once. No read is
        // pending while the timer waits, so later requests wait too and order holds.
        if (reply.delayed && options_.delayMs > 0) {
            timer_.expires_after(std::chrono::milliseconds(options_.delayMs));
            timer_.async_wait([self = shared_from_this()](auto ec) {
                if (!ec)
                    self->Send();
            });
        } else {
            Send();
        }
    }

    // After a successful write the loop continues with the next frame, reading more only if no
    // whole frame is buffered. A write error ends the session.
    void Send() {
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](auto ec, size_t) {
                              if (!ec)
                                  self->NextFrame();
                          });
    }

    // A bad frame ends the connection; the router goes on serving the others.
    void Refuse() {
        std::fprintf(stderr, "zel-router: bad frame from a client, connection closed\n");
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    stream::socket socket_;
    asio::steady_timer timer_;
    // Options and Services are held by reference, so they must outlive every Session.
    const Options& options_;
    Services& services_;
    std::FILE* log_;
    std::vector<uint8_t> in_; // received bytes, the first have_ of them not yet answered
    size_t have_ = 0;
    // payload_ holds the request being answered. out_ holds the encoded answer and must stay
    // unchanged until async_write completes.
    std::vector<uint8_t> payload_, out_;
};

} // namespace

// Each op has its own payload check. Any op not listed, or a bad payload, returns false, which
// closes the client's connection.
bool Services::Handle(uint16_t op, const std::vector<uint8_t>& payload, Reply& reply) {
    switch (Op(op)) {
    case Op::PortOpen:
        if (!payload.empty())
            return false;
        // Ports count up from nextPort_, starting at 30000, and are never reused; PortClose frees
        // nothing and only logs. The log line uses nextPort_ - 1 because the increment has already
        // happened.
        reply.data = U32(nextPort_++);
        reply.logLine = "port-open port=" + std::to_string(nextPort_ - 1);
        return true;
    case Op::PortClose:
        if (payload.size() != 4)
            return false;
        reply.logLine = "port-close";
        return true;
    case Op::LocalAddress:
        if (!payload.empty())
            return false;
        // Answers the six bytes of the configured net id.
        reply.data.assign(options_.netId.begin(), options_.netId.end());
        reply.logLine = "local-address status=0";
        return true;
    case Op::ReadWrite: {
        zelwire::ReadWriteRequest req;
        if (!zelwire::DecodeReadWrite(payload.data(), payload.size(), req))
            return false;
        // The write data starts right after the fixed read-write fields; ReadWrite reads
        // writeLength bytes from there.
        ReadWrite(req, payload.data() + zelwire::kReadWriteFixed, reply);
        return true;
    }
    }
    return false;
}

void Services::ReadWrite(const zelwire::ReadWriteRequest& req, const uint8_t* write, Reply& reply) {
    const NetId zero{};
    NetId target;
    std::copy(req.netId, req.netId + 6, target.begin());
    // A target of all zeros or the router's own net id is local; any other target gets
    // kErrUnknownTarget.
    const bool local = target == zero || target == options_.netId;
    // The answer is capped at the largest payload, whatever the request asks for. An echo with
    // writeLength 10 and readLength 4 answers 4 bytes.
    const uint32_t readLength = std::min(req.readLength, zelwire::kMaxPayload);

    if (!local) {
        reply.status = zelwire::kErrUnknownTarget;
    } else if (req.port == kRuntimePort) {
        // Every runtime-port reply is delayed, index errors included, so --delay-ms applies to all
        // of them.
        reply.delayed = true;
        if (req.indexGroup != kRuntimeGroup || req.indexOffset != kRuntimeOffset) {
            reply.status = zelwire::kErrBadIndex;
        } else if (options_.runtime == Options::Runtime::Echo) {
            reply.data.assign(write, write + std::min(req.writeLength, readLength));
        } else if (options_.runtime == Options::Runtime::Plant) {
            reply.data = plant_.Exchange(write, req.writeLength, readLength);
        } else if (options_.runtime == Options::Runtime::Error) {
            reply.status = options_.runtimeError;
        } else {
            // With the silent runtime nothing is sent; the status only reaches the log line.
            reply.send = false;
            reply.status = zelwire::kErrTimeout; // what the caller ends up with
        }
    } else if (req.port == kRegistryPort) {
        // The index is checked first, then the drop list, then the registry. A listed value is
        // therefore dropped once even when the registry lacks it.
        if (req.indexGroup != kRegistryGroup || req.indexOffset != kRegistryOffset)
            reply.status = zelwire::kErrBadIndex;
        else if (DropsFirstRead(write, req.writeLength))
            reply.drop = true;
        else
            reply.status = ReadRegistry(write, req.writeLength, readLength, reply.data);
    } else {
        reply.status = zelwire::kErrNoService;
    }

    // The log records the target as six dotted numbers, the uncapped requested lengths, the write
    // bytes in hex and the outcome.
    std::ostringstream line;
    line << "read-write target=";
    for (int i = 0; i < 6; ++i)
        line << (i ? "." : "") << unsigned(target[i]);
    line << ':' << req.port << " group=" << req.indexGroup << " offset=" << req.indexOffset
         << " read=" << req.readLength << " write=" << req.writeLength
         << " data=" << ovcommon::Hex(write, req.writeLength) << " status=" << reply.status
         << " answer=" << reply.data.size() << (reply.drop ? " dropped" : "");
    reply.logLine = line.str();
}

// Whether this read is the first of a value whose first read is dropped.
bool Services::DropsFirstRead(const uint8_t* write, uint32_t n) {
    // Splits the write data the way ReadRegistry does; data without a NUL after the key never
    // drops. dropped_ lives in Services, so each listed name is dropped once across all clients.
    // The first read closes the connection, and a retry is answered.
    const char* p = reinterpret_cast<const char*>(write);
    const char* end = p + n;
    const char* keyEnd = std::find(p, end, '\0');
    if (keyEnd == end)
        return false;
    // The name runs to the second NUL, or to the end of the data if there is none.
    std::string const name(keyEnd + 1, std::find(keyEnd + 1, end, '\0'));
    auto const& wanted = options_.dropFirstReads;
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() ||
        std::find(dropped_.begin(), dropped_.end(), name) != dropped_.end())
        return false;
    dropped_.push_back(name);
    return true;
}

// Write data: key path, NUL, value name, NUL. Answers the value's bytes and one NUL.
int32_t Services::ReadRegistry(const uint8_t* write, uint32_t n, uint32_t readLength,
                               std::vector<uint8_t>& data) const {
    // Without SetRegistry, every registry read answers kErrNotFound.
    if (!hasRegistry_)
        return zelwire::kErrNotFound;
    const char* p = reinterpret_cast<const char*>(write);
    const char* end = p + n;
    const char* keyEnd = std::find(p, end, '\0');
    if (keyEnd == end)
        return zelwire::kErrNotFound;
    // Without a second NUL, the name runs to the end of the write data.
    const char* nameEnd = std::find(keyEnd + 1, end, '\0');
    auto key = registry_.find(std::string(p, keyEnd));
    if (key == registry_.end())
        return zelwire::kErrNotFound;
    auto value = key->second.find(std::string(keyEnd + 1, nameEnd));
    if (value == key->second.end())
        return zelwire::kErrNotFound;
    const std::string& v = value->second;
    // A value "42" read with readLength 8 answers three bytes, the NUL included; with readLength 2
    // it answers '4' and '2' without the NUL.
    data.assign(v.begin(), v.end());
    data.push_back(0);
    if (data.size() > readLength)
        data.resize(readLength);
    return zelwire::kOk;
}

Router::Router(asio::io_context& io, const Options& options, Services& services, std::FILE* log)
    : options_(options), services_(services), log_(log), acceptor_(io), retry_(io) {}

// open, bind and listen stop at the first error, whose message goes to error. The first accept is
// queued only on success. bind fails if the path exists, which is why main unlinks a stale socket
// file first.
bool Router::Listen(std::string& error) {
    boost::system::error_code ec;
    stream::endpoint ep(options_.socketPath);
    acceptor_.open(ep.protocol(), ec);
    if (!ec)
        acceptor_.bind(ep, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    Accept();
    return true;
}

// Closing the acceptor ends the pending accept with operation_aborted, and cancelling retry_ ends
// a pending retry, so no new sessions start. Open sessions are not closed here.
void Router::Stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

// Keeps one accept pending at a time: each accepted socket starts a Session and queues the next
// accept. Other errors wait 100 ms on retry_ and then accept again. The handlers capture this, so
// the Router must outlive the io_context's run.
void Router::Accept() {
    acceptor_.async_accept([this](auto ec, stream::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec) {
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](auto waited) {
                if (!waited)
                    Accept();
            });
            return;
        }
        // The Session stays alive through the shared pointer captured by its own pending read.
        std::make_shared<Session>(std::move(socket), options_, services_, log_)->Start();
        Accept();
    });
}

} // namespace zelrouter
