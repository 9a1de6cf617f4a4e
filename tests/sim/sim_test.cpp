// The simulator in-process, over 127.0.0.1 with a raw libmodbus client or a
// plain socket.
#include "helpers.h"
#include "quentar_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace simtest;
using qsim::Event;
using qsim::Fault;
using K = qsim::Fault::Kind;

// Takes the options by value and overwrites their lifetime, so a test that needs another lifetime
// must build its Simulator directly. The checks are EXPECTs because gtest's ASSERT macros need a
// function that returns void.
std::unique_ptr<qsim::Simulator> started(qsim::Options options = {})
{
    options.lifetime = 20s;
    auto sim = std::make_unique<qsim::Simulator>(std::move(options));
    EXPECT_TRUE(sim->start());
    EXPECT_GT(sim->port(), 0);
    return sim;
}

// The count is how many requests the fault answers before the queue moves on. Fields such as code,
// value and delay_ms keep their defaults until the caller sets them.
Fault fault(K kind, int count = 1)
{
    Fault f;
    f.kind = kind;
    f.count = count;
    return f;
}

Fault exception(int code, int count = 1)
{
    Fault f = fault(K::Exception, count);
    f.code = code;
    return f;
}

// What the delay means depends on the kind: with LateAnswer it passes before the reply, with
// ByteByByte it passes between one byte and the next.
Fault delayed(K kind, int delay_ms)
{
    Fault f = fault(kind);
    f.delay_ms = delay_ms;
    return f;
}

// A map lets the tests look registers up by number and counts each register once. On the result,
// operator[] adds a zero for a register that isn't there, while at() throws.
std::map<int, uint16_t> image_of(int device_type)
{
    const auto pairs = qsim::default_image(device_type);
    return {pairs.begin(), pairs.end()};
}

// ---- the image -----------------------------------------------------------

TEST(SimImage, EachDeviceTypeHasItsIdentityAndBank)
{
    struct Case {
        int type;
        int nominal_volts;
        const char *name;
    };
    for (const Case &c : {
             Case{150, 12, "QNTR-150"},
             Case{200, 48, "QNTR-200"},
             Case{250, 24, "QNTR-250"},
             Case{251, 24, "QNTR-250"}
    }) {
        SCOPED_TRACE(c.type);
        auto img = image_of(c.type);
        // One register holds two values: the device type in the low byte and 3 in the high byte.
        // For type 251 that is 3 * 256 + 251 = 1019.
        EXPECT_EQ(img[4101] & 0xFF, c.type);
        EXPECT_EQ(img[4101] >> 8, 3);
        EXPECT_EQ(img[4245], c.nominal_volts);
        // Battery in float a little above the nominal bank voltage.
        EXPECT_GT(img[4115], c.nominal_volts * 10);
        // The reading is in tenths of a volt. Integer arithmetic from left to right gives 12 * 10
        // * 5 / 4 = 150, so a 12 V bank has to read between 12.0 V and 15.0 V, both ends excluded.
        EXPECT_LT(img[4115], c.nominal_volts * 10 * 5 / 4);
        EXPECT_EQ(img[4120] >> 8, 5);
        std::string name;
        // Two characters to a register, low byte first: "QN" is 0x4E51. Four registers make up the
        // eight characters.
        for (int reg = 4210; reg <= 4213; ++reg) {
            name += static_cast<char>(img[reg] & 0xFF);
            name += static_cast<char>(img[reg] >> 8);
        }
        EXPECT_EQ(name, c.name);
        for (const auto &[reg, value] : img) {
            const bool banded = (reg >= 4101 && reg <= 4399) || (reg >= 16385 && reg <= 16390) ||
                                (reg >= 20481 && reg <= 20493);
            EXPECT_TRUE(banded) << reg;
        }
        // The bands hold 4399 - 4101 + 1 = 299, 6 and 13 registers. As the map's keys are unique
        // and each was found inside a band, the matching total means that no register of a band is
        // left out.
        EXPECT_EQ(img.size(), 299u + 6u + 13u);
    }
}

