// The HTTP side: routes, content types, and answers that never wait for the
// controller.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace {

using svctest::get;

class Http : public svctest::Watched {};

TEST_F(Http, RoutesAnswerWithTheirContentTypes)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    struct Case {
        const char *path;
        int status;
        const char *type;
    };
    const Case cases[] = {
        {"/metrics",       200, "text/plain; version=0.0.4"},
        {"/api/v1/status", 200, "application/json"         },
        {"/api/v1/fields", 200, "application/json"         },
        {"/healthz",       200, "text/plain"               },
        {"/",              200, "text/html"                },
        {"/nothing",       404, "text/plain"               },
        {"/metrics/extra", 404, "text/plain"               },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const svctest::Response r = get(service->port(), c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << r.head;
    }
}

using namespace std::chrono_literals;

TEST_F(Http, OnlyGetAndHeadAreServed)
{
    start_service();
    const svctest::Response post = svctest::exchange(
        service->port(), "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                         "Connection: close\r\n\r\nabc");
    EXPECT_EQ(post.status, 405);
    const svctest::Response head = svctest::exchange(
        service->port(), "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

// Requests that libmicrohttpd alone would answer wrongly: a HEAD of the
// event stream with its body, a path cut at an encoded NUL, a body length
// given twice.
TEST_F(Http, RequestDetailsAreAnsweredAsTheyAsk)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    struct Case {
        const char *what;
        const char *request;
        int status;
    };
    const Case cases[] = {
        {"HEAD of the event stream",        "HEAD /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n",     200},
        {"NUL before a suffix",             "GET /app.js%00.html HTTP/1.1\r\nHost: x\r\n\r\n",     404},
        {"NUL alone",                       "GET /%00 HTTP/1.1\r\nHost: x\r\n\r\n",                404},
        {"NUL after a route",               "GET /metrics%00 HTTP/1.1\r\nHost: x\r\n\r\n",         404},
        {"two body lengths",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"an encoded letter still decodes", "GET /metric%73 HTTP/1.1\r\nHost: x\r\n\r\n",          200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = std::string(c.request).insert(
            std::string(c.request).find("\r\n\r\n") + 2, "Connection: close\r\n");
        const svctest::Response r = svctest::exchange(service->port(), request, 3s);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.request[0] == 'H') {
            EXPECT_EQ(r.body, "");
            EXPECT_NE(r.head.find("text/event-stream"), std::string::npos) << r.head;
        }
    }
}

// The service's side of the loopback connection from `client_port`, from
// /proc/net/tcp: the bytes the kernel holds unsent, and the TCP state (1
// established; 4 FIN-WAIT-1 once the service closed it with bytes unsent).
struct ServiceSide {
    long unsent = -1;  // -1: not found
    unsigned state = 0;
};

ServiceSide service_side(int service_port, int client_port)
{
    ServiceSide found;
    std::FILE *f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr)
        return found;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local_port = 0;
        unsigned remote_port = 0;
        unsigned state = 0;
        unsigned long tx = 0;
        if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %lx", &local_port, &remote_port, &state,
                        &tx) == 4 &&
            static_cast<int>(local_port) == service_port &&
            static_cast<int>(remote_port) == client_port) {
            found.unsent = static_cast<long>(tx);
            found.state = state;
        }
    }
    std::fclose(f);
    return found;
}

// An event stream opened with a small receive buffer and never read; its
// socket, and the client's port in `port`. -1 when it could not be opened.
int unread_stream(int service_port, int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(service_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char request[] = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        send(fd, request, sizeof request - 1, MSG_NOSIGNAL) <= 0) {
        close(fd);
        return -1;
    }
    sockaddr_in me{};
    socklen_t length = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &length);
    port = ntohs(me.sin_port);
    return fd;
}

// A page that never reads its event stream: the service's side holds a few
// kilobytes for it, not what the kernel would let a stream queue.
TEST_F(Http, AStreamNobodyReadsHoldsLittleUnsent)
{
    start_service({"--poll-interval", "0.1"});
    ASSERT_TRUE(wait_up(1));
    int port = 0;
    const int fd = unread_stream(service->port(), port);
    ASSERT_GE(fd, 0);
    long most = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(100ms);
        most = std::max(most, service_side(service->port(), port).unsent);
    }
    close(fd);
    EXPECT_GT(most, 0) << "the stream filled up";
    EXPECT_LE(most, 64 * 1024);
}

