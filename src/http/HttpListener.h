// The listener: owns the listening socket and makes a session of every accepted connection.
#pragma once

#include "HttpSite.h"
#include "HttpTlsContext.h"
#include "Log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class listener : public std::enable_shared_from_this<listener> {
public:
    // An accepted connection's socket, on the connection's own strand.
    using socket_type =
        boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::strand>;

    // With `tls`, the connections speak TLS with its certificate.
    listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::endpoint endpoint,
             std::shared_ptr<http_site const> const& site,
             std::shared_ptr<tls_context const> tls = nullptr);

    void run();
    // Closes the acceptor; only while no thread runs the I/O context.
    void close();
    // Closes the acceptor on its strand, while threads run the I/O context, then calls `then`
    // there: no connection is accepted after it.
    void stop(std::function<void()> then);
    // Whether the acceptor was set up and listens.
    bool ready() const { return ready_; }
    // Why it was not: the step and the system's text ("bind: Address already in use").
    std::string const& setup_failure() const { return setup_failure_; }
    // Serves `next` from now on: new connections get it, the others move to it between requests.
    void replace_site(std::shared_ptr<http_site const> next);
    // New connections' handshakes use `next` from now on; connections under way keep theirs.
    void replace_tls(std::shared_ptr<tls_context const> next);
    // The port actually bound (for tests that listen on an ephemeral port).
    unsigned short port() const;
    std::string const& doc_root() const { return site_->doc_root; }
    allowed_hosts const& hosts() const { return site_->hosts; }
    http_site const& site() const { return *site_; }

    // Pause after a failed accept; after one that found no descriptor free, once connections
    // have been closed to make room; while the budget is used up and no connection could make
    // room, between looks.
    static constexpr std::chrono::milliseconds accept_retry_delay{100};
    static constexpr std::chrono::milliseconds room_retry_delay{10};
    static constexpr std::chrono::milliseconds budget_retry_delay{100};
    // Connections closed to make room when an accept found no descriptor free.
    static constexpr std::size_t room_batch = 8;
    // The connections served at most (the budget): the descriptors the process may hold, less a
    // reserve for the files served, the link and the listener (a quarter of them, at most 160),
    // which connections never take. At the budget the listener accepts no more: it has a
    // connection make room (http_session::make_room) and goes on once one has ended.
    static std::size_t connection_limit();
    // Backlog of the listening socket: the system's largest, for bursts of new connections.
    static constexpr int backlog = boost::asio::socket_base::max_listen_connections;
    // Connections accepted at most in one go, when several wait.
    static constexpr int accept_batch = 16;

private:
    void set_up_failed(boost::system::error_code ec, char const* step);
    void do_accept();
    void on_accept(boost::system::error_code ec, socket_type socket);
    void serve(socket_type&& socket);
    bool within_budget();
    void on_room();
    void on_retry(boost::system::error_code ec);
    void retry_after(std::chrono::milliseconds delay);
    void report_accept_failure(boost::system::error_code ec);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<http_site const> site_;
    std::shared_ptr<tls_context const> tls_;
    boost::asio::steady_timer retry_timer_;
    std::size_t const max_connections_ = connection_limit();
    bool ready_ = false;        // set-up succeeded
    bool accepting_ = false;    // an accept is pending
    bool waiting_room_ = false; // at the budget: accepting again once a connection has ended
    std::string setup_failure_;
    report_limit accept_reports_{1, std::chrono::minutes(1)};
};
