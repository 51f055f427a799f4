// One accepted connection: reads requests, has each routed (handle_request), and writes the
// responses back in request order through its response queue.
//
// What a connection may do next follows from its phase alone:
//
//   phase        | holds                             | left for
//   -------------+-----------------------------------+-------------------------------------------
//   handshaking  | (TLS) its TLS state, a wait       | waiting (done), closed (failed, time-out)
//   waiting      | a wait for readability            | reading (bytes), closed (end, time-out)
//   waiting_hot  | a reader, a 512-byte receive      | reading, waiting (a quiet `hot_wait`)
//   reading      | a reader and what came of it      | waiting/reading (next), full, commanding,
//                |                                   | finishing (a closing or refused request,
//                |                                   | the end of requests), reading_slow
//   reading_slow | the same; no read until a look    | reading
//   full         | eight responses queued            | waiting/reading once one is out
//   commanding   | its command_call, a dropping wait | finishing (answered), closed
//   finishing    | the responses still to write      | lingering or closed once they are out
//   lingering    | a dropping wait                   | closed (the client closes, or time-out)
//   closed       | nothing; the socket is closed     | -
//
// Writing goes on beside every phase but closed while the queue holds responses. A failed write,
// a write time-out or an exception closes the connection at once, whatever the phase. When the
// server stops, a connection with nothing to finish closes; the others finish and close.
//
// An idle connection holds little: a pending wait for readability, and no parser, read buffer
// or queue storage; those exist only while a request is being read or responses are queued.
// One that sends requests back to back keeps its reader and a 512-byte receive buffer while it
// waits, for at most `http_limits::hot_wait`.
// Time limits are kept by the I/O context's deadline_service, not by a timer per connection.
// The queue's work items are in HttpSessionQueue.cpp; a file's bytes go out through its
// file_sender (FileSender.*); a command's waiting is its command_call's (HttpSession.cpp).
#pragma once

#include "HttpDate.h"
#include "HttpDeadline.h"
#include "HttpFileResponse.h"
#include "HttpMemory.h"
#include "HttpRequestReader.h"
#include "HttpSite.h"
#include "HttpTlsStream.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

struct http_route;

