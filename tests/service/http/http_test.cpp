// The HTTP side: routes, content types, and answers that never wait for the
// controller.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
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

}  // namespace
