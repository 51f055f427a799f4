// The server's start, against a double of the link library: the document root follows the
// registry's boot directory, the names it lists are answered, the gateway's worker makes the
// exchange buffer once, and the command prefix and reply type are the process's.
#include "FakeZel.h"
#include "HttpListener.h"
#include "HttpPort.h"
#include "NetIo.h"
#include "ProcessObjects.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>

static_assert(testsupport::kHttpPort == HTTP_PORT, "the tests reach the program's port");

TEST(NetIo, DocumentRootNamesAndExchangeBuffer) {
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
    std::shared_ptr<listener> handle;
    char* firstBuffer = nullptr;
    for (auto& c : cases) {
        g_fakeZel = FakeZel();
        g_fakeZel.SetValue("Software\\Mervold\\Orvane3", "CurrentVersion", std::string("3.1\0", 4));
        if (c.bootDir)
            g_fakeZel.SetValue("Software\\Mervold\\Orvane3\\3.1", "BootDir", *c.bootDir);
        if (c.allowedHosts)
            g_fakeZel.SetValue("Software\\Mervold\\Orvane3\\3.1", "VelmoraAllowedHosts",
                               *c.allowedHosts);
        CloseNetIoListener(handle);
        CreateNetIoListener(handle, ioc);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->doc_root(), c.root);
        EXPECT_TRUE(handle->hosts().allows("localhost"));
        EXPECT_EQ(handle->hosts().allows("hmi.example"), c.allowedHosts.has_value());
        EXPECT_EQ(handle->hosts().allows_any(),
                  c.allowedHosts && *c.allowedHosts == std::string("*\0", 2));
        EXPECT_EQ(handle->port(), HTTP_PORT);
        EXPECT_EQ(handle->site().command_prefix, sServiceTarget);
        EXPECT_EQ(handle->site().command_reply_type, sReply);
        ASSERT_NE(commandBuffer, nullptr);
        if (!firstBuffer)
            firstBuffer = commandBuffer;
        EXPECT_EQ(commandBuffer, firstBuffer);
    }
    CloseNetIoListener(handle);
}
