// The simulator's server: one thread, one poll() loop over the listening
// socket, a wake-up pipe and every client connection.
//
// libmodbus listens and accepts. Requests are framed here, by their MBAP
// header: each connection keeps the request coming in, read as the socket
// becomes readable (the header, then the length it declares), so a request
// that arrives in pieces never holds up the other clients. A header that
// cannot start a request, or a request whose rest doesn't follow within
// 100 ms, closes the connection. Replies are built here, byte by byte,
// because most faults need to bend a correct reply: the device's behaviour
// (register image, password lock, EEPROM save, log clearing) produces the
// correct frame, a fault then drops, delays, cuts or alters it. A reply due
// at once goes straight out; others wait in a per-connection queue with the
// time they are due, so a late or slow answer to one client never holds up
// the others.
#include "quentar_sim.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qsim {
namespace {

constexpr int kRegisters = 65536;
constexpr int kHeader = 7;  // MBAP header: transaction, protocol, length, unit

// Bands of registers the controller answers (1-based, inclusive).
constexpr int kBands[][2] = {
    {4101,  4399 },
    {16385, 16390},
    {20481, 20493}
};

// Device registers with side effects.
constexpr int kEepromRegister = 4160;  // write 4: save settings to EEPROM
constexpr uint16_t kEepromSave = 4;
constexpr int kClearLogsRegister = 4354;  // 0x8000+n arms, 0x4000+n clears log n
constexpr int kPasswordHigh = 20492;      // the password is presented here:
constexpr int kPasswordLow = 20493;       // upper half, then lower half

constexpr uint8_t kStrayBytes[] = {0xDE, 0xAD, 0xBE, 0xEF};

bool in_bands(int first_reg, int quantity)
{
    const int last = first_reg + quantity - 1;
    for (const auto &band : kBands)
        if (first_reg >= band[0] && last <= band[1])
            return true;
    return false;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// How long the rest of a request may take once part of it has come, as
// libmodbus's byte timeout.
constexpr auto kByteTimeout = std::chrono::milliseconds(100);

// A reply being built, in place: at most the answer to a read of 125
// registers (259 bytes) and the stray bytes a fault may add.
struct Frame {
    uint8_t bytes[MODBUS_TCP_MAX_ADU_LENGTH + sizeof kStrayBytes];
    std::size_t size = 0;

    void put8(unsigned v) { bytes[size++] = static_cast<uint8_t>(v & 0xFF); }
    void put16(unsigned v)
    {
        put8(v >> 8);
        put8(v);
    }
};

// Starts a frame: MBAP header echoing the request's transaction and unit;
// finish() fills in its length once the PDU is in.
void begin(Frame &f, const uint8_t *req)
{
    f.size = 0;
    f.put8(req[0]);
    f.put8(req[1]);
    f.put16(0);
    f.put16(0);
    f.put8(req[6]);
}

void finish(Frame &f)
{
    const auto length = static_cast<unsigned>(f.size - (kHeader - 1));
    f.bytes[4] = static_cast<uint8_t>(length >> 8);
    f.bytes[5] = static_cast<uint8_t>(length & 0xFF);
}

void exception_frame(Frame &f, const uint8_t *req, int code)
{
    begin(f, req);
    f.put8(req[7] | 0x80u);
    f.put8(static_cast<unsigned>(code));
    finish(f);
}

bool is_read(uint8_t function) { return function == 3; }
bool is_write(uint8_t function) { return function == 6 || function == 16; }

// One frame on its way out.
struct Outgoing {
    std::vector<uint8_t> bytes;
    std::size_t sent = 0;
    Clock::time_point due;      // when the next part may go
    int byte_interval_ms = -1;  // >= 0: one byte at a time, this far apart
    bool close_after = false;
};

struct Conn {
    int id = 0;
    int fd = -1;
    std::deque<Outgoing> out;
    bool want_write = false;  // the socket's send buffer was full
    // The request coming in: the bytes read so far, and until when the
    // rest may come (while `have` > 0).
    uint8_t in[MODBUS_TCP_MAX_ADU_LENGTH];
    int have = 0;
    Clock::time_point in_deadline{};
};

// What to do with a request once the device and the faults have had it.
struct Plan {
    enum class Action { Send, Drop, Close } action = Action::Send;
    Frame reply;
    Clock::time_point due;      // when the reply may go
    int byte_interval_ms = -1;  // >= 0: one byte at a time, this far apart
    bool close_after = false;   // close the connection once it is sent
    std::size_t pause_at = 0;   // > 0: the bytes from here on go at rest_due
    Clock::time_point rest_due;

    // Goes out whole, now: nothing about it needs the queue.
    bool immediate(Clock::time_point now) const
    {
        return due <= now && byte_interval_ms < 0 && !close_after && pause_at == 0;
    }
};

}  // namespace

struct Simulator::Impl {
    Options opt;

