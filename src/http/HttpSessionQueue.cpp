// The response queue of a connection and its work items, written one after another in request
// order.
#include "HttpSession.h"

#include <boost/asio/post.hpp>

#include <cstring>

namespace beast = boost::beast;
namespace net = boost::asio;

http_session::queue::~queue() {
    while (head_ != nullptr)
        delete std::exchange(head_, head_->next_);
}

bool http_session::queue::push(work* item) {
    work** last = &head_;
    while (*last != nullptr)
        last = &(*last)->next_;
    *last = item;
    return head_ == item;
}

void http_session::queue::pop() {
    BOOST_ASSERT(head_ != nullptr);
    delete std::exchange(head_, head_->next_);
}

std::size_t http_session::queue::count() const {
    std::size_t n = 0;
    for (work const* w = head_; w != nullptr; w = w->next_)
        ++n;
    return n;
}

bool http_session::queue::closing() const {
    for (work const* w = head_; w != nullptr; w = w->next_)
        if (w->closes_)
            return true;
    return false;
}

// One turn of the file's sender. A response that went out whole and keeps the connection
// completes here, at once (the item may be gone when the call returns); so do up to a few
// nested ones (pipelined requests), the rest through the I/O context, like a turn's worth of a
// large file and a response that ends the connection.
// The header's pieces with the Date of the moment the response starts, kept with it while it
// goes out.
void http_session::queue::file_work::start_head() {
    auto const date = http_date_now();
    std::memcpy(date_, "Date: ", 6);
    std::memcpy(date_ + 6, date.data(), date.size());
    std::memcpy(date_ + 6 + date.size(), "\r\n\r\n", 4);
    std::string_view pieces[file_sender::max_pieces];
    auto const n = response_.head_pieces(std::string_view(date_, 10 + date.size()), pieces);
    sender_.head(pieces, n);
    if (record_)
        for (int i = 0; i < n; ++i)
            record_->head_bytes += pieces[i].size();
}

bool http_session::queue::file_work::fill(byte_sink& sink, std::size_t& taken,
                                          beast::error_code& ec) {
    if (!sender_.has_head())
        start_head();
    return sender_.turn(sink, taken, ec) == file_sender::step::done && !ec;
}

void http_session::queue::file_work::operator()(http_session& s) {
    if (s.tls_)
        return s.write_tls();
    if (!sender_.has_head())
        start_head();
    std::size_t sent = 0;
    beast::error_code ec;
    auto const step = sender_.turn(s.socket_.native_handle(), sent, ec);
    if (step == file_sender::step::blocked) {
        if (sent > 0) {
            s.write_progressed();
            if (record_)
                record_->sent += sent;
        }
        return s.socket_.async_wait(
            net::socket_base::wait_write,
            s.step([](http_session& self, beast::error_code ec) { self.on_write_some(ec, 0); }));
    }
    if (step == file_sender::step::done && !ec && !closes_ &&
        s.nested_writes_ < max_nested_writes) {
        ++s.nested_writes_;
        s.on_write_some(ec, sent);
        --s.nested_writes_;
        return;
    }
    net::post(s.socket_.get_executor(),
              s.step([ec, sent](http_session& self) { self.on_write_some(ec, sent); }));
}
