// One accepted connection: reads requests, hands each to handle_request, and writes the
// responses back in request order through its response queue.
//
// An idle connection holds little: a pending wait for readability, and no parser, read buffer
// or queue storage; those exist only while a request is being read or responses are queued.
// One that sends requests back to back keeps its reader and a 512-byte receive buffer while it
// waits, for at most `http_limits::hot_wait`.
// Time limits are kept by the I/O context's deadline_service, not by a timer per connection.
// The queue's work items are in HttpSessionQueue.cpp; a file's bytes go out through its
// file_sender (FileSender.*).
#pragma once

#include "HttpDate.h"
#include "HttpDeadline.h"
#include "HttpFileResponse.h"
#include "HttpMemory.h"
#include "HttpRequestReader.h"
#include "HttpSite.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class http_session : public std::enable_shared_from_this<http_session>,
                     public deadline_service::entry {
public:
    // Every connection has a strand of its own: Asio's io_context::strand, whose
    // implementations come from a fixed pool instead of an allocation per connection.
    using executor_type = boost::asio::io_context::strand;
    using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
    using clock = std::chrono::steady_clock;

    // The response queue: responses are written in request order, at most eight pending.
    class queue {
        enum { limit = 8 };

        // One queued response. operator() writes its next piece; on_write_some follows.
        struct work : connection_memory::allocated {
            virtual ~work() = default;
            virtual void operator()() = 0;
            virtual bool done() const = 0;
            work* next_ = nullptr;
            bool closes_ = false; // the connection ends after this response
            // What the access log says of it once it is out (none without a log).
            std::unique_ptr<access_record> record_;
        };

        // Any response that Beast serialises: header and body, a piece per write.
        template <bool isRequest, class Body, class Fields> struct work_impl final : work {
            http_session& session_;
            boost::beast::http::message<isRequest, Body, Fields> msg_;
            std::unique_ptr<char[]> bytes_; // what a buffer body points at
            std::optional<boost::beast::http::serializer<isRequest, Body, Fields>> sr_;

            work_impl(http_session& session,
                      boost::beast::http::message<isRequest, Body, Fields>&& msg,
                      std::unique_ptr<char[]> bytes)
                : session_(session), msg_(std::move(msg)), bytes_(std::move(bytes)) {
                closes_ = msg_.need_eof();
            }
            void operator()() override;
            bool done() const override { return sr_ && sr_->is_done(); }
        };

        // A static file, sent a turn at a time by its file_sender.
        struct file_work final : work {
            http_session& session_;
            file_response response_;
            file_sender sender_;
            char date_[48]; // "Date: ...\r\n\r\n", fixed when the response starts

            file_work(http_session& session, file_response&& response)
                : session_(session), response_(std::move(response)),
                  sender_(*response_.file, response_.with_body,
                          response_.partial ? response_.range.first : 0,
                          response_.partial ? response_.range.length : file_sender::to_end) {
                closes_ = response_.closes();
            }
            void operator()() override;
            bool done() const override { return sender_.done(); }
        };

    public:
        explicit queue(http_session& session) : session_(session) {}
        ~queue();
        queue(queue const&) = delete;
        queue& operator=(queue const&) = delete;

        bool is_full() const { return session_.queued_ >= limit; }
        bool empty() const { return session_.queued_ == 0; }
        // Whether a queued response ends the connection.
        bool closing() const { return session_.closing_queued_; }

        // Called after the front response was written and the connection stays open.
        // Returns whether the queue was full, so that reading resumes.
        bool on_write();

        // Each response may come with its request's access record, which is completed here.
        template <bool isRequest, class Body, class Fields>
        void operator()(boost::beast::http::message<isRequest, Body, Fields>&& msg,
                        std::unique_ptr<char[]> bytes = nullptr,
                        std::unique_ptr<access_record> record = nullptr) {
            msg.set(boost::beast::http::field::date, http_date_now());
            if (record) {
                record->status = msg.result_int();
                record->bytes = body_bytes(msg);
            }
            auto item =
                new work_impl<isRequest, Body, Fields>(session_, std::move(msg), std::move(bytes));
            item->record_ = std::move(record);
            push(item);
        }
        void operator()(file_response&& response, std::unique_ptr<access_record> record = nullptr) {
            if (record) {
                record->status = response.not_modified ? 304 : response.partial ? 206 : 200;
                record->bytes = !response.with_body ? 0
                                : response.partial  ? response.range.length
                                                    : response.file->file.size();
            }
            auto item = new file_work(session_, std::move(response));
            item->record_ = std::move(record);
            push(item);
        }
        // A command: its reply is queued when it comes, now or once the link has answered.
        void operator()(command_request&& request,
                        std::unique_ptr<access_record> record = nullptr) {
            session_.start_command(std::move(request), std::move(record));
        }

    private:
        friend class http_session;
        template <class Fields>
        static std::uint64_t
        body_bytes(boost::beast::http::message<false, boost::beast::http::buffer_body, Fields> const& m) {
            return m.body().size;
        }
        template <class Message> static std::uint64_t body_bytes(Message const& m) {
            auto const n = m.payload_size();
            return n ? *n : 0;
        }
        void push(work* item);
        work& front() { return *head_; }

        http_session& session_;
        work* head_ = nullptr; // the response being written; the others follow by next_
    };

    http_session(socket_type&& socket, std::shared_ptr<http_site const> const& site);
    // Makes a session in the connections' own memory and starts it.
    static void start(socket_type&& socket, std::shared_ptr<http_site const> const& site);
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
    // Closes at most `count` connections of `ioc` that wait for a request (or linger) and have
    // done so longest, for room_min_idle at least (`read_limit`: how long a connection may wait
    // for a request): room for new clients when descriptors run short. Returns how many it found.
    static std::size_t make_room(boost::asio::io_context& ioc, std::size_t count,
                                 clock::duration read_limit);
    static constexpr std::chrono::milliseconds room_min_idle{250};

private:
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
    void on_read(boost::beast::error_code ec);
    void refuse(boost::beast::http::status status, std::string text, unsigned version);
    // The access log: the record of the request being read (none without a log), and the
    // line of a response that is out.
    struct logged_send;
    std::unique_ptr<access_record> record_of_request();
    void log_response(queue::work& done);
    // Moves to the site's replacement, if there is one; only while no reader is held.
    void follow_site();
    void new_reader();
    void stop_reading();
    void pause_reading();
    // Commands.
    class command_call;
    void start_command(command_request&& request, std::unique_ptr<access_record> record);
    bool withdraw_command();
    void on_command(command_result result, std::unique_ptr<access_record> record = nullptr);
    void command_overdue();
    void drop_reads();
    void on_dropped(boost::beast::error_code ec);
    // Stopping.
    void on_drain();
    static bool idle_hint(deadline_service::entry const& e);
    void on_room_needed();
    bool idle() const;
    // Writing.
    void prepare_write();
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
    std::uint8_t queued_ = 0;            // responses in the queue
    std::uint8_t nested_writes_ = 0;     // completing inside the call that started them
    std::uint8_t responses_started_ = 0; // up to 2
    // The command's claim on its turn: none, waiting, started or withdrawn (a command_claim).
    std::atomic<std::uint8_t> command_claim_{0};
    // Waiting for a request, or lingering: a hint for make_room, which looks again on the strand.
    std::atomic<bool> idle_{false};
    std::uint8_t small_pieces_ = 0; // of the request being read, in a row
    bool closing_queued_ : 1;            // a queued response ends the connection
    bool reading_ : 1;                   // waiting for or reading a request
    bool read_done_ : 1;                 // no further request is read
    bool eof_ : 1; // the client ended its requests; close once the queue is written
    bool lingering_ : 1;
    bool socket_closed_ : 1;
    bool no_delay_ : 1;
    bool hot_wait_ : 1; // waiting for the next request with a receive buffer
    bool command_pending_ : 1;    // a command waits for its turn or its answer
    bool command_keep_alive_ : 1; // what its reply copies from the request
    bool command_http10_ : 1;     // the request's version, for a 503
    bool command_late_ : 1;       // its wait has ended while it was under way
    bool dropping_ : 1;           // a read whose bytes are dropped is pending
    bool draining_ : 1;           // the server stops: finish, then close
    bool paused_ : 1;             // reading a slow request waits for the next look
    // Waiting for and reading a request (while lingering: the next moment without data); writing
    // a response; the end of lingering.
    coarse_time read_deadline_;
    coarse_time write_deadline_;
    // Of lingering, of the command's wait, or of a pause in reading (one at a time).
    coarse_time wait_end_;
    queue queue_;
    socket_type socket_;
    std::shared_ptr<http_site const> site_;  // the document root and the names answered to
    // While a request is read, while a command waits, and while lingering.
    std::unique_ptr<request_reader> reader_;
};

template <bool isRequest, class Body, class Fields>
void http_session::queue::work_impl<isRequest, Body, Fields>::operator()() {
    if (!sr_)
        sr_.emplace(msg_);
    boost::beast::http::async_write_some(session_.socket_, *sr_,
                                         session_.step(&http_session::on_write_some));
}