class http_session : public std::enable_shared_from_this<http_session>,
                     public deadline_service::entry {
public:
    // Every connection has a strand of its own: Asio's io_context::strand, whose
    // implementations come from a fixed pool instead of an allocation per connection.
    using executor_type = boost::asio::io_context::strand;
    using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
    using clock = std::chrono::steady_clock;

    // The phases of a connection (the table above).
    enum class phase : std::uint8_t {
        handshaking,
        waiting,
        waiting_hot,
        reading,
        reading_slow,
        full,
        commanding,
        finishing,
        lingering,
        closed,
    };

    // The response queue: responses in request order, at most eight. It holds them; the session
    // writes its front.
    class queue {
    public:
        enum { limit = 8 };

        // One queued response. operator() writes its next piece; on_write_some follows. Over
        // TLS, fill() hands what the connection's TLS takes now to it instead.
        struct work : connection_memory::allocated {
            virtual ~work() = default;
            virtual void operator()(http_session& session) = 0;
            virtual bool done() const = 0;
            // True once all of the response has been taken; `taken`: the bytes taken now.
            virtual bool fill(byte_sink& sink, std::size_t& taken,
                              boost::beast::error_code& ec) = 0;
            work* next_ = nullptr;
            bool closes_ = false; // the connection ends after this response
            // What the access log says of it once it is out (none without a log).
            std::unique_ptr<access_record> record_;
        };

        // Any response that Beast serialises: header and body, a piece per write.
        template <bool isRequest, class Body, class Fields> struct work_impl final : work {
            boost::beast::http::message<isRequest, Body, Fields> msg_;
            std::unique_ptr<char[]> bytes_; // what a buffer body points at
            std::optional<boost::beast::http::serializer<isRequest, Body, Fields>> sr_;

            work_impl(boost::beast::http::message<isRequest, Body, Fields>&& msg,
                      std::unique_ptr<char[]> bytes)
                : msg_(std::move(msg)), bytes_(std::move(bytes)) {
                closes_ = msg_.need_eof();
            }
            void operator()(http_session& session) override;
            bool done() const override { return sr_ && sr_->is_done(); }
            bool fill(byte_sink& sink, std::size_t& taken, boost::beast::error_code& ec) override;
        };

        // A static file, sent a turn at a time by its file_sender.
        struct file_work final : work {
            file_response response_;
            file_sender sender_;
            char date_[48]; // "Date: ...\r\n\r\n", fixed when the response starts

            explicit file_work(file_response&& response)
                : response_(std::move(response)),
                  sender_(*response_.file, response_.with_body,
                          response_.partial ? response_.range.first : 0,
                          response_.partial ? response_.range.length : file_sender::to_end) {
                closes_ = response_.closes();
            }
            void operator()(http_session& session) override;
            bool done() const override { return sender_.done(); }
            bool fill(byte_sink& sink, std::size_t& taken, boost::beast::error_code& ec) override;
            void start_head();
        };

        queue() = default;
        ~queue();
        queue(queue const&) = delete;
        queue& operator=(queue const&) = delete;

        bool is_full() const { return count() >= limit; }
        bool empty() const { return head_ == nullptr; }
        // Whether a queued response ends the connection.
        bool closing() const;

        // Appends a response; true when it is the only one (it is to be written now).
        bool push(work* item);
        // The response being written; the others follow it by next_.
        work& front() { return *head_; }
        work* head() { return head_; }
        // Removes the front response once it has been written.
        void pop();

    private:
        // Counted as needed rather than kept: there are at most eight, and a connection keeps
        // only what it needs.
        std::size_t count() const;

        work* head_ = nullptr; // the response being written; the others follow by next_
    };

    http_session(socket_type&& socket, std::shared_ptr<http_site const> const& site);
    // Makes a session in the connections' own memory and starts it; with `tls`, a connection of
    // the TLS port, whose handshake comes first.
    static void start(socket_type&& socket, std::shared_ptr<http_site const> const& site,
                      SSL_CTX* tls = nullptr);
    ~http_session();

    void run();

    // The receive buffer of a connection that sends requests back to back, while it waits.
    static constexpr std::size_t hot_read_size = 512;
    // A request that arrives in tiny pieces (fewer than slow_piece bytes each, slow_pieces in a
    // row) is read at the deadlines' pace from then on: what the client drips meanwhile waits in
    // the socket and is read at once, so a dripping client costs a wake-up every look, not one
    // every byte.
    static constexpr std::size_t slow_piece = 64;
    static constexpr std::uint8_t slow_pieces = 8;
    static constexpr std::chrono::milliseconds slow_read_pause{100};
    // Largest request body read.
    static constexpr std::uint64_t body_limit = request_reader::body_limit;

    // The server stops: every connection of `ioc` reads no further request, finishes the
    // responses it is writing and its command, and closes; an idle one closes at once.
    static void drain_all(boost::asio::io_context& ioc);
    // The connections of `ioc` that are still open.
    static std::size_t count(boost::asio::io_context& ioc);
    // Closes at most `count` connections of `ioc` to make room for new clients when the
    // connections' budget is used up: first those that have waited longest for a request with
    // nothing of it received (or linger after their last response), counted from the start of
    // that wait; when none does, those whose request arrives slowest (bytes a second since it
    // began). Only after room_min_idle in that state (one just accepted has had no time to
    // send); never one whose response is being written or whose command is under way. Returns
    // how many it found.
    static std::size_t make_room(boost::asio::io_context& ioc, std::size_t count);
    static constexpr std::chrono::milliseconds room_min_idle{250};

private:
    class command_call;
    friend class tls_http_session;

    // The completion handler of one step of the session's work, `member` or a callable taking
    // the session first. It keeps the session alive, takes its operation's memory from the
    // connections' chunks, and runs the step guarded: whatever the step throws ends this
    // connection only.
    template <class Step> auto step(Step member) {
        return boost::asio::bind_allocator(connection_memory::allocator<void>(),
                                           [self = shared_from_this(), member](auto... args) {
                                               self->run_guarded(
                                                   [&] { std::invoke(member, *self, args...); });
                                           });
    }
    template <class F> void run_guarded(F&& f) noexcept {
        try {
            f();
        } catch (std::exception const& e) {
            on_exception(e.what());
        } catch (...) {
            on_exception("unknown exception");
        }
    }
    void on_exception(char const* what) noexcept;

    // The one place a phase changes: the deadlines follow it.
    phase current() const { return phase_.load(std::memory_order_relaxed); }
    // `now`, when the caller has just read the clock (else it is read when needed).
    void enter(phase next, clock::time_point now = {});
    void count_received(std::size_t bytes);
    void mark_since(bool lingering, clock::time_point now);
    static bool is_reading(phase p) {
        return p == phase::handshaking || p == phase::waiting || p == phase::waiting_hot ||
               p == phase::reading || p == phase::reading_slow;
    }

    // TLS: the connection's, or none.
    tls_stream* tls();
    void start_handshake();
    void do_handshake();
    // Reads what the connection has now into `buffer`, decrypted over TLS; would_block when
    // nothing is there (then wait_for_bytes() waits for what TLS needs).
    std::size_t receive(boost::asio::mutable_buffer buffer, boost::beast::error_code& ec);
    template <class Handler> void wait_for_bytes(Handler&& handler);

    // Reading.
    void start_reading();
    void do_read();
    void wait_readable();
    void cool_down();
    void on_readable(boost::beast::error_code ec);
    void read_now();
    void read_more();
    void on_read_some(boost::beast::error_code ec, std::size_t bytes_transferred);
    void parse_kept();
    void on_parsed(request_reader::state state, boost::beast::error_code ec);
    void pause_reading();
    void on_read(boost::beast::error_code ec);
    void respond(http_route& route, request_reader::request_type const& req,
                 std::unique_ptr<access_record> record);
    void after_response();
    void refuse(boost::beast::http::status status, std::string text, unsigned version);
    void stop_reading();
    void finish();
    // Moves to the site's replacement, if there is one; only while no reader is held.
    void follow_site();
    void new_reader();
    // The access log: the record of a request (none without a log), and the line of a response
    // that is out.
    std::unique_ptr<access_record> record_of(request_reader::request_type const& req);
    void log_response(queue::work& done);
    // The lines of the requests whose responses can no longer go out whole (the connection has
    // ended), each as far as it went.
    void log_cut_off();
    void write_record(std::unique_ptr<access_record> record);
    // A command's record once it will never be answered on the wire: `status` (the client went,
    // or carrying it out failed).
    void log_unanswered(command_call& call, unsigned status, CCommandAnswer const* answer);
    // Commands.
    void start_command(command_request&& request, std::unique_ptr<access_record> record);
    void on_command(command_call& call, CCommandAnswer answer);
    void command_overdue();
    void drop_reads(bool at_once = false);
    bool drop_received(boost::beast::error_code& ec);
    void on_dropped(boost::beast::error_code ec);
    // Stopping.
    void on_drain();
    static bool room_rank(deadline_service::entry const& e, coarse_time now, std::uint64_t& rank);
    void on_room_needed();
    bool may_make_room() const;
    // Writing.
    template <bool isRequest, class Body, class Fields>
    void send(boost::beast::http::message<isRequest, Body, Fields>&& msg,
              std::unique_ptr<char[]> bytes, std::unique_ptr<access_record> record);
    void send(file_response&& response, std::unique_ptr<access_record> record);
    void push(queue::work* item);
    void write_front();
    void write_tls();
    void set_no_delay();
    void write_progressed();
    void on_write_some(boost::beast::error_code ec, std::size_t bytes_transferred);
    void on_write(bool close);
    // Closing: do_close shuts the sending side and lingers; close_now closes the socket.
    void do_close();
    void do_linger();
    void close_now();
    // Time limits.
    void on_deadline();
    // What the deadline service calls to have the session take `Step` on its strand.
    template <void (http_session::*Step)()> static void post_step(deadline_service::entry& e);
    void publish_deadline();

    // Writes completed inside the call that started them, one within another.
    static constexpr std::uint8_t max_nested_writes = 4;

    // The small members first: they fill the space after the deadline entry's fields.
    std::atomic<phase> phase_{phase::waiting}; // read by make_room's look from any thread
    std::uint8_t nested_writes_ = 0;           // completing inside the call that started them
    std::uint8_t responses_started_ = 0;       // up to 2
    std::uint8_t small_pieces_ = 0;            // of the request being read, in a row
    // Independent of the phase:
    bool peer_done_ : 1; // the client ended its side (or the connection broke): no lingering
    bool stopping_ : 1;  // the server stops: no further request, no lingering
    bool no_delay_ : 1;
    bool dropping_ : 1;        // a wait for bytes to drop is pending
    bool tls_ : 1;             // a tls_http_session: the connection speaks TLS
    bool tls_wants_write_ : 1; // TLS can read no further until the socket takes a write
    // Of the request being read, its bytes so far (at most 65535); both read by make_room's look.
    std::atomic<std::uint16_t> received_{0};
    // Waiting for and reading a request (while lingering: the next moment without data); writing
    // a response; the end of a slow request's pause, or of lingering.
    coarse_time read_deadline_;
    coarse_time write_deadline_;
    coarse_time pause_end_;
    // Since when the connection waits for a request (or lingers), or since its request began;
    // never while a response is being written.
    std::atomic<std::uint32_t> since_{0};
    queue queue_;
    socket_type socket_;
    std::shared_ptr<http_site const> site_; // the document root and the names answered to
    // While a request is read, and while requests come back to back (waiting_hot).
    std::unique_ptr<request_reader> reader_;
    // The command that waits for its turn or its answer: it holds the session until then.
    command_call* command_ = nullptr;
};

