// Drives a random sequence of exports with random arguments against an
// in-process simulator whose answers are fuzzed too: register values,
// exception codes, closed connections, malformed and stray replies. Checks
// after every call that the texts stay terminated within their buffers, that
// each result is one the interface gives, and that no connection to the
// controller is opened except by ConnectToQuentar.
//
// Faults that only make the library wait (no answer, late or slow answers,
// truncated replies) are left out: they add seconds per input and nothing
// that the fault tests do not already cover. So is a bent function code on
// the reply to the password write: read as function 17, it announces more
// bytes than follow, and libmodbus waits out its byte timeout.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "quentar_sim.h"
#include "quentardll.h"

namespace {

using qfuzz::check;
using K = qsim::Fault::Kind;

constexpr char kLoopback[] = "127.0.0.1";
constexpr int kMaxSteps = 32;

std::atomic<int> g_opened{0};

qsim::Simulator &sim()
{
    static std::unique_ptr<qsim::Simulator> instance = [] {
        qsim::Options o;
        o.address = kLoopback;
        o.port = 0;
        o.lifetime = std::chrono::hours(12);
        o.max_events = 64;
        o.on_event = [](const qsim::Event &e) {
            if (e.kind == qsim::Event::Kind::Opened)
                ++g_opened;
        };
        auto s = std::make_unique<qsim::Simulator>(o);
        if (!s->start())
            qfuzz::fail("the simulator did not start");
        return s;
    }();
    return *instance;
}

constexpr K kFaults[] = {K::Exception,       K::Close,      K::ReadValue,     K::RefuseWrite,
                         K::CloseMidAnswer,  K::BadLength,  K::BadProtocolId, K::BadTransactionId,
                         K::BadFunctionCode, K::StrayBytes, K::Pass};

// Registers the reads can reach, for fuzzed values: the three bands.
int band_register(uint16_t pick)
{
    const int n = pick % (299 + 6 + 13);
    if (n < 299)
        return 4101 + n;
    if (n < 305)
        return 16385 + (n - 299);
    return 20481 + (n - 305);
}

// A number near the interesting boundaries, or any 32-bit number.
int32_t number(qfuzz::Input &in)
{
    static constexpr int32_t kNear[] = {
        0,     1,     5,     14,    109,   317,   318,   4099,  4100,  4101,  4354,  4399, 4400,
        16384, 16385, 16390, 16391, 20480, 20481, 20493, 20494, 65535, 65536, 65537, -1};
    const uint8_t how = in.byte();
    if (how < 128)
        return kNear[how % (sizeof kNear / sizeof kNear[0])] + (static_cast<int8_t>(in.byte()) % 4);
    if (how < 200)
        return band_register(in.u16());
    return in.i32();
}

// Only loopback is ever contacted: any text that is an IPv4 address
// outside 127.0.0.0/8 becomes 127.0.0.1.
std::string address(qfuzz::Input &in)
{
    if (in.byte() < 160)
        return kLoopback;
    std::string ip = in.text(40);
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) != 127)
        ip = kLoopback;
    return ip;
}

// The simulator's port, port 0 (refused at once), or one outside TCP.
int32_t port(qfuzz::Input &in)
{
    const uint8_t how = in.byte();
    if (how < 192)
        return sim().port();
    if (how < 208)
        return 0;
    int32_t p = in.i32();
    if (p >= 1 && p <= 65535)
        p += 65536;
    return p;
}

// Writes that would make the library wait (the 2 s pause after the MPPT
// mode register) go to a plain register instead.
int32_t write_number(qfuzz::Input &in)
{
    int32_t n = number(in);
    if (n == 63 || n == 4164)
        n = 4150;
    return n;
}

void check_texts(const char *value)
{
    if (value != nullptr) {
        check(std::memchr(value, '\0', 32) != nullptr, "value text not terminated within 32");
    }
    check(std::memchr(GetLastQFieldSufx(), '\0', 16) != nullptr, "unit not terminated within 16");
    check(std::memchr(GetLastQProgramError(), '\0', 64) != nullptr,
          "error text not terminated within 64");
    check(GetLastQFieldNumber() >= 0 && GetLastQFieldNumber() <= 65535, "field index");
    check(GetLastQModbus() >= 0 && GetLastQModbus() <= 65535, "register number");
}

bool one_of(int32_t v, std::initializer_list<int32_t> allowed)
{
    for (const int32_t a : allowed)
        if (v == a)
            return true;
    return false;
}

