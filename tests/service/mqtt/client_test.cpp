// The service's MQTT client on its own against a real broker: TLS and the
// password, refused sessions retried with a growing pause, reconnecting
// after the broker restarts without sending what was published meanwhile,
// and a clean stop that delivers what was queued and leaves no last will.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker.h"
#include "mqtt/client.h"
#include "peer.h"
#include "rogue_broker.h"

namespace {

using namespace mqtttest;
using namespace std::chrono_literals;

// What the client's handlers saw.
struct Seen {
    std::mutex mu;
    std::vector<std::string> logs;
    std::vector<std::pair<std::string, std::string>> messages;
    std::atomic<int> sessions{0};

    qd::MqttHandlers handlers(const std::string &subscribe_to = {})
    {
        qd::MqttHandlers h;
        h.log = [this](const std::string &line) {
            std::lock_guard lock(mu);
            logs.push_back(line);
        };
        h.message = [this](std::string_view topic, std::string_view payload, bool) {
            std::lock_guard lock(mu);
            messages.emplace_back(topic, payload);
        };
        h.connected = [this] { ++sessions; };
        (void)subscribe_to;
        return h;
    }
    std::vector<std::string> log_lines()
    {
        std::lock_guard lock(mu);
        return logs;
    }
    bool got(const std::string &topic, const std::string &payload)
    {
        std::lock_guard lock(mu);
        for (const auto &m : messages)
            if (m.first == topic && m.second == payload)
                return true;
        return false;
    }
};

class Client : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.ready());
        ASSERT_TRUE(broker.start());
    }

    qd::MqttOptions options(bool tls) const
    {
        qd::MqttOptions o;
        o.port = tls ? broker.tls_port() : broker.port();
        o.client_id = "quentard-client-test";
        o.username = broker.user();
        o.password = broker.password();
        if (tls)
            o.ca_file = broker.ca_file();
        o.keepalive_s = 5;
        return o;
    }

    TempDir dir;
    Broker broker{dir};
};

TEST_F(Client, PublishesAndReceivesWithPasswordOnBothListeners)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Peer peer(broker, {"state/#"}, tls);
        ASSERT_TRUE(peer.ready()) << peer.output();
        Seen seen;
        qd::MqttClient *self = nullptr;
        qd::MqttHandlers h = seen.handlers();
        h.connected = [&] {
            ++seen.sessions;
            self->subscribe("cmd/#");
        };
        qd::MqttClient client(options(tls), h);
        self = &client;
        std::string error;
        ASSERT_TRUE(client.start(error)) << error;
        ASSERT_TRUE(eventually([&] { return client.connected(); })) << broker.log();
        // The subscription is in place once the broker acknowledges it; a
        // retained message published after that reaches it in any case.
        ASSERT_TRUE(client.publish("state/a", "27.2", true, 1));
        EXPECT_NE(peer.wait("state/a", "27.2", 5s), nullptr) << peer.output();
        ASSERT_TRUE(eventually([&] {
            peer.publish("cmd/x", "42");
            return eventually([&] { return seen.got("cmd/x", "42"); }, 300ms);
        }));
        client.stop();
        EXPECT_FALSE(client.connected());
    }
}

TEST_F(Client, RefusedSessionsAreRetriedWithAGrowingPause)
{
    TempDir other;
    Broker stranger(other);  // only for a CA that did not sign the broker's certificate
    ASSERT_TRUE(stranger.ready());
    struct Case {
        const char *what;
        bool tls;
        std::string password;
        std::string ca_file;
        const char *reason;
    };
    const Case cases[] = {
        {"wrong password", false, "not-the-password", "",                 "Not authorized"},
        {"unknown CA",     true,  broker.password(),  stranger.ca_file(), "broker "       },
        {"no password",    false, "",                 "",                 "Not authorized"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        qd::MqttOptions o = options(c.tls);
        o.password = c.password;
        if (c.tls)
            o.ca_file = c.ca_file;
        o.reconnect_min = 100ms;
        o.reconnect_max = 400ms;
        qd::MqttClient client(o, seen.handlers());
        std::string error;
        ASSERT_TRUE(client.start(error)) << error;
        ASSERT_TRUE(eventually([&] { return seen.log_lines().size() >= 5; }, 10s));
        client.stop();
        EXPECT_EQ(seen.sessions, 0);
        const auto lines = seen.log_lines();
        const char *pauses[] = {"in 0.1 s", "in 0.2 s", "in 0.4 s", "in 0.4 s", "in 0.4 s"};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_NE(lines[i].find(c.reason), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find(pauses[i]), std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].find(broker.password()), std::string::npos) << lines[i];
        }
    }
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

