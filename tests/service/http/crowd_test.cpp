// Crowds of hostile HTTP clients on loopback addresses of their own: slow
// headers, idle connections, connections reopened as they are closed, one
// address holding many. Under each, a well-behaved client on 127.0.0.1
// gets /metrics within 100 ms, and the service holds no more connections
// than its bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Root may raise the hard limit too; anyone may go up to it.
bool descriptors(rlim_t wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= wanted;
}

// A connection to the service from 127.0.0.`host`, or -1.
int connect_from(int host, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000U | static_cast<uint32_t>(host));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the service has closed the connection (its end read, or reset).
bool closed_by_peer(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// How the crowd behaves.
struct Crowd {
    const char *what;
    int connections;
    int addresses;      // 127.0.0.2 on, connections spread evenly
    const char *first;  // sent on each connection once it is open ("" nothing)
    bool dribble;       // then one more header byte every 250 ms
    bool reopen;        // a connection the service closes is opened again
    int most_kept;      // at most this many of them stay open
    int least_closed;   // at least this many were closed by the service
};
const Crowd kCrowds[] = {
    {"slow headers",                4000,  16, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-", true,  false, 4000, 0   },
    {"idle connections",            10000, 40, "",                                       false, false, 4000, 5900},
 // Reopened ones are open again at once: what counts is the closing.
    {"reopened as they are closed", 4100,  17, "",                                       false, true,  4100, 100 },
    {"one address",                 300,   1,  "",                                       false, false, 250,  50  },
};

void PrintTo(const Crowd &c, std::ostream *os) { *os << c.what; }

// The crowd's connections to `port`, each from its own loopback address.
class CrowdRun {
  public:
    CrowdRun(const Crowd &crowd, int port)
        : c_(crowd), port_(port), fds_(static_cast<std::size_t>(crowd.connections), -1),
          hosts_(fds_.size())
    {
    }
    ~CrowdRun() { leave(); }
    CrowdRun(const CrowdRun &) = delete;
    CrowdRun &operator=(const CrowdRun &) = delete;

    // Opens every connection; the index of the first that failed, or -1.
    int open_all()
    {
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            hosts_[i] = 2 + static_cast<int>(i) % c_.addresses;
            if (!open_one(i))
                return static_cast<int>(i);
        }
        return -1;
    }
    // Closes (and with `reopen` opens again) what the service closed.
    void reap()
    {
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i] < 0 || !closed_by_peer(fds_[i]))
                continue;
            ++closed_;
            close(fds_[i]);
            fds_[i] = -1;
            if (c_.reopen)
                open_one(i);
        }
    }
    // One more header byte on every open connection.
    void dribble()
    {
        for (const int fd : fds_)
            if (fd >= 0)
                send(fd, "a", 1, MSG_NOSIGNAL);
    }
    long kept() const
    {
        return std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
    }
    int closed() const { return closed_; }
    void leave()
    {
        for (int &fd : fds_)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
    }

  private:
    bool open_one(std::size_t i)
    {
        fds_[i] = connect_from(hosts_[i], port_);
        if (fds_[i] >= 0 && *c_.first != '\0')
            send(fds_[i], c_.first, std::strlen(c_.first), MSG_NOSIGNAL);
        return fds_[i] >= 0;
    }

    const Crowd &c_;
    int port_;
    std::vector<int> fds_;
    std::vector<int> hosts_;
    int closed_ = 0;
};

class Crowded : public svctest::Watched, public ::testing::WithParamInterface<Crowd> {};

TEST_P(Crowded, MetricsStayAnsweredWithin100Ms)
{
    const Crowd &c = GetParam();
    // The service raises its own soft limit to the hard one it inherits.
    if (!descriptors(static_cast<rlim_t>(c.connections) + 500))
        GTEST_SKIP() << "needs " << c.connections + 500 << " descriptors";
    start_service();
    ASSERT_TRUE(wait_up(1));
    const int port = service->port();
    double slowest = 0;
    int probes = 0;
    const auto probe = [&] {
        const svctest::Response r = svctest::get(port, "/metrics", 2s);
        EXPECT_EQ(r.status, 200);
        slowest = std::max(slowest, r.seconds);
        ++probes;
    };
    CrowdRun crowd(c, port);
    const int failed = crowd.open_all();
    ASSERT_EQ(failed, -1) << "connection " << failed << ": " << std::strerror(errno);
    // What the crowd's connects left in the listen queue is taken first.
    std::this_thread::sleep_for(300ms);
    // Three seconds of the crowd at work, a probe every 100 ms.
    const auto end = Clock::now() + 3s;
    auto next_byte = Clock::now();
    while (Clock::now() < end) {
        crowd.reap();
        if (c.dribble && Clock::now() >= next_byte) {
            crowd.dribble();
            next_byte += 250ms;
        }
        probe();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(crowd.kept(), c.most_kept);
    crowd.leave();
    EXPECT_LE(slowest, 0.1) << "slowest of " << probes << " probes";
    EXPECT_GE(crowd.closed(), c.least_closed);
    probe();
}

INSTANTIATE_TEST_SUITE_P(Clients, Crowded, ::testing::ValuesIn(kCrowds),
                         [](const auto &param_info) {
                             std::string name = param_info.param.what;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// A connection that never finishes its first request's headers is closed
// once they are 10 s late, however busily it sends; one that finished a
// request and then idles is closed after 10 s of silence.
TEST_F(Crowded, LateHeadersAndIdleConnectionsAreClosedAfterTenSeconds)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    const int port = service->port();
    const int slow = connect_from(2, port);
    const int idle = connect_from(3, port);
    ASSERT_GE(slow, 0);
    ASSERT_GE(idle, 0);
    const char request[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(send(idle, request, sizeof request - 1, MSG_NOSIGNAL), 0);
    ASSERT_GT(send(slow, "GET /healthz HTTP/1.1\r\nX-", 25, MSG_NOSIGNAL), 0);
    const auto start = Clock::now();
    // The idle one's answer, however long a loaded machine takes to send it.
    pollfd answered{idle, POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 5000), 1) << "the idle one was not answered within 5 s";
    char answer[4096];
    ASSERT_GT(recv(idle, answer, sizeof answer, MSG_DONTWAIT), 0) << "the idle one was answered";
    double slow_at = 0;
    double idle_at = 0;
    while (Clock::now() - start < 14s && (slow_at == 0 || idle_at == 0)) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        if (slow_at == 0 && closed_by_peer(slow))
            slow_at = now;
        else if (slow_at == 0)
            send(slow, "a", 1, MSG_NOSIGNAL);
        if (idle_at == 0 && closed_by_peer(idle))
            idle_at = now;
        std::this_thread::sleep_for(250ms);
    }
    close(slow);
    close(idle);
    EXPECT_GE(slow_at, 9.5);
    EXPECT_LE(slow_at, 12.0) << "never closed: 0";
    EXPECT_GE(idle_at, 9.5);
    EXPECT_LE(idle_at, 12.0) << "never closed: 0";
}

}  // namespace
