/*
 * Plays an MQTT broker on a loopback port whose behaviour is set by the test: it can leave CONNECT
 * unanswered, refuse MQTT 5, stop reading, or send publishes of a given size, count and rate. One
 * thread accepts connections and serves them one after another, each with a Session whose loop
 * queues output, polls, writes, reads and handles whole packets. CONNECT has to come first, as it
 * fixes the protocol version by which later packets are read and written. What arrives is recorded
 * under mu_ for connects() and received() to copy out from other threads.
 */
#include "rogue_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace mqtttest {

namespace {

// Both the size of one read and the mark at which produce() stops adding to the output.
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::size_t kKeptPayload = 4096;  // of each publish received
constexpr std::size_t kKeptPublishes = 100000;

void append_varint(std::string &out, std::size_t n)
{
    // Seven bits a byte, lowest first, the top bit set while more follow: 200 becomes 0xC8 (72 +
    // 128), then 0x01. Zero still needs one byte, hence do-while.
    do {
        unsigned char byte = n % 128;
        n /= 128;
        if (n > 0)
            byte |= 128;
        out += static_cast<char>(byte);
    } while (n > 0);
}

// The length of the packet at the start of `in` (fixed header included),
// 0 when it is not complete yet; `header` gets the fixed header's length.
std::size_t complete_packet(const std::string &in, std::size_t &header)
{
    std::size_t length = 0;
    std::size_t multiplier = 1;
    // Byte 0 is the packet type, and MQTT allows at most four length bytes after it. With 0xC8
    // 0x01 the length is 72 + 1 * 128 = 200 and the header 3, so the packet is whole at 203 bytes.
    for (std::size_t i = 1; i < in.size() && i <= 4; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        length += (byte & 127U) * multiplier;
        multiplier *= 128;
        if ((byte & 128U) == 0) {
            header = i + 1;
            return in.size() >= header + length ? header + length : 0;
        }
    }
    return 0;
}

// Leaves `at` just past the number, or at the end of `s` when that comes first.
std::size_t read_varint(const std::string &s, std::size_t &at)
{
    std::size_t n = 0;
    std::size_t multiplier = 1;
    while (at < s.size()) {
        const auto byte = static_cast<unsigned char>(s[at++]);
        n += (byte & 127U) * multiplier;
        multiplier *= 128;
        if ((byte & 128U) == 0)
            break;
    }
    return n;
}

std::size_t read_u16(const std::string &s, std::size_t at)
{
    // Big-endian, as MQTT sends it: 0x01 0x2C is 300. Too few bytes read as 0.
    if (at + 2 > s.size())
        return 0;
    return static_cast<std::size_t>(static_cast<unsigned char>(s[at])) * 256 +
           static_cast<unsigned char>(s[at + 1]);
}

bool send_all(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // The accepted socket doesn't block, so a full send buffer shows as EAGAIN; this waits for
        // room instead of spinning.
        pollfd p{fd, POLLOUT, 0};
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        poll(&p, 1, 50);
    }
    return true;
}

// Answers go out between the packets the broker sends, never inside one.
void queue_answer(std::string &out, std::string &answers, std::size_t in_packet,
                  const std::string &answer)
{
    (in_packet == 0 ? out : answers) += answer;
}

}  // namespace

std::vector<std::pair<int, uint32_t>> connect_properties(const std::string &packet, int &level)
{
    std::vector<std::pair<int, uint32_t>> out;
    std::size_t header = 0;
    // -1 stays when the packet is incomplete or too short; otherwise `level` is set even if no
    // properties follow, as with MQTT 3.1.1's level 4.
    level = -1;
    if (complete_packet(packet, header) == 0)
        return out;
    const std::string body = packet.substr(header);
    // Protocol name (2 + 4 bytes), level, flags, keepalive (2).
    if (body.size() < 10)
        return out;
    level = static_cast<unsigned char>(body[6]);
    if (level != 5)
        return out;
    std::size_t at = 10;
    const std::size_t length = read_varint(body, at);
    const std::size_t end = std::min(body.size(), at + length);
    while (at < end) {
        const int id = static_cast<unsigned char>(body[at++]);
        // A property has no length of its own in MQTT 5, only the id tells how many bytes to step
        // over; after an unknown id the rest can't be located.
        if (id == 0x27 || id == 0x11 || id == 0x18) {  // four-byte integers
            uint32_t v = 0;
            for (int i = 0; i < 4 && at < end; ++i)
                v = v * 256 + static_cast<unsigned char>(body[at++]);
            out.emplace_back(id, v);
        } else if (id == 0x21 || id == 0x22) {  // two-byte integers
            at += 2;
        } else if (id == 0x17 || id == 0x19) {  // bytes
            at += 1;
        } else {
            break;  // not one this client sends: stop reading
        }
    }
    return out;
}

