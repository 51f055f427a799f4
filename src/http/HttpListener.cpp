#include "HttpListener.h"

#include "HttpDeadline.h"
#include "HttpMemory.h"
#include "HttpSession.h"
#include "Log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <algorithm>
#include <cstdint>
#include <sys/resource.h>

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

listener::listener(net::io_context& ioc, tcp::endpoint endpoint,
                   std::shared_ptr<http_site const> const& site,
                   std::shared_ptr<tls_context const> tls)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), site_(site), tls_(std::move(tls)),
      retry_timer_(acceptor_.get_executor()) {
    // Once the server has had no connection for a while, what connections took goes back.
    net::use_service<deadline_service>(ioc).when_idle(&connection_memory::release_unused);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        set_up_failed(ec, "open");
        return;
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) {
        set_up_failed(ec, "set_option");
        return;
    }
    acceptor_.bind(endpoint, ec);
    if (ec) {
        set_up_failed(ec, "bind");
        return;
    }
    acceptor_.listen(backlog, ec);
    if (ec) {
        set_up_failed(ec, "listen");
        return;
    }
    // More than one connection is taken per wake-up: the accepts after the first must not wait.
    acceptor_.non_blocking(true, ec);
    ready_ = true;
}

void listener::set_up_failed(boost::system::error_code ec, char const* step) {
    fail(ec, step);
    setup_failure_ = std::string(step) + ": " + ec.message();
}

void listener::replace_site(std::shared_ptr<http_site const> next) {
    net::post(acceptor_.get_executor(), [self = shared_from_this(), next = std::move(next)] {
        self->site_->replace_with(next);
        self->site_ = next;
    });
}

void listener::replace_tls(std::shared_ptr<tls_context const> next) {
    net::post(acceptor_.get_executor(),
              [self = shared_from_this(), next = std::move(next)] { self->tls_ = next; });
}

void listener::run() {
    // A listener whose set-up failed would only see failing accepts.
    if (ready_)
        do_accept();
}

void listener::close() {
    // Nothing of the files is kept once the listener is closed.
    site_->files.clear();
    beast::error_code ec;
    ready_ = false;
    retry_timer_.cancel();
    acceptor_.close(ec);
}

void listener::stop(std::function<void()> then) {
    net::post(acceptor_.get_executor(), [self = shared_from_this(), then = std::move(then)] {
        self->close();
        if (then)
            then();
    });
}

unsigned short listener::port() const {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

void listener::do_accept() {
    if (accepting_)
        return; // one accept at a time, whoever asks for the next
    accepting_ = true;
    // Every connection gets a strand of its own.
    acceptor_.async_accept(net::io_context::strand(ioc_),
                           beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code ec, socket_type socket) {
    accepting_ = false;
    if (!ready_)
        return; // closed
    if (ec) {
        report_accept_failure(ec);
        // No descriptor free: connections make room, and the client waiting in the backlog is
        // taken soon. Otherwise a pause, so that a lasting cause does not spin.
        bool const no_descriptor = ec == beast::errc::too_many_files_open ||
                                   ec == beast::errc::too_many_files_open_in_system;
        if (no_descriptor && http_session::make_room(ioc_, room_batch) > 0)
            return retry_after(room_retry_delay);
        return retry_after(accept_retry_delay);
    }
    serve(std::move(socket));
    // Those that wait behind it are taken in the same go, as long as the budget lasts.
    for (int i = 1; i < accept_batch && within_budget(); ++i) {
        socket_type next = acceptor_.accept(net::io_context::strand(ioc_), ec);
        if (ec)
            break; // none waits (would_block), or a failure the next wait reports
        serve(std::move(next));
    }
    if (within_budget())
        do_accept();
}

void listener::serve(socket_type&& socket) {
    try {
        // A session's TLS keeps the context it was made with (SSL holds a reference to it).
        http_session::start(std::move(socket), site_, tls_ ? tls_->native() : nullptr);
    } catch (std::exception const& e) {
        // Out of memory for a new connection: it is dropped, the others go on.
        fail("accept", e.what());
    }
}

// Whether another connection may be accepted. At the budget, one connection makes room and the
// listener goes on when one has ended (or, when none could make room, looks again a little
// later): new connections wait in the backlog meanwhile, and the descriptors kept for files and
// the link stay free.
bool listener::within_budget() {
    auto const open = http_session::count(ioc_);
    if (open < max_connections_)
        return true;
    waiting_room_ = true;
    http_session::make_room(ioc_, open - max_connections_ + 1);
    std::weak_ptr<listener> weak = shared_from_this();
    net::use_service<deadline_service>(ioc_).when_fewer(max_connections_, [weak] {
        if (auto self = weak.lock())
            net::post(self->acceptor_.get_executor(), [self] { self->on_room(); });
    });
    retry_after(budget_retry_delay);
    return false;
}

void listener::on_room() {
    if (!ready_ || !waiting_room_)
        return;
    waiting_room_ = false;
    retry_timer_.cancel();
    if (within_budget())
        do_accept();
}

void listener::retry_after(std::chrono::milliseconds delay) {
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait(beast::bind_front_handler(&listener::on_retry, shared_from_this()));
}

// Accept failures are told at most once a minute, with how many there were.
void listener::report_accept_failure(beast::error_code ec) {
    std::uint64_t left_out = 0;
    if (!accept_reports_.admit(left_out))
        return;
    fail("accept", (ec.message() + (left_out > 0 ? " (and " + std::to_string(left_out) +
                                                       " more since the last report)"
                                                 : ""))
                       .c_str());
}

std::size_t listener::connection_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    auto const descriptors = static_cast<std::size_t>(limit.rlim_cur);
    auto const reserve = std::min<std::size_t>(descriptors / 4, file_cache::default_files + 32);
    return descriptors - reserve;
}

void listener::on_retry(beast::error_code ec) {
    if (ec || !ready_)
        return;
    if (waiting_room_) {
        // No connection could make room at the last look, or the one that could is still
        // closing: look again.
        waiting_room_ = false;
        if (!within_budget())
            return;
    }
    do_accept();
}
