// The two passwords of the MQTT side (broker, controller write lock): taken
// from a file or a systemd credential only, refused at once when the file is
// no plain file, and never shown again: not in a log line, a topic,
// /metrics, the JSON API, the command line or the environment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridged.h"
#include "emulator.h"

namespace {

using namespace mqtttest;
using namespace std::chrono_literals;

std::string read_proc(pid_t pid, const char *what)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Secrets : public Bridged {
  protected:
    // The service with commands on, online; a peer that sees every topic.
    auto commanded(const char *name)
    {
        auto all = peer({"#"}, name);
        ServiceOptions o;
        o.commands = true;
        start_service(o);
        EXPECT_NE(all->wait(std::string(kBase) + "availability", "online", kStartup), nullptr);
        return all;
    }
};

TEST_F(Secrets, NeverInALogLineATopicMetricsOrTheProcess)
{
    auto all = commanded("everything");
    ASSERT_FALSE(HasFailure());
    all->publish(std::string(kBase) + "set/battery_float_voltage", "27.4");
    ASSERT_NE(all->wait(std::string(kBase) + "result/battery_float_voltage", "ok", 5s), nullptr);
    all->publish(std::string(kBase) + "set/save_eeprom", "PRESS");
    ASSERT_NE(all->wait(std::string(kBase) + "result/save_eeprom", "ok", 5s), nullptr);
    // A refusal: answered at once, so count what came before publishing.
    const std::size_t before = all->count();
    all->publish(std::string(kBase) + "set/battery_float_voltage", "99");
    ASSERT_NE(all->wait(std::string(kBase) + "result/battery_float_voltage", nullptr, 5s, before),
              nullptr);

    std::string seen;
    for (const Message &m : all->messages())
        seen += m.topic + " " + m.payload + "\n";
    seen += http_get("/metrics") + http_get("/api/v1/status") + http_get("/api/v1/fields");
    seen += service_log();
    seen += read_proc(service->pid(), "cmdline") + read_proc(service->pid(), "environ");
    for (const std::string &secret : {broker.password(), std::string(kWritePasswordText)})
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
}

// How often `text` stands in the process's writable memory (heap, stacks,
// data), read through /proc/PID/mem.
int copies_in_memory(pid_t pid, const std::string &text)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
    int copies = 0;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0;
        unsigned long to = 0;
        char perms[5] = "";
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w' || to - from > (1UL << 30))
            continue;
        std::string bytes(to - from, '\0');
        mem.clear();
        mem.seekg(static_cast<std::streamoff>(from));
        if (!mem.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
            continue;
        for (auto at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
            ++copies;
    }
    return copies;
}

// A flood of valid commands queues a job each; they share the one copy of
// the write-lock password instead of holding one each.
TEST_F(Secrets, QueuedCommandsShareOneCopyOfThePassword)
{
    auto all = commanded("flood");
    ASSERT_FALSE(HasFailure());
    // A slow controller, so that the jobs queue.
    qsim::Fault slow;
    slow.kind = qsim::Fault::Kind::LateAnswer;
    slow.delay_ms = 300;
    slow.count = 10;
    sim.push_fault(slow);
    for (int i = 0; i < 2000; ++i)
        all->publish(std::string(kBase) + "set/battery_float_voltage", i % 2 ? "27.4" : "27.3");
    std::this_thread::sleep_for(1s);
    const int copies = copies_in_memory(service->pid(), kWritePasswordText);
    EXPECT_LE(copies, 4) << "copies of the password while commands queue";
}

// The process holds both passwords: it is not dumpable, so no core file is
// written and no other process of its user may read its memory. The
// kernel shows it as the files of /proc/PID then belonging to root, which a
// service running as another user makes visible.
TEST(Process, IsNotDumpable)
{
    if (qtest::emulated())
        GTEST_SKIP() << "under the emulator /proc shows the emulator's process";
    std::vector<std::string> argv = {QUENTARD_PROGRAM,
                                     "--controller-host",
                                     "127.0.0.1",
                                     "--controller-port",
                                     "1",
                                     "--http-port",
                                     "0",
                                     "--history-enabled",
                                     "false"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "no setpriv (util-linux) to start the service as nobody";
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    Child service(argv);
    if (service.wait_for_text("listening on http://", 10s) < 0 &&
        service.output().find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "nobody may not run the build's quentard here: " << service.output();
    ASSERT_GE(service.wait_for_text("listening on http://", 0s), 0) << service.output();
    const std::string proc = "/proc/" + std::to_string(service.pid());
    struct stat st {};
    ASSERT_EQ(stat((proc + "/status").c_str(), &st), 0);
    const std::string status = read_proc(service.pid(), "status");
    const auto uid_at = status.find("\nUid:");
    ASSERT_NE(uid_at, std::string::npos);
    const long uid = std::strtol(status.c_str() + uid_at + 5, nullptr, 10);
    ASSERT_NE(uid, 0) << "the service must run as another user than root";
    EXPECT_EQ(st.st_uid, 0U) << "/proc/PID belongs to the service's user " << uid
                             << ": it is dumpable";
}

TEST_F(Secrets, AFileThatIsNoPlainFileIsRefusedAtOnce)
{
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(dir.file("folder").c_str(), 0700);
    struct Case {
        const char *what;
        std::string path;
        const char *says;
    };
    const Case cases[] = {
        {"a FIFO",     fifo,               "mqtt.password_file"    },
        {"a folder",   dir.file("folder"), "mqtt.password_file"    },
        {"a NUL byte", dir.write("nul",    std::string("abc\0def\n", 8)), "NUL"},
        {"empty",       dir.write("empty",                         ""),                                           "empty"},
        {"missing",         dir.file("missing"),"mqtt.password_file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServiceOptions o;
        o.extra = {};
        std::vector<std::string> args = service_args(o);
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--mqtt-password-file")
                args[i + 1] = c.path;
        Child child(args);
        // A configuration the service cannot start with: 2, so that its
        // unit does not restart it in a loop.
        EXPECT_EQ(child.wait(5s), 2) << child.output();
        child.drained(2s);
        const std::string out = child.output();
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("abc"), std::string::npos) << out;
        EXPECT_EQ(out.find(c.path), std::string::npos) << out;  // the path may be a secret
    }
}

TEST_F(Secrets, AFileOthersMayReadIsTakenWithAWarning)
{
    chmod(broker.password_file().c_str(), 0644);
    auto ha = peer({std::string(kBase) + "availability"});
    start_service();
    EXPECT_NE(ha->wait(std::string(kBase) + "availability", "online", kStartup), nullptr);
    EXPECT_GE(service->wait_for_text("chmod 600", 2s), 0) << service_log();
}

TEST_F(Secrets, FromASystemdCredential)
{
    TempDir credentials;
    credentials.write("broker", broker.password() + "\n");
    ServiceOptions o;
    std::vector<std::string> args = service_args(o);
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--mqtt-password-file") {
            args[i] = "--mqtt-password-credential";
            args[i + 1] = "broker";
        }
    auto ha = peer({std::string(kBase) + "availability"});
    {
        Child without(args);  // no credentials passed by systemd
        EXPECT_EQ(without.wait(5s), 2);
        without.drained(2s);
        EXPECT_NE(without.output().find("CREDENTIALS_DIRECTORY"), std::string::npos);
    }
    Child with(args, {"CREDENTIALS_DIRECTORY=" + credentials.path()});
    EXPECT_NE(ha->wait(std::string(kBase) + "availability", "online", kStartup), nullptr)
        << with.output();
}

TEST(MqttConfig, WrongSettingsAreNamedWithExitTwo)
{
    struct Case {
        std::vector<std::string> flags;
        const char *says;
    };
    const Case cases[] = {
        {{"--mqtt-commands", "true"},                                       "mqtt.commands needs"  },
        {{"--mqtt-base-topic", "quentar/#"},                                "mqtt.base_topic"      },
        {{"--mqtt-base-topic", "/quentar"},                                 "mqtt.base_topic"      },
        {{"--mqtt-discovery-prefix", "home+assistant"},                     "mqtt.discovery_prefix"},
        {{"--mqtt-keepalive", "4"},                                         "mqtt.keepalive"       },
        {{"--mqtt-port", "0"},                                              "mqtt.port"            },
        {{"--mqtt-discovery", "maybe"},                                     "mqtt.discovery"       },
        {{"--mqtt-password-credential", "../etc/shadow"},                   "not a path"           },
        {{"--mqtt-password-file", "/a", "--mqtt-password-credential", "b"}, "give one of them"     },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {QUENTARD_PROGRAM, "--controller-host", "127.0.0.1",
                                         "--mqtt-host", "127.0.0.1"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Child child(args);
        EXPECT_EQ(child.wait(5s), 2);
        child.drained(2s);
        EXPECT_NE(child.output().find(c.says), std::string::npos) << child.output();
    }
}

}  // namespace