TEST_F(Client, AnAttemptWithoutAnswerIsGivenUpAndRetried)
{
    // A port that accepts connections (the kernel does, from the backlog)
    // but never speaks MQTT.
    const int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(mute, 64), 0);
    ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    Seen seen;
    qd::MqttOptions o = options(false);
    o.port = ntohs(addr.sin_port);
    o.connect_timeout = 300ms;
    o.reconnect_min = 50ms;
    o.reconnect_max = 50ms;
    qd::MqttClient client(o, seen.handlers());
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    ASSERT_TRUE(eventually([&] { return seen.log_lines().size() >= 2; }, 5s));
    const int during = open_descriptors();
    ASSERT_TRUE(eventually([&] { return seen.log_lines().size() >= 5; }, 10s));
    EXPECT_LE(open_descriptors(), during + 1);  // each attempt's socket is closed
    client.stop();
    close(mute);
    for (const std::string &line : seen.log_lines())
        EXPECT_NE(line.find("no answer within 0.3 s"), std::string::npos) << line;
}

// A broker that takes the connection, accepts the session and drops it at
// once: the pause still grows, and the log does not say it twice a second.
TEST_F(Client, ASessionDroppedAtOnceStillGrowsThePause)
{
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 64), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread dropper([&] {
        while (!done) {
            pollfd p{server, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int fd = accept(server, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++accepted;
            char connect[512];
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, 1000) > 0 && recv(fd, connect, sizeof connect, 0) > 0) {
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                send(fd, connack, sizeof connack, MSG_NOSIGNAL);
            }
            close(fd);
        }
    });
    Seen seen;
    qd::MqttOptions o = options(false);
    o.port = ntohs(addr.sin_port);
    o.reconnect_min = 100ms;
    o.reconnect_max = 800ms;
    qd::MqttClient client(o, seen.handlers());
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    std::this_thread::sleep_for(3s);
    client.stop();
    done = true;
    dropper.join();
    close(server);
    // Pauses of 0.1, 0.2, 0.4, 0.8, 0.8 s: six or seven attempts, not thirty.
    EXPECT_GE(accepted.load(), 3);
    EXPECT_LE(accepted.load(), 9);
    EXPECT_LE(seen.log_lines().size(), 5U);
}

