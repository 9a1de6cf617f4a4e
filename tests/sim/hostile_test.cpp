// Clients that misbehave, against the simulator in-process: one that never
// reads its replies, idle and dribbling ones, more clients than the
// connection limit, and address texts that are no address.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "helpers.h"
#include "quentar_sim.h"

namespace {

using namespace simtest;

std::unique_ptr<qsim::Simulator> started(qsim::Options options = {})
{
    options.lifetime = 20s;
    auto sim = std::make_unique<qsim::Simulator>(std::move(options));
    EXPECT_TRUE(sim->start());
    return sim;
}

// A socket to 127.0.0.1 with the smallest buffers the system allows, set
// before connecting so that the window stays small: what the simulator
// sends beyond that waits on the simulator's side, and what the client
// sends waits for the simulator to read it.
int narrow_client(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int tiny = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

TEST(SimHostile, AClientThatNeverReadsHoldsAtMostTheUnsentLimit)
{
    auto sim = started();
    const int fd = narrow_client(sim->port());
    ASSERT_GE(fd, 0);
    // Reads of 125 registers, 12 bytes each asking for 259, pipelined as
    // fast as the socket takes them: at most 200000 requests or 5 s, until
    // the simulator holds back a full queue and the socket has taken
    // nothing for 300 ms.
    const std::size_t limit = qsim::Options{}.max_unsent_bytes;
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i) {
        const auto r = read_request(static_cast<uint16_t>(i), 0xFF, 4101, 125);
        batch.insert(batch.end(), r.begin(), r.end());
    }
    constexpr std::size_t kMaxBytes = std::size_t{200000} * 12;
    std::size_t sent = 0;
    const auto end = Clock::now() + 5s;
    auto last_progress = Clock::now();
    while (sent < kMaxBytes && Clock::now() < end &&
           (sim->unsent_bytes() < limit || Clock::now() - last_progress < 300ms)) {
        const std::size_t at = sent % batch.size();
        const ssize_t n = send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            last_progress = Clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_LT(sent, kMaxBytes) << "the simulator read every request";
    std::printf("a client that never reads got %zu request bytes in; %zu reply bytes waited at "
                "most\n",
                sent, sim->peak_unsent_bytes());
    EXPECT_LE(sim->peak_unsent_bytes(), limit + std::size_t{2} * 260);
    EXPECT_GE(sim->unsent_bytes(), limit);

    // Another client is served meanwhile.
    {
        Client other(sim->port());
        ASSERT_TRUE(other.connected());
        EXPECT_EQ(other.read1(4115), 272);
    }
    close(fd);
    EXPECT_TRUE(wait_until([&] { return sim->open_connections() == 0; }));
    EXPECT_EQ(sim->unsent_bytes(), 0u);
    EXPECT_EQ(sim->unsent_replies(), 0);
}

// ---- the idle timeout ------------------------------------------------------

struct IdleCase {
    const char *name;
    std::chrono::milliseconds request_every;  // 0: never a whole request
    std::chrono::milliseconds byte_every;     // 0: whole requests at once
    bool closed;                              // within the 1.2 s watched
};

void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

class SimIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(SimIdle, ClosedOnlyWithoutWholeRequestsForTheTimeout)
{
    const IdleCase &c = GetParam();
    qsim::Options o;
    o.idle_timeout = 300ms;
    auto sim = started(o);
    const auto t0 = Clock::now();  // before the simulator can accept
    RawConn raw(sim->port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(wait_until([&] { return sim->open_connections() == 1; }));
    // The longest request there is, 260 bytes: a dribbler never ends it.
    std::vector<uint8_t> longest = {0, 1, 0, 0, 0, 254, 0xFF, 16, 0x10, 0x00, 0, 123, 246};
    longest.resize(260, 0);
    std::size_t dribbled = 0;
    auto next = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - t0 < 1200ms) {
        if (Clock::now() >= next && c.byte_every > 0ms) {
            raw.send_all({longest[dribbled++ % longest.size()]});
            next += c.byte_every;
        } else if (Clock::now() >= next && c.request_every > 0ms) {
            raw.send_all(read_request(1, 0xFF, 4115, 1));
            closed = raw.receive(11, 500ms).closed;
            next += c.request_every;
        }
        closed = closed || sim->open_connections() == 0;
        std::this_thread::sleep_for(5ms);
    }
    const auto took = Clock::now() - t0;
    EXPECT_EQ(closed, c.closed);
    if (c.closed) {
        EXPECT_GE(took, 300ms);
        EXPECT_LE(took, 1000ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, SimIdle,
                         ::testing::Values(IdleCase{"Silent", 0ms, 0ms, true},
                                           IdleCase{"DribblingAByteEvery80ms", 0ms, 80ms, true},
                                           IdleCase{"ReadingEvery100ms", 100ms, 0ms, false}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(SimHostile, AClientAwaitingALateAnswerIsNotIdle)
{
    qsim::Options o;
    o.idle_timeout = 200ms;
    auto sim = started(o);
    qsim::Fault late;
    late.kind = qsim::Fault::Kind::LateAnswer;
    late.delay_ms = 600;
    sim->push_fault(late);
    RawConn raw(sim->port());
    ASSERT_TRUE(raw.send_all(read_request(1, 0xFF, 4115, 1)));
    const Received r = raw.receive(11, 2000ms);
    EXPECT_EQ(r.bytes.size(), 11u);
    EXPECT_FALSE(r.closed);
}

// ---- the connection limit --------------------------------------------------

TEST(SimHostile, PastTheConnectionLimitTheLongestIdleMakesRoom)
{
    qsim::Options o;
    o.max_connections = 16;
    auto sim = started(o);
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<RawConn>(sim->port()));
        ASSERT_TRUE(held.back()->ok());
        ASSERT_TRUE(wait_until([&] { return sim->open_connections() == i + 1; }));
    }
    // The first connection asks something: the second is now idle longest.
    ASSERT_TRUE(held[0]->send_all(read_request(1, 0xFF, 4115, 1)));
    ASSERT_EQ(held[0]->receive(11, 1000ms).bytes.size(), 11u);

    Client newcomer(sim->port());
    ASSERT_TRUE(newcomer.connected());
    EXPECT_EQ(newcomer.read1(4115), 272);
    EXPECT_TRUE(held[1]->receive(1, 1000ms).closed);
    EXPECT_EQ(sim->open_connections(), 16);
    ASSERT_TRUE(held[0]->send_all(read_request(2, 0xFF, 4115, 1)));
    EXPECT_EQ(held[0]->receive(11, 1000ms).bytes.size(), 11u);
    int closed = 0;
    for (const qsim::Event &ev : sim->events())
        if (ev.kind == qsim::Event::Kind::Closed) {
            EXPECT_EQ(ev.connection, 2);
            ++closed;
        }
    EXPECT_EQ(closed, 1);
}

// ---- the address -----------------------------------------------------------

struct AddressCase {
    const char *text;
    int error;  // 0: it listens, and 127.0.0.1 reaches it
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class SimAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SimAddress, BindsExactlyADottedDecimalText)
{
    const AddressCase &c = GetParam();
    qsim::Options o;
    o.address = c.text;
    o.lifetime = 5s;
    qsim::Simulator sim(o);
    errno = 0;
    const bool listening = sim.start();
    EXPECT_EQ(listening, c.error == 0);
    EXPECT_EQ(qsim::is_ipv4_text(c.text), c.error != EINVAL);
    if (!listening) {
        EXPECT_EQ(errno, c.error);
        return;
    }
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.read1(4115), 272);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimAddress,
    ::testing::Values(AddressCase{"127.0.0.1", 0}, AddressCase{"0.0.0.0", 0},
                      // Not an address of this host, though it starts with 0.
                      AddressCase{"0.1.2.3", EADDRNOTAVAIL}, AddressCase{"0", EINVAL},
                      AddressCase{"127.1", EINVAL}, AddressCase{"0x7f.0.0.1", EINVAL},
                      AddressCase{"0127.0.0.1", EINVAL}, AddressCase{"127.0.0.256", EINVAL},
                      AddressCase{"127.0.0.1 ", EINVAL}, AddressCase{"1.2.3.4.5", EINVAL},
                      AddressCase{"localhost", EINVAL}, AddressCase{"", EINVAL}));

}  // namespace
