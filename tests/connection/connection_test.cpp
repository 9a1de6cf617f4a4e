// Connecting, detecting the controller and disconnecting.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "quentardll.h"

namespace {

using qsim::Event;
using Kind = qsim::Event::Kind;

constexpr char kLoopback[] = "127.0.0.1";

// Adds each comparison as 0 or 1.
int count(const std::vector<Event> &events, Kind kind)
{
    int n = 0;
    for (const Event &e : events)
        n += e.kind == kind;
    return n;
}

// ---- Detection ----------------------------------------------------------

struct DetectCase {
    // The low byte is the device type and the high byte the revision.
    uint16_t reg4101;
    // The device type when it is accepted, otherwise -2.
    int result;
};
void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.reg4101; }

class Detection : public qtest::Simulated, public ::testing::WithParamInterface<DetectCase> {};

// The revision must neither affect acceptance nor appear in the result: 0x03FB has the low byte
// 0xFB and gives 251, and 0xFF96 gives 0x96, or 150.
TEST_P(Detection, ResultIsTheLowByteWhenAccepted)
{
    sim.set(4101, GetParam().reg4101);
    EXPECT_EQ(ConnectToQuentar(kLoopback, sim.port()), GetParam().result);
}

// Only 150, 200, 250 and 251 are accepted here. 249 and 252 lie just outside the upper pair, so a
// range check in place of exact values would fail.
INSTANTIATE_TEST_SUITE_P(DeviceTypes, Detection,
                         ::testing::Values(DetectCase{150, 150}, DetectCase{200, 200},
                                           DetectCase{250, 250}, DetectCase{251, 251},
                                           DetectCase{0x03FB, 251},  // revision 3 in the high byte
                                           DetectCase{0xFF96, 150},  // revision 255
                                           DetectCase{0x0096 + 1, -2},  // 151
                                           DetectCase{0x0100, -2},      // low byte 0
                                           DetectCase{249, -2}, DetectCase{252, -2}));

class Connect : public qtest::Simulated {};

TEST_F(Connect, DetectionIsOneReadOfRegister4101)
{
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    const std::vector<Event> requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, 3);
    EXPECT_EQ(requests[0].address, 4100);
    EXPECT_EQ(requests[0].quantity, 1);
    // 255 is the unit identifier libmodbus uses by default over TCP.
    EXPECT_EQ(requests[0].unit, 255);
    // The simulator tracks connections on its own thread, so its count may lag behind the call and
    // has to be polled.
    EXPECT_TRUE(qtest::eventually([&] { return sim.open_connections() == 1; }));
}

TEST_F(Connect, SuccessLeavesTheErrorTextAlone)
{
    // With nothing open this fails and leaves a known message, which the successful connect must
    // not clear.
    DisconnectQuentar();
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    EXPECT_STREQ(GetLastQProgramError(), "CloseQuentar- Quentar Already Disconected");
}

// A device that answers with an unaccepted type is dropped by the connect call itself, so the
// caller has nothing left to close.
TEST_F(Connect, UnknownDeviceIsDisconnected)
{
    sim.set(4101, 0x0300);
    EXPECT_EQ(ConnectToQuentar(kLoopback, sim.port()), -2);
    EXPECT_STREQ(GetLastQProgramError(), "Quentar NOT Detected");
    EXPECT_TRUE(qtest::eventually([&] { return sim.open_connections() == 0; }));
    // -1 means there was no connection to close.
    EXPECT_EQ(DisconnectQuentar(), -1);
    EXPECT_STREQ(GetLastQProgramError(), "CloseQuentar- Quentar Already Disconected");
}

