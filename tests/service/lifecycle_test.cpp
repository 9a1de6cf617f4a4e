// The process under a service manager: readiness and watchdog on the
// notification socket, a quick stop on SIGTERM even in a stalled read, and
// the files `cmake --install` puts in place.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    // Messages until one contains `text` or `limit` passes; all of them.
    std::string wait_for(const std::string &text, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (all_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[1024];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0)
                all_.append(buf, static_cast<std::size_t>(n)).append("\n");
        }
        return all_;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::string all_;
};

class Lifecycle : public svctest::Watched {};

TEST_F(Lifecycle, ReadyAfterListeningAndTheWatchdogKeptAlive)
{
    const svctest::TempDir dir;
    NotifySocket notify(dir.path() + "/notify");
    ASSERT_TRUE(notify.ok());
    svctest::Daemon d({"--controller-host", "127.0.0.1", "--controller-port",
                       std::to_string(sim.port()), "--poll-interval", "5"},
                      {"NOTIFY_SOCKET=" + dir.path() + "/notify", "WATCHDOG_USEC=400000"});
    ASSERT_TRUE(d.ok()) << d.log();
    const std::string ready = notify.wait_for("READY=1", 5s);
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready;
    // The poll loop sleeps 5 s between sweeps, yet pings every 0.2 s.
    const auto start = std::chrono::steady_clock::now();
    std::string all = ready;
    int pings = 0;
    while (pings < 4 && std::chrono::steady_clock::now() - start < 3s) {
        all = notify.wait_for("WATCHDOG=1\nWATCHDOG=1\nWATCHDOG=1\nWATCHDOG=1", 100ms);
        pings = 0;
        for (std::size_t at = all.find("WATCHDOG=1"); at != std::string::npos;
             at = all.find("WATCHDOG=1", at + 1))
            ++pings;
    }
    EXPECT_GE(pings, 4) << all;
    EXPECT_EQ(d.terminate(), 0);
    EXPECT_NE(notify.wait_for("STOPPING=1", 1s).find("STOPPING=1"), std::string::npos);
}

TEST_F(Lifecycle, TerminateDuringAStalledReadStopsQuickly)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    qsim::Fault stall;
    stall.kind = qsim::Fault::Kind::NoAnswer;
    sim.push_fault(stall);
    std::this_thread::sleep_for(500ms);  // the stalled read is under way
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
    // The installed program runs from there and accepts the example.
    const svctest::Result r =
        svctest::run({"--check-config", dir.path() + "/etc/quentar/example.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string version = dir.path() + "/bin/quentard --version > " + dir.path() + "/v";
    EXPECT_EQ(std::system(version.c_str()), 0);
}

}  // namespace
