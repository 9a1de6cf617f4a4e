/*
 * Runs a single-threaded poll() loop that accepts clients, reads their requests and sends replies
 * when they fall due. Each round of run() first handles timers in tend(), then builds the poll
 * list, sleeps, and dispatches what became ready. A whole request goes to the request hook, which
 * fills in a Plan that serve() carries out. Connections closed during a round stay in conns_ until
 * the next tend() removes them, because the poll list refers to them by position. Another thread
 * stops the loop by setting the stop flag and calling wake().
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qsim {
namespace {

using std::chrono::milliseconds;

// How long accept() rests after failing for want of descriptors or memory.
constexpr milliseconds kAcceptBackoff{100};
constexpr int kBacklog = 64;
// poll() wakes at least this often, whatever is due.
constexpr milliseconds kMaxWait{1000};

// Rounds up: with 0.3 ms left, rounding down would give poll() a timeout of 0 and the loop would
// spin until the time came. A time already past gives zero or less, which prepare_poll() clamps.
milliseconds until(Clock::time_point t, Clock::time_point now)
{
    return std::chrono::ceil<milliseconds>(t - now);
}

// close() may change errno, and the caller of listen() needs the reason for the first failure. The
// result is -1 so that it can be returned directly.
int close_keeping_errno(int fd)
{
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

int open_listener(const std::string &address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!is_ipv4_text(address) || port < 0 || port > 65535 ||
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    // Lets a restart bind the same port while connections of an earlier run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kBacklog) != 0)
        return close_keeping_errno(fd);
    return fd;
}

}  // namespace

bool is_ipv4_text(const std::string &text)
{
    in_addr parsed{};
    // inet_pton() stops at the first NUL, so without the search a valid address followed by NUL
    // and more text would pass.
    return text.size() <= 15 && text.find('\0') == std::string::npos &&
           inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

Server::Server(ServerLimits limits, ServerHooks hooks) : limits_(limits), hooks_(std::move(hooks))
{
    limits_.max_connections = std::max(1, limits_.max_connections);
    // "Never" must not overflow the clock when added to a time.
    limits_.idle_timeout = std::clamp(limits_.idle_timeout, milliseconds(1),
                                      milliseconds(std::chrono::hours(24 * 365 * 10)));
    limits_.max_unsent_bytes = std::max<std::size_t>(1, limits_.max_unsent_bytes);
}

Server::~Server()
{
    // The wake pipe is closed here and not in shut_down(), so wake() still has a valid descriptor
    // after run() has ended.
    shut_down();
    for (int &fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool Server::listen(const std::string &address, int port)
{
    listen_fd_ = open_listener(address, port);
    if (listen_fd_ < 0)
        return false;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_keeping_errno(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    // With port 0 the kernel picks the port, and this is how the chosen number is learned.
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &size) == 0)
        port_ = ntohs(bound.sin_port);
    return true;
}

void Server::wake()
{
    if (wake_[1] >= 0) {
        const char byte = 1;
        // The result can be ignored: a write to the non-blocking pipe fails when it is full, and
        // then it is already readable and poll() returns anyway.
        [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
    }
}

void Server::close_conn(Connection &c)
{
    // The check makes the closed hook run once per connection, however many paths try to close it.
    if (!c.open())
        return;
    c.close();
    hooks_.closed(c.id());
}

// Runs at the end of run() and again in the destructor; the second call finds no connections and
// no listener.
void Server::shut_down()
{
    for (Connection &c : conns_)
        close_conn(c);
    conns_.clear();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

// Timers: requests left half-way, replies coming due, idle connections.
void Server::tend(Clock::time_point now)
{
    for (Connection &c : conns_) {
        // A request begun and not completed in time closes its connection,
        // as libmodbus's byte timeout would; not while the server itself
        // holds back from reading.
        if (c.open() && c.partial() && now >= c.partial_deadline() && !backpressured(c)) {
            on_readable(c, now);  // whatever has come after all
            if (c.open() && c.partial() && now >= c.partial_deadline())
                close_conn(c);
        }
        // Each step tests open() again because the one before may have closed the connection.
        if (c.open() && !c.flush(now))
            close_conn(c);
        if (c.open() && !holds_reply(c, now) && now - c.last_active() >= limits_.idle_timeout)
            close_conn(c);
    }
    conns_.erase(
        std::remove_if(conns_.begin(), conns_.end(), [](const Connection &c) { return !c.open(); }),
        conns_.end());
}

// Fills fds_ (wake pipe, listener, then one per connection, in order) and
// returns how long poll() may sleep.
milliseconds Server::prepare_poll(Clock::time_point now, Clock::time_point deadline)
{
    milliseconds wait = until(deadline, now);
    fds_.clear();
    fds_.push_back({wake_[0], POLLIN, 0});
    // While accepting rests, the listener keeps its slot but asks for no events. Left on POLLIN, a
    // waiting client would make poll() return at once, again and again.
    const bool paused = now < accept_paused_until_;
    fds_.push_back({listen_fd_, static_cast<short>(paused ? 0 : POLLIN), 0});
    if (paused)
        wait = std::min(wait, until(accept_paused_until_, now));
    for (const Connection &c : conns_) {
        short events = backpressured(c) ? 0 : POLLIN;
        // Data that can go out now waits for the socket; a queued reply that isn't due yet only
        // shortens the sleep.
        if (c.want_write())
            events |= POLLOUT;
        else if (c.has_queue())
            wait = std::min(wait, until(c.next_due(), now));
        if (c.partial())
            wait = std::min(wait, until(c.partial_deadline(), now));
        if (!holds_reply(c, now))
            wait = std::min(wait, until(c.last_active() + limits_.idle_timeout, now));
        fds_.push_back({c.fd(), events, 0});
    }
    // The lower bound matters: an overdue timer gives a negative wait, which poll() would take as
    // no timeout at all.
    return std::clamp(wait, milliseconds(0), kMaxWait);
}

void Server::dispatch(Clock::time_point now)
{
    // conns_[i] is fds_[i + 2]; accepting afterwards keeps that so.
    const std::size_t polled = conns_.size();
    // Nothing is erased from conns_ in this loop, so positions hold even when a connection closes.
    for (std::size_t i = 0; i < polled; ++i) {
        const short rev = fds_[i + 2].revents;
        Connection &c = conns_[i];
        if (!c.open() || rev == 0)
            continue;
        if (rev & POLLOUT)
            c.writable();
        if (rev & (POLLIN | POLLHUP | POLLERR))
            on_readable(c, now);
    }
    if (fds_[1].revents & POLLIN)
        accept_one(now);
}

void Server::on_readable(Connection &c, Clock::time_point now)
{
    switch (c.receive(now)) {
    case Connection::Input::Gone:  // closed by the client, or garbage
        close_conn(c);
        return;
    case Connection::Input::Waiting:
        return;
    case Connection::Input::Request:
        serve(c, now);
        return;
    }
}

void Server::serve(Connection &c, Clock::time_point now)
{
    Plan plan;
    // Due at once unless the hook sets a later time.
    plan.due = now;
    hooks_.request(c.id(), c.request(), c.request_size(), now, plan);
    // Only after the hook, which reads the request bytes in place.
    c.consume();
    switch (plan.action) {
    // No reply is sent, but the connection stays open for further requests.
    case Plan::Action::Drop:
        return;
    case Plan::Action::Close:
        close_conn(c);
        return;
    case Plan::Action::Send:
        if (!c.send(plan, now))
            close_conn(c);
        return;
    }
}

// Makes room for a new client: closes the connection idle the longest.
bool Server::close_longest_idle()
{
    Connection *oldest = nullptr;
    for (Connection &c : conns_)
        if (c.open() && (oldest == nullptr || c.last_active() < oldest->last_active()))
            oldest = &c;
    if (oldest == nullptr)
        return false;
    close_conn(*oldest);
    return true;
}

void Server::accept_one(Clock::time_point now)
{
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Out of descriptors: free one (once) for the client waiting, or
        // rest a while; the client stays in the backlog meanwhile.
        if (errno == EMFILE && !closed_for_room_ && close_longest_idle())
            closed_for_room_ = true;
        else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_paused_until_ = now + kAcceptBackoff;
        return;
    }
    closed_for_room_ = false;
    // Connections closed earlier in this round are still in conns_, so its size would count too
    // many.
    const auto open_count =
        std::count_if(conns_.begin(), conns_.end(), [](const Connection &c) { return c.open(); });
    if (open_count >= limits_.max_connections)
        close_longest_idle();
    const int one = 1;
    // Turns off Nagle's algorithm, which could hold back small writes such as replies sent in
    // pieces.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int id = hooks_.opened();
    conns_.emplace_back(id, fd, counters_, now);
}

void Server::run(Clock::time_point deadline, const std::atomic<bool> &stopping)
{
    while (!stopping.load()) {
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // Must come before prepare_poll(): it removes closed connections, so that the poll list
        // matches conns_ entry for entry.
        tend(now);
        const milliseconds wait = prepare_poll(now, deadline);
        const int ready = poll(fds_.data(), fds_.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        if (fds_[0].revents) {
            char buf[64];
            // Empties the pipe until the non-blocking read finds nothing; a byte left behind would
            // make each later poll() return immediately.
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        if (stopping.load())
            break;
        // The time is read afresh because poll() may have slept for up to a second since now was
        // taken.
        dispatch(Clock::now());
    }
    // Reached on stop, deadline or a poll() failure alike, so connections still open are reported
    // to the closed hook.
    shut_down();
}

}  // namespace qsim
