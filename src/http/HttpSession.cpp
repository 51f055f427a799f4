#include "HttpSession.h"

#include "HttpRefusal.h"
#include "HttpRequest.h"
#include "HttpUtil.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;


// What handle_request sends goes to the queue with the request's record.
struct http_session::logged_send {
    queue& to;
    std::unique_ptr<access_record> record;

    template <class Message>
    void operator()(Message&& msg, std::unique_ptr<char[]> bytes = nullptr) {
        to(std::forward<Message>(msg), std::move(bytes), std::move(record));
    }
    void operator()(file_response&& response) { to(std::move(response), std::move(record)); }
    void operator()(command_request&& request) { to(std::move(request), std::move(record)); }
};

static deadline_service& deadlines_of(http_session::socket_type& socket) {
    return net::use_service<deadline_service>(socket.get_executor().context());
}

http_session::http_session(socket_type&& socket, std::shared_ptr<http_site const> const& site)
    : closing_queued_(false), reading_(false), read_done_(false), eof_(false), lingering_(false),
      socket_closed_(false), no_delay_(false), hot_wait_(false), command_pending_(false),
      command_keep_alive_(false), command_http10_(false), command_late_(false), dropping_(false),
      draining_(false), paused_(false), queue_(*this),
      socket_(std::move(socket)), site_(site) {
    deadlines_of(socket_).add(*this, site_->limits.resolution(),
                              &http_session::post_step<&http_session::on_deadline>);
}

http_session::~http_session() {
    deadlines_of(socket_).remove(*this);
}

void http_session::start(socket_type&& socket, std::shared_ptr<http_site const> const& site) {
    std::allocate_shared<http_session>(connection_memory::allocator<http_session>(),
                                       std::move(socket), site)
        ->run();
}

void http_session::run() {
    run_guarded([this] { start_reading(); });
}

void http_session::start_reading() {
    // Asio would make the socket non-blocking with its first operation anyway; the reads that
    // follow a readiness wait rely on it.
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    reading_ = true;
    read_deadline_ = clock::now() + site_->limits.read;
    publish_deadline();
    // A new client has usually sent its request by now: read it at once.
    read_now();
}

void http_session::on_exception(char const* what) noexcept {
    fail_limited("exception", what);
    close_now();
}

void http_session::do_read() {
    reading_ = true;
    read_deadline_ = clock::now() + site_->limits.read;
    publish_deadline();
    if (reader_ && reader_->kept() > 0) {
        // The next request (pipelined) has arrived with the last one.
        reader_->start();
        return parse_kept();
    }
    // Idle: nothing is held but the pending wait (and, while requests come back to back, a
    // small receive buffer).
    reader_.reset();
    follow_site();
    wait_readable();
}

void http_session::follow_site() {
    while (site_->replaced()) {
        auto next = site_->replacement();
        if (!next)
            return;
        site_ = std::move(next);
    }
}

void http_session::wait_readable() {
    idle_.store(true, std::memory_order_relaxed);
    if (responses_started_ >= 2) {
        // Requests come back to back here: wait by reading into a small buffer. A plain wait
        // makes Asio re-arm the socket's readiness with a system call for every request; this
        // one costs a receive that finds nothing instead, which is cheaper. After
        // site_->limits.hot_wait without data the buffer goes and the wait is plain (cool_down).
        hot_wait_ = true;
        read_deadline_ = clock::now() + site_->limits.hot_read();
        publish_deadline();
        new_reader();
        return socket_.async_read_some(reader_->read_buffer(hot_read_size),
                                       step(&http_session::on_read_some));
    }
    socket_.async_wait(net::socket_base::wait_read, step(&http_session::on_readable));
}

// A hot wait has ended without data (its read was cancelled): a plain wait for the rest of the
// read limit, holding nothing.
void http_session::cool_down() {
    idle_.store(true, std::memory_order_relaxed);
    reader_.reset();
    follow_site();
    read_deadline_ = clock::now() + site_->limits.after_hot_read();
    publish_deadline();
    socket_.async_wait(net::socket_base::wait_read, step(&http_session::on_readable));
}

void http_session::on_readable(beast::error_code ec) {
    idle_.store(false, std::memory_order_relaxed);
    if (socket_closed_ || draining_)
        return;
    if (ec) {
        new_reader();
        return on_read(ec);
    }
    read_now();
}