    mutable std::mutex mu;  // guards everything below up to the thread state
    modbus_mapping_t *map = nullptr;
    std::deque<Fault> faults;
    std::deque<Event> log;
    int eeprom_saves = 0;
    bool unlocked = true;
    std::vector<int> cleared_logs;
    int armed_log = 0;  // log number armed by 0x8000+n, 0 when none
    int open_connections = 0;
    int next_connection = 1;

    // Thread state, touched by start()/stop() and the server thread only.
    modbus_t *ctx = nullptr;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};
    std::atomic<int> port{0};
    std::atomic<int> unsent{0};  // frames in the connections' queues
    Clock::time_point deadline;

    explicit Impl(Options o) : opt(std::move(o))
    {
        map = modbus_mapping_new(0, 0, kRegisters, 0);
        if (!map)
            throw std::bad_alloc();
        unlocked = !opt.password.has_value();
        load_image_locked(opt.device_type);
    }
    ~Impl() { modbus_mapping_free(map); }

    void load_image_locked(int device_type)
    {
        std::fill(map->tab_registers, map->tab_registers + kRegisters, uint16_t{0});
        for (const auto &[reg, value] : default_image(device_type))
            map->tab_registers[reg - 1] = value;
        armed_log = 0;
    }

    // ---- log -------------------------------------------------------------

    void append_locked(Event ev, std::vector<Event> &notify)
    {
        if (opt.on_event)
            notify.push_back(ev);
        log.push_back(std::move(ev));
        while (opt.max_events > 0 && log.size() > opt.max_events)
            log.pop_front();
    }

    void notify(const std::vector<Event> &events) const
    {
        if (!opt.on_event)
            return;
        for (const Event &ev : events)
            opt.on_event(ev);
    }

    void log_connection(Event::Kind kind, int id)
    {
        std::vector<Event> pending;
        {
            std::lock_guard lock(mu);
            Event ev;
            ev.kind = kind;
            ev.connection = id;
            ev.time = Clock::now();
            if (kind == Event::Kind::Opened)
                ++open_connections;
            else
                --open_connections;
            append_locked(std::move(ev), pending);
        }
        notify(pending);
    }

    static Event parse_request(const uint8_t *req, int len, int connection, Clock::time_point t)
    {
        Event ev;
        ev.kind = Event::Kind::Request;
        ev.connection = connection;
        ev.time = t;
        ev.unit = req[6];
        ev.function = req[7];
        if (len >= 10)
            ev.address = be16(req + 8);
        switch (ev.function) {
        case 6:
            ev.quantity = 1;
            if (len >= 12)
                ev.values.push_back(be16(req + 10));
            break;
        case 16:
            if (len >= 12)
                ev.quantity = be16(req + 10);
            if (len >= 13) {
                const int n = std::min({int{ev.quantity}, req[12] / 2, (len - 13) / 2});
                for (int i = 0; i < n; ++i)
                    ev.values.push_back(be16(req + 13 + 2 * i));
            }
            break;
        default:
            if (len >= 12)
                ev.quantity = be16(req + 10);
            break;
        }
        return ev;
    }

    // ---- faults ----------------------------------------------------------

    // The fault for this request, if the one at the front of the queue
    // applies to it. ReadValue waits for a read, RefuseWrite for a write;
    // the others take whatever request comes next.
    std::optional<Fault> take_fault_locked(uint8_t function)
    {
        if (faults.empty())
            return std::nullopt;
        Fault &front = faults.front();
        if (front.kind == Fault::Kind::ReadValue && !is_read(function))
            return std::nullopt;
        if (front.kind == Fault::Kind::RefuseWrite && !is_write(function))
            return std::nullopt;
        Fault taken = front;
        if (--front.count <= 0)
            faults.pop_front();
        return taken;
    }

    // ---- the device ------------------------------------------------------

    bool write_allowed_locked(int first_reg, int quantity) const
    {
        if (unlocked)
            return true;
        return first_reg >= kPasswordHigh && first_reg + quantity - 1 <= kPasswordLow;
    }

