#include "HttpListener.h"

#include "HttpDeadline.h"
#include "HttpMemory.h"
#include "HttpSession.h"
#include "HttpUtil.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

listener::listener(net::io_context& ioc, tcp::endpoint endpoint,
                   std::shared_ptr<http_site const> const& site)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), site_(site),
      retry_timer_(acceptor_.get_executor()) {
    // Once the server has had no connection for a while, what connections took goes back.
    net::use_service<deadline_service>(ioc).when_idle(&connection_memory::release_unused);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        fail(ec, "open");
        return;
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) {
        fail(ec, "set_option");
        return;
    }
    acceptor_.bind(endpoint, ec);
    if (ec) {
        fail(ec, "bind");
        return;
    }
    acceptor_.listen(backlog, ec);
    if (ec) {
        fail(ec, "listen");
        return;
    }
    ready_ = true;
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
    // Every connection gets a strand of its own.
    acceptor_.async_accept(net::io_context::strand(ioc_),
                           beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code ec, socket_type socket) {
    if (!ready_)
        return; // closed
    if (ec) {
        fail(ec, "accept");
        // Pause before the next attempt, so a lasting cause (no descriptors) does not spin.
        retry_timer_.expires_after(accept_retry_delay);
        return retry_timer_.async_wait(
            beast::bind_front_handler(&listener::on_retry, shared_from_this()));
    }
    try {
        http_session::start(std::move(socket), site_);
    } catch (std::exception const& e) {
        // Out of memory for a new connection: it is dropped, the others go on.
        fail("accept", e.what());
    }
    do_accept();
}

void listener::on_retry(beast::error_code ec) {
    if (ec || !ready_)
        return;
    do_accept();
}
