#include "HttpSession.h"

#include "HttpRefusal.h"
#include "HttpRouting.h"
#include "Log.h"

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

static deadline_service& deadlines_of(http_session::socket_type& socket) {
    return net::use_service<deadline_service>(socket.get_executor().context());
}

// A connection's command while it waits for its turn or its answer: what the gateway sees of it
// (the claim, what it is), when the wait ends, and what its reply and its log line need. It holds
// the session until its answer has been handled, or it has been withdrawn and dropped.
class http_session::command_call final : public CCommandCall,
                                         public std::enable_shared_from_this<command_call> {
public:
    command_call(std::shared_ptr<http_session> session, command_request const& request,
                 std::unique_ptr<access_record> record, coarse_time wait_end)
        : session_(std::move(session)), strand_(session_->socket_.get_executor()),
          record_(std::move(record)), wait_end_(wait_end), version_(request.version),
          keep_alive_(request.keep_alive) {}

    // The answer goes to the session's strand (at once when it is there already).
    void Answer(CCommandAnswer answer) override {
        net::dispatch(strand_, [self = shared_from_this(), answer = std::move(answer)]() mutable {
            auto& session = *self->session_;
            session.run_guarded([&] { session.on_command(*self, std::move(answer)); });
        });
    }

    std::unique_ptr<access_record> take_record() { return std::move(record_); }
    access_record const* record() const { return record_.get(); }
    coarse_time wait_end() const { return wait_end_; }
    unsigned version() const { return version_; }
    bool keep_alive() const { return keep_alive_; }
    // Its wait has ended while it was under way: it is given one more read limit.
    bool late() const { return late_; }
    void extend(coarse_time wait_end) {
        late_ = true;
        wait_end_ = wait_end;
    }

private:
    std::shared_ptr<http_session> session_;
    executor_type strand_;
    std::unique_ptr<access_record> record_;
    coarse_time wait_end_;
    unsigned version_;
    bool keep_alive_;
    bool late_ = false;
};

http_session::http_session(socket_type&& socket, std::shared_ptr<http_site const> const& site)
    : peer_done_(false), stopping_(false), no_delay_(false), dropping_(false), tls_(false),
      tls_wants_write_(false), socket_(std::move(socket)), site_(site) {
    deadlines_of(socket_).add(*this, site_->limits.resolution(),
                              &http_session::post_step<&http_session::on_deadline>);
}

http_session::~http_session() {
    log_cut_off();
    deadlines_of(socket_).remove(*this);
}

void http_session::start(socket_type&& socket, std::shared_ptr<http_site const> const& site,
                         SSL_CTX* tls) {
    if (tls)
        return std::allocate_shared<tls_http_session>(
                   connection_memory::allocator<tls_http_session>(), std::move(socket), site, tls)
            ->run();
    std::allocate_shared<http_session>(connection_memory::allocator<http_session>(),
                                       std::move(socket), site)
        ->run();
}

tls_http_session::tls_http_session(socket_type&& socket,
                                   std::shared_ptr<http_site const> const& site, SSL_CTX* ctx)
    : http_session(std::move(socket), site), stream(ctx, socket_.native_handle()) {
    tls_ = true;
}

void http_session::run() {
    run_guarded([this] {
        if (tls_)
            return start_handshake();
        start_reading();
    });
}

// ---- TLS

// The handshake comes first, held to the read limit like a request.
void http_session::start_handshake() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    read_deadline_ = clock::now() + site_->limits.read;
    since_.store(coarse_time(clock::now()).raw(), std::memory_order_relaxed);
    enter(phase::handshaking);
    do_handshake();
}

void http_session::do_handshake() {
    beast::error_code ec;
    auto const w = tls()->handshake(ec);
    if (ec) {
        fail_limited(ec, "handshake");
        return close_now();
    }
    if (w == tls_stream::want::nothing)
        return start_reading();
    socket_.async_wait(w == tls_stream::want::write ? net::socket_base::wait_write
                                                    : net::socket_base::wait_read,
                       step([](http_session& self, beast::error_code ec) {
                           if (self.current() != phase::handshaking)
                               return;
                           if (ec) {
                               fail_limited(ec, "handshake");
                               return self.close_now();
                           }
                           self.do_handshake();
                       }));
}

