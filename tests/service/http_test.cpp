// The HTTP side: routes, content types, and answers that never wait for the
// controller.
#include <gtest/gtest.h>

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
    // The last two rows pin the 404 answer: a path that merely continues a served one, such as
    // /metrics/extra, is not served by the /metrics route.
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
        // This is a substring search, so parameters after the type are accepted: a header of
        // "text/html; charset=utf-8" would match the "text/html" row.
        EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << r.head;
    }
}

TEST_F(Http, OnlyGetAndHeadAreServed)
{
    start_service();
    // The body is exactly the three bytes that Content-Length promises, so the request is complete
    // and the 405 is about the method, not about a malformed message.
    const svctest::Response post = svctest::exchange(
        service->port(), "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                         "Connection: close\r\n\r\nabc");
    EXPECT_EQ(post.status, 405);
    const svctest::Response head = svctest::exchange(
        service->port(), "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // HEAD gets the status GET would get, with no body after the headers.
    EXPECT_EQ(head.body, "");
}

}  // namespace
