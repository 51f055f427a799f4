// What the operator is told: one line a report, and a limit on what any client can cause.
#include "Log.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

TEST(Fail, WritesOneLine) {
    std::ostringstream captured;
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    boost::system::error_code ec = boost::asio::error::connection_reset;
    fail(ec, "read");
    std::cerr.rdbuf(old);
    EXPECT_EQ(captured.str(), "read: " + ec.message() + "\n");
}

// Reports that any client can cause: a few in a window, the rest counted and said once.
TEST(Fail, ConnectionReportsAreLimited) {
    report_limit limit(2, std::chrono::milliseconds(50));
    std::uint64_t left_out = 99;
    EXPECT_TRUE(limit.admit(left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_TRUE(limit.admit(left_out));
    EXPECT_FALSE(limit.admit(left_out));
    EXPECT_FALSE(limit.admit(left_out));
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // the next window
    EXPECT_TRUE(limit.admit(left_out));
    EXPECT_EQ(left_out, 2u);

    std::ostringstream captured;
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    connection_reports().reset();
    for (int i = 0; i < 8; ++i)
        fail_limited("read", "The socket was closed due to a timeout");
    fail("accept", "Too many open files"); // the server's own: always
    std::cerr.rdbuf(old);
    std::string const line = "read: The socket was closed due to a timeout\n";
    EXPECT_EQ(captured.str(), line + line + line + line + line + "accept: Too many open files\n");
}

TEST(Log, LevelsBeforeTheText) {
    std::ostringstream captured;
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    log_line(log_level::error, "port 42341: Address already in use");
    log_line(log_level::warning, "no BootDir");
    log_line(log_level::notice, "VelmoraServer serves /srv/Plc");
    std::cerr.rdbuf(old);
    EXPECT_EQ(captured.str(), "error: port 42341: Address already in use\nwarning: no BootDir\n"
                              "VelmoraServer serves /srv/Plc\n");
}