std::size_t http_session::receive(net::mutable_buffer buffer, beast::error_code& ec) {
    if (!tls_)
        return socket_.read_some(buffer, ec);
    tls_stream::want w = tls_stream::want::nothing;
    auto const n = tls()->read(buffer.data(), buffer.size(), w, ec);
    if (n == 0 && !ec) {
        ec = net::error::would_block;
        tls_wants_write_ = w == tls_stream::want::write;
    }
    return n;
}

// Waits until more can be read: readability of the socket (or, when TLS must write first, its
// writability); at once when TLS holds decrypted bytes already.
template <class Handler> void http_session::wait_for_bytes(Handler&& handler) {
    if (tls_ && tls()->pending())
        return net::post(socket_.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
            h(beast::error_code{});
        });
    socket_.async_wait(tls_ && tls_wants_write_ ? net::socket_base::wait_write
                                                : net::socket_base::wait_read,
                       std::forward<Handler>(handler));
}

void http_session::on_exception(char const* what) noexcept {
    fail_limited("exception", what);
    close_now();
}

void http_session::enter(phase next, clock::time_point now) {
    auto const prev = current();
    // A slow request's pause holds the session through the deadline service; another way out of
    // it lets go of that hold.
    if (prev == phase::reading_slow && next != phase::reading_slow)
        deadlines_of(socket_).release(*this);
    // What making room looks at: since when the connection waits (a hot wait cooling down
    // waits on) or lingers, since when its request arrives.
    bool const waited = prev == phase::waiting || prev == phase::waiting_hot;
    bool const began = prev == phase::reading || prev == phase::reading_slow;
    if (((next == phase::waiting || next == phase::waiting_hot) && !waited) ||
        (next == phase::lingering && prev != phase::lingering) ||
        (next == phase::reading && !began)) {
        received_.store(0, std::memory_order_relaxed);
        mark_since(next == phase::lingering, now);
    }
    phase_.store(next, std::memory_order_relaxed);
    publish_deadline();
}

// From now on the connection waits (or its request arrives): room may be made of it, unless a
// response is being written (then its wait counts from the last one's end).
void http_session::mark_since(bool lingering, clock::time_point now) {
    coarse_time const since = lingering || queue_.empty()
                                  ? coarse_time(now == clock::time_point() ? clock::now() : now)
                                  : coarse_time();
    since_.store(since.raw(), std::memory_order_relaxed);
}

// Counts what has come of the request being read, up to what a 16-bit count holds.
void http_session::count_received(std::size_t bytes) {
    auto const n = received_.load(std::memory_order_relaxed) + bytes;
    received_.store(static_cast<std::uint16_t>(std::min<std::size_t>(n, 65535)),
                    std::memory_order_relaxed);
}

// ---- reading

void http_session::start_reading() {
    // Asio would make the socket non-blocking with its first operation anyway; the reads that
    // follow a readiness wait rely on it.
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    read_deadline_ = clock::now() + site_->limits.read;
    since_.store(coarse_time(clock::now()).raw(), std::memory_order_relaxed);
    received_.store(0, std::memory_order_relaxed);
    enter(phase::waiting);
    // A new client has usually sent its request by now: read it at once.
    read_now();
}