TEST(SimImage, MultiRegisterValuesFollowTheDeviceLayout)
{
    auto img = image_of(251);
    char mac[32];
    // The MAC address runs from the highest register down, high byte first: 4108 = 0x001A, 4107 =
    // 0x2B3C, 4106 = 0x4D5E. The IP address below goes the other way, upwards and low byte first,
    // so 20482 = 0xA8C0 gives 192 and then 168.
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", img[4108] >> 8,
                  img[4108] & 0xFF, img[4107] >> 8, img[4107] & 0xFF, img[4106] >> 8,
                  img[4106] & 0xFF);
    EXPECT_STREQ(mac, "00:1A:2B:3C:4D:5E");
    char ip[32];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", img[20482] & 0xFF, img[20482] >> 8,
                  img[20483] & 0xFF, img[20483] >> 8);
    EXPECT_STREQ(ip, "192.168.1.50");
    const auto i32 = [&](int reg) {
        // The high word is widened to uint32_t before the shift, because a uint16_t would be
        // promoted to int and 0xFFFF << 16 doesn't fit there. For -567 the registers are 0xFDC9
        // and then 0xFFFF, which join to 0xFFFFFDC9.
        return static_cast<int32_t>(img[reg] | (uint32_t{img[reg + 1]} << 16));
    };
    EXPECT_EQ(i32(4367), -567);  // a negative accessory amp-hour count, low word first
    EXPECT_EQ(i32(20492), 12345678);
    // The low byte is stored with 50 added, so that an unsigned byte can hold values below zero:
    // 75 stands for 25.
    EXPECT_EQ((img[4372] & 0xFF) - 50, 25);
}

// ---- serving ---------------------------------------------------------------

TEST(Sim, ServesTheImageAcrossTheBandsAndAtTheTop)
{
    auto sim = started();
    // Register numbers are one more than the address on the wire, so 65536 is the last one,
    // address 0xFFFF. It is outside the image's bands and gets its value here.
    sim->set(65536, 0xBEEF);
    Client c(sim->port());
    ASSERT_TRUE(c.connected());
    const auto img = image_of(251);
    // A Modbus read carries at most 125 registers, so the first band takes three reads: 4101 + 125
    // = 4226, 4226 + 125 = 4351, and the 49 left over end at 4399.
    const std::pair<int, int> blocks[] = {
        {4101,  125},
        {4226,  125},
        {4351,  49 },
        {16385, 6  },
        {20481, 13 }
    };
    for (const auto &[first, count] : blocks) {
        std::vector<uint16_t> got(static_cast<std::size_t>(count));
        ASSERT_EQ(c.read(first, count, got.data()), 0) << first;
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(got[static_cast<std::size_t>(i)], img.at(first + i)) << first + i;
    }
    EXPECT_EQ(c.read1(65536), 0xBEEF);
    uint16_t two[2];
    EXPECT_EQ(c.read(65535, 2, two), 0);
    EXPECT_EQ(c.read(65536, 2, two), EMBXILADD);  // runs past the last register
}

TEST(Sim, WritesLandAndTheLogShowsEachRequestAsSent)
{
    auto sim = started();
    {
        // The inner scope destroys the client, which ends the connection and puts the Closed entry
        // in the log. The simulator notices this in its own time, so the wait below asks for both
        // no open connections and all five entries.
        Client c(sim->port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.write(4150, 270), 0);
        EXPECT_EQ(c.write(4172, std::vector<uint16_t>{1, 2, 3}), 0);
        // Unit 255 is libmodbus's default over TCP. Changing it after the two writes makes only
        // the read show unit 7 in the log.
        modbus_set_slave(c.ctx(), 7);
        uint16_t two[2];
        EXPECT_EQ(c.read(4115, 2, two), 0);
    }
    ASSERT_TRUE(
        wait_until([&] { return sim->open_connections() == 0 && sim->events().size() == 5; }));
    EXPECT_EQ(sim->get(4150), 270);
    EXPECT_EQ(sim->get(4172), 1);
    EXPECT_EQ(sim->get(4174), 3);

    struct Want {
        Event::Kind kind;
        int function, address, quantity, unit;
        std::vector<uint16_t> values;
    };
    // The log keeps the address as it was on the wire, one below the register number: 4150 is
    // logged as 4149. Values are filled in for writes only, and a single-register write counts as
    // quantity 1.
    const Want want[] = {
        {Event::Kind::Opened,  0,  0,    0, 0,   {}       },
        {Event::Kind::Request, 6,  4149, 1, 255, {270}    },
        {Event::Kind::Request, 16, 4171, 3, 255, {1, 2, 3}},
        {Event::Kind::Request, 3,  4114, 2, 7,   {}       },
        {Event::Kind::Closed,  0,  0,    0, 0,   {}       },
    };
    const auto log = sim->events();
    ASSERT_EQ(log.size(), std::size(want));
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].kind, want[i].kind);
        EXPECT_EQ(log[i].connection, 1);
        // The first entry has nothing before it to compare with. Equal times are allowed, since
        // two entries can fall on the same clock tick.
        if (i > 0) {
            EXPECT_LE(log[i - 1].time, log[i].time);
        }
        if (want[i].kind != Event::Kind::Request)
            continue;
        EXPECT_EQ(log[i].function, want[i].function);
        EXPECT_EQ(log[i].address, want[i].address);
        EXPECT_EQ(log[i].quantity, want[i].quantity);
        EXPECT_EQ(log[i].unit, want[i].unit);
        EXPECT_EQ(log[i].values, want[i].values);
    }
    EXPECT_EQ(sim->requests().size(), 3u);
    sim->clear_events();
    EXPECT_TRUE(sim->events().empty());
}

