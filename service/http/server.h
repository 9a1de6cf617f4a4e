// The one file that talks to libmicrohttpd: a listener on its own thread
// that looks each GET up in a route table. Handlers answer from memory
// (the store's latest snapshot) and never wait for the controller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd {

struct Request {
    std::string_view method;  // "GET" or "HEAD"
    std::string_view path;    // without the query
    // A query argument ("/api/v1/history?since=10"), empty when absent.
    std::function<std::string(const char *name)> query;
    // A request header ("Accept"), empty when absent.
    std::function<std::string(const char *name)> header;
};

// Produces a streamed body piece by piece (Server-Sent Events): writes up to
// `size` bytes into `buffer` and returns their count, or -1 at the end. A 0
// means nothing is ready: the connection then waits, without polling, until
// the wake function handed to Reply::stream_started is called.
using StreamReader = std::function<long(char *buffer, std::size_t size)>;
using StreamWake = std::function<void()>;

struct Reply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // A body shared with a cache, sent without a copy (instead of `body`).
    std::shared_ptr<const std::string> shared_body;
    std::vector<std::pair<std::string, std::string>> headers;
    StreamReader stream;  // when set, the body comes from here instead
    // With `stream`: called once, before the first read, with the function
    // that wakes the connection (from any thread; a wake that comes before
    // the connection waits is not lost, one after it ended does nothing).
    std::function<void(StreamWake wake)> stream_started;
};

using Handler = std::function<Reply(const Request &)>;

struct Route {
    std::string path;  // exact match
    Handler handler;
};

class HttpServer {
  public:
    explicit HttpServer(std::vector<Route> routes);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens on a numeric IPv4 or IPv6 address (port 0: any free port).
    // False with a one-line reason in `error`.
    bool start(const std::string &address, int port, std::string &error, unsigned threads = 1);
    int port() const { return port_; }
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace qd
