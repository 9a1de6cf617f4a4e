#include "http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "http/slots.h"

namespace qd {

namespace {

constexpr unsigned kConnectionLimit = 4000;
// One client address may hold this share of the connections.
constexpr unsigned kConnectionsPerAddress = kConnectionLimit / 16;
// libmicrohttpd takes this many more, so that a new connection is taken
// (and an old one closed for it) even while the closed ones are going.
constexpr unsigned kConnectionSpare = 64;
constexpr unsigned kConnectionTimeoutS = 10;      // slow or idle clients are dropped
constexpr std::chrono::seconds kHeadersTime{10};  // the first request's headers, in all
constexpr std::size_t kConnectionMemory = std::size_t{16} * 1024;  // request line and headers
// An event stream sends at least a keepalive every 15 s; one that cannot
// send for this long has lost its reader.
constexpr unsigned kStreamTimeoutS = 60;
constexpr int kStreamSendBuffer = 16 * 1024;  // the kernel doubles it

// A streamed body: the connection is suspended while the reader has nothing
// and resumed by the producer's wake, so that waiting costs no polling.
struct StreamState;

// The streams a PeerWatch waits on, by the key of their registration; kept
// by the streams too, since a stream may end after its watch.
struct WatchList {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::weak_ptr<StreamState>> streams;
    uint64_t next_id = 1;
    bool stopping = false;

    void forget(uint64_t id)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        streams.erase(id);
    }
};

struct StreamState {
    StreamReader read;
    MHD_Connection *connection = nullptr;
    int fd = -1;                         // the connection's socket
    std::shared_ptr<WatchList> watched;  // where it waits for its client's hang-up
    uint64_t watch_id = 0;               // and its key there
    std::mutex mutex;
    bool suspended = false;
    bool woken = false;  // a wake came while the connection was not suspended
    bool closed = false;
    bool peer_gone = false;  // the client closed its side
};
using StreamHandle = std::shared_ptr<StreamState>;

// libmicrohttpd looks at no suspended connection, so a page closed while its
// stream waits for the next event would keep its connection, and its place
// among the pages, until that event. This thread waits for the hang-up of
// every stream's client (one registration per stream, for its lifetime, so
// that an event sent costs it nothing) and ends such a stream: at once when
// it is suspended, else at its next read.
class PeerWatch {
  public:
    PeerWatch()
        : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = 0;
        if (epoll_fd_ >= 0 && wake_fd_ >= 0 &&
            epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) == 0)
            thread_ = std::thread([this] { run(); });
    }
    ~PeerWatch()
    {
        {
            const std::lock_guard<std::mutex> lock(list_->mutex);
            list_->stopping = true;
        }
        const uint64_t one = 1;
        if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
            // full: a wake is already pending
        }
        if (thread_.joinable())
            thread_.join();
        for (const int fd : {epoll_fd_, wake_fd_})
            if (fd >= 0)
                close(fd);
    }
    PeerWatch(const PeerWatch &) = delete;
    PeerWatch &operator=(const PeerWatch &) = delete;

    // A new stream on its socket. The registration ends with the socket
    // (closing it removes it from the set) or after its one report.
    void watch(const StreamHandle &stream)
    {
        if (!thread_.joinable() || stream->fd < 0)
            return;
        const std::lock_guard<std::mutex> lock(list_->mutex);
        const uint64_t id = list_->next_id++;
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = id;
        // A kept-alive connection that streamed before is still registered.
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stream->fd, &ev) != 0 &&
            (errno != EEXIST || epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, stream->fd, &ev) != 0))
            return;
        list_->streams.emplace(id, stream);
        stream->watched = list_;
        stream->watch_id = id;
    }

  private:
    void run()
    {
        std::array<epoll_event, 64> events{};
        for (;;) {
            const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0 && errno != EINTR)
                return;
            for (int i = 0; i < n; ++i) {
                StreamHandle s;
                {
                    const std::lock_guard<std::mutex> lock(list_->mutex);
                    if (list_->stopping)
                        return;
                    const auto found = list_->streams.find(events[i].data.u64);
                    if (found == list_->streams.end())
                        continue;  // the wake, or a stream already gone
                    s = found->second.lock();
                    list_->streams.erase(found);
                }
                if (s)
                    hang_up(*s);
            }
        }
    }
    static void hang_up(StreamState &s)
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (s.closed)
            return;
        s.peer_gone = true;
        if (s.suspended) {
            s.suspended = false;
            MHD_resume_connection(s.connection);
        }
    }

    int epoll_fd_;
    int wake_fd_;
    std::shared_ptr<WatchList> list_ = std::make_shared<WatchList>();
    std::thread thread_;
};

ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max)
{
    StreamState &s = **static_cast<StreamHandle *>(cls);
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (s.peer_gone)
            return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const long n = s.read(buf, max);
    if (n < 0)
        return MHD_CONTENT_READER_END_OF_STREAM;
    if (n == 0) {
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (s.woken) {
            s.woken = false;  // something came meanwhile: MHD asks again
        } else if (s.peer_gone) {
            return MHD_CONTENT_READER_END_WITH_ERROR;  // hung up since the first look
        } else {
            s.suspended = true;
            MHD_suspend_connection(s.connection);
        }
    }
    return static_cast<ssize_t>(n);
}