TEST(Sim, RepliesEchoTransactionAndUnitAndSkipUnknownFunctions)
{
    auto sim = started();
    RawConn raw(sim->port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send_all(read_request(0x1234, 0x11, 4115, 2)));
    const uint16_t v1 = sim->get(4115), v2 = sim->get(4116);
    // Thirteen bytes: transaction, protocol 0, a length of 7, unit, function, the byte count 4,
    // then two registers with the high byte first. The length counts what follows it: 1 + 1 + 1 +
    // 4 = 7.
    const std::vector<uint8_t> want = {0x12,
                                       0x34,
                                       0,
                                       0,
                                       0,
                                       7,
                                       0x11,
                                       3,
                                       4,
                                       static_cast<uint8_t>(v1 >> 8),
                                       static_cast<uint8_t>(v1 & 0xFF),
                                       static_cast<uint8_t>(v2 >> 8),
                                       static_cast<uint8_t>(v2 & 0xFF)};
    EXPECT_EQ(raw.receive(want.size(), 1000ms).bytes, want);

    // A function the device doesn't have, with a body libmodbus can't size
    // from the function code: exception 1, and the next request is framed
    // right.
    ASSERT_TRUE(raw.send_all({0x00, 0x09, 0, 0, 0, 6, 0x01, 0x41, 0xAA, 0xBB, 0xCC, 0xDD}));
    // An exception reply sets the top bit of the function code, 0x41 | 0x80 = 0xC1, and carries
    // the exception code as its last byte. Its length field is 3: unit, function and code.
    EXPECT_EQ(raw.receive(9, 1000ms).bytes,
              (std::vector<uint8_t>{0x00, 0x09, 0, 0, 0, 3, 0x01, 0xC1, 1}));
    ASSERT_TRUE(raw.send_all(read_request(0x0A0B, 0xFF, 4115, 2)));
    const auto again = raw.receive(want.size(), 1000ms).bytes;
    ASSERT_EQ(again.size(), want.size());
    EXPECT_EQ(again[1], 0x0B);
    EXPECT_EQ(again[9], want[9]);
}

// ---- faults through a libmodbus client -----------------------------------

struct ClientFaultCase {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters,
    // digits or underscores, as gtest demands.
    const char *name;
    Fault fault;
    bool write;  // a write of 999 to 4150, else a read of 4115
    int expected_errno;
    // Whether the client that met the fault can go on over its own connection. False means that
    // the test doesn't try it, for instance because the simulator closed the connection or a late
    // reply is still on its way.
    bool same_connection_works;
    // Looked at only when write is true: whether register 4150 holds 999 although the client saw
    // an error.
    bool write_stored;
};

// gtest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const ClientFaultCase &c, std::ostream *os) { *os << c.name; }

class SimClientFault : public ::testing::TestWithParam<ClientFaultCase> {};

TEST_P(SimClientFault, ClientFailsAndTheNextRequestWorks)
{
    const ClientFaultCase &tc = GetParam();
    auto sim = started();
    const uint16_t before = sim->get(4150);
    // Each fault in the table has a count of 1, so the first request uses it up and the later
    // reads get the plain value 272. It must be queued before that request goes out.
    sim->push_fault(tc.fault);
    Client c(sim->port(), 200ms);
    ASSERT_TRUE(c.connected());
    if (tc.write) {
        EXPECT_EQ(c.write(4150, 999), tc.expected_errno);
        EXPECT_EQ(sim->get(4150), tc.write_stored ? 999 : before);
    } else {
        uint16_t v = 0;
        EXPECT_EQ(c.read(4115, 1, &v), tc.expected_errno);
    }
    // Has to come before the follow-up reads, which add entries of their own.
    ASSERT_EQ(sim->requests().size(), 1u);  // logged however it was answered
    EXPECT_EQ(sim->requests()[0].function, tc.write ? 6 : 3);
    if (tc.same_connection_works) {
        EXPECT_EQ(c.read1(4115), 272);
    }
    Client fresh(sim->port(), 200ms);
    ASSERT_TRUE(fresh.connected());
    EXPECT_EQ(fresh.read1(4115), 272);
}

