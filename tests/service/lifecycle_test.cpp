// The process under a service manager: readiness and watchdog on the
// notification socket, a quick stop on SIGTERM even in a stalled read, and
// the files `cmake --install` puts in place.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for systemd's notification socket, at a
// path or, for a name starting with '@', in the abstract namespace (the name
// is exactly its bytes after the '@'). It is read all the time, as systemd
// does: a sender blocks once ten datagrams wait.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        auto size = static_cast<socklen_t>(sizeof addr);
        if (path.starts_with("@")) {
            addr.sun_path[0] = '\0';
            size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        }
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), size) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        reader_ = std::thread([this] { drain(); });
    }
    ~NotifySocket()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
        if (!path_.starts_with("@"))
            unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    // All messages so far, once one contains `text` or `limit` passed.
    std::string wait_for(const std::string &text, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, limit, [&] { return all_.find(text) != std::string::npos; });
        return all_;
    }
    int count(const std::string &text)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (std::size_t at = all_.find(text); at != std::string::npos;
             at = all_.find(text, at + 1))
            ++n;
        return n;
    }

  private:
    void drain()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[1024];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            const std::lock_guard<std::mutex> lock(mutex_);
            all_.append(buf, static_cast<std::size_t>(n)).append("\n");
            arrived_.notify_all();
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string all_;
};

class Lifecycle : public svctest::Watched {};

// The notification socket at a path, or by an abstract name.
class Notification : public svctest::Watched, public testing::WithParamInterface<bool> {};