// The next request.
void http_session::do_read() {
    read_deadline_ = clock::now() + site_->limits.read;
    if (reader_ && reader_->kept() > 0) {
        // It has arrived (pipelined) with the last one.
        reader_->start();
        enter(phase::reading);
        count_received(reader_->kept());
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
    if (responses_started_ >= 2 && !tls_) {
        // Requests come back to back here: wait by reading into a small buffer. A plain wait
        // makes Asio re-arm the socket's readiness with a system call for every request; this
        // one costs a receive that finds nothing instead, which is cheaper. After
        // site_->limits.hot_wait without data the buffer goes and the wait is plain (cool_down).
        auto const now = clock::now();
        read_deadline_ = now + site_->limits.hot_read();
        enter(phase::waiting_hot, now);
        new_reader();
        return socket_.async_read_some(reader_->read_buffer(hot_read_size),
                                       step(&http_session::on_read_some));
    }
    enter(phase::waiting);
    wait_for_bytes(step(&http_session::on_readable));
}

// A hot wait has ended without data (its read was cancelled): a plain wait for the rest of the
// read limit, holding nothing.
void http_session::cool_down() {
    reader_.reset();
    follow_site();
    read_deadline_ = clock::now() + site_->limits.after_hot_read();
    enter(phase::waiting);
    socket_.async_wait(net::socket_base::wait_read, step(&http_session::on_readable));
}

void http_session::on_readable(beast::error_code ec) {
    if (current() != phase::waiting)
        return; // closed, or the server stops
    if (ec) {
        new_reader();
        return on_read(ec);
    }
    // A site replaced while the connection waited serves the request that has come.
    follow_site();
    read_now();
}

// Reads what the socket holds into a buffer on the stack. A request that came whole is parsed
// there, so it needs no read buffer; only bytes left over are kept. Nothing there yet: wait for
// readability, holding nothing (a client may connect long before it sends).
void http_session::read_now() {
    char chunk[4096];
    beast::error_code ec;
    auto const n = receive(net::buffer(chunk), ec);
    if (ec == net::error::would_block || ec == net::error::try_again)
        return wait_readable();
    new_reader();
    if (ec)
        return on_read_some(ec, 0);
    enter(phase::reading);
    count_received(n);
    auto const state = reader_->take(chunk, n, ec);
    on_parsed(state, ec);
}

// Reads what follows into the reader's buffer (at once when the socket holds bytes).
void http_session::read_more() {
    if (!tls_)
        return socket_.async_read_some(reader_->read_buffer(), step(&http_session::on_read_some));
    beast::error_code ec;
    auto const n = receive(reader_->read_buffer(), ec);
    if (ec == net::error::would_block)
        return wait_for_bytes(step([](http_session& self, beast::error_code ec) {
            if (ec)
                return self.on_read_some(ec, 0);
            if (self.current() == phase::reading)
                self.read_more();
        }));
    net::post(socket_.get_executor(),
              step([ec, n](http_session& self) { self.on_read_some(ec, n); }));
}

void http_session::on_read_some(beast::error_code ec, std::size_t bytes_transferred) {
    auto const now_in = current();
    if (now_in != phase::waiting && now_in != phase::waiting_hot && now_in != phase::reading)
        return; // closed, or the server stops
    clock::time_point now{};
    if (now_in == phase::waiting_hot) {
        if (ec == net::error::operation_aborted)
            return cool_down();
        // The wait for this request counts from its start.
        now = clock::now();
        read_deadline_ = now + site_->limits.after_hot_read();
    }
    if (ec == net::error::eof) {
        // The end of the stream before a request began, or in the middle of one.
        reader_->put_eof(ec);
        return on_read(ec);
    }
    if (ec)
        return on_read(ec);
    reader_->commit(bytes_transferred);
    if (now_in != phase::reading)
        enter(phase::reading, now);
    count_received(bytes_transferred);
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
        read_deadline_ = coarse_time::never();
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
    small_pieces_ = 0;
    pause_end_ = clock::now() + slow_read_pause;
    enter(phase::reading_slow);
    deadlines_of(socket_).hold(*this, shared_from_this());
}

// A request has been read whole, or reading it failed.
void http_session::on_read(beast::error_code ec) {
    small_pieces_ = 0;
    read_deadline_ = coarse_time::never();

    if (ec == http::error::end_of_stream) {
        // Responses still pending are written first; the close follows the last of them.
        peer_done_ = true;
        reader_.reset();
        return finish();
    }
    if (ec) {
        fail_limited(ec, "read");
        // A request the parser could not read, or one over a limit, is answered before the
        // close, so that the page (or a proxy in front) can tell why; a time-out or a broken
        // connection is not.
        if (is_malformed_request(ec))
            return refuse(http::status::bad_request, "Malformed request", 11);
        switch (limit_status(ec, reader_->request_line_read())) {
        case http::status::payload_too_large:
            return refuse(http::status::payload_too_large, "Request body too large", 11);
        case http::status::uri_too_long:
            return refuse(http::status::uri_too_long, "Request-target too long", 11);
        case http::status::request_header_fields_too_large:
            return refuse(http::status::request_header_fields_too_large,
                          "Request header fields too large", 11);
        default:
            return stop_reading();
        }
    }

    if (beast::websocket::is_upgrade(reader_->get())) {
        fail_limited(ec, "Needs a Websocket upgrade. Not implemented.");
        return stop_reading();
    }

    auto req = reader_->release();
    auto record = site_->log ? record_of(req) : nullptr;
    http_route route = handle_request(*site_, req);
    if (route.what == http_route::kind::command)
        return start_command(std::move(route.command), std::move(record));
    respond(route, req, std::move(record));
    after_response();
}

// Queues the response routing decided on: a file, or a refusal made for the request.
void http_session::respond(http_route& route, request_reader::request_type const& req,
                           std::unique_ptr<access_record> record) {
    if (route.what == http_route::kind::file)
        return send(std::move(route.file), std::move(record));
    auto res = text_response<connection_memory::allocator<char>>(
        route.status, req.version(), req.keep_alive(), req.method() == http::verb::head,
        std::move(route.text));
    if (route.field != http::field::unknown)
        res.set(route.field, route.field_value);
    send(std::move(res), nullptr, std::move(record));
}

// What follows a queued response: nothing is read behind one that closes the connection; with
// eight queued, the next request waits until one is out.
void http_session::after_response() {
    if (queue_.closing()) {
        reader_.reset();
        return enter(phase::finishing);
    }
    if (queue_.is_full())
        return enter(phase::full);
    do_read();
}

void http_session::new_reader() {
    reader_ = std::make_unique<request_reader>(&site_->hosts);
    reader_->start();
}

// Answers the request being read with a refusal that ends the connection; nothing behind it
// is read.
void http_session::refuse(http::status status, std::string text, unsigned version) {
    auto const& head = reader_->get();
    auto record = site_->log ? record_of(head) : nullptr;
    bool const is_head = head.method() == http::verb::head;
    reader_.reset();
    enter(phase::finishing);
    send(text_response<connection_memory::allocator<char>>(status, version, false, is_head,
                                                           std::move(text)),
         nullptr, std::move(record));
}

// No further request is read. With nothing left to write there is no response to protect.
void http_session::stop_reading() {
    reader_.reset();
    if (queue_.empty())
        return close_now();
    enter(phase::finishing);
}

// No further request is read: the close follows the last response.
void http_session::finish() {
    enter(phase::finishing);
    if (queue_.empty())
        do_close();
}

// ---- the access log

std::unique_ptr<access_record> http_session::record_of(request_reader::request_type const& req) {
    beast::error_code ec;
    auto const peer = socket_.remote_endpoint(ec);
    auto record = make_access_record(req, ec ? std::string("-") : peer.address().to_string());
    record->tls = tls_;
    return record;
}

void http_session::log_response(queue::work& done) {
    write_record(std::move(done.record_));
}

void http_session::write_record(std::unique_ptr<access_record> record) {
    if (record && site_->log)
        site_->log->write(*record);
}

void http_session::log_cut_off() {
    for (auto* w = queue_.head(); w != nullptr; w = w->next_) {
        if (w->record_) {
            w->record_->cut_off();
            write_record(std::move(w->record_));
        }
    }
}

void http_session::log_unanswered(command_call& call, unsigned status,
                                  CCommandAnswer const* answer) {
    auto record = call.take_record();
    if (!record)
        return;
    record->command = call.pKind;
    record->payload = call.nPayload;
    if (answer) {
        record->runtime_reached = answer->bRuntimeReached;
        record->runtime_status = answer->nStatus;
        record->outcome = CommandOutcomeWord(answer->eOutcome);
    }
    record->status = status;
    record->bytes = 0;
    write_record(std::move(record));
}

// ---- commands

// The connection reads nothing further (its reply ends the connection) but watches the client
// meanwhile, so that a client that gives up withdraws its command.
void http_session::start_command(command_request&& request, std::unique_ptr<access_record> record) {
    if (!site_->commands) {
        reader_.reset();
        enter(phase::finishing);
        return send(unavailable_response(request.version < 11 ? 10 : 11, "No command channel"),
                    nullptr, std::move(record));
    }
    auto call = std::allocate_shared<command_call>(connection_memory::allocator<command_call>(),
                                                   shared_from_this(), request, std::move(record),
                                                   clock::now() + site_->limits.command_wait);
    // The client's address, which the command queue shares its places by: the log record's when
    // there is one, so the peer is looked up once.
    if (auto const* r = call->record()) {
        call->sClient = r->client;
    } else {
        beast::error_code ec;
        auto const peer = socket_.remote_endpoint(ec);
        call->sClient = ec ? std::string("-") : peer.address().to_string();
    }
    command_ = call.get();
    enter(phase::commanding);
    try {
        site_->commands(std::move(request.body), call);
    } catch (...) {
        command_ = nullptr; // the call goes with this frame
        throw;
    }
    if (current() == phase::commanding) // not answered already
        drop_reads();
}

void http_session::on_command(command_call& call, CCommandAnswer answer) {
    if (command_ != &call)
        return;
    command_ = nullptr;
    // The client has gone: what the command did is logged all the same.
    if (current() == phase::closed)
        return log_unanswered(call, access_record::status_gone, &answer);
    if (answer.eOutcome == ECommandOutcome::Failed) {
        fail_limited("exception", answer.sError.c_str());
        log_unanswered(call, 500, &answer);
        return close_now();
    }
    auto record = call.take_record();
    if (record) {
        record->command = call.pKind;
        record->payload = call.nPayload;
        record->runtime_reached = answer.bRuntimeReached;
        record->runtime_status = answer.nStatus;
        record->outcome = CommandOutcomeWord(answer.eOutcome);
    }
    enter(phase::finishing);
    if (answer.eOutcome == ECommandOutcome::Reply) {
        auto res = command_reply(answer, site_->command_reply_type, call.keep_alive());
        return send(std::move(res), std::move(answer.pBytes), std::move(record));
    }
    send(unavailable_response(call.version() < 11 ? 10 : 11, CommandRefusalText(answer.eOutcome)),
         nullptr, std::move(record));
}

// The command has waited for its turn as long as a client waits: it is withdrawn and answered
// 503. One under way ends within the link's time-out; should it not, the connection ends a read
// limit later.
void http_session::command_overdue() {
    auto& call = *command_;
    if (call.Withdraw()) {
        CCommandAnswer late;
        late.eOutcome = ECommandOutcome::Expired;
        return on_command(call, std::move(late));
    }
    if (!call.late()) {
        call.extend(clock::now() + site_->limits.read);
        return publish_deadline();
    }
    fail_limited(beast::error::timeout, "command");
    close_now();
}

// Reads what the client still sends and drops it: behind a command, to see the client close;
// while lingering, until it closes. One wait at a time; what arrives is read into a buffer on the
// stack, so neither holds a read buffer meanwhile. `at_once`: the socket may hold more already
// (the last look stopped at its bound), so it is looked at again after the other connections.
void http_session::drop_reads(bool at_once) {
    if (dropping_)
        return;
    dropping_ = true;
    auto then = [](http_session& self, beast::error_code ec) {
        self.dropping_ = false;
        bool more = false;
        if (!ec)
            more = self.drop_received(ec);
        if (more && !ec)
            return self.drop_reads(true);
        self.on_dropped(ec);
    };
    if (at_once)
        return net::post(socket_.get_executor(),
                         step([then](http_session& self) { then(self, {}); }));
    wait_for_bytes(step(then));
}

// Reads and drops what the socket holds now, a few reads' worth at most; true when it may hold
// more. `ec`: the end of the stream or the connection's failure, if either came.
bool http_session::drop_received(beast::error_code& ec) {
    char chunk[4096];
    for (int i = 0; i < 16; ++i) {
        receive(net::buffer(chunk), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            ec = {};
            return false;
        }
        if (ec)
            return false;
    }
    return true;
}

void http_session::on_dropped(beast::error_code ec) {
    switch (current()) {
    case phase::lingering:
        if (ec)
            return close_now(); // the client closed, or the connection failed
        return do_linger();
    case phase::commanding:
        if (!ec)
            return drop_reads();
        // The client has closed its side (or the connection failed): a command that has not
        // started is withdrawn and never reaches the link. What was queued before it is still
        // written. One under way is answered, and its reply written, as far as that goes.
        peer_done_ = true;
        if (command_->Withdraw()) {
            log_unanswered(*std::exchange(command_, nullptr), access_record::status_gone, nullptr);
            stop_reading();
        }
        return;
    case phase::finishing:
        if (ec)
            peer_done_ = true;
        else
            drop_reads();
        return;
    default:
        return;
    }
}

// ---- writing

void http_session::send(file_response&& response, std::unique_ptr<access_record> record) {
    if (record) {
        record->status = response.not_modified ? 304 : response.partial ? 206 : 200;
        record->bytes = !response.with_body ? 0
                        : response.partial  ? response.range.length
                                            : response.file->file.size();
    }
    auto item = new queue::file_work(std::move(response));
    item->record_ = std::move(record);
    push(item);
}

void http_session::push(queue::work* item) {
    if (queue_.push(item)) {
        since_.store(coarse_time::never().raw(), std::memory_order_relaxed); // busy: no room
        write_front();
    }
}

// Starts writing the front response.
void http_session::write_front() {
    if (responses_started_ < 2 && ++responses_started_ > 1)
        set_no_delay(); // this response may follow data not yet acknowledged
    write_progressed();
    queue_.front()(*this);
}

// Over TLS: what the front response has left goes to the connection's TLS, as far as it takes
// it now; the rest once the socket takes more.
void http_session::write_tls() {
    auto& front = queue_.front();
    beast::error_code ec;
    std::size_t taken = 0;
    bool const all = front.fill(*tls(), taken, ec);
    auto w = tls()->write_wait();
    bool const out = !ec && all && tls()->flush(w, ec);
    if (ec)
        return net::post(socket_.get_executor(),
                         step([ec, taken](http_session& self) { self.on_write_some(ec, taken); }));
    if (out) {
        // Gone whole at once: completed here, like a file sent whole (HttpSessionQueue.cpp).
        if (!front.closes_ && nested_writes_ < max_nested_writes) {
            ++nested_writes_;
            on_write_some(ec, taken);
            --nested_writes_;
            return;
        }
        return net::post(socket_.get_executor(),
                         step([taken](http_session& self) { self.on_write_some({}, taken); }));
    }
    if (taken > 0) {
        write_progressed();
        if (front.record_)
            front.record_->sent += taken;
    }
    if (w == tls_stream::want::nothing) // a turn's worth of a large file: the others go first
        return net::post(socket_.get_executor(),
                         step([](http_session& self) { self.on_write_some({}, 0); }));
    socket_.async_wait(
        w == tls_stream::want::read ? net::socket_base::wait_read : net::socket_base::wait_write,
        step([](http_session& self, beast::error_code ec) { self.on_write_some(ec, 0); }));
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
    if (current() == phase::closed)
        return;
    if (ec) {
        fail_limited(ec, "write");
        return close_now();
    }
    auto& front = queue_.front();
    if (bytes_transferred > 0) {
        write_progressed();
        if (front.record_)
            front.record_->sent += bytes_transferred;
    }
    if (!front.done() || (tls_ && !tls()->flushed()))
        return front(*this);
    if (front.record_)
        log_response(front);
    on_write(front.closes_);
}

// The front response has been written.
void http_session::on_write(bool close) {
    if (close)
        return do_close(); // the written response stays at the front of the queue
    queue_.pop();
    if (!queue_.empty()) {
        write_front();
    } else {
        write_deadline_ = coarse_time::never();
        auto const now_in = current();
        if (is_reading(now_in)) // the wait for the next request counts from here
            read_deadline_ =
                std::max(read_deadline_, coarse_time(clock::now() + (now_in == phase::waiting_hot
                                                                         ? site_->limits.hot_read()
                                                                         : site_->limits.read)));
        publish_deadline();
    }
    // A nested write may have moved the phase on already: it is looked at afresh.
    switch (current()) {
    case phase::full:
        return do_read();
    case phase::finishing:
        if (queue_.empty())
            do_close();
        return;
    default:
        return; // reading goes on; a command brings its own last response
    }
}

void http_session::do_close() {
    if (tls_)
        tls()->shutdown(); // close_notify before the end of the stream
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // The client has ended its side already, or the connection is broken: nothing more can
    // arrive. Otherwise its further bytes are read and dropped until it closes: the reset that
    // closing with unread bytes sends could erase the end of the response before the client
    // has read it, even once its system has acknowledged it.
    // A stopping server does not linger.
    if (peer_done_ || ec || stopping_)
        return close_now();
    pause_end_ = clock::now() + site_->limits.linger_total;
    enter(phase::lingering);
    do_linger();
}

// Reads and drops what the client still sends, until it closes. Closing with unread bytes
// would reset the connection and cut off the end of the response still in flight.
void http_session::do_linger() {
    read_deadline_ = std::min(coarse_time(clock::now() + site_->limits.linger_idle), pause_end_);
    publish_deadline();
    drop_reads();
}

void http_session::close_now() {
    // A command that has not started never will: nobody is left to answer. One under way is
    // answered all the same (on_command), and logged then; nothing is written.
    if (command_ && command_->Withdraw())
        log_unanswered(*std::exchange(command_, nullptr), access_record::status_gone, nullptr);
    log_cut_off();
    enter(phase::closed);
    beast::error_code ec;
    socket_.close(ec);
}

// ---- time limits

void http_session::publish_deadline() {
    auto const now_in = current();
    coarse_time earliest;
    switch (now_in) {
    case phase::closed:
        break;
    case phase::lingering:
        earliest = read_deadline_;
        break;
    default:
        earliest = std::min(
            {is_reading(now_in) ? read_deadline_ : coarse_time::never(),
             queue_.empty() ? coarse_time::never() : write_deadline_,
             now_in == phase::commanding && command_ ? command_->wait_end() : coarse_time::never(),
             now_in == phase::reading_slow ? pause_end_ : coarse_time::never()});
    }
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
    auto const now_in = current();
    if (now_in == phase::closed)
        return;
    coarse_time const now = clock::now();
    if (now_in == phase::lingering) {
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
    switch (now_in) {
    case phase::waiting_hot:
        if (read_deadline_ <= now && !writing) {
            // Quiet for a while: the hot wait's read ends (operation_aborted), and a plain wait
            // follows.
            beast::error_code ignored;
            socket_.cancel(ignored);
            return;
        }
        break;
    case phase::commanding:
        if (command_ && command_->wait_end() <= now)
            return command_overdue();
        break;
    case phase::reading_slow:
        if (pause_end_ <= now) {
            enter(phase::reading);
            read_more(); // what the client sent meanwhile, at once
        }
        break;
    default:
        break;
    }
    if (is_reading(current()) && read_deadline_ <= now) {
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
    auto const now_in = current();
    if (now_in == phase::closed || stopping_)
        return;
    stopping_ = true;
    switch (now_in) {
    case phase::lingering:
        return close_now();
    case phase::commanding:
        return; // its answer brings the last response
    default:
        if (queue_.empty())
            return close_now();
        enter(phase::finishing);
    }
}

// ---- room for new clients

std::size_t http_session::make_room(net::io_context& ioc, std::size_t count) {
    return net::use_service<deadline_service>(ioc).lowest(
        count, &http_session::room_rank, &http_session::post_step<&http_session::on_room_needed>);
}

// With the deadline service's lock held: a connection that waits for a request ranks by how long
// it has waited (the longest first), below every one whose request has begun, which rank by how
// fast it arrives (the slowest first). Whether its queue is empty is looked at again on its
// strand.
bool http_session::room_rank(deadline_service::entry const& e, coarse_time now,
                             std::uint64_t& rank) {
    auto const& s = static_cast<http_session const&>(e);
    auto const p = s.current();
    auto const since = coarse_time::from_raw(s.since_.load(std::memory_order_relaxed));
    auto const age = coarse_time::ms_between(since, now);
    if (since.is_never() || age < room_min_idle.count())
        return false; // busy, or just come
    switch (p) {
    case phase::waiting:
    case phase::waiting_hot:
    case phase::lingering:
        rank = UINT32_MAX - std::uint32_t(age);
        return true;
    case phase::reading:
    case phase::reading_slow:
        rank =
            (std::uint64_t(1) << 32) +
            std::uint64_t(s.received_.load(std::memory_order_relaxed)) * 1000 / std::uint64_t(age);
        return true;
    default:
        return false;
    }
}

void http_session::on_room_needed() {
    if (may_make_room())
        close_now();
}

// Nothing under way: waiting for a request, or reading one, with no response being written (and
// no command, which has a phase of its own); or lingering.
bool http_session::may_make_room() const {
    switch (current()) {
    case phase::lingering:
        return true;
    case phase::handshaking:
    case phase::waiting:
    case phase::waiting_hot:
    case phase::reading:
    case phase::reading_slow:
        return queue_.empty();
    default:
        return false;
    }
}