// The errno column is what libmodbus makes of the reply: exception 2 becomes EMBXILADD, exception
// 6 EMBXSBUSY, and a refused write arrives as EMBXSFAIL. Among the failed writes only
// CloseMidAnswerOnWrite has stored its value; after NoAnswerOnWrite the register is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SimClientFault,
    ::testing::Values(
        ClientFaultCase{"Exception2", exception(2), false, EMBXILADD, true, false},
        ClientFaultCase{"Exception6OnWrite", exception(6), true, EMBXSBUSY, true, false},
        ClientFaultCase{"NoAnswer", fault(K::NoAnswer), false, ETIMEDOUT, true, false},
        ClientFaultCase{"NoAnswerOnWrite", fault(K::NoAnswer), true, ETIMEDOUT, true, false},
        ClientFaultCase{"Close", fault(K::Close), false, ECONNRESET, false, false},
        ClientFaultCase{"RefuseWrite", fault(K::RefuseWrite), true, EMBXSFAIL, true, false},
        ClientFaultCase{"LateAnswerPastTimeout", delayed(K::LateAnswer, 400), false, ETIMEDOUT,
                        false, false},
        ClientFaultCase{"Truncated", fault(K::Truncated), false, ETIMEDOUT, true, false},
        ClientFaultCase{"CloseMidAnswer", fault(K::CloseMidAnswer), false, ECONNRESET, false,
                        false},
        ClientFaultCase{"CloseMidAnswerOnWrite", fault(K::CloseMidAnswer), true, ECONNRESET, false,
                        true},
        ClientFaultCase{"BadTransactionId", fault(K::BadTransactionId), false, EMBBADDATA, true,
                        false},
        ClientFaultCase{"BadFunctionCode", fault(K::BadFunctionCode), false, EMBBADDATA, true,
                        false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- faults, byte by byte ----------------------------------------------------

TEST(Sim, MalformedRepliesDifferFromTheCorrectOneAsAdvertised)
{
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char *name;
        Fault fault;
        // Turns the correct reply into the one the fault should give, so each case states only
        // what differs.
        std::function<Bytes(Bytes)> bend;
        bool closes;
    };
    Fault read_value = fault(K::ReadValue);
    read_value.value = 0xABCD;
    const Case cases[] = {
        {"Truncated",        fault(K::Truncated),
         [](Bytes b) {
             b.pop_back();
             return b;
         }, false},
        {"BadLength",        fault(K::BadLength),
         [](Bytes b) {
             // Low byte of the length field, which goes from 7 to 8 while the number of bytes sent
             // stays 13.
             b[5]++;
             return b;
         }, false},
        {"BadProtocolId",    fault(K::BadProtocolId),
         [](Bytes b) {
             b[3] = 1;
             return b;
         }, false},
        {"BadTransactionId", fault(K::BadTransactionId),
         [](Bytes b) {
             b[1]++;
             return b;
         }, false},
        {"BadFunctionCode",  fault(K::BadFunctionCode),
         [](Bytes b) {
             b[7]++;
             return b;
         }, false},
        {"StrayBytes",       fault(K::StrayBytes),
         [](Bytes b) {
             b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
             return b;
         }, false},
        {"CloseMidAnswer",   fault(K::CloseMidAnswer),
         [](Bytes b) {
             // 13 / 2 = 6, so the reply breaks off inside the header, just before the unit byte.
             b.resize(b.size() / 2);
             return b;
         }, true },
        {"ReadValue",        read_value,
         [](Bytes b) {
             // Register data starts at index 9, after seven header bytes, the function and the
             // byte count. Both registers, at 9 and 11, read as 0xABCD.
             for (std::size_t i = 9; i < b.size(); i += 2)
                 b[i] = 0xAB, b[i + 1] = 0xCD;
             return b;
         }, false},
    };
    auto sim = started();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so that nothing left over from a bent or cut reply
        // reaches the next one.
        RawConn raw(sim->port());
        ASSERT_TRUE(raw.ok());
        // Sent twice unchanged, so the correct and the bent reply carry the same transaction and
        // can be compared byte for byte. The low byte of 0x0100 is 0, so adding one to it causes
        // no carry.
        const Bytes request = read_request(0x0100, 0xFF, 4115, 2);
        ASSERT_TRUE(raw.send_all(request));
        const Bytes correct = raw.receive(13, 1000ms).bytes;
        ASSERT_EQ(correct.size(), 13u);
        // Queued only after the correct reply is in; earlier, the fault would have gone to that
        // first request.
        sim->push_fault(c.fault);
        ASSERT_TRUE(raw.send_all(request));
        // Wait a little past the expected end to see nothing more comes.
        const Received got = raw.receive(correct.size() + 8, 150ms);
        EXPECT_EQ(got.bytes, c.bend(correct));
        EXPECT_EQ(got.closed, c.closes);
        EXPECT_EQ(sim->get(4115), 272);  // a bent reply leaves the image alone
    }
}