    // A register written with a value, with the controller's reaction.
    void store_locked(int reg, uint16_t value)
    {
        uint16_t &cell = map->tab_registers[reg - 1];
        cell = value;
        if (reg == kEepromRegister) {
            // The controller saves its settings and clears the request.
            if (value == kEepromSave) {
                ++eeprom_saves;
                cell = 0;
            }
        } else if (reg == kClearLogsRegister) {
            // Two steps: 0x8000+n arms log n (1-7), then 0x4000+n with the
            // same n clears it and the register reads 0 again. Any other
            // value is stored as written and disarms.
            const int n = value & 0x00FF;
            const bool numbered = (value & 0x3F00) == 0 && n >= 1 && n <= 7;
            if (numbered && (value & 0xC000) == 0x8000) {
                armed_log = n;
            } else if (numbered && (value & 0xC000) == 0x4000 && armed_log == n) {
                cleared_logs.push_back(n);
                armed_log = 0;
                cell = 0;
            } else {
                armed_log = 0;
            }
        }
    }

    void check_password_locked()
    {
        if (unlocked || !opt.password)
            return;
        const uint32_t given = (uint32_t{map->tab_registers[kPasswordHigh - 1]} << 16) |
                               map->tab_registers[kPasswordLow - 1];
        if (static_cast<int32_t>(given) == *opt.password)
            unlocked = true;
    }

    // The correct reply to a request, applying a write to the image.
    void device_reply_locked(const uint8_t *req, int len, Frame &out)
    {
        switch (req[7]) {
        case 3: {
            if (len < 12)
                return exception_frame(out, req, 3);
            const int addr = be16(req + 8);
            const int qty = be16(req + 10);
            if (qty < 1 || qty > 125)
                return exception_frame(out, req, 3);
            if (addr + qty > kRegisters)
                return exception_frame(out, req, 2);
            if (opt.strict_bands && !in_bands(addr + 1, qty))
                return exception_frame(out, req, 2);
            begin(out, req);
            out.put8(3);
            out.put8(static_cast<unsigned>(2 * qty));
            const uint16_t *regs = map->tab_registers + addr;
            for (int i = 0; i < qty; ++i)
                out.put16(regs[i]);
            return finish(out);
        }
        case 6: {
            if (len < 12)
                return exception_frame(out, req, 3);
            const int addr = be16(req + 8);
            const uint16_t value = be16(req + 10);
            if (opt.strict_bands && !in_bands(addr + 1, 1))
                return exception_frame(out, req, 2);
            if (!write_allowed_locked(addr + 1, 1))
                return exception_frame(out, req, 4);
            store_locked(addr + 1, value);
            begin(out, req);
            out.put8(6);
            out.put16(static_cast<unsigned>(addr));
            out.put16(value);
            return finish(out);
        }
        case 16: {
            if (len < 13)
                return exception_frame(out, req, 3);
            const int addr = be16(req + 8);
            const int qty = be16(req + 10);
            const int bytes = req[12];
            if (qty < 1 || qty > 123 || bytes != 2 * qty || len < 13 + bytes)
                return exception_frame(out, req, 3);
            if (addr + qty > kRegisters)
                return exception_frame(out, req, 2);
            if (opt.strict_bands && !in_bands(addr + 1, qty))
                return exception_frame(out, req, 2);
            if (!write_allowed_locked(addr + 1, qty))
                return exception_frame(out, req, 4);
            for (int i = 0; i < qty; ++i)
                store_locked(addr + 1 + i, be16(req + 13 + 2 * i));
            if (addr + 1 <= kPasswordHigh && addr + qty >= kPasswordLow)
                check_password_locked();
            begin(out, req);
            out.put8(16);
            out.put16(static_cast<unsigned>(addr));
            out.put16(static_cast<unsigned>(qty));
            return finish(out);
        }
        default:
            return exception_frame(out, req, 1);  // illegal function
        }
    }