// Reads what the socket holds into a buffer on the stack. A request that came whole is parsed
// there, so it needs no read buffer; only bytes left over are kept. Nothing there yet: wait for
// readability, holding nothing (a client may connect long before it sends).
void http_session::read_now() {
    char chunk[4096];
    beast::error_code ec;
    auto const n = socket_.read_some(net::buffer(chunk), ec);
    if (ec == net::error::would_block || ec == net::error::try_again)
        return wait_readable();
    new_reader();
    if (ec)
        return on_read_some(ec, 0);
    auto const state = reader_->take(chunk, n, ec);
    on_parsed(state, ec);
}

// Reads what follows into the reader's buffer (at once when the socket holds bytes).
void http_session::read_more() {
    socket_.async_read_some(reader_->read_buffer(), step(&http_session::on_read_some));
}

void http_session::on_read_some(beast::error_code ec, std::size_t bytes_transferred) {
    idle_.store(false, std::memory_order_relaxed);
    if (socket_closed_ || draining_)
        return;
    if (hot_wait_) {
        hot_wait_ = false;
        if (ec == net::error::operation_aborted)
            return cool_down();
        // The wait for this request counts from its start.
        read_deadline_ = clock::now() + site_->limits.after_hot_read();
    }
    if (ec == net::error::eof) {
        // The end of the stream before a request began, or in the middle of one.
        reader_->put_eof(ec);
        return on_read(ec);
    }
    if (ec)
        return on_read(ec);
    reader_->commit(bytes_transferred);
    small_pieces_ = bytes_transferred < slow_piece
                        ? static_cast<std::uint8_t>(std::min(small_pieces_ + 1, 255))
                        : 0;
    parse_kept();
}

void http_session::parse_kept() {
    beast::error_code ec;
    auto const state = reader_->parse_kept(ec);
    on_parsed(state, ec);
}

void http_session::on_parsed(request_reader::state state, beast::error_code ec) {
    if (ec)
        return on_read(ec);
    switch (state) {
    case request_reader::state::done:
        return on_read({});
    case request_reader::state::refused:
        reading_ = false;
        read_deadline_ = coarse_time::never();
        publish_deadline();
        return refuse(reader_->refusal_status(), reader_->refusal_text(), reader_->get().version());
    case request_reader::state::reading:
        if (small_pieces_ >= slow_pieces)
            return pause_reading();
        return read_more();
    }
}

// A client that drips its request: no read until the deadlines are next looked at. The deadline
// service keeps the session meanwhile, when no operation of its own is pending.
void http_session::pause_reading() {
    paused_ = true;
    small_pieces_ = 0;
    wait_end_ = clock::now() + slow_read_pause;
    publish_deadline();
    deadlines_of(socket_).hold(*this, shared_from_this());
}

void http_session::on_read(beast::error_code ec) {
    reading_ = false;
    small_pieces_ = 0;
    read_deadline_ = coarse_time::never();
    publish_deadline();

    if (ec == http::error::end_of_stream) {
        // Responses still pending are written first; the close follows the last of them.
        eof_ = true;
        read_done_ = true;
        reader_.reset();
        if (queue_.empty())
            do_close();
        return;
    }
    if (ec) {
        fail_limited(ec, "read");
        // A request the parser could not read is answered, so that a proxy in front can tell
        // its client why; a limit, a time-out or a broken connection is not.
        if (is_malformed_request(ec))
            return refuse(http::status::bad_request, "Malformed request", 11);
        return stop_reading();
    }

    if (beast::websocket::is_upgrade(reader_->get())) {
        fail_limited(ec, "Needs a Websocket upgrade. Not implemented.");
        return stop_reading();
    }

    if (site_->log) {
        logged_send send{queue_, record_of_request()};
        handle_request(*site_, reader_->release(), send);
    } else {
        handle_request(*site_, reader_->release(), queue_);
    }

    // A command waits for its turn: nothing behind it is read (its reply ends the connection),
    // but the connection is watched, so that a client that gives up withdraws it.
    if (command_pending_)
        return drop_reads();
    // Nothing is read behind a response that closes the connection.
    if (queue_.closing()) {
        read_done_ = true;
        reader_.reset();
        return;
    }
    if (!queue_.is_full())
        do_read();
}