// Unlike -2, a result of -3 leaves the connection open: the type could not be read, but the link
// works. A caller must still disconnect, and cannot take every negative result as not connected.
TEST_F(Connect, FailedDetectionReadKeepsTheConnection)
{
    sim.push_fault({qsim::Fault::Kind::Exception, 2});
    // Created before the call, so that the diagnostic is caught.
    qtest::Capture err(stderr);
    EXPECT_EQ(ConnectToQuentar(kLoopback, sim.port()), -3);
    EXPECT_EQ(err.text(), "Illegal data address\n");
    EXPECT_STREQ(GetLastQProgramError(), "Illegal data address\n");
    EXPECT_TRUE(qtest::eventually([&] { return sim.open_connections() == 1; }));
    // The connection stands and is used by later calls.
    sim.set(4115, 265);
    EXPECT_STREQ(GetFormatedQuentarFldVal(14), "26.5");
    EXPECT_EQ(DisconnectQuentar(), 1);
}

// The old connection has to be closed before the new one is opened, not after.
TEST_F(Connect, ReconnectingClosesTheFirstConnectionBeforeTheSecond)
{
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    const std::vector<Event> events = sim.events();
    std::vector<std::pair<Kind, int>> order;
    // The detection reads are left out; only the order of opening and closing matters.
    for (const Event &e : events)
        if (e.kind != Kind::Request)
            order.emplace_back(e.kind, e.connection);
    const std::vector<std::pair<Kind, int>> expected = {
        {Kind::Opened, 1},
        {Kind::Closed, 1},
        {Kind::Opened, 2}
    };
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(qtest::eventually([&] { return sim.open_connections() == 1; }));
}

TEST_F(Connect, FailingReconnectStillDropsTheOldConnection)
{
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    // The empty address is refused, yet the old connection is already gone by then. A failed
    // reconnect does not fall back to it.
    EXPECT_EQ(ConnectToQuentar("", sim.port()), -1);
    EXPECT_TRUE(qtest::eventually([&] { return sim.open_connections() == 0; }));
    EXPECT_EQ(DisconnectQuentar(), -1);
}

// Fifteen characters is the longest a dotted IPv4 address can be, so this is the upper edge of the
// length check. A refused text would report Invalid argument instead.
TEST_F(Connect, FifteenCharacterAddressIsAnAddress)
{
    // 127.0.0.0/8 is loopback: the text is taken as an address, nothing
    // listens there, and the attempt is refused rather than the text.
    qtest::Capture err(stderr);
    EXPECT_EQ(ConnectToQuentar("127.100.100.100", qtest::refused_port()), -1);
    EXPECT_EQ(err.text(), "Quentar Connection failed: Connection refused");
    EXPECT_STREQ(GetLastQProgramError(), "Quentar Connection failed:Connection refused\n");
}

TEST_F(Connect, DisconnectTwice)
{
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    EXPECT_EQ(DisconnectQuentar(), 1);
    EXPECT_TRUE(qtest::eventually([&] { return sim.open_connections() == 0; }));
    EXPECT_EQ(DisconnectQuentar(), -1);
    EXPECT_STREQ(GetLastQProgramError(), "CloseQuentar- Quentar Already Disconected");
}

// Disconnecting resets neither the last-field record nor the error text, so both can still be read
// afterwards.
TEST_F(Connect, DisconnectKeepsTheRecordAndTheMessage)
{
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    sim.set(4115, 271);
    GetFormatedQuentarFldVal(14);
    // Refused for its block number: it sets the error text and leaves the record of field 14
    // alone.
    GetQFieldByBlock(0, 0);
    EXPECT_EQ(DisconnectQuentar(), 1);
    EXPECT_STREQ(GetLastQProgramError(), "InvalidBlockError");
    EXPECT_STREQ(GetLastQFieldName(), "Battery Volts");
    EXPECT_EQ(GetLastQFieldNumber(), 14);
    EXPECT_EQ(GetLastQrawDat(), 271);
    EXPECT_STREQ(GetLastQFieldSufx(), "Volts");
}

// ---- Refused arguments --------------------------------------------------