RogueBroker::RogueBroker(Behaviour behaviour)
    : behaviour_(std::move(behaviour)), reads_(behaviour_.reads)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!behaviour_.reads) {
        // Inherited by the accepted socket: it holds little once full.
        const int small = 4096;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // The port is left at 0 so that the system picks a free one; getsockname() then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
    // Started last, since run() uses the listener set up above.
    thread_ = std::thread([this] { run(); });
}

RogueBroker::~RogueBroker() { stop(); }

void RogueBroker::stop()
{
    // The flag is seen within one poll timeout. The listener is closed only after the join, so the
    // thread never polls a closed descriptor. A second call, as from the destructor after an
    // explicit stop(), finds nothing left to do.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

std::vector<std::string> RogueBroker::connects() const
{
    std::lock_guard lock(mu_);
    return connects_;
}

std::vector<RogueBroker::Published> RogueBroker::received() const
{
    std::lock_guard lock(mu_);
    return received_;
}

void RogueBroker::run()
{
    const auto end = Clock::now() + behaviour_.lifetime;
    while (!stopping_ && Clock::now() < end) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        // Non-blocking, so that a client that stops reading can't hold the serving loop inside
        // send() and keep stop() waiting.
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        serve(fd);
        close(fd);
    }
}

// One connection's state.
struct RogueBroker::Session {
    int fd = -1;
    int version = 0;  // 0: CONNECT not seen yet
    bool answered = false;
    int left = 0;               // publishes still to send
    std::size_t in_packet = 0;  // payload bytes of the current one still to send
    std::string in;             // bytes read, not yet a whole packet
    std::string out;            // bytes waiting to be sent
    std::string answers;        // to go out once the current packet is whole
    Clock::time_point since;    // CONNACK sent
    std::size_t paced = 0;      // payload bytes let out under `rate`
};

// Adds what goes out next: the current packet's payload, the next packet.
void RogueBroker::produce(Session &s) const
{
    // Nothing is queued before CONNACK, nor while a full chunk still waits, which bounds the
    // memory used for a client that reads slowly.
    if (!s.answered || s.out.size() >= kChunk)
        return;
    if (s.in_packet == 0)
        s.out += std::exchange(s.answers, {});
    // A negative count is never decremented below, so it publishes without end.
    if (s.in_packet == 0 && s.left != 0) {
        const std::string &topic = behaviour_.topic;
        // QoS 0 with or without the retain bit, so no packet id follows the topic.
        s.out += static_cast<char>(behaviour_.retain ? 0x31 : 0x30);
        // The remaining length covers the topic's two length bytes, the topic, MQTT 5's empty
        // property length and the payload: topic "a/b" with 10 bytes in version 5 gives 2 + 3 + 1
        // + 10 = 16.
        append_varint(s.out, 2 + topic.size() + (s.version == 5 ? 1 : 0) + behaviour_.size);
        s.out += static_cast<char>(topic.size() / 256);
        s.out += static_cast<char>(topic.size() % 256);
        s.out += topic;
        if (s.version == 5)
            s.out += '\0';  // no properties
        s.in_packet = behaviour_.size;
        if (s.left > 0)
            --s.left;
    }
    std::size_t take = std::min(s.in_packet, kChunk);
    // Measured from CONNACK rather than per call, so late calls catch up: at 1000 bytes a second,
    // 2.5 s after CONNACK with 2000 bytes let out, 500 more may go. Headers aren't counted.
    if (behaviour_.rate > 0) {
        const std::chrono::duration<double> elapsed = Clock::now() - s.since;
        const auto allowed =
            static_cast<std::size_t>(elapsed.count() * static_cast<double>(behaviour_.rate));
        take = std::min(take, allowed > s.paced ? allowed - s.paced : 0);
        s.paced += take;
    }
    s.out.append(take, 'x');
    s.in_packet -= take;
}

// CONNECT, answered as the behaviour says; false when the session ends.
bool RogueBroker::connect(Session &s, const std::string &packet)
{
    {
        std::lock_guard lock(mu_);
        connects_.push_back(packet);
    }
    connect_properties(packet, s.version);
    // Without `answered` set, produce() stays idle too, so the client gets no byte at all while
    // the connection stays open.
    if (behaviour_.connack == Connack::never) {
        reads_ = false;
        return true;
    }
    if (behaviour_.connack == Connack::only_311 && s.version == 5) {
        // The 3.1.1 form of CONNACK with return code 1, unacceptable protocol version. The length
        // is given because the literal holds zero bytes, at which a plain string would be cut.
        send_all(s.fd, std::string("\x20\x02\x00\x01", 4));
        return false;
    }
    send_all(s.fd, s.version == 5 ? std::string("\x20\x03\x00\x00\x00", 5)
                                  : std::string("\x20\x02\x00\x00", 4));
    s.answered = true;
    s.since = Clock::now();
    return true;
}

