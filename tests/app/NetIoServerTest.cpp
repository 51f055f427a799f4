// The server's start, against a double of the link library: the document root follows the
// registry's boot directory, the names it lists are answered, and the command prefix and reply
// type are the process's.
#include "FakeZel.h"
#include "HttpListener.h"
#include "HttpPort.h"
#include "NetIoServer.h"
#include "ProcessObjects.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>

static_assert(testsupport::kHttpPort == HTTP_PORT, "the tests reach the program's port");

TEST(NetIoServer, DocumentRootAndNames) {
    struct Case {
        std::optional<std::string> bootDir;
        std::string root;
        std::optional<std::string> allowedHosts;
    } cases[] = {
        {std::string("/opt/x/Boot/\0", 13), "/opt/x/Boot/Plc", std::string("hmi.example\0", 12)},
        {std::nullopt, "/usr/local/etc/Orvane/3.1/Boot/Plc", std::nullopt},
        {std::string("\0", 1), "Plc", std::string("*\0", 2)},
    };
    boost::asio::io_context ioc;
    CNetIoServer server(ioc);
    for (auto& c : cases) {
        g_fakeZel = FakeZel();
        g_fakeZel.SetValue("Software\\Mervold\\Orvane3", "CurrentVersion", std::string("3.1\0", 4));
        if (c.bootDir)
            g_fakeZel.SetValue("Software\\Mervold\\Orvane3\\3.1", "BootDir", *c.bootDir);
        if (c.allowedHosts)
            g_fakeZel.SetValue("Software\\Mervold\\Orvane3\\3.1", "VelmoraAllowedHosts",
                               *c.allowedHosts);
        // A second start closes the first listener, so that the new one gets the port.
        server.CreateNetIoListener();
        ASSERT_TRUE(server.IsNetIoListenerReady());
        auto const& handle = server.Listener();
        EXPECT_EQ(handle->doc_root(), c.root);
        EXPECT_TRUE(handle->hosts().allows("localhost"));
        EXPECT_EQ(handle->hosts().allows("hmi.example"), c.allowedHosts.has_value());
        EXPECT_EQ(handle->hosts().allows_any(),
                  c.allowedHosts && *c.allowedHosts == std::string("*\0", 2));
        EXPECT_EQ(handle->port(), HTTP_PORT);
        EXPECT_EQ(handle->site().command_prefix, sServiceTarget);
        EXPECT_EQ(handle->site().command_reply_type, sReply);
    }
    server.CloseNetIoListener();
    EXPECT_FALSE(server.Listener());
}
