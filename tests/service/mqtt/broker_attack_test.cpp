// quentard against what comes from the broker's side: messages far larger
// than any it takes (through the real broker, which holds them back for a
// client that said how much it takes, and from a broker that ignores that),
// a broker that floods it and never reads, and SIGTERM honoured within a
// second whatever the broker does. Memory is the service's peak resident
// size (VmHWM) grown while the attack lasted, against bounds with a wide
// margin.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "bridged.h"
#include "emulator.h"
#include "rogue_broker.h"

namespace {

using namespace mqtttest;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kLarge = 64 * kMiB;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the service's own end takes (well under a second) is many times
// slower under the sanitizers on a busy machine (and their leak check comes
// after) or under the emulator.
milliseconds sigterm_bound()
{
    return kSanitized || qtest::emulated() ? milliseconds(3000) : milliseconds(1000);
}

// Under the emulator the peak resident size is the emulator's, which grows
// as it translates code the attack reaches.
bool measures_memory() { return !qtest::emulated(); }

// The peak resident size of `pid` so far, in bytes.
std::size_t peak_resident(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

class BrokerAttacks : public Bridged {
  protected:
    // The service with commands on against `port` over the plain listener.
    void start_against(int port)
    {
        ServiceOptions o;
        o.tls = false;
        o.commands = true;
        std::vector<std::string> args = service_args(o);
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--mqtt-port")
                args[i + 1] = std::to_string(port);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed memory from reuse (256 MiB by
        // default): each command's churn would grow the peak by as much.
        const char *asan = std::getenv("ASAN_OPTIONS");
        args.insert(args.begin(),
                    {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                         ":quarantine_size_mb=16"});
#endif
        service = std::make_unique<Child>(args);
        ASSERT_GE(service->wait_for_text("listening on http://", 10s), 0) << service->output();
    }

    // Publishes `bytes` through the real broker with mosquitto_pub (QoS 1:
    // it ends once the broker has the message).
    void publish_file(const std::string &topic, const std::string &file, bool retain)
    {
        std::vector<std::string> argv = {QUENTAR_MOSQUITTO_PUB,
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(broker.port()),
                                         "-u",
                                         broker.user(),
                                         "-P",
                                         broker.password(),
                                         "-q",
                                         "1",
                                         "-t",
                                         topic,
                                         "-f",
                                         file};
        if (retain)
            argv.emplace_back("-r");
        std::string out;
        ASSERT_EQ(run(argv, &out, 60s), 0) << out;
    }
};

// One 64 MiB message on each topic the service subscribes to. Through the
// real broker it never reaches the service; from a broker that ignores the
// limit libmosquitto buffers it (twice: the packet, then the message), but
// the service copies no more of it than a command can be long.
TEST_F(BrokerAttacks, LargeMessagesAreNotHeld)
{
    const std::string big = dir.write("big", std::string(kLarge, '7'));
    const std::string small = dir.write("small", "99");
    const std::string set = std::string(kBase) + "set/battery_float_voltage";
    const std::string result = std::string(kBase) + "result/battery_float_voltage";
    struct Case {
        const char *what;
        std::string topic;
        bool retain;
    };
    const Case cases[] = {
        {"a command",                        set,                      false},
        {"Home Assistant's status",          "homeassistant/status",   false},
        {"a retained configuration of ours",
         std::string("homeassistant/sensor/") + kNode + "/big/config", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto ha = peer({std::string(kBase) + "availability", std::string(kBase) + "state", result},
                       std::string("attack-") + c.what);
        start_against(broker.port());
        ASSERT_NE(ha->wait(std::string(kBase) + "availability", "online", kStartup), nullptr)
            << service_log();
        ASSERT_NE(ha->wait(std::string(kBase) + "state", nullptr, kStartup), nullptr);
        const std::size_t before = peak_resident(service->pid());
        publish_file(c.topic, big, c.retain);
        // A command behind it, answered once the service had the large one
        // (the broker keeps the order of what it forwards to a client).
        const std::size_t from = ha->count();
        publish_file(set, small, false);
        ASSERT_NE(ha->wait(result, nullptr, 20s, from), nullptr) << service_log();
        const std::size_t grown = peak_resident(service->pid()) - before;
        if (measures_memory()) {
            EXPECT_LT(grown, kLarge / 4) << grown / kMiB << " MiB more at the peak";
        }
        if (c.retain)
            publish_file(c.topic, dir.write("empty", ""), true);
        stop_service();
    }

    RogueBroker::Behaviour b;
    b.topic = set;
    b.size = kLarge;
    b.count = 1;
    RogueBroker rogue(b);
    start_against(rogue.port());
    ASSERT_TRUE(eventually([&] { return !rogue.connects().empty(); }, kStartup));
    const std::size_t before = peak_resident(service->pid());
    auto refused = [&] {
        for (const auto &p : rogue.received())
            if (p.topic == result && p.payload == "refused: value too long")
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(refused, 30s))
        << rogue.sent() << " bytes sent, " << rogue.received().size() << " received\n"
        << service_log();
    const std::size_t grown = peak_resident(service->pid()) - before;
    if (measures_memory()) {
        EXPECT_LT(grown, kLarge * 5 / 2) << grown / kMiB << " MiB more at the peak";
    }
}

// SIGTERM ends the service within a second whatever the broker does; one
// that floods it with commands and never reads leaves it a bounded queue.
TEST_F(BrokerAttacks, SigtermIsHonouredWithinASecond)
{
    const std::string set = std::string(kBase) + "set/battery_float_voltage";
    struct Case {
        const char *what;
        RogueBroker::Connack connack;
        bool reads;
        std::size_t size;  // of each message sent, none when 0
        int count;
        std::size_t rate;
        std::size_t growth;  // of the peak resident size at most, from when it connected
    };
    const Case cases[] = {
        {"never answers CONNECT",        RogueBroker::Connack::never,  true,  0,          0,  0, 16 * kMiB},
        {"never reads",                  RogueBroker::Connack::accept, false, 0,          0,  0, 16 * kMiB},
        {"floods and never reads",       RogueBroker::Connack::accept, false, 40,         -1, 0, 32 * kMiB},
        {"sends a large message slowly", RogueBroker::Connack::accept, true,  200 * kMiB, 1,
         8 * kMiB,                                                                               0        },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RogueBroker::Behaviour b;
        b.connack = c.connack;
        b.reads = c.reads;
        b.topic = set;
        b.size = c.size;
        b.count = c.count;
        b.rate = c.rate;
        RogueBroker rogue(b);
        start_against(rogue.port());
        ASSERT_TRUE(eventually([&] { return !rogue.connects().empty(); }, kStartup));
        const std::size_t before = peak_resident(service->pid());
        // Sweeps every 0.3 s publish meanwhile; the flood's commands are
        // answered, or would be.
        std::this_thread::sleep_for(2s);
        if (c.growth > 0 && measures_memory()) {
            // The sanitizers' shadow and quarantine grow with what the
            // service handles: twice the bound there.
            const std::size_t bound = kSanitized ? 2 * c.growth : c.growth;
            const std::size_t grown = peak_resident(service->pid()) - before;
            EXPECT_LT(grown, bound) << grown / kMiB << " MiB more at the peak";
        }
        const auto term = Clock::now();
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(5s), 0) << service_log();
        EXPECT_LT(Clock::now() - term, sigterm_bound()) << service_log();
        service.reset();
    }
}

}  // namespace
