/*
 * Serves holding registers to a single Modbus/TCP client from a background thread. start() builds
 * the mapping, pipe and listener on the caller's thread and launches serve() last, so the thread
 * finds them ready. serve() then takes requests by the chosen loop and has libmodbus answer them
 * from the mapping. The destructor shares only the two atomics with the running thread: it sets
 * the flag, wakes the thread through its socket and frees things after the join.
 */
#include "plain_server.h"

#include <modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbench {

bool PlainServer::start(const std::vector<std::pair<int, uint16_t>> &image, int idle_s)
{
    idle_s_ = idle_s;
    map_ = modbus_mapping_new(0, 0, 65536, 0);
    if (map_ == nullptr)
        return false;
    // Register 1 lands at index 0; numbers outside 1-65536 are skipped.
    for (const auto &[reg, value] : image)
        if (reg >= 1 && reg <= 65536)
            map_->tab_registers[reg - 1] = value;
    if (pipe2(idle_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // Port 0 lets the kernel choose; getsockname() below reads the choice back.
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    if (ctx_ == nullptr)
        return false;
    // Makes modbus_receive return -1 after idle_s_ seconds of silence, which ends the loop in
    // serve().
    modbus_set_indication_timeout(ctx_, static_cast<uint32_t>(idle_s_), 0);
    listen_fd_ = modbus_tcp_listen(ctx_, 1);
    if (listen_fd_ < 0)
        return false;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &size) != 0)
        return false;
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Waits in poll() over the client, the listening socket and a pipe, then
// takes one request: through modbus_receive, or with recv() as the MBAP
// length asks. Returns its length, 0 to wait again, -1 when the client left.
int PlainServer::receive_polled(int fd, uint8_t *query, bool own_recv)
{
    pollfd fds[3] = {
        {idle_pipe_[0], POLLIN, 0},
        {listen_fd_,    POLLIN, 0},
        {fd,            POLLIN, 0}
    };
    const int ready = poll(fds, 3, 1000);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    // A quiet second gives 0, which serve() counts towards idle_s_.
    if (ready == 0 || fds[2].revents == 0)
        return 0;
    if (!own_recv)
        return modbus_receive(ctx_, query);
    int len = 0;
    int want = 7;  // the MBAP header, which gives the rest of the length
    for (int tries = 0; len < want && tries < 100; ++tries) {
        const ssize_t n = recv(fd, query + len, static_cast<std::size_t>(want - len), 0);
        if (n <= 0)
            return -1;
        len += static_cast<int>(n);
        // The length field counts the bytes after the first six: a read request carries 6 there,
        // so want becomes 12 and five bytes remain.
        if (len >= 7)
            want = 6 + ((query[4] << 8) | query[5]);
        if (want > MODBUS_TCP_MAX_ADU_LENGTH || want < 8)
            return -1;
    }
    return len == want ? len : -1;
}

void PlainServer::serve()
{
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, idle_s_ * 1000) != 1 || stopping_.load())
        return;
    // The accept call takes a pointer, so a copy keeps listen_fd_ intact for the destructor.
    int lfd = listen_fd_;
    const int fd = modbus_tcp_accept(ctx_, &lfd);
    client_fd_ = fd;
    if (fd < 0)
        return;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int idle = 0;
    while (!stopping_.load() && idle < idle_s_) {
        int rc;
        switch (loop_) {
        case Loop::Receive:
            rc = modbus_receive(ctx_, query);
            break;
        case Loop::PollReceive:
            rc = receive_polled(fd, query, false);
            break;
        case Loop::PollRecv:
        default:
            rc = receive_polled(fd, query, true);
            break;
        }
        if (rc == -1)
            break;  // the client left, or no request for idle_s
        if (rc == 0) {
            ++idle;
            continue;
        }
        idle = 0;
        modbus_reply(ctx_, query, rc, map_);
    }
}

PlainServer::~PlainServer()
{
    // Set before the shutdown, so that the woken thread sees it and leaves.
    stopping_ = true;
    if (thread_.joinable()) {
        const int fd = client_fd_.load();
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);  // wakes modbus_receive
        else if (listen_fd_ >= 0)
            shutdown(listen_fd_, SHUT_RDWR);  // wakes poll() on the listener
        // serve() uses ctx_ and map_ until it returns, so they are freed only after this.
        thread_.join();
    }
    if (listen_fd_ >= 0)
        close(listen_fd_);
    for (int p : idle_pipe_)
        if (p >= 0)
            close(p);
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    if (map_ != nullptr)
        modbus_mapping_free(map_);
}

}  // namespace qbench