void http_session::new_reader() {
    reader_ = std::make_unique<request_reader>(&site_->hosts);
    reader_->start();
}

// Answers the request being read with a refusal that ends the connection; nothing behind it
// is read.
void http_session::refuse(http::status status, std::string text, unsigned version) {
    bool const head = reader_->get().method() == http::verb::head;
    auto record = site_->log ? record_of_request() : nullptr;
    read_done_ = true;
    reader_.reset();
    queue_(text_response<connection_memory::allocator<char>>(status, version, false, head,
                                                             std::move(text)),
           nullptr, std::move(record));
}

// ---- the access log

std::unique_ptr<access_record> http_session::record_of_request() {
    beast::error_code ec;
    auto const peer = socket_.remote_endpoint(ec);
    return make_access_record(reader_->get(), ec ? std::string("-") : peer.address().to_string());
}

void http_session::log_response(queue::work& done) {
    if (done.record_ && site_->log)
        site_->log->write(*done.record_);
    done.record_.reset();
}

// No further request is read. With nothing left to write there is no response to protect.
void http_session::stop_reading() {
    read_done_ = true;
    reader_.reset();
    if (queue_.empty())
        close_now();
}

// ---- commands

namespace {
// The values of command_claim_.
enum command_claim : std::uint8_t { claim_none, claim_waiting, claim_started, claim_withdrawn };
} // namespace

// The session's side of its command: the worker asks whether it is still wanted, and hands the
// result to the session's strand.
class http_session::command_call final : public command_waiter {
public:
    explicit command_call(std::shared_ptr<http_session> session)
        : session_(std::move(session)), strand_(session_->socket_.get_executor()) {}

    bool begin() override {
        std::uint8_t waiting = claim_waiting;
        return session_->command_claim_.compare_exchange_strong(waiting, claim_started);
    }
    void finish(command_result result) override {
        net::dispatch(strand_, [self = session_, result = std::move(result)]() mutable {
            self->run_guarded([&] { self->on_command(std::move(result)); });
        });
    }

private:
    std::shared_ptr<http_session> session_;
    executor_type strand_;
};

void http_session::start_command(command_request&& request,
                                 std::unique_ptr<access_record> record) {
    command_pending_ = true;
    command_keep_alive_ = request.keep_alive;
    command_http10_ = request.version < 11;
    command_late_ = false;
    command_claim_ = claim_waiting;
    read_done_ = true; // its reply ends the connection
    if (!site_->commands) {
        command_result none;
        none.what = command_result::kind::unavailable;
        none.text = "No command channel";
        return on_command(std::move(none), std::move(record));
    }
    // The reader stays while the command waits (its buffer takes what the client still sends):
    // the request's record waits with it.
    if (reader_)
        reader_->record = std::move(record);
    site_->commands(request.body, std::make_shared<command_call>(shared_from_this()));
    if (!command_pending_)
        return; // answered already
    wait_end_ = clock::now() + site_->limits.command_wait;
    publish_deadline();
}

// Gives the command up: true when it had not started, and never will.
bool http_session::withdraw_command() {
    std::uint8_t waiting = claim_waiting;
    return command_claim_.compare_exchange_strong(waiting, claim_withdrawn);
}

void http_session::on_command(command_result result, std::unique_ptr<access_record> record) {
    if (!record && reader_)
        record = std::move(reader_->record);
    if (!command_pending_)
        return;
    command_pending_ = false;
    command_claim_ = claim_none;
    wait_end_ = coarse_time::never();
    publish_deadline();
    if (socket_closed_)
        return;
    if (record) {
        record->command = result.command ? result.command : "other";
        record->payload = result.payload;
        record->runtime_status = result.status;
    }
    switch (result.what) {
    case command_result::kind::reply: {
        auto res = command_reply(result, site_->command_reply_type, command_keep_alive_);
        return queue_(std::move(res), std::move(result.bytes), std::move(record));
    }
    case command_result::kind::unavailable:
        return queue_(unavailable_response(command_http10_ ? 10 : 11, std::move(result.text)),
                      nullptr, std::move(record));
    case command_result::kind::failed:
        fail_limited("exception", result.text.c_str());
        return close_now();
    }
}