TEST(Sim, LateAnswerToOneClientDoesNotHoldUpAnother)
{
    auto sim = started();
    sim->push_fault(delayed(K::LateAnswer, 400));
    Client slow(sim->port(), 2000ms), quick(sim->port(), 2000ms);
    ASSERT_TRUE(slow.connected() && quick.connected());
    std::atomic<long> slow_value{0};
    std::atomic<long long> slow_ms{0};
    std::thread t([&] {
        const auto t0 = Clock::now();
        slow_value = slow.read1(4115);
        slow_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    });
    // The fault goes to whichever request comes first, so quick must not send until slow's request
    // is logged. The result is only asserted after the join: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the program.
    const bool seen = wait_until([&] { return sim->requests().size() == 1; });
    const auto t0 = Clock::now();
    const long quick_value = quick.read1(4116);
    const auto quick_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // slow_ms stays 0 until the slow read has finished, so it has to be sampled before the join.
    const bool slow_done_first = slow_ms.load() != 0;
    t.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(quick_value, 734);
    EXPECT_LT(quick_ms, 200);
    EXPECT_FALSE(slow_done_first);
    EXPECT_EQ(slow_value.load(), 272);
    EXPECT_GE(slow_ms.load(), 390);
    EXPECT_LT(slow_ms.load(), 1500);
}

TEST(Sim, ByteByByteSpreadsTheReplyOverTime)
{
    auto sim = started();
    RawConn raw(sim->port());
    ASSERT_TRUE(raw.ok());
    const auto request = read_request(7, 0xFF, 4115, 2);
    ASSERT_TRUE(raw.send_all(request));
    const auto correct = raw.receive(13, 1000ms).bytes;
    sim->push_fault(delayed(K::ByteByByte, 15));
    ASSERT_TRUE(raw.send_all(request));
    const Received got = raw.receive(13, 2000ms);
    ASSERT_EQ(got.bytes, correct);
    // Thirteen bytes have twelve gaps, so at least 12 * 15 = 180 ms lie between the first and the
    // last byte, less 5 ms of tolerance.
    EXPECT_GE(got.arrivals.back() - got.arrivals.front(), 12 * 15ms - 5ms);
    // Slow but within libmodbus's byte timeout: the client gets its answer.
    sim->push_fault(delayed(K::ByteByByte, 10));
    Client c(sim->port(), 1000ms);
    EXPECT_EQ(c.read1(4115), 272);
}

TEST(Sim, FaultsQueueInOrderEachForItsCount)
{
    auto sim = started();
    Fault read_value = fault(K::ReadValue);
    read_value.value = 7;
    sim->push_fault(exception(3, 2));
    sim->push_fault(exception(2));
    sim->push_fault(fault(K::RefuseWrite));
    sim->push_fault(read_value);
    sim->push_fault(fault(K::NoAnswer, 0));  // applies to nothing
    Client c(sim->port(), 200ms);
    ASSERT_TRUE(c.connected());
    struct Step {
        bool write;
        int expected_errno;
        long read_value;
    };
    // Only the front of the queue is considered, and a fault that doesn't fit the request holds
    // back those behind it. The fourth step reads the stored 272, not 7, because RefuseWrite is
    // still in front of ReadValue. The sixth step's write passes ReadValue and stores the 5 that
    // the last step reads.
    const Step steps[] = {
        {false, EMBXILVAL, 0  },
        {false, EMBXILVAL, 0  }, // exception 3, twice
        {true,  EMBXILADD, 0  }, // exception 2 takes a write as well
        {false, 0,         272}, // RefuseWrite waits for a write
        {true,  EMBXSFAIL, 0  },
        {true,  0,         0  }, // ReadValue waits for a read
        {false, 0,         7  },
        {false, 0,         5  }, // queue empty: the stored value
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].write) {
            EXPECT_EQ(c.write(4150, 5), steps[i].expected_errno);
        } else {
            uint16_t v = 0;
            EXPECT_EQ(c.read(4150, 1, &v), steps[i].expected_errno);
            // After an error v holds no answer, so it is compared only when the read succeeded.
            if (steps[i].expected_errno == 0) {
                EXPECT_EQ(v, steps[i].read_value);
            }
        }
    }
    // If the fault outlived clear_faults(), the read below would time out instead of returning 5.
    sim->push_fault(fault(K::NoAnswer));
    sim->clear_faults();
    EXPECT_EQ(c.read1(4150), 5);
}