// A connection of the TLS port: the session and its TLS.
class tls_http_session final : public http_session {
public:
    tls_http_session(socket_type&& socket, std::shared_ptr<http_site const> const& site,
                     SSL_CTX* ctx);
    tls_stream stream;
};

inline tls_stream* http_session::tls() {
    return tls_ ? &static_cast<tls_http_session*>(this)->stream : nullptr;
}

template <bool isRequest, class Body, class Fields>
void http_session::queue::work_impl<isRequest, Body, Fields>::operator()(http_session& session) {
    if (session.tls_)
        return session.write_tls();
    if (!sr_)
        sr_.emplace(msg_);
    boost::beast::http::async_write_some(session.socket_, *sr_,
                                         session.step(&http_session::on_write_some));
}

// Over TLS: the serialised response's pieces, as the TLS takes them.
template <bool isRequest, class Body, class Fields>
bool http_session::queue::work_impl<isRequest, Body, Fields>::fill(byte_sink& sink,
                                                                   std::size_t& taken,
                                                                   boost::beast::error_code& ec) {
    if (!sr_)
        sr_.emplace(msg_);
    taken = 0;
    while (!sr_->is_done()) {
        iovec parts[16];
        int count = 0;
        sr_->next(ec, [&](boost::beast::error_code&, auto const& buffers) {
            for (auto const b : boost::beast::buffers_range_ref(buffers))
                if (count < 16 && b.size() > 0)
                    parts[count++] = {const_cast<void*>(b.data()), b.size()};
        });
        if (ec)
            return false;
        ssize_t const n = sink.gather(parts, count, false);
        if (n < 0) {
            if (errno != EAGAIN)
                ec = boost::asio::error::broken_pipe;
            return false;
        }
        sr_->consume(static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
        if (n == 0)
            return false;
    }
    return true;
}

// Each response comes with its request's access record (none without a log), completed here.
template <bool isRequest, class Body, class Fields>
void http_session::send(boost::beast::http::message<isRequest, Body, Fields>&& msg,
                        std::unique_ptr<char[]> bytes, std::unique_ptr<access_record> record) {
    msg.set(boost::beast::http::field::date, http_date_now());
    if (record) {
        record->status = msg.result_int();
        if constexpr (std::is_same_v<Body, boost::beast::http::buffer_body>) {
            record->bytes = msg.body().size;
        } else {
            auto const n = msg.payload_size();
            record->bytes = n ? *n : 0;
        }
        typename Fields::writer head(msg.base(), msg.version(), msg.result_int());
        record->head_bytes = boost::beast::buffer_bytes(head.get());
    }
    auto item = new queue::work_impl<isRequest, Body, Fields>(std::move(msg), std::move(bytes));
    item->record_ = std::move(record);
    push(item);
}