void wake_stream(const std::weak_ptr<StreamState> &weak)
{
    const StreamHandle s = weak.lock();
    if (!s)
        return;
    const std::lock_guard<std::mutex> lock(s->mutex);
    if (s->closed)
        return;
    if (s->suspended) {
        // A suspended connection is not cleaned up, so it is still there.
        s->suspended = false;
        MHD_resume_connection(s->connection);
    } else {
        s->woken = true;
    }
}

void free_stream(void *cls)
{
    auto *handle = static_cast<StreamHandle *>(cls);
    {
        const std::lock_guard<std::mutex> lock((*handle)->mutex);
        (*handle)->closed = true;
    }
    // The socket may be another connection's by now: only the key goes.
    if ((*handle)->watched)
        (*handle)->watched->forget((*handle)->watch_id);
    delete handle;
}

MHD_Response *stream_response(MHD_Connection *connection, const Reply &reply, PeerWatch *watch)
{
    auto state = std::make_shared<StreamState>();
    state->read = reply.stream;
    state->connection = connection;
    const MHD_ConnectionInfo *fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (fd != nullptr)
        state->fd = fd->connect_fd;
    auto *handle = new StreamHandle(state);
    MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_stream,
                                                               handle, &free_stream);
    if (response == nullptr) {
        delete handle;
        return nullptr;
    }
    // A stream is quiet between events: its own, longer idle limit. One
    // whose reader stopped reading fills its send buffer, which is small,
    // so that a stuck page holds kilobytes, not megabytes; it then sends
    // nothing and the same limit closes it.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kStreamTimeoutS);
    if (fd != nullptr) {
        const int bytes = kStreamSendBuffer;
        setsockopt(fd->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    if (watch != nullptr)
        watch->watch(state);
    if (reply.stream_started) {
        const std::weak_ptr<StreamState> weak = state;
        reply.stream_started([weak] { wake_stream(weak); });
    }
    return response;
}

MHD_Result queue(MHD_Connection *connection, const Reply &reply, bool head,
                 PeerWatch *watch = nullptr)
{
    MHD_Response *response = nullptr;
    if (reply.stream && head) {
        // The headers of the stream, and no body (libmicrohttpd would send
        // a callback's body even to HEAD).
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else if (reply.stream) {
        response = stream_response(connection, reply, watch);
    } else if (reply.shared_body) {
        // The response keeps its own reference until libmicrohttpd is done.
        auto *keep = new std::shared_ptr<const std::string>(reply.shared_body);
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            (*keep)->size(), const_cast<char *>((*keep)->data()),
            [](void *cls) { delete static_cast<std::shared_ptr<const std::string> *>(cls); }, keep);
        if (response == nullptr)
            delete keep;
    } else {
        response = MHD_create_response_from_buffer(
            reply.body.size(), const_cast<char *>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result rc =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return rc;
}

Reply plain(int status, const char *text)
{
    Reply r;
    r.status = status;
    r.body = text;
    return r;
}

// Decodes %HH in the path and the query, except where that would give a
// NUL: the text then stays as sent, and "/app.js%00.html" matches no route
// instead of being cut to "/app.js".
size_t unescape(void * /*cls*/, MHD_Connection * /*connection*/, char *text)
{
    if (std::strstr(text, "%00") != nullptr)
        return std::strlen(text);
    return MHD_http_unescape(text);
}

// Whether the request names its body length more than once, differently:
// two readers of the request could then disagree on where the next begins.
bool conflicting_lengths(MHD_Connection *connection)
{
    struct Seen {
        const char *first = nullptr;
        bool conflict = false;
    } seen;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *cls, MHD_ValueKind, const char *key, const char *value) {
            auto &s = *static_cast<Seen *>(cls);
            if (key == nullptr || strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0)
                return MHD_YES;
            const char *v = value != nullptr ? value : "";
            if (s.first == nullptr)
                s.first = v;
            else if (std::strcmp(s.first, v) != 0)
                s.conflict = true;
            return MHD_YES;
        },
        &seen);
    return seen.conflict;
}

}  // namespace