// ---- device behaviour ------------------------------------------------------

TEST(Sim, StrictBandsRefuseEverythingOutsideThem)
{
    qsim::Options o;
    o.strict_bands = true;
    auto sim = started(o);
    Client c(sim->port());
    ASSERT_TRUE(c.connected());
    struct Case {
        int reg, count;
        bool ok;
    };
    // A request has to lie wholly inside one band. 4275 with 125 registers ends exactly at 4399
    // and passes; 4300 with 120 would end at 4419 and is refused, though it starts inside.
    for (const Case &k : {
             Case{4101,  1,   true },
             Case{4101,  125, true },
             Case{4275,  125, true },
             Case{4100,  1,   false},
             Case{4399,  2,   false},
             Case{4300,  120, false},
             Case{16385, 6,   true },
             Case{16384, 2,   false},
             Case{16390, 2,   false},
             Case{20481, 13,  true },
             Case{20493, 1,   true },
             Case{20493, 2,   false},
             Case{1,     1,   false},
             Case{65536, 1,   false}
    }) {
        SCOPED_TRACE(k.reg);
        std::vector<uint16_t> buf(static_cast<std::size_t>(k.count));
        EXPECT_EQ(c.read(k.reg, k.count, buf.data()), k.ok ? 0 : EMBXILADD);
    }
    EXPECT_EQ(c.write(4100, 1), EMBXILADD);
    // 20493 is inside its band but 20494 isn't, and the whole write is refused rather than cut
    // short.
    EXPECT_EQ(c.write(20493, std::vector<uint16_t>{1, 2}), EMBXILADD);
    EXPECT_EQ(sim->get(20493), image_of(251).at(20493));
    EXPECT_EQ(c.write(4399, 1), 0);
}

// The password registers are the serial number when read, whatever was
// written to them: 12345678 = 0x00BC614E, low word first.
void expect_serial_number(Client &c)
{
    uint16_t got[2] = {};
    // In a helper, a failed ASSERT returns from the helper only. The calling test goes on.
    ASSERT_EQ(c.read(20492, 2, got), 0);
    EXPECT_EQ(got[0], 0x614E);
    EXPECT_EQ(got[1], 0x00BC);
}

TEST(Sim, PasswordLocksWritesUntilItIsSent)
{
    // The negative password sets the top bit, so it covers the conversion to unsigned before
    // splitting: -2 is 0xFFFFFFFE, giving hi 0xFFFF and lo 0xFFFE.
    for (int32_t password : {int32_t{0x12345678}, int32_t{-2}}) {
        SCOPED_TRACE(password);
        qsim::Options o;
        o.password = password;
        auto sim = started(o);
        const auto hi = static_cast<uint16_t>(static_cast<uint32_t>(password) >> 16);
        const auto lo = static_cast<uint16_t>(static_cast<uint32_t>(password) & 0xFFFF);
        Client c(sim->port());
        ASSERT_TRUE(c.connected());
        EXPECT_FALSE(sim->unlocked());
        EXPECT_EQ(c.write(4150, 260), EMBXSFAIL);
        EXPECT_EQ(c.write(4149, std::vector<uint16_t>{1, 2}), EMBXSFAIL);
        EXPECT_EQ(c.write(20491, std::vector<uint16_t>{0, hi, lo}),
                  EMBXSFAIL);  // reaches past the password
        EXPECT_EQ(sim->get(4150), 272);
        // Flipping the lowest bit makes a password that is wrong whatever lo is. The write still
        // succeeds, so a client can't tell from the reply whether it has unlocked anything. The
        // password goes high word first, unlike the serial number read from the same registers.
        EXPECT_EQ(c.write(20492, std::vector<uint16_t>{hi, static_cast<uint16_t>(lo ^ 1)}), 0);
        EXPECT_EQ(c.write(20492, hi), 0);  // one half alone is allowed, and unlocks nothing
        EXPECT_FALSE(sim->unlocked());
        EXPECT_EQ(c.write(4150, 260), EMBXSFAIL);
        EXPECT_EQ(c.write(20492, std::vector<uint16_t>{hi, lo}), 0);
        EXPECT_TRUE(sim->unlocked());
        EXPECT_EQ(c.write(4150, 260), 0);
        EXPECT_EQ(sim->get(4150), 260);
        expect_serial_number(c);
    }
    // With no password set, the simulator is unlocked from the start. Writes to the password
    // registers are accepted, yet reads still give the serial number.
    auto open = started();
    EXPECT_TRUE(open->unlocked());
    Client c(open->port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.write(20492, std::vector<uint16_t>{0x1234, 0x5678}), 0);
    EXPECT_EQ(c.write(20493, 0x4321), 0);
    expect_serial_number(c);
}

