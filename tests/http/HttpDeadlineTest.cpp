// The connections' time limits: the coarse clock and the one timer that looks at them all.
#include "HttpDeadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vector>

using namespace std::chrono_literals;

TEST(CoarseTime, OrdersAcrossTheWrapAndNeverIsLast) {
    auto const at = [](std::uint32_t ms) { return coarse_time::from_raw(ms); };
    struct Case {
        coarse_time a, b;
        bool less;
    } cases[] = {
        {at(1), at(2), true},
        {at(2), at(1), false},
        {at(5), at(5), false},
        {at(0xFFFFFFF0u), at(0x10), true}, // 32 ms apart across the wrap
        {at(0x10), at(0xFFFFFFF0u), false},
        {at(1), coarse_time::never(), true},
        {coarse_time::never(), at(1), false},
        {coarse_time::never(), coarse_time::never(), false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less) << c.a.raw() << " " << c.b.raw();
        EXPECT_EQ(c.b <= c.a, !c.less) << c.a.raw() << " " << c.b.raw();
    }
    coarse_time const now = coarse_time::clock::now();
    EXPECT_FALSE(now.is_never());
    EXPECT_TRUE(now < coarse_time(coarse_time::clock::now() + 10ms));
}

namespace {

struct Entry : deadline_service::entry {
    int expired = 0;
    static void OnExpired(deadline_service::entry& e) { ++static_cast<Entry&>(e).expired; }
};

} // namespace

// Only entries whose deadline has passed are told, once each; the idle callback runs after the
// last one has left.
TEST(DeadlineService, TellsTheLateOnesAndThenGoesIdle) {
    boost::asio::io_context ioc;
    auto& service = boost::asio::use_service<deadline_service>(ioc);
    int idle = 0;
    service.when_idle([&] { ++idle; });
    Entry late, later, never;
    for (Entry* e : {&late, &later, &never})
        service.add(*e, 5ms, &Entry::OnExpired);
    late.expires_at(coarse_time::clock::now());
    later.expires_at(coarse_time::clock::now() + 1h);
    ioc.run_for(100ms);
    EXPECT_EQ(late.expired, 1);
    EXPECT_EQ(later.expired, 0);
    EXPECT_EQ(never.expired, 0);
    EXPECT_EQ(idle, 0);
    for (Entry* e : {&late, &later, &never})
        service.remove(*e);
    ioc.restart();
    ioc.run_for(deadline_service::idle_delay + 300ms);
    EXPECT_EQ(idle, 1);
    EXPECT_TRUE(ioc.stopped()); // nothing is left to wait for
}