TEST_F(Client, OptionsThatCannotWorkAreRefusedAtStart)
{
    struct Case {
        const char *what;
        int keepalive;
        std::string ca_file;
        const char *error;
    };
    const Case cases[] = {
        {"short keepalive", 4,     "",                         "keepalive"},
        {"long keepalive",  65536, "",                         "keepalive"},
        {"missing CA file", 5,     dir.file("no-such-ca.crt"), "CA file"  },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qd::MqttOptions o = options(!c.ca_file.empty());
        o.keepalive_s = c.keepalive;
        if (!c.ca_file.empty())
            o.ca_file = c.ca_file;
        Seen seen;
        qd::MqttClient client(o, seen.handlers());
        std::string error;
        EXPECT_FALSE(client.start(error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(Client, ReconnectsAfterABrokerRestartWithoutWhatWasPublishedMeanwhile)
{
    Seen seen;
    qd::MqttClient client(options(false), seen.handlers());
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    ASSERT_TRUE(eventually([&] { return client.connected(); }));

    broker.stop();
    ASSERT_TRUE(eventually([&] { return !client.connected(); }));
    EXPECT_FALSE(client.publish("state/a", "stale", true, 1));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(client.publish("state/a", "stale too", true, 0));
    ASSERT_TRUE(broker.start());
    const auto restarted = Clock::now();
    ASSERT_TRUE(eventually([&] { return seen.sessions == 2; }, 6s)) << broker.log();
    EXPECT_LT(Clock::now() - restarted, 5s);

    Peer peer(broker, {"state/#"});
    ASSERT_TRUE(peer.ready()) << peer.output();
    ASSERT_TRUE(client.publish("state/b", "fresh", true, 1));
    ASSERT_NE(peer.wait("state/b", "fresh", 5s), nullptr);
    for (const Message &m : peer.messages())
        EXPECT_EQ(m.topic, "state/b") << m.topic << " " << m.payload;
}

TEST_F(Client, AStopDeliversWhatWasQueuedAndLeavesNoLastWill)
{
    Seen seen;
    qd::MqttOptions o = options(true);
    o.will_topic = "state/availability";
    o.will_payload = "offline";
    {
        qd::MqttClient client(o, seen.handlers());
        std::string error;
        ASSERT_TRUE(client.start(error)) << error;
        ASSERT_TRUE(eventually([&] { return client.connected(); }));
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(client.publish("state/n", std::to_string(i), true, 1));
        ASSERT_TRUE(client.publish("state/availability", "online", true, 1));
        client.stop();
    }
    Peer peer(broker, {"state/#"});
    ASSERT_TRUE(peer.ready()) << peer.output();
    EXPECT_NE(peer.wait("state/n", "49", 5s), nullptr) << broker.log();
    EXPECT_NE(peer.wait("state/availability", "online", 5s), nullptr) << broker.log();
    EXPECT_EQ(peer.wait("state/availability", "offline", 300ms), nullptr);
}

}  // namespace

namespace {

using mqtttest::RogueBroker;

qd::MqttOptions rogue_options(const RogueBroker &rogue)
{
    qd::MqttOptions o;
    o.port = rogue.port();
    o.client_id = "quentard-rogue-test";
    o.keepalive_s = 30;
    o.reconnect_min = 50ms;
    o.reconnect_max = 50ms;
    return o;
}

}  // namespace

// Version 5 with the largest packet the client takes, so that a broker
// holds back what is larger; a broker of 3.1.1 only gets 3.1.1.
TEST(RogueBroker, SpeaksMqttFiveWithAPacketLimitAndFallsBackTo311)
{
    RogueBroker::Behaviour b;
    b.connack = RogueBroker::Connack::only_311;
    RogueBroker rogue(b);
    Seen seen;
    qd::MqttClient client(rogue_options(rogue), seen.handlers());
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    ASSERT_TRUE(eventually([&] { return client.connected(); }, 10s));
    client.stop();
    const auto connects = rogue.connects();
    ASSERT_EQ(connects.size(), 2U);
    int level = 0;
    const auto first = mqtttest::connect_properties(connects[0], level);
    EXPECT_EQ(level, 5);
    const std::vector<std::pair<int, uint32_t>> limit = {
        {0x27, 64 * 1024}
    };
    EXPECT_EQ(first, limit);
    mqtttest::connect_properties(connects[1], level);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(client.protocol(), 4);
    const auto lines = seen.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("does not speak MQTT 5"), std::string::npos) << lines[0];
}

// A broker that reads nothing for a while gets at most max_unsent
// publishes and then the newest message of each retained topic; the
// answers (not retained) beyond are refused at once.
TEST(RogueBroker, ABrokerThatFallsBehindGetsTheNewestOfEachRetainedTopic)
{
    RogueBroker::Behaviour b;
    b.reads = false;
    RogueBroker rogue(b);
    Seen seen;
    qd::MqttOptions o = rogue_options(rogue);
    o.max_unsent = 50;
    qd::MqttClient client(o, seen.handlers());
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    ASSERT_TRUE(eventually([&] { return client.connected(); }, 10s));
    const std::string filler(100, 'f');
    int answers_taken = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(client.publish("state/n", std::to_string(i) + filler, true, 1));
        ASSERT_TRUE(client.publish("state/availability", i % 2 ? "online" : "offline", true, 1));
        answers_taken += client.publish("result/x", std::to_string(i), false, 1) ? 1 : 0;
    }
    EXPECT_LE(answers_taken, 50);
    rogue.start_reading();
    auto newest = [&] {
        for (const auto &p : rogue.received())
            if (p.topic == "state/n" && p.payload == "999" + filler)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(newest, 10s)) << rogue.received().size() << " received";
    client.stop();
    const auto received = rogue.received();
    EXPECT_LE(received.size(), 50U + 2U + 1U);  // + the newest of each retained topic
    std::string last_availability;
    for (const auto &p : received)
        if (p.topic == "state/availability")
            last_availability = p.payload;
    EXPECT_EQ(last_availability, "online");
}

// stop() ends within its bound (0.6 s) whatever the broker does.
TEST(RogueBroker, StopIsBoundedWhateverTheBrokerDoes)
{
    struct Case {
        const char *what;
        RogueBroker::Behaviour behaviour;
        bool session;   // the broker accepts the session
        int publishes;  // queued before stop()
    };
    RogueBroker::Behaviour mute;
    mute.connack = RogueBroker::Connack::never;
    RogueBroker::Behaviour deaf;
    deaf.reads = false;
    RogueBroker::Behaviour flood;
    flood.reads = false;
    flood.topic = "cmd/x";
    flood.size = 40;
    flood.count = -1;
    RogueBroker::Behaviour huge;
    huge.topic = "cmd/x";
    huge.size = std::size_t{200} * 1024 * 1024;
    huge.count = 1;
    huge.rate = std::size_t{4} * 1024 * 1024;
    const Case cases[] = {
        {"never answers CONNECT",       mute,  false, 0   },
        {"never reads",                 deaf,  true,  2000},
        {"floods and never reads",      flood, true,  2000},
        {"sends a huge message slowly", huge,  true,  10  },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RogueBroker rogue(c.behaviour);
        Seen seen;
        qd::MqttClient client(rogue_options(rogue), seen.handlers());
        std::string error;
        ASSERT_TRUE(client.start(error)) << error;
        if (c.session)
            ASSERT_TRUE(eventually([&] { return client.connected(); }, 10s));
        else
            ASSERT_TRUE(eventually([&] { return !rogue.connects().empty(); }, 10s));
        for (int i = 0; i < c.publishes; ++i)
            client.publish("state/n", std::to_string(i) + std::string(1000, 'f'), i % 2 == 0, 1);
        std::this_thread::sleep_for(300ms);
        const auto began = Clock::now();
        client.stop();
        EXPECT_LT(Clock::now() - began, 1s);
    }
}