struct HttpServer::Impl {
    std::vector<Route> routes;
    std::unique_ptr<PeerWatch> watch;  // while the daemon runs
    MHD_Daemon *daemon = nullptr;
    int socket = -1;
    Slots slots{
        SlotLimits{kConnectionLimit, kConnectionsPerAddress, kHeadersTime}
    };

    static void notify(void *cls, MHD_Connection *connection, void **context,
                       MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<Impl *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->slots.closed(static_cast<Slots::Slot *>(*context));
            return;
        }
        const MHD_ConnectionInfo *fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo *peer =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (fd != nullptr)
            *context =
                self->slots.opened(fd->connect_fd, peer != nullptr ? peer->client_addr : nullptr);
    }

    static Slots::Slot *slot_of(MHD_Connection *connection)
    {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Slots::Slot *>(info->socket_context) : nullptr;
    }

    Reply dispatch(MHD_Connection *connection, const char *method, const char *url) const
    {
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            Reply r = plain(405, "method not allowed\n");
            r.headers.emplace_back("Allow", "GET, HEAD");
            return r;
        }
        for (const Route &route : routes) {
            if (route.path != url)
                continue;
            Request request;
            request.method = method;
            request.path = url;
            request.query = [connection](const char *name) {
                const char *v =
                    MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
                return std::string(v != nullptr ? v : "");
            };
            request.header = [connection](const char *name) {
                const char *v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
                return std::string(v != nullptr ? v : "");
            };
            try {
                return route.handler(request);
            } catch (const std::exception &e) {
                log_error("handler for %s failed: %s", route.path.c_str(), e.what());
                return plain(500, "internal error\n");
            }
        }
        return plain(404, "not found\n");
    }

    static MHD_Result access(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *, const char *, size_t *upload_size,
                             void **state)
    {
        // The first call for a request only sees its headers; answer on the
        // second so that any body (never wanted here) has been consumed.
        auto *self = static_cast<Impl *>(cls);
        if (*state == nullptr) {
            *state = connection;
            self->slots.requested(slot_of(connection));
            if (conflicting_lengths(connection))
                return queue(connection, plain(400, "conflicting Content-Length headers\n"), false);
            return MHD_YES;
        }
        if (*upload_size != 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        const bool head = std::strcmp(method, "HEAD") == 0;
        const Reply reply = self->dispatch(connection, method, url);
        if (reply.stream && !head)
            self->slots.streaming(slot_of(connection));
        return queue(connection, reply, head, self->watch.get());
    }
};

HttpServer::HttpServer(std::vector<Route> routes) : impl_(std::make_unique<Impl>())
{
    impl_->routes = std::move(routes);
}

HttpServer::~HttpServer() { stop(); }

namespace {

// Binds and listens ourselves, so that the port is known (also for port 0)
// and the socket listens before systemd is told the service is ready.
int listen_on(const std::string &address, int port, std::string &error, int &bound_port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        error = "http.address '" + address + "' is not a numeric IPv4 or IPv6 address";
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (storage.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, 1024) != 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                std::strerror(errno);
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    bound_port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

}  // namespace

bool HttpServer::start(const std::string &address, int port, std::string &error, unsigned threads)
{
    const int fd = listen_on(address, port, error, port_);
    if (fd < 0)
        return false;
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO |
                           MHD_ALLOW_SUSPEND_RESUME |
                           (address.find(':') != std::string::npos ? MHD_USE_IPv6 : 0);
    impl_->watch = std::make_unique<PeerWatch>();
    impl_->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::access, impl_.get(), MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_THREAD_POOL_SIZE, std::max(threads, 1U), MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit + kConnectionSpare, MHD_OPTION_NOTIFY_CONNECTION, &Impl::notify,
        impl_.get(), MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_UNESCAPE_CALLBACK,
        &unescape, nullptr, MHD_OPTION_END);
    if (impl_->daemon == nullptr) {
        error = "cannot start the HTTP listener";
        close(fd);
        return false;
    }
    impl_->socket = fd;
    impl_->slots.start();
    return true;
}

void HttpServer::stop()
{
    if (impl_ && impl_->daemon != nullptr) {
        impl_->slots.stop();
        impl_->watch.reset();            // resumes nothing from now on
        MHD_stop_daemon(impl_->daemon);  // closes the listening socket too
        impl_->daemon = nullptr;
        impl_->socket = -1;
    }
}

}  // namespace qd