// One step of the sequence each: what the controller does, or one export.
struct Step {
    qsim::Simulator &s;
    qfuzz::Input &in;
    bool &bent_function_queued;
};

void queue_fault(Step &st)  // the controller misbehaves on a coming request
{
    qsim::Fault f;
    f.kind = kFaults[st.in.byte() % (sizeof kFaults / sizeof kFaults[0])];
    f.code = st.in.byte();
    f.value = st.in.u16();
    f.count = 1 + st.in.byte() % 3;
    st.bent_function_queued = st.bent_function_queued || f.kind == K::BadFunctionCode;
    st.s.push_fault(f);
}

void change_register(Step &st)  // a register of the controller changes
{
    const uint16_t pick = st.in.u16();
    st.s.set(band_register(pick), st.in.u16());
}

const char *read_block(Step &st)
{
    const int32_t block = st.in.byte() < 200 ? st.in.byte() % 5 : st.in.i32();
    const int32_t item = st.in.byte() < 200 ? st.in.byte() % 27 - 1 : st.in.i32();
    const char *value = GetQFieldByBlock(block, item);
    check(value != nullptr, "block read returned null");
    return value;
}

void write_register(Step &st)
{
    const int32_t n = write_number(st.in);
    const std::string text = st.in.text(64);
    const bool null_text = st.in.byte() > 240;
    const int32_t r = writeQ16StringRegister(n, null_text ? nullptr : text.c_str());
    check(one_of(r, {-1, -2, -3, -4}) || (r >= 0 && r <= 65535), "write result");
}

void send_password(Step &st)
{
    if (st.bent_function_queued) {
        st.s.clear_faults();
        st.bent_function_queued = false;
    }
    const std::string text = st.in.text(64);
    const bool null_text = st.in.byte() > 240;
    check(one_of(SetWriteLockPassword(null_text ? nullptr : text.c_str()), {1, -1}),
          "password result");
}

void clear_log(Step &st)  // log numbers outside 1-7 only: a clearing takes 7 s
{
    int32_t log = st.in.i32();
    if (log >= 1 && log <= 7)
        log += 7;
    check(writeQLrFlag4354(log) == -4, "log clearing result");
}

void connect(Step &st)
{
    const std::string ip = address(st.in);
    const int32_t r = ConnectToQuentar(ip.c_str(), port(st.in));
    check(one_of(r, {150, 200, 250, 251, -1, -2, -3}), "connect result");
}

void look_up(Step &st)
{
    const int32_t i = number(st.in);
    check(one_of(GetIsQFieldWrite(i), {0, 1}), "writable flag");
    const int32_t reg = GetQFieldModbusReg(i);
    check(reg == -1 || (reg >= 4101 && reg <= 20493), "field register");
    check(TestQuentarDll() == 1, "presence test");
}

// Runs one step; the value text it returned, if any.
const char *run_step(Step &st, bool &connecting)
{
    switch (st.in.byte() % 12) {
    case 0:
        queue_fault(st);
        return nullptr;
    case 1:
        change_register(st);
        return nullptr;
    case 2:
    case 3:
        return GetFormatedQuentarFldVal(number(st.in));
    case 4:
        return read_block(st);
    case 5:
        write_register(st);
        return nullptr;
    case 6:
        check(one_of(ForceEpromUpdateWrite(), {1, -1}), "EEPROM result");
        return nullptr;
    case 7:
        send_password(st);
        return nullptr;
    case 8:
        clear_log(st);
        return nullptr;
    case 9:
        connecting = true;
        connect(st);
        return nullptr;
    case 10:
        check(one_of(DisconnectQuentar(), {1, -1}), "disconnect result");
        return nullptr;
    default:
        look_up(st);
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    qsim::Simulator &s = sim();
    s.clear_faults();
    s.load_default_image(251);
    qfuzz::Input in(data, size);

    bool bent_function_queued = false;
    Step st{s, in, bent_function_queued};
    ConnectToQuentar(kLoopback, s.port());
    for (int step = 0; step < kMaxSteps && !in.empty(); ++step) {
        const int opened_before = g_opened.load();
        bool connecting = false;
        const char *value = run_step(st, connecting);
        check_texts(value);
        if (value != nullptr)
            check(std::strlen(value) < 32, "value text too long");
        const int opened = g_opened.load() - opened_before;
        check(opened == 0 || (connecting && opened == 1),
              "a connection opened behind the host's back");
    }
    DisconnectQuentar();
    return 0;
}