// The command has waited for its turn as long as a client waits: it is withdrawn and answered
// 503. One under way ends within the link's time-out; should it not, the connection ends a read
// limit later.
void http_session::command_overdue() {
    if (withdraw_command()) {
        command_result late;
        late.what = command_result::kind::unavailable;
        late.text = "The PLC runtime did not take the command in time";
        return on_command(std::move(late));
    }
    if (!command_late_) {
        command_late_ = true;
        wait_end_ = clock::now() + site_->limits.read;
        return publish_deadline();
    }
    fail_limited(beast::error::timeout, "command");
    close_now();
}

// Reads what the client still sends and drops it: behind a command, to see the client close;
// while lingering, until it closes. One such read at a time.
void http_session::drop_reads() {
    if (dropping_)
        return;
    if (!reader_)
        new_reader();
    reader_->clear();
    dropping_ = true;
    socket_.async_read_some(
        reader_->read_buffer(4096),
        step([](http_session& self, beast::error_code ec, std::size_t) { self.on_dropped(ec); }));
}

void http_session::on_dropped(beast::error_code ec) {
    dropping_ = false;
    if (socket_closed_)
        return;
    if (lingering_) {
        if (ec)
            return close_now(); // the client closed, or the connection failed
        return do_linger();
    }
    if (!ec)
        return drop_reads();
    // The client has closed its side (or the connection failed): a command that has not started
    // is withdrawn and never reaches the link. What was queued before it is still written.
    eof_ = true;
    if (command_pending_ && withdraw_command()) {
        command_pending_ = false;
        wait_end_ = coarse_time::never();
        publish_deadline();
        if (queue_.empty())
            close_now();
    }
}

// ---- writing

void http_session::prepare_write() {
    if (responses_started_ < 2 && ++responses_started_ > 1)
        set_no_delay(); // this response may follow data not yet acknowledged
    write_progressed();
}

void http_session::set_no_delay() {
    if (no_delay_)
        return;
    no_delay_ = true;
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
}

void http_session::write_progressed() {
    write_deadline_ = clock::now() + site_->limits.write;
    publish_deadline();
}

void http_session::on_write_some(beast::error_code ec, std::size_t bytes_transferred) {
    if (socket_closed_)
        return;
    if (ec) {
        fail_limited(ec, "write");
        return close_now();
    }
    if (bytes_transferred > 0)
        write_progressed();
    auto& front = queue_.front();
    if (!front.done())
        return front();
    if (front.record_)
        log_response(front);
    on_write(front.closes_);
}

// The front response has been written.
void http_session::on_write(bool close) {
    if (close)
        return do_close(); // the written response stays at the front of the queue
    bool const was_full = queue_.on_write();
    if (queue_.empty()) {
        write_deadline_ = coarse_time::never();
        if (reading_) // the wait for the next request counts from here
            read_deadline_ = std::max(
                read_deadline_, coarse_time(clock::now() + (hot_wait_ ? site_->limits.hot_read()
                                                                      : site_->limits.read)));
        publish_deadline();
    }
    if (read_done_) {
        // A command still waiting brings the last response.
        if (queue_.empty() && !command_pending_)
            do_close();
        return;
    }
    if (was_full)
        do_read();
}

void http_session::do_close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // The client has ended its side already, or the connection is broken: nothing more can
    // arrive. Otherwise its further bytes are read and dropped until it closes: the reset that
    // closing with unread bytes sends could erase the end of the response before the client
    // has read it, even once its system has acknowledged it.
    // A stopping server does not linger.
    if (eof_ || ec || draining_)
        return close_now();
    lingering_ = true;
    idle_.store(true, std::memory_order_relaxed);
    wait_end_ = clock::now() + site_->limits.linger_total;
    do_linger();
}

// Reads and drops what the client still sends, until it closes. Closing with unread bytes
// would reset the connection and cut off the end of the response still in flight.
void http_session::do_linger() {
    read_deadline_ = std::min(coarse_time(clock::now() + site_->limits.linger_idle), wait_end_);
    publish_deadline();
    drop_reads();
}