    void plan_locked(const uint8_t *req, int len, Clock::time_point now, Plan &plan)
    {
        plan.due = now;
        const std::optional<Fault> fault = take_fault_locked(req[7]);
        using K = Fault::Kind;
        if (fault) {
            switch (fault->kind) {
            case K::Exception:
                return exception_frame(plan.reply, req, fault->code);
            case K::RefuseWrite:
                return exception_frame(plan.reply, req, 4);
            case K::NoAnswer:
                plan.action = Plan::Action::Drop;
                return;
            case K::Close:
                plan.action = Plan::Action::Close;
                return;
            default:
                break;
            }
        }
        Frame &out = plan.reply;
        device_reply_locked(req, len, out);
        if (!fault)
            return;
        const int delay = std::max(0, fault->delay_ms);
        switch (fault->kind) {
        case K::ReadValue:
            if (out.bytes[7] == 3)
                for (std::size_t i = 9; i + 1 < out.size; i += 2) {
                    out.bytes[i] = static_cast<uint8_t>(fault->value >> 8);
                    out.bytes[i + 1] = static_cast<uint8_t>(fault->value & 0xFF);
                }
            break;
        case K::LateAnswer:
            plan.due = now + std::chrono::milliseconds(delay);
            break;
        case K::ByteByByte:
            plan.byte_interval_ms = delay;
            break;
        case K::CloseMidAnswer:
            out.size /= 2;
            plan.close_after = true;
            break;
        case K::Truncated:
            --out.size;
            break;
        case K::BadLength: {
            const unsigned length = be16(out.bytes + 4) + 1u;
            out.bytes[4] = static_cast<uint8_t>(length >> 8);
            out.bytes[5] = static_cast<uint8_t>(length & 0xFF);
            break;
        }
        case K::BadProtocolId:
            out.bytes[2] = 0;
            out.bytes[3] = 1;
            break;
        case K::BadTransactionId: {
            const unsigned tid = (be16(out.bytes) + 1u) & 0xFFFF;
            out.bytes[0] = static_cast<uint8_t>(tid >> 8);
            out.bytes[1] = static_cast<uint8_t>(tid & 0xFF);
            break;
        }
        case K::BadFunctionCode:
            out.bytes[7] = static_cast<uint8_t>(out.bytes[7] + 1);
            break;
        case K::StrayBytes:
            for (const uint8_t b : kStrayBytes)
                out.put8(b);
            break;
        case K::PauseMidAnswer:
            plan.pause_at = out.size / 2;
            plan.rest_due = now + std::chrono::milliseconds(delay);
            break;
        default:  // Pass
            break;
        }
    }

    // ---- the server thread -------------------------------------------------

    void close_conn(Conn &c)
    {
        if (c.fd < 0)
            return;
        shutdown(c.fd, SHUT_WR);
        close(c.fd);
        c.fd = -1;
        unsent -= static_cast<int>(c.out.size());
        c.out.clear();
        log_connection(Event::Kind::Closed, c.id);
    }