struct BadArgument {
    // Also used as the test name, so only letters, digits and underscores fit.
    const char *name;
    const char *ip;  // null stands for a null pointer
    // The port is known only once the simulator runs, so the table holds this marker and the test
    // swaps it in. It must differ from the bad ports listed below.
    int port;        // -1000: the simulator's port
};
void PrintTo(const BadArgument &c, std::ostream *os) { *os << c.name; }

class Refused : public qtest::Simulated, public ::testing::WithParamInterface<BadArgument> {};

// Each case starts from a live connection, to show that even an argument refused outright costs
// the caller the old one.
TEST_P(Refused, AsAnInvalidArgument)
{
    const BadArgument &c = GetParam();
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);  // replaced, whatever follows
    qtest::Capture err(stderr);
    EXPECT_EQ(ConnectToQuentar(c.ip, c.port == -1000 ? sim.port() : c.port), -1);
    EXPECT_EQ(err.text(), "Quentar Connection failed: Invalid argument");
    EXPECT_STREQ(GetLastQProgramError(), "Quentar Connection failed:Invalid argument\n");
    EXPECT_EQ(DisconnectQuentar(), -1);
    EXPECT_TRUE(qtest::eventually([&] { return sim.open_connections() == 0; }));
    // Only the first connect reached the simulator; the refused one opened nothing.
    EXPECT_EQ(count(sim.events(), Kind::Opened), 1);
}

// The texts cover forms that looser parsers accept, such as short, octal and hex addresses, and
// one whose first nine characters are a valid address. Port 65536 would become 0 if cut to 16
// bits, and -1 would become 65535.
INSTANTIATE_TEST_SUITE_P(
    Texts, Refused,
    ::testing::Values(
        BadArgument{"null", nullptr, -1000}, BadArgument{"empty", "", -1000},
        BadArgument{"sixteen", "127.000.000.0001", -1000},
        BadArgument{"longer_valid_prefix", "127.0.0.1.127.0.0.1", -1000},
        BadArgument{"short_form", "127.1", -1000}, BadArgument{"octal", "0127.0.0.1", -1000},
        BadArgument{"leading_zero", "127.0.0.01", -1000}, BadArgument{"hex", "0x7f.0.0.1", -1000},
        BadArgument{"trailing_text", "127.0.0.1 x", -1000},
        BadArgument{"host_name", "localhost", -1000}, BadArgument{"ipv6", "::1", -1000},
        BadArgument{"octet_too_big", "127.0.0.256", -1000},
        BadArgument{"high_bytes", "127.0.0.\xB9", -1000},
        BadArgument{"port_negative", kLoopback, -1}, BadArgument{"port_65536", kLoopback, 65536},
        BadArgument{"port_max", kLoopback, INT_MAX}, BadArgument{"port_min", kLoopback, INT_MIN}),
    [](const ::testing::TestParamInfo<BadArgument> &p) { return std::string(p.param.name); });

TEST(ConnectFailure, NothingListening)
{
    qtest::Capture err(stderr);
    EXPECT_EQ(ConnectToQuentar(kLoopback, qtest::refused_port()), -1);
    // The diagnostic line has no line end; the message has one.
    EXPECT_EQ(err.text(), "Quentar Connection failed: Connection refused");
    EXPECT_STREQ(GetLastQProgramError(), "Quentar Connection failed:Connection refused\n");
    EXPECT_EQ(DisconnectQuentar(), -1);
}

// The system's reason is appended to a fixed prefix, and the result must fit in 63 characters with
// its line end still in place.
TEST(ConnectFailure, MessageStaysWithinTheErrorText)
{
    for (const char *ip : {"", "999.999.999.999", "1.2.3"}) {
        ConnectToQuentar(ip, 1);
        const std::string message = GetLastQProgramError();
        EXPECT_LE(message.size(), 63u);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(message.rfind("Quentar Connection failed:", 0), 0u);
        EXPECT_EQ(message.back(), '\n');
    }
}

}  // namespace