TEST(Sim, WritingFourTo4160SavesToEepromAndClearsTheRequest)
{
    auto sim = started();
    Client c(sim->port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.write(4160, 4), 0);
    EXPECT_EQ(sim->eeprom_saves(), 1);
    EXPECT_EQ(c.read1(4160), 0);
    // Only the value 4 is a save request. Another value is stored like any other, and the save
    // count stays where it was.
    EXPECT_EQ(c.write(4160, 2), 0);
    EXPECT_EQ(sim->eeprom_saves(), 1);
    EXPECT_EQ(c.read1(4160), 2);
    // The request is recognised inside a longer write too: 9 lands in 4159 and stays, while the 4
    // meant for 4160 saves and reads back as 0.
    EXPECT_EQ(c.write(4159, std::vector<uint16_t>{9, 4}), 0);
    EXPECT_EQ(sim->eeprom_saves(), 2);
    EXPECT_EQ(c.read1(4159), 9);
    EXPECT_EQ(c.read1(4160), 0);
}

TEST(Sim, ClearLogsNeedsArmingThenClearingTheSameLog)
{
    auto sim = started();
    Client c(sim->port());
    ASSERT_TRUE(c.connected());
    struct Case {
        std::vector<uint16_t> writes;
        std::vector<int> cleared;
        uint16_t reads;
    };
    // 0x8000 + n arms log n and 0x4000 + n clears it, but only if the write just before armed the
    // same log. So 0x8002, 0x4003 clears nothing, and neither does 0x8002, 0x1234, 0x4002. Numbers
    // 0 and 8 clear nothing even when armed. After a clear the register reads 0; otherwise it
    // keeps the last value written.
    const Case cases[] = {
        {{0x8003, 0x4003},                 {3},    0     },
        {{0x8001, 0x4001, 0x8007, 0x4007}, {1, 7}, 0     },
        {{0x8003},                         {},     0x8003},
        {{0x4003},                         {},     0x4003},
        {{0x8002, 0x4003},                 {},     0x4003},
        {{0x8002, 0x1234, 0x4002},         {},     0x4002},
        {{0x8008, 0x4008},                 {},     0x4008},
        {{0x8000, 0x4000},                 {},     0x4000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.writes));
        // Disarms what the case before left behind. Otherwise the lone 0x8003 would arm log 3 for
        // the lone 0x4003 in the next case, which must clear nothing.
        ASSERT_EQ(c.write(4354, 0), 0);
        // The list of cleared logs grows through the whole test, so each case compares only what
        // was added after this point.
        const std::size_t before = sim->cleared_logs().size();
        for (uint16_t v : k.writes)
            ASSERT_EQ(c.write(4354, v), 0);
        const auto all = sim->cleared_logs();
        EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(before), all.end()), k.cleared);
        EXPECT_EQ(c.read1(4354), k.reads);
    }
}

TEST(Sim, LoadDefaultImageResetsTheRegisters)
{
    auto sim = started();
    sim->set(4115, {1, 2});
    sim->set(30000, 9);
    sim->load_default_image(150);
    EXPECT_EQ(sim->get(4101) & 0xFF, 150);
    EXPECT_EQ(sim->get(4115), image_of(150).at(4115));
    // 30000 isn't part of the image; loading the image zeroes such registers instead of leaving
    // the 9 there.
    EXPECT_EQ(sim->get(30000), 0);
    // Registers run from 1 to 65536, so 0 is out of range, and so is a pair of values that starts
    // at the last register.
    EXPECT_THROW(sim->get(0), std::out_of_range);
    EXPECT_THROW(sim->set(65536, {1, 2}), std::out_of_range);
}

