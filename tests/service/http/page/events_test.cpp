// The fan-out behind /api/v1/events, without HTTP: what a stream hands to
// its connection, when it parks and wakes it, and what a slow page loses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/page/events.h"

namespace {

using namespace std::chrono_literals;
using qd::EventHub;
using qd::EventStream;

struct Counts {
    std::atomic<int> parks{0};
    std::atomic<int> wakes{0};
    EventStream::Hooks hooks()
    {
        return {[this] { ++parks; }, [this] { ++wakes; }};
    }
};

// Everything the stream has now, as the connection would send it.
std::string drain(EventStream &s, std::size_t chunk = 7)
{
    std::string out;
    std::string buf(chunk, '\0');
    for (int i = 0; i < 100000; ++i) {
        const long n = s.read(buf.data(), buf.size());
        if (n <= 0)
            break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit = 3000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

auto text(const std::string &s) { return std::make_shared<const std::string>(s); }

TEST(EventStream, ParksWhenEmptyAndIsWokenOncePerPark)
{
    Counts c;
    EventStream s(c.hooks());
    char buf[16];
    EXPECT_EQ(s.read(buf, sizeof buf), 0);
    EXPECT_EQ(s.read(buf, sizeof buf), 0);  // already parked: not parked twice
    EXPECT_EQ(c.parks, 1);
    s.push(text("a\n\n"));
    s.push(text("b\n\n"));  // not parked any more: no second wake
    EXPECT_EQ(c.wakes, 1);
    EXPECT_EQ(drain(s), "a\n\nb\n\n");
    EXPECT_EQ(c.parks, 2);
    s.end();
    EXPECT_EQ(c.wakes, 2);  // an end wakes a parked connection so it can finish
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
}

TEST(EventStream, WakeHookGivenLaterStillWakes)
{
    // As the HTTP side uses it: no park hook, the wake set once the
    // connection exists, possibly after the first empty read.
    struct Case {
        const char *what;
        bool read_before_hook;
        int wakes_on_set;
    };
    for (const Case c : {
             Case{"hook first",             false, 0},
             Case{"parked before the hook", true,  1}
    }) {
        SCOPED_TRACE(c.what);
        EventStream s({});
        char buf[8];
        if (c.read_before_hook) {
            EXPECT_EQ(s.read(buf, sizeof buf), 0);
        }
        int wakes = 0;
        s.set_wake([&] { ++wakes; });
        EXPECT_EQ(wakes, c.wakes_on_set);
        EXPECT_EQ(s.read(buf, sizeof buf), 0);
        s.push(text("x"));
        EXPECT_EQ(wakes, c.wakes_on_set + 1);
        EXPECT_EQ(drain(s), "x");
    }
}

TEST(EventStream, SlowPageKeepsWholeEventsAndTheNewest)
{
    Counts c;
    EventStream s(c.hooks());
    s.push(text("event: status\ndata: 0\n\n"));
    char buf[5];
    ASSERT_EQ(s.read(buf, sizeof buf), 5);  // "event" of the first is on its way
    for (int i = 1; i <= 9; ++i)
        s.push(text("event: status\ndata: " + std::to_string(i) + "\n\n"));
    EXPECT_EQ(s.waiting(), EventStream::kMaxWaiting);
    // The rest of the first event, then the newest ones, none cut.
    EXPECT_EQ(drain(s), ": status\ndata: 0\n\n"
                        "event: status\ndata: 7\n\n"
                        "event: status\ndata: 8\n\n"
                        "event: status\ndata: 9\n\n");
}

TEST(EventStream, DetachedStreamCallsNoHook)
{
    Counts c;
    EventStream s(c.hooks());
    char buf[4];
    EXPECT_EQ(s.read(buf, sizeof buf), 0);
    s.detach();
    s.push(text("x"));
    s.end();
    EXPECT_EQ(c.wakes, 0);
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
}

TEST(EventHub, NewStreamGetsRetryAndNewestThenEachSweep)
{
    EventHub hub({.max_streams = 8, .keepalive = 60s, .retry = 2500ms});
    Counts first;
    auto opened = hub.open(first.hooks());
    hub.post([] { return std::string(R"({"n":0})"); });
    ASSERT_TRUE(wait_for([&] { return hub.published() == 1; }));
    hub.post([] { return std::string(R"({"n":1})"); });
    ASSERT_TRUE(wait_for([&] { return hub.published() == 2; }));
    Counts c;
    auto s = hub.open(c.hooks());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(drain(*s), "retry: 2500\n\nevent: status\ndata: {\"n\":1}\n\n");
    hub.post([] { return std::string("{\"n\":2,\n\"x\":3}"); });
    ASSERT_TRUE(wait_for([&] { return c.wakes == 1; }));
    EXPECT_EQ(drain(*s), "event: status\ndata: {\"n\":2, \"x\":3}\n\n");
}

// With no page open a sweep's document is not built; the first page to
// open gets the newest one, built then, after its retry hint.
TEST(EventHub, BuildsNothingWithoutAStreamAndTheNewestForTheFirstOne)
{
    EventHub hub({.max_streams = 8, .keepalive = 60s, .retry = 2000ms});
    std::atomic<int> built{0};
    for (int n = 1; n <= 3; ++n)
        hub.post([&built, n] {
            ++built;
            return "{\"n\":" + std::to_string(n) + "}";
        });
    std::this_thread::sleep_for(100ms);  // time enough for the hub to have built them
    EXPECT_EQ(built.load(), 0);
    EXPECT_EQ(hub.published(), 0U);

    Counts c;
    auto s = hub.open(c.hooks());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(wait_for([&] { return hub.published() == 1; }));
    EXPECT_EQ(built.load(), 1);
    EXPECT_EQ(drain(*s), "retry: 2000\n\nevent: status\ndata: {\"n\":3}\n\n");

    // Once the page is gone, sweeps build nothing again.
    s.reset();
    hub.post([&built] {
        ++built;
        return std::string("{}");
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(built.load(), 1);
}

TEST(EventHub, BuildsDocumentsOnItsOwnThreadAndSkipsOnesThatFail)
{
    EventHub hub({.max_streams = 8, .keepalive = 60s, .retry = 2000ms});
    Counts c;
    auto s = hub.open(c.hooks());
    drain(*s);
    const auto poll_thread = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    std::atomic<bool> thrown{false};
    hub.post([&]() -> std::string {
        thrown = true;
        throw std::runtime_error("no document");
    });
    ASSERT_TRUE(wait_for([&] { return thrown.load(); }));
    hub.post([&] {
        elsewhere = std::this_thread::get_id() != poll_thread;
        return std::string("{}");
    });
    ASSERT_TRUE(wait_for([&] { return hub.published() == 1; }));
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(drain(*s), "event: status\ndata: {}\n\n");
}

TEST(EventHub, RefusesStreamsPastItsLimitAndFreesClosedOnes)
{
    EventHub hub({.max_streams = 2, .keepalive = 60s, .retry = 2000ms});
    auto a = hub.open({});
    auto b = hub.open({});
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(hub.open({}), nullptr);
    a.reset();  // its connection closed
    EXPECT_NE(hub.open({}), nullptr);
}

TEST(EventHub, KeepaliveReachesIdleStreamsAndShutdownEndsThem)
{
    EventHub hub({.max_streams = 4, .keepalive = 30ms, .retry = 2000ms});
    Counts c;
    auto s = hub.open(c.hooks());
    drain(*s);
    ASSERT_TRUE(wait_for([&] { return c.wakes >= 1; }));
    EXPECT_EQ(drain(*s).substr(0, 13), ": keepalive\n\n");
    hub.shutdown();
    char buf[8];
    EXPECT_EQ(s->read(buf, sizeof buf), -1);
    EXPECT_EQ(hub.open({}), nullptr);
}

}  // namespace