// A stream whose reader stopped reading can send nothing once its buffers
// are full; a minute later the service closes it. Its FIN waits behind the
// unsent bytes, so the client would never see it: the service's side of
// the connection tells (no longer established).
TEST_F(Http, AStreamThatCannotSendForAMinuteIsClosed)
{
    start_service({"--poll-interval", "0.1"});
    ASSERT_TRUE(wait_up(1));
    int port = 0;
    const int fd = unread_stream(service->port(), port);
    ASSERT_GE(fd, 0);
    const auto opened = std::chrono::steady_clock::now();
    const auto limit = opened + 100s;
    ServiceSide side = service_side(service->port(), port);
    while (side.state == 1 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(250ms);
        side = service_side(service->port(), port);
    }
    const auto after = std::chrono::steady_clock::now() - opened;
    close(fd);
    ASSERT_NE(side.state, 1U) << "still open after 100 s";
    // Its buffers fill within a second or two at this interval: closed a
    // minute after its last send, not much sooner or later.
    EXPECT_GE(after, 55s);
    EXPECT_LE(after, 90s);
}

}  // namespace

namespace {

// Hostile clients: each case misbehaves, then a plain scrape must still work.
class Hostile : public svctest::Watched {
  protected:
    void SetUp() override
    {
        svctest::Watched::SetUp();
        start_service();
    }
    void expect_serving() const
    {
        const svctest::Response r = svctest::get(service->port(), "/metrics", 3s);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("quentar_up"), std::string::npos);
    }
};

TEST_F(Hostile, MalformedRequestsAreRefusedAndServingGoesOn)
{
    using namespace std::string_literals;
    struct Case {
        const char *what;
        std::string request;
    };
    const std::string big(100000, 'a');
    const Case cases[] = {
        {"garbage",          "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s         },
        {"no version",       "GET /metrics\r\n\r\n"                                          },
        {"oversized header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
        {"oversized path",   "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"                  },
        {"NUL in the path",  "GET /met\0rics HTTP/1.1\r\nHost: x\r\n\r\n"s                   },
        {"absurd length",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n"  },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const svctest::Response r = svctest::exchange(service->port(), c.request, 3s);
        EXPECT_NE(r.status, 200) << r.head;
        expect_serving();
    }
}

TEST_F(Hostile, SlowClientsDoNotHoldUpOthers)
{
    // Clients that send half a request line, or a header a byte at a time.
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        const int fd = svctest::connect_to(service->port());
        ASSERT_GE(fd, 0);
        const char *part = i % 2 == 0 ? "GET /met" : "GET /metrics HTTP/1.1\r\nHost: x\r\nX-";
        ASSERT_GT(send(fd, part, std::strlen(part), MSG_NOSIGNAL), 0);
        slow.push_back(fd);
    }
    for (int i = 0; i < 5; ++i)
        expect_serving();
    for (const int fd : slow)
        close(fd);
    expect_serving();
}

TEST_F(Hostile, AThousandOpenConnectionsLeaveItServing)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1100) {
        // Root may raise the hard limit too; anyone may go up to it.
        limit.rlim_max = std::max<rlim_t>(limit.rlim_max, 1100);
        limit.rlim_cur = 1100;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1100)
        GTEST_SKIP() << "needs 1,100 descriptors, the limit is " << limit.rlim_cur;
    std::vector<int> open_fds;
    for (int i = 0; i < 1000; ++i) {
        const int fd = svctest::connect_to(service->port());
        ASSERT_GE(fd, 0) << "connection " << i;
        open_fds.push_back(fd);
    }
    expect_serving();
    for (const int fd : open_fds)
        close(fd);
    expect_serving();
}

// An event stream from a loopback address of its own (the service shares
// its connections out per client address); -1 when it did not answer 200.
int open_stream(int port, int from)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
    char head[13] = {};
    if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        recv(fd, head, 12, MSG_WAITALL) != 12 || std::strcmp(head, "HTTP/1.1 200") != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A page that goes away frees its place among the 256 event streams at
// once, not at the next sweep or keepalive: with all of them taken and then
// closed, a new page gets its stream within a second, long before the next
// sweep (every 30 s here) or keepalive (15 s).
TEST_F(Http, AClosedPageFreesItsEventStreamAtOnce)
{
    start_service({"--poll-interval", "30"});
    ASSERT_TRUE(wait_up(1));
    std::vector<int> pages;
    for (int i = 0; i < 256; ++i) {
        const int fd = open_stream(service->port(), 2 + i / 128);
        ASSERT_GE(fd, 0) << "page " << i;
        pages.push_back(fd);
    }
    const int refused = open_stream(service->port(), 4);
    EXPECT_LT(refused, 0) << "a 257th page got a stream";
    if (refused >= 0)
        close(refused);
    for (const int fd : pages)
        close(fd);
    const auto closed = std::chrono::steady_clock::now();
    int fresh = -1;
    EXPECT_TRUE(svctest::eventually(
        [&] {
            fresh = open_stream(service->port(), 5);
            return fresh >= 0;
        },
        std::chrono::seconds(1)))
        << "no stream for a new page "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count()
        << " s after the others closed";
    if (fresh >= 0)
        close(fresh);
}

}  // namespace