// The whole packets read so far; false when the session ends.
bool RogueBroker::take(Session &s)
{
    std::size_t header = 0;
    for (std::size_t whole; (whole = complete_packet(s.in, header)) > 0;) {
        const auto type = static_cast<unsigned char>(s.in[0]);
        const std::string packet = s.in.substr(0, whole);
        s.in.erase(0, whole);
        if (s.version == 0) {
            if ((type & 0xF0) != 0x10 || !connect(s, packet))
                return false;
            // Whatever followed CONNECT stays unparsed in s.in.
            if (!reads_)
                return true;
            continue;
        }
        std::string answer;
        if (!handle(type, packet.substr(header), s.version, answer))
            return false;
        queue_answer(s.out, s.answers, s.in_packet, answer);
    }
    return true;
}

// Sends what the socket takes; false when the connection is gone.
bool RogueBroker::write(Session &s)
{
    const ssize_t n = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
    // A full socket isn't an error: the bytes stay in s.out for the next round.
    if (n < 0)
        return errno == EAGAIN;
    sent_ += static_cast<std::size_t>(n);
    s.out.erase(0, static_cast<std::size_t>(n));
    return true;
}

void RogueBroker::serve(int fd)
{
    const auto end = Clock::now() + behaviour_.lifetime;
    Session s;
    s.fd = fd;
    s.left = behaviour_.count;
    char buffer[kChunk];
    while (!stopping_ && Clock::now() < end) {
        produce(s);
        pollfd p{fd, 0, 0};
        // CONNECT is read even by a broker that doesn't read otherwise; without it no session
        // would begin.
        if (s.version == 0 || reads_)
            p.events |= POLLIN;
        if (!s.out.empty())
            p.events |= POLLOUT;
        // The short timeout also paces produce(): under a rate limit there may be nothing to send
        // yet, and no event would wake the loop. A hangup with input still pending is not the end,
        // so that the client's last packets are read first.
        if (poll(&p, 1, 20) < 0 ||
            ((p.revents & (POLLERR | POLLHUP)) != 0 && (p.revents & POLLIN) == 0))
            return;
        if ((p.revents & POLLOUT) != 0 && !write(s))
            return;
        if ((p.revents & POLLIN) == 0)
            continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return;
        if (n > 0)
            s.in.append(buffer, static_cast<std::size_t>(n));
        if (!take(s))
            return;
    }
}

// One packet from the client after CONNECT; false when it ends the session.
bool RogueBroker::handle(unsigned char type, const std::string &body, int version,
                         std::string &answer)
{
    switch (type & 0xF0) {
    case 0x30: {  // PUBLISH
        // Bits 1 and 2 of the type byte: 0x32 is QoS 1, 0x31 is QoS 0 with retain.
        const int qos = (type >> 1) & 3;
        const std::size_t topic_length = read_u16(body, 0);
        std::size_t at = 2 + topic_length;
        Published p{body.substr(2, topic_length), {}, (type & 1) != 0, qos};
        std::size_t id = 0;
        if (qos > 0) {
            id = read_u16(body, at);
            at += 2;
        }
        // The right side runs first: read_varint() moves `at` past the length field, then the
        // length itself is added, which lands on the payload. SUBSCRIBE below does the same.
        if (version == 5)
            at += read_varint(body, at);  // properties
        if (at <= body.size())
            p.payload = body.substr(at, kKeptPayload);
        {
            std::lock_guard lock(mu_);
            // Past the limit publishes are no longer recorded, but still acknowledged, so the
            // client carries on as before.
            if (received_.size() < kKeptPublishes)
                received_.push_back(std::move(p));
        }
        if (qos == 1) {
            const char ack[] = {0x40, 0x02, static_cast<char>(id / 256),
                                static_cast<char>(id % 256)};
            answer.assign(ack, sizeof ack);
        }
        return true;
    }
    case 0x80: {  // SUBSCRIBE: every filter granted QoS 1
        const std::size_t id = read_u16(body, 0);
        std::size_t at = 2;
        if (version == 5)
            at += read_varint(body, at);
        std::size_t filters = 0;
        while (at + 2 <= body.size()) {
            // Two length bytes, the filter's text and one options byte.
            at += 2 + read_u16(body, at) + 1;
            ++filters;
        }
        std::string ack(1, '\x90');
        // One code is due for each filter: two filters in version 5 give 2 + 1 + 2 = 5 bytes after
        // the header.
        append_varint(ack, 2 + (version == 5 ? 1 : 0) + filters);
        ack += static_cast<char>(id / 256);
        ack += static_cast<char>(id % 256);
        if (version == 5)
            ack += '\0';
        ack.append(filters, '\x01');
        answer = ack;
        return true;
    }
    case 0xC0:  // PINGREQ
        // The length keeps the second byte, a zero, which a plain literal would lose.
        answer.assign("\xD0\x00", 2);
        return true;
    case 0xE0:  // DISCONNECT
        return false;
    default:
        return true;
    }
}

}  // namespace mqtttest