void http_session::close_now() {
    // A command that has not started never will: nobody is left to answer.
    if (command_pending_)
        withdraw_command();
    socket_closed_ = true;
    reading_ = false;
    lingering_ = false;
    read_deadline_ = write_deadline_ = coarse_time::never();
    publish_deadline();
    beast::error_code ec;
    socket_.close(ec);
}

// ---- time limits

void http_session::publish_deadline() {
    auto const earliest =
        lingering_ ? read_deadline_
                   : std::min({reading_ ? read_deadline_ : coarse_time::never(),
                               queue_.empty() ? coarse_time::never() : write_deadline_,
                               command_pending_ || paused_ ? wait_end_ : coarse_time::never()});
    if (earliest.is_never())
        expires_never();
    else
        expires_at(earliest);
}

// From the deadline service, on any thread and with its lock held: the session takes the step
// on its own strand. The session is gone already while it is being destroyed (its destructor
// waits for the service's lock to leave the list).
template <void (http_session::*Step)()> void http_session::post_step(deadline_service::entry& e) {
    auto& session = static_cast<http_session&>(e);
    if (auto self = session.weak_from_this().lock())
        net::post(self->socket_.get_executor(), self->step(Step));
}

void http_session::on_deadline() {
    if (socket_closed_)
        return;
    coarse_time const now = clock::now();
    if (lingering_) {
        if (read_deadline_ <= now)
            return close_now();
        return publish_deadline();
    }
    bool const writing = !queue_.empty() && !write_deadline_.is_never();
    if (writing && write_deadline_ <= now) {
        // The client stopped reading: the write made no progress within the limit.
        fail_limited(beast::error::timeout, "write");
        return close_now();
    }
    if (hot_wait_ && read_deadline_ <= now && !writing) {
        // Quiet for a while: the hot wait's read ends (operation_aborted), and a plain wait
        // follows.
        beast::error_code ignored;
        socket_.cancel(ignored);
        return;
    }
    if (command_pending_ && wait_end_ <= now)
        return command_overdue();
    if (paused_ && wait_end_ <= now) {
        paused_ = false;
        wait_end_ = coarse_time::never();
        if (reading_)
            read_more(); // what the client sent meanwhile, at once
    }
    if (reading_ && read_deadline_ <= now) {
        if (writing) {
            // A response is still going out: the connection is busy, not idle.
            read_deadline_ = clock::now() + site_->limits.read;
        } else {
            fail_limited(beast::error::timeout, "read");
            return close_now();
        }
    }
    publish_deadline();
}

// ---- stopping

void http_session::drain_all(net::io_context& ioc) {
    net::use_service<deadline_service>(ioc).for_each(
        &http_session::post_step<&http_session::on_drain>);
}

std::size_t http_session::count(net::io_context& ioc) {
    return net::use_service<deadline_service>(ioc).size();
}

// No further request is read; what is being written and a command under way finish, then the
// connection closes. One with nothing to finish closes now.
void http_session::on_drain() {
    if (socket_closed_ || draining_)
        return;
    draining_ = true;
    if (lingering_ || (queue_.empty() && !command_pending_))
        return close_now();
    read_done_ = true;
}

// ---- room for new clients

// Only connections idle for a while: one that has just been accepted has had no time to send
// its request. A connection waiting for a request has its read limit as its deadline.
std::size_t http_session::make_room(net::io_context& ioc, std::size_t count,
                                   clock::duration read_limit) {
    coarse_time const before = clock::now() + read_limit - room_min_idle;
    return net::use_service<deadline_service>(ioc).earliest(
        count, before, &http_session::idle_hint,
        &http_session::post_step<&http_session::on_room_needed>);
}

// The earliest deadline of a connection that waits for a request is its read limit: the one
// that has waited longest. With the deadline service's lock held.
bool http_session::idle_hint(deadline_service::entry const& e) {
    return static_cast<http_session const&>(e).idle_.load(std::memory_order_relaxed);
}

void http_session::on_room_needed() {
    if (!socket_closed_ && idle())
        close_now();
}

// Nothing under way: waiting for a request of which no byte has come, or lingering.
bool http_session::idle() const {
    if (lingering_)
        return true;
    return reading_ && !(reader_ && reader_->got_some()) && queue_.empty() && !command_pending_;
}