// ---- several clients, lifetime ---------------------------------------------

TEST(Sim, ServesTwoClientsAtOnce)
{
    auto sim = started();
    Client a(sim->port()), b(sim->port());
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(wait_until([&] { return sim->open_connections() == 2; }));
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    // Each client gets a register to itself; on a shared one, the other's write could come between
    // a write and its read-back.
    auto work = [&](Client &c, int reg) {
        for (int i = 0; i < kRounds; ++i) {
            if (c.write(reg, static_cast<uint16_t>(i)) != 0 || c.read1(reg) != i)
                ++failures;
        }
    };
    std::thread ta(work, std::ref(a), 4172), tb(work, std::ref(b), 4173);
    ta.join();
    tb.join();
    EXPECT_EQ(failures.load(), 0);
    std::map<int, int> per_connection;
    for (const Event &ev : sim->requests())
        ++per_connection[ev.connection];
    // Each round is one write and one read, so 200 requests per connection. It doesn't matter
    // which client became connection 1, as both send the same number.
    EXPECT_EQ(per_connection, (std::map<int, int>{
                                  {1, 2 * kRounds},
                                  {2, 2 * kRounds}
    }));
}

TEST(SimLifecycle, StopsByItselfAfterItsLifetime)
{
    qsim::Options o;
    // Long enough for the read below even under valgrind on a busy machine.
    o.lifetime = 1500ms;
    // Built directly, since started() would replace the lifetime with 20 s.
    qsim::Simulator sim(o);
    ASSERT_TRUE(sim.start());
    const int port = sim.port();
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.read1(4115), 272);
        // Waits while the client is still connected, so that the Closed entry checked below comes
        // from the simulator's stopping and not from the client's leaving.
        ASSERT_TRUE(wait_until([&] { return !sim.running(); }, 10000ms));
    }
    const auto log = sim.events();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, Event::Kind::Closed);  // closed by the simulator as it stopped
    EXPECT_EQ(sim.open_connections(), 0);
    Client late(port, 200ms);
    EXPECT_FALSE(late.connected());
}

TEST(SimLifecycle, StopReturnsPromptlyWithAnAnswerPending)
{
    auto sim = started();
    sim->push_fault(delayed(K::LateAnswer, 5000));
    RawConn raw(sim->port());
    ASSERT_TRUE(raw.send_all(read_request(1, 0xFF, 4115, 1)));
    // Until the request is logged there is no answer pending, and stop() would have nothing to cut
    // short.
    ASSERT_TRUE(wait_until([&] { return sim->requests().size() == 1; }));
    const auto t0 = Clock::now();
    sim->stop();
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_FALSE(sim->running());
    // The connection ends without a single byte: the pending answer is dropped, not sent early.
    const Received r = raw.receive(1, 1000ms);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.bytes.empty());
}

TEST(SimLifecycle, StartFailsWhereItCannotListen)
{
    qsim::Options bad;
    bad.address = "not-an-address";
    qsim::Simulator nowhere(bad);
    EXPECT_FALSE(nowhere.start());
    // errno has to be checked straight after start(), before another call can change it.
    EXPECT_EQ(errno, EINVAL);

    // Must stay alive to the end of the test, because it is what keeps the port taken for the
    // second simulator.
    auto first = started();
    qsim::Options same;
    same.port = first->port();
    same.lifetime = 1s;
    qsim::Simulator second(same);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(errno, EADDRINUSE);
}

TEST(SimLifecycle, EventCallbackSeesEveryEntryAndTheLogIsCapped)
{
    std::mutex mu;
    std::vector<Event::Kind> seen;
    qsim::Options o;
    o.max_events = 3;
    // The callback can run on another thread than the test, hence the lock. It refers to mu and
    // seen, which are declared before the simulator and so are destroyed after it.
    o.on_event = [&](const Event &ev) {
        std::lock_guard lock(mu);
        seen.push_back(ev.kind);
    };
    auto sim = started(o);
    {
        Client c(sim->port());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.read1(4115), 272);
    }
    ASSERT_TRUE(wait_until([&] { return sim->open_connections() == 0; }));
    // Stops before taking the lock: a callback waiting for mu could otherwise hold up the stop.
    sim->stop();
    std::lock_guard lock(mu);
    // One Opened, four requests and one Closed make six calls. The cap of 3 applies to the stored
    // log alone, which drops the oldest entries and so still ends with Closed.
    EXPECT_EQ(seen.size(), 6u);
    const auto log = sim->events();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.back().kind, Event::Kind::Closed);
}

}  // namespace