    // Sends whatever is due on a connection.
    void flush(Conn &c, Clock::time_point now)
    {
        while (c.fd >= 0 && !c.out.empty() && !c.want_write) {
            Outgoing &o = c.out.front();
            if (o.due > now)
                return;
            const std::size_t chunk = o.byte_interval_ms >= 0 ? 1 : o.bytes.size() - o.sent;
            if (chunk > 0) {
                const ssize_t n =
                    send(c.fd, o.bytes.data() + o.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        c.want_write = true;
                        return;
                    }
                    if (errno == EINTR)
                        continue;
                    close_conn(c);
                    return;
                }
                o.sent += static_cast<std::size_t>(n);
            }
            if (o.sent < o.bytes.size()) {
                if (o.byte_interval_ms >= 0)
                    o.due = now + std::chrono::milliseconds(o.byte_interval_ms);
                continue;
            }
            const bool close_after = o.close_after;
            c.out.pop_front();
            --unsent;
            if (close_after)
                close_conn(c);
        }
    }

    void accept_one(std::vector<Conn> &conns)
    {
        int lfd = listen_fd;
        const int fd = modbus_tcp_accept(ctx, &lfd);
        if (fd < 0)
            return;
        // A libmodbus server waits on its sockets with select(), which takes
        // no descriptor of FD_SETSIZE or more: refuse those as it would.
        if (fd >= FD_SETSIZE) {
            close(fd);
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn c;
        c.fd = fd;
        {
            std::lock_guard lock(mu);
            c.id = next_connection++;
        }
        log_connection(Event::Kind::Opened, c.id);
        conns.push_back(std::move(c));
    }

    // Reads what has come of the request on a connection, no further than
    // its end: the MBAP header, then the rest of the length it declares.
    // Returns the request's length once it is whole, 0 while it is not, -1
    // when the client has gone or the header cannot be a request's
    // (protocol identifier not 0, no function code, longer than an ADU).
    static int receive(Conn &c)
    {
        bool got = false;
        for (;;) {
            int want = kHeader;
            if (c.have >= kHeader) {
                const int length = be16(c.in + 4);
                if (be16(c.in + 2) != 0 || length < 2 ||
                    kHeader - 1 + length > MODBUS_TCP_MAX_ADU_LENGTH)
                    return -1;
                want = kHeader - 1 + length;
                if (c.have == want)
                    return want;
            }
            const auto ask = static_cast<std::size_t>(want - c.have);
            const ssize_t n = recv(c.fd, c.in + c.have, ask, MSG_DONTWAIT);
            if (n > 0) {
                c.have += static_cast<int>(n);
                got = true;
                if (static_cast<std::size_t>(n) == ask)
                    continue;
                // Short: the socket holds nothing more for now.
            } else if (n == 0) {
                return -1;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return -1;
            }
            if (got)
                c.in_deadline = Clock::now() + kByteTimeout;
            return 0;
        }
    }

    // The client's socket is readable (or has been waited on long enough).
    void on_readable(Conn &c)
    {
        const int len = receive(c);
        if (len < 0) {  // closed by the client, or garbage
            close_conn(c);
            return;
        }
        if (len == 0)
            return;
        c.have = 0;
        serve_request(c, c.in, len);
    }

    // A request that began arriving and has not been completed in time
    // closes its connection, as libmodbus's byte timeout would.
    void expire(Conn &c, Clock::time_point now)
    {
        if (c.fd < 0 || c.have == 0 || now < c.in_deadline)
            return;
        on_readable(c);  // whatever has come after all
        if (c.fd >= 0 && c.have > 0 && c.in_deadline <= now)
            close_conn(c);
    }

    // A reply due now on a connection with nothing queued goes straight
    // out; what the socket doesn't take waits in the queue.
    void send_now(Conn &c, const uint8_t *bytes, std::size_t size, Clock::time_point now)
    {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(c.fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Outgoing rest;
                rest.bytes.assign(bytes + sent, bytes + size);
                rest.due = now;
                c.out.push_back(std::move(rest));
                ++unsent;
                c.want_write = true;
                return;
            }
            close_conn(c);
            return;
        }
    }

    void serve_request(Conn &c, const uint8_t *req, int len)
    {
        const Clock::time_point now = Clock::now();
        Plan plan;
        std::vector<Event> pending;
        {
            std::lock_guard lock(mu);
            append_locked(parse_request(req, len, c.id, now), pending);
            plan_locked(req, len, now, plan);
        }
        notify(pending);
        switch (plan.action) {
        case Plan::Action::Drop:
            return;
        case Plan::Action::Close:
            close_conn(c);
            return;
        case Plan::Action::Send:
            break;
        }
        const Frame &f = plan.reply;
        if (plan.immediate(now) && c.out.empty() && !c.want_write) {
            send_now(c, f.bytes, f.size, now);
            return;
        }
        const std::size_t first = plan.pause_at > 0 ? plan.pause_at : f.size;
        Outgoing reply;
        reply.bytes.assign(f.bytes, f.bytes + first);
        reply.due = plan.due;
        reply.byte_interval_ms = plan.byte_interval_ms;
        reply.close_after = plan.close_after;
        c.out.push_back(std::move(reply));
        ++unsent;
        if (plan.pause_at > 0) {
            Outgoing rest;
            rest.bytes.assign(f.bytes + first, f.bytes + f.size);
            rest.due = plan.rest_due;
            c.out.push_back(std::move(rest));
            ++unsent;
        }
        flush(c, now);
    }

    void serve()
    {
        std::vector<Conn> conns;
        std::vector<pollfd> fds;
        while (!stopping.load()) {
            Clock::time_point now = Clock::now();
            if (now >= deadline)
                break;
            for (Conn &c : conns) {
                expire(c, now);
                flush(c, now);
            }
            conns.erase(
                std::remove_if(conns.begin(), conns.end(), [](const Conn &c) { return c.fd < 0; }),
                conns.end());

            auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            fds.clear();
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({listen_fd, POLLIN, 0});
            for (const Conn &c : conns) {
                short events = POLLIN;
                if (c.want_write)
                    events |= POLLOUT;
                else if (!c.out.empty())
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                              c.out.front().due - now));
                if (c.have > 0)
                    wait = std::min(
                        wait, std::chrono::ceil<std::chrono::milliseconds>(c.in_deadline - now));
                fds.push_back({c.fd, events, 0});
            }
            wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
            const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (ready == 0)
                continue;
            if (fds[0].revents) {
                char buf[64];
                while (read(wake[0], buf, sizeof buf) > 0) {
                }
            }
            if (stopping.load())
                break;
            // conns[i] is fds[i + 2]; accepting afterwards keeps that so.
            const std::size_t polled = conns.size();
            for (std::size_t i = 0; i < polled; ++i) {
                const short rev = fds[i + 2].revents;
                Conn &c = conns[i];
                if (c.fd < 0 || rev == 0)
                    continue;
                if (rev & POLLOUT)
                    c.want_write = false;
                if (rev & (POLLIN | POLLHUP | POLLERR))
                    on_readable(c);
            }
            if (fds[1].revents & POLLIN)
                accept_one(conns);
        }
        for (Conn &c : conns)
            close_conn(c);
        close(listen_fd);
        listen_fd = -1;
        modbus_set_socket(ctx, -1);
        modbus_free(ctx);
        ctx = nullptr;
        serving = false;
    }

    bool start()
    {
        if (serving.load())
            return true;
        join();
        in_addr probe{};
        if (inet_pton(AF_INET, opt.address.c_str(), &probe) != 1) {
            errno = EINVAL;
            return false;
        }
        ctx = modbus_new_tcp(opt.address.c_str(), opt.port);
        if (!ctx)
            return false;
        listen_fd = modbus_tcp_listen(ctx, 64);
        if (listen_fd < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int err = errno;
            if (listen_fd >= 0)
                close(listen_fd);
            listen_fd = -1;
            modbus_free(ctx);
            ctx = nullptr;
            errno = err;
            return false;
        }
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        if (getsockname(listen_fd, reinterpret_cast<sockaddr *>(&bound), &size) == 0)
            port = ntohs(bound.sin_port);
        // A lifetime far beyond any run must not overflow the clock.
        const auto cap = std::chrono::hours(24 * 365 * 10);
        deadline = Clock::now() + std::min<Clock::duration>(opt.lifetime, cap);
        stopping = false;
        serving = true;
        thread = std::thread([this] { serve(); });
        return true;
    }

    void join()
    {
        if (thread.joinable())
            thread.join();
        for (int &fd : wake) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    void stop()
    {
        stopping = true;
        if (wake[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = write(wake[1], &byte, 1);
        }
        if (thread.joinable() && thread.get_id() == std::this_thread::get_id())
            return;
        join();
    }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start() { return impl_->start(); }
void Simulator::stop() { impl_->stop(); }
int Simulator::port() const { return impl_->port.load(); }
bool Simulator::running() const { return impl_->serving.load(); }

namespace {
void check_register(int reg)
{
    if (reg < 1 || reg > kRegisters)
        throw std::out_of_range("register number outside 1-65536");
}
}  // namespace

void Simulator::set(int reg, uint16_t value)
{
    check_register(reg);
    std::lock_guard lock(impl_->mu);
    impl_->map->tab_registers[reg - 1] = value;
}

void Simulator::set(int reg, std::initializer_list<uint16_t> values)
{
    check_register(reg);
    check_register(reg + static_cast<int>(values.size()) - 1);
    std::lock_guard lock(impl_->mu);
    std::copy(values.begin(), values.end(), impl_->map->tab_registers + reg - 1);
}

uint16_t Simulator::get(int reg) const
{
    check_register(reg);
    std::lock_guard lock(impl_->mu);
    return impl_->map->tab_registers[reg - 1];
}

void Simulator::load_default_image(int device_type)
{
    std::lock_guard lock(impl_->mu);
    impl_->load_image_locked(device_type);
}

void Simulator::push_fault(Fault fault)
{
    if (fault.count < 1)
        return;
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(fault);
}

void Simulator::clear_faults()
{
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

std::vector<Event> Simulator::events() const
{
    std::lock_guard lock(impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

std::vector<Event> Simulator::requests() const
{
    std::lock_guard lock(impl_->mu);
    std::vector<Event> out;
    for (const Event &ev : impl_->log)
        if (ev.kind == Event::Kind::Request)
            out.push_back(ev);
    return out;
}

void Simulator::clear_events()
{
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

int Simulator::open_connections() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->open_connections;
}

int Simulator::unsent_replies() const { return impl_->unsent.load(); }

int Simulator::eeprom_saves() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->eeprom_saves;
}

bool Simulator::unlocked() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->unlocked;
}

std::vector<int> Simulator::cleared_logs() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->cleared_logs;
}

}  // namespace qsim