TEST_P(Notification, ReadyAfterListeningAndTheWatchdogKeptAlive)
{
    const svctest::TempDir dir;
    const std::string name =
        GetParam() ? "@quentard-test-" + std::to_string(getpid()) : dir.path() + "/notify";
    NotifySocket notify(name);
    ASSERT_TRUE(notify.ok());
    svctest::Daemon d({"--controller-host", "127.0.0.1", "--controller-port",
                       std::to_string(sim.port()), "--poll-interval", "5"},
                      {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=400000"});
    ASSERT_TRUE(d.ok()) << d.log();
    const std::string ready = notify.wait_for("READY=1", 5s);
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready;
    // The poll loop sleeps 5 s between sweeps, yet pings every 0.2 s.
    EXPECT_TRUE(svctest::eventually([&] { return notify.count("WATCHDOG=1") >= 4; }, 3s))
        << notify.wait_for("", 0ms);
    EXPECT_EQ(d.terminate(), 0);
    EXPECT_NE(notify.wait_for("STOPPING=1", 1s).find("STOPPING=1"), std::string::npos);
}

// Sweeps of many reads, back to back: the watchdog hears one ping per half
// period (WATCHDOG_USEC / 2), not one per read.
TEST_F(Lifecycle, WatchdogPingsOncePerHalfPeriod)
{
    const svctest::TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    ASSERT_TRUE(notify.ok());
    svctest::Daemon d({"--controller-host", "127.0.0.1", "--controller-port",
                       std::to_string(sim.port()), "--poll-interval", "0.1"},
                      {"NOTIFY_SOCKET=" + dir.path() + "/notify", "WATCHDOG_USEC=2000000"});
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_NE(notify.wait_for("READY=1", 5s).find("READY=1"), std::string::npos);
    const int before = notify.count("WATCHDOG=1");
    std::this_thread::sleep_for(4s);
    const int pings = notify.count("WATCHDOG=1") - before;
    // 4 s at one ping a second: 4, give or take the edges.
    EXPECT_GE(pings, 3);
    EXPECT_LE(pings, 5);
    EXPECT_EQ(d.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Socket, Notification, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param_info) {
                             return std::string(param_info.param ? "AbstractName" : "Path");
                         });

// The watchdog period is for the process WATCHDOG_PID names: for another
// one the service sends no pings.
TEST_F(Lifecycle, NoWatchdogPingsWhenThePeriodIsForAnotherProcess)
{
    const svctest::TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    ASSERT_TRUE(notify.ok());
    svctest::Daemon d(
        {"--controller-host", "127.0.0.1", "--controller-port", std::to_string(sim.port()),
         "--poll-interval", "5"},
        {"NOTIFY_SOCKET=" + dir.path() + "/notify", "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"});
    ASSERT_TRUE(d.ok()) << d.log();
    ASSERT_NE(notify.wait_for("READY=1", 5s).find("READY=1"), std::string::npos);
    std::this_thread::sleep_for(600ms);  // six periods of 0.1 s
    EXPECT_EQ(notify.count("WATCHDOG=1"), 0) << notify.wait_for("", 0ms);
    EXPECT_EQ(d.terminate(), 0);
}

// Without an [mqtt] section the MQTT library and the TLS libraries it
// brings stay out of the process, and so does the service manager's.
TEST_F(Lifecycle, WithoutMqttItsLibrariesAreNotMapped)
{
    svctest::Daemon d({"--controller-host", "127.0.0.1", "--controller-port",
                       std::to_string(sim.port()), "--poll-interval", "0.2"});
    ASSERT_TRUE(d.ok()) << d.log();
    std::this_thread::sleep_for(500ms);  // a few sweeps
    std::ifstream in("/proc/" + std::to_string(d.pid()) + "/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(maps.find("libquentardll"), std::string::npos) << maps;
    for (const char *library : {"libmosquitto", "libssl", "libcrypto", "libsystemd"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
    EXPECT_EQ(d.terminate(), 0);
}

// SQLite is loaded with the history's first file, and only then: without a
// history the process maps none of it; with one the file gets its sweeps.
TEST_F(Lifecycle, SqliteIsMappedOnlyWithAHistory)
{
    const svctest::TempDir dir;
    const std::string file = dir.path() + "/history.db";
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "history kept" : "no history");
        std::vector<std::string> args{"--controller-host", "127.0.0.1",
                                      "--controller-port", std::to_string(sim.port()),
                                      "--poll-interval",   "0.1"};
        if (kept)
            args.insert(args.end(), {"--history-enabled", "true", "--history-path", file});
        else
            args.insert(args.end(), {"--history-enabled", "false"});
        svctest::Daemon d(args);
        ASSERT_TRUE(d.ok()) << d.log();
        const auto maps = [&] {
            std::ifstream in("/proc/" + std::to_string(d.pid()) + "/maps");
            return std::string((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        };
        if (kept) {
            // Written once the first sweeps are in (a transaction a sweep).
            const auto size = [](const std::string &path) {
                std::error_code ec;
                const auto bytes = std::filesystem::file_size(path, ec);
                return ec ? 0 : bytes;
            };
            EXPECT_TRUE(svctest::eventually(
                [&] { return size(file + "-wal") > 0 || size(file) > 4096; }, 20s))
                << d.log();
            EXPECT_NE(maps().find("libsqlite3"), std::string::npos);
        } else {
            std::this_thread::sleep_for(500ms);  // a few sweeps
            EXPECT_EQ(maps().find("libsqlite3"), std::string::npos) << maps();
        }
        EXPECT_EQ(d.terminate(), 0);
    }
}

// libmicrohttpd's GnuTLS set-up as it loads is left out (plain HTTP needs
// none), but TLS wanted later still works: libcurl's GnuTLS build sets it up
// and an https InfluxDB gets a full handshake, its certificate checked.
TEST_F(Lifecycle, TlsWantedAfterStartUpIsSetUp)
{
    if (std::system("command -v openssl > /dev/null") != 0)
        GTEST_SKIP() << "no openssl to serve TLS";
    const svctest::TempDir dir;
    const std::string cert = dir.path() + "/cert.pem";
    const std::string key = dir.path() + "/key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                           key + " -out " + cert + " > /dev/null 2>&1")
                              .c_str()),
              0);
    const int port = svctest::free_port();
    const svctest::Process server("openssl",
                                  {"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert", cert, "-key", key, "-www", "-msg"});
    ASSERT_TRUE(server.ok());
    // Listening once a connection is taken.
    ASSERT_TRUE(svctest::eventually(
        [&] {
            const int fd = svctest::connect_to(port);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        10s));
    svctest::Daemon d({"--controller-host", "127.0.0.1", "--controller-port",
                       std::to_string(sim.port()), "--poll-interval", "0.2", "--history-enabled",
                       "false", "--influx-url", "https://127.0.0.1:" + std::to_string(port),
                       "--influx-ca-file", cert});
    ASSERT_TRUE(d.ok()) << d.log();
    // The server logs the client's Finished after its own: the handshake
    // went through on the client's side, certificate and all.
    const auto finished = [&] {
        const std::string log = server.log();
        const auto first = log.find("], Finished");
        return first != std::string::npos && log.find("<<< ", first) != std::string::npos &&
               log.find("], Finished", first + 1) != std::string::npos;
    };
    EXPECT_TRUE(svctest::eventually(finished, 20s)) << server.log() << d.log();
    EXPECT_EQ(d.terminate(), 0);
}

TEST_F(Lifecycle, TerminateDuringAStalledReadStopsQuickly)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    qsim::Fault stall;
    stall.kind = qsim::Fault::Kind::NoAnswer;
    const qsim::Clock::time_point pushed = qsim::Clock::now();
    sim.push_fault(stall);
    // The stalled read is under way once a request has come after the fault.
    ASSERT_TRUE(svctest::eventually(
        [&] {
            for (const qsim::Event &e : sim.requests())
                if (e.time >= pushed)
                    return true;
            return false;
        },
        10s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->terminate(8s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "not held by the 10 s read";
}

TEST(Install, ProgramUnitAndExampleLandUnderThePrefix)
{
    const svctest::TempDir dir;
    const std::string command = "cmake --install " QUENTAR_BUILD_DIR " --prefix " + dir.path() +
                                " --component Unspecified >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::exists(dir.path() + "/bin/quentard"));
    EXPECT_TRUE(fs::exists(dir.path() + "/etc/quentar/example.toml"));
    const std::string unit = dir.path() + "/lib/systemd/system/quentard@.service";
    ASSERT_TRUE(fs::exists(unit));
    std::ifstream in(unit);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ExecStart=" + dir.path() + "/bin/quentard --config /etc/quentar/%i.toml"),
              std::string::npos)
        << "the unit starts the program it was installed with:\n"
        << text;
    // The installed program runs from there and accepts the example.
    const svctest::Result r =
        svctest::run({"--check-config", dir.path() + "/etc/quentar/example.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string version;
    for (const std::string &word : qtest::through_emulator({dir.path() + "/bin/quentard"}))
        version += word + " ";
    version += "--version > " + dir.path() + "/v";
    EXPECT_EQ(std::system(version.c_str()), 0);
}

}  // namespace
