// The field reader: one request per field, the rendering of each field kind
// and format code, and what a failed read leaves in the last-field record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"
#include "read_case.h"

namespace {

using rtest::ReadCase;

// Compares the library's answers with fixed expectations in two halves. The first half sends
// tables of ReadCase rows through expect_read, which primes the last-field record, presets the
// registers, reads the field and compares text, unit, raw value, index, register and request. The
// second half primes the record itself, then breaks the exchange with a queued fault or a
// disconnect, and lets expect_failed check what changed and what stayed. Priming has to come
// before the fault because it sends a request of its own.
class Formats : public rtest::Reads {};

// The sign is applied to the text and not to the raw value: 65526 in a volts field is -10 tenths,
// shown as "-1.0", while the raw value stays 65526. The temperature fields take the same range as
// unsigned, so 65486 gives "6548.6". Whole minutes are cut, not rounded: 3599 s shows "59".
TEST_F(Formats, OneRegisterFieldsRenderByFormatCode)
{
    const ReadCase cases[] = {
  // plain number
        {23,  23,  4124, {65535}, "65535",   " ",           65535, 1},
        {23,  23,  4124, {0},     "0",       " ",           0,     1},
 // temperature: tenths, unsigned
        {31,  31,  4132, {65486}, "6548.6",  "deg C",       65486, 1},
        {32,  32,  4133, {253},   "25.3",    "deg C",       253,   1},
 // volts and amps: tenths, signed
        {14,  14,  4115, {65526}, "-1.0",    "Volts",       65526, 1},
        {14,  14,  4115, {32768}, "-3276.8", "Volts",       32768, 1},
        {14,  14,  4115, {32767}, "3276.7",  "Volts",       32767, 1},
        {101, 101, 4202, {5},     "0.5",     "Volts",       5,     1},
        {16,  16,  4117, {65535}, "-0.1",    "Amps",        65535, 1},
        {16,  16,  4117, {155},   "15.5",    "Amps",        155,   1},
 // watts, whole
        {18,  18,  4119, {65535}, "65535",   "Watts",       65535, 1},
 // energy: tenths, unsigned; charge: whole
        {17,  17,  4118, {123},   "12.3",    "kWh",         123,   1},
        {17,  17,  4118, {65535}, "6553.5",  "kWh",         65535, 1},
        {24,  24,  4125, {40000}, "40000",   "Ah",          40000, 1},
 // seconds; field 37 shows whole minutes
        {37,  37,  4138, {3599},  "59",      "Minutes",     3599,  1},
        {37,  37,  4138, {3600},  "60",      "Minutes",     3600,  1},
        {38,  38,  4139, {3599},  "3599",    "Seconds",     3599,  1},
        {35,  35,  4136, {65535}, "65535",   "Seconds",     65535, 1},
 // milliseconds, minutes
        {13,  13,  4114, {1500},  "1500",    "Millisecond", 1500,  1},
        {34,  34,  4135, {65535}, "65535",   "Minutes",     65535, 1},
    };
    for (const ReadCase &c : cases)
        expect_read(c);
}

// The value is second * 65536 + first, so {100, 1} gives 65636. Text and raw value part above
// 2147483647: {65535, 65535} prints as 4294967295 but comes back as -1 from the signed raw value.
// For the address 0xA8C0 gives 192 (0xC0), then 168 (0xA8).
TEST_F(Formats, TwoRegisterFieldsTakeTheSecondAsHighWord)
{
    const ReadCase cases[] = {
  // energy and charge, whole, with a leading blank in the unit
        {25,  25,  4126,  {100, 1},         "65636",       " kWh", 65636,      2},
        {25,  25,  4126,  {65535, 65535},   "4294967295",  " kWh", -1,         2},
        {27,  27,  4128,  {5, 2},           "131077",      " Ah",  131077,     2},
 // IPv4: low byte before high byte, first register first
        {306, 306, 20482, {0xA8C0, 0x0101}, "192.168.1.1", " ",    0x0101A8C0, 2},
        {312, 312, 20488, {0x0201, 0x0403}, "1.2.3.4",     " ",    0x04030201, 2},
 // plain and serial number: unsigned 32-bit text, signed raw value
        {59,  59,  4160,  {65535, 65535},   "4294967295",  " ",    -1,         2},
        {113, 113, 4214,  {0, 1},           "65536",       " ",    65536,      2},
        {301, 301, 16387, {2, 3},           "196610",      " ",    196610,     2},
        {316, 316, 20492, {0x5678, 0x1234}, "305419896",   " ",    0x12345678, 2},
    };
    for (const ReadCase &c : cases)
        expect_read(c);
}

// These reads succeed and still leave 9999 as raw value, so 9999 alone does not mean failure. For
// the MAC, 258, 772 and 1286 are 0x0102, 0x0304 and 0x0506, shown from the last to the first. In
// the name, 0x4300 has a zero low byte, which ends the text before its 'C'. The "%s" row checks
// that a percent sign in a name comes out as plain text.
TEST_F(Formats, MacAddressAndDeviceNameReadSeveralRegisters)
{
    const ReadCase cases[] = {
  // MAC: last register first, high byte before low byte
        {5,   5,   4106, {258, 772, 1286},                 "05:06:03:04:01:02", " ", 9999, 3},
        {5,   5,   4106, {0xABCD, 0x00EF, 0xFFFF},         "FF:FF:00:EF:AB:CD", " ", 9999, 3},
 // device name: low byte first, ends at a zero byte
        {109, 109, 4210, {0x6261, 0x0063, 0, 0},           "abc",               " ", 9999, 4},
        {109, 109, 4210, {0x4241, 0x4443, 0x4645, 0x4847}, "ABCDEFGH",          " ", 9999, 4},
        {109, 109, 4210, {0x4241, 0x4300, 0x4645, 0x4847}, "AB",                " ", 9999, 4},
        {109, 109, 4210, {0x4100, 0x4141, 0x4141, 0x4141}, "",                  " ", 9999, 4},
        {109, 109, 4210, {0x25E9, 0x0073, 0, 0},           "\xE9%s",            " ", 9999, 4},
    };
    for (const ReadCase &c : cases)
        expect_read(c);
}

// The unit tells these reads from failed ones: it becomes " " here, whereas a failed read keeps
// the "Volts" set by prime. Numbers from 4101 on are taken as registers, so 4211 names field 110
// (4211 - 4101).
TEST_F(Formats, FieldsWithoutValueSendNothing)
{
    const ReadCase cases[] = {
        {2,     2,   4103,  {}, "ProgramError", " ", 9999, 0}, // continuation
        {3,     3,   4104,  {}, "ProgramError", " ", 9999, 0}, // not implemented
        {182,   182, 4283,  {}, "ProgramError", " ", 9999, 0}, // not implemented, format 4
        {4211,  110, 4211,  {}, "ProgramError", " ", 9999, 0}, // continuation of the name
        {16388, 302, 16388, {}, "ProgramError", " ", 9999, 0}, // continuation
        {265,   265, 4366,  {}, "ProgramError", " ", 9999, 0}, // second half, kind 3
    };
    for (const ReadCase &c : cases)
        expect_read(c);
}

TEST_F(Formats, TwoReadsShareOneBufferShowingTheLatest)
{
    sim.set(4115, 272);
    sim.set(4119, 350);
    const char *first = GetFormatedQuentarFldVal(14);
    EXPECT_STREQ(first, "27.2");
    const char *second = GetFormatedQuentarFldVal(18);
    // This compares the pointers, not the texts. A caller that needs the first value after a
    // second read has to copy it before that read.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "350");
    // Number 318 names no field, yet its "ProgramError" lands in the same buffer and overwrites
    // "350".
    EXPECT_EQ(GetFormatedQuentarFldVal(318), first);
    EXPECT_STREQ(first, "ProgramError");
    sim.set(4106, {258, 772, 1286});
    EXPECT_EQ(GetFormatedQuentarFldVal(5), first);
    EXPECT_STREQ(first, "05:06:03:04:01:02");
}

// A read that fails leaves "ProgramError", keeps the previous unit and the
// error text, and records the new field with no raw value.
class FailedReads : public rtest::Reads {
  protected:
    struct Target {
        int32_t number;
        int index;
        int reg;
        int quantity;
        const char *name;
    };
    // The rows ask for one, two, three and four registers, so each request size has a failing
    // read. The second row passes the register 4126 instead of the index 25, which covers the
    // lookup by register on the failure path.
    static constexpr Target kTargets[] = {
        {18,   18,  4119, 1, "Watts Out"        },
        {4126, 25,  4126, 2, "Lifetime kW-Hours"},
        {5,    5,   4106, 3, "UNIT MAC Address" },
        {109,  109, 4210, 4, "ID Name"          },
    };
    // The name is the one target whose failed read writes a line to stderr; the other three fail
    // silently.
    static constexpr int kNameField = 109;

    // The unit and the error text are leftovers of prime, so the caller must have primed first.
    // Stderr is left to the caller, which has to set up its Capture before this call.
    void expect_failed(const Target &t, const char *unit = "Volts")
    {
        // The read comes first because the checks below query the record it leaves.
        EXPECT_EQ(std::string(GetFormatedQuentarFldVal(t.number)), "ProgramError");
        EXPECT_STREQ(GetLastQFieldSufx(), unit);
        ASSERT_NE(GetLastQFieldName(), nullptr);
        EXPECT_STREQ(GetLastQFieldName(), t.name);
        EXPECT_EQ(GetLastQFieldNumber(), t.index);
        EXPECT_EQ(GetLastQModbus(), t.reg);
        EXPECT_EQ(GetLastQrawDat(), 9999);
        EXPECT_STREQ(GetLastQProgramError(), "Feild_Invalid");
    }
};

TEST_F(FailedReads, ExceptionReplies)
{
    struct Exception {
        int code;
        const char *library_text;
    };
    const Exception exceptions[] = {
        {2, "Illegal data address"          },
        {4, "Slave device or server failure"},
    };
    for (const Exception &e : exceptions)
        for (const Target &t : kTargets) {
            SCOPED_TRACE("exception " + std::to_string(e.code) + ", field " + t.name);
            // Primed again in each round: the good read at the end of the previous round left a
            // second request in the log, and expect_request accepts exactly one.
            ASSERT_NO_FATAL_FAILURE(prime());
            sim.push_fault({qsim::Fault::Kind::Exception, e.code});
            qtest::Capture err(stderr);
            expect_failed(t);
            EXPECT_EQ(err.text(), t.index == kNameField ? std::string(e.library_text) + "\n" : "");
            // Checked before the next good read adds its own request. A single entry also shows
            // that the refused request was not repeated.
            expect_request(t.reg, t.quantity);
            // The connection is still good.
            EXPECT_STREQ(GetFormatedQuentarFldVal(14), "27.2");
        }
}

TEST_F(FailedReads, DroppedConnectionIsNotRepaired)
{
    ASSERT_NO_FATAL_FAILURE(prime());
    sim.push_fault({qsim::Fault::Kind::Close});
    {
        qtest::Capture err(stderr);
        expect_failed(kTargets[1]);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(sim.requests().size(), 1u);
    // The reads below must start with the connection gone on the simulator's side too, or a late
    // close could blur what they show.
    ASSERT_TRUE(qtest::eventually([&] { return sim.open_connections() == 0; }));

    for (const Target &t : kTargets) {
        SCOPED_TRACE(t.name);
        qtest::Capture err(stderr);
        expect_failed(t);
        const std::string line = err.text();
        if (t.index == kNameField) {
            // The wording is left open here; the check asks for one non-empty line whose first
            // newline is its last character.
            ASSERT_GE(line.size(), 2u);
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        } else {
            EXPECT_EQ(line, "");
        }
    }
    // The count still holds just the request that met the close, so none of the four later reads
    // reconnected and sent.
    EXPECT_EQ(sim.requests().size(), 1u);
}

// The only test that waits out the library's 10 s response timeout.
TEST_F(FailedReads, UnansweredNameReadReportsTheTimeout)
{
    ASSERT_NO_FATAL_FAILURE(prime());
    sim.push_fault({qsim::Fault::Kind::NoAnswer});
    {
        qtest::Capture err(stderr);
        expect_failed(kTargets[3]);
        EXPECT_EQ(err.text(), "Connection timed out\n");
    }
    expect_request(4210, 4);
    // The value differs from the 272 set by prime, so "10.0" can come only from a fresh answer and
    // not from the earlier read.
    sim.set(4115, 100);
    EXPECT_STREQ(GetFormatedQuentarFldVal(14), "10.0");
}

TEST_F(FailedReads, WithoutConnectionNothingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(prime());
    ASSERT_EQ(DisconnectQuentar(), 1);
    ASSERT_STREQ(GetLastQProgramError(), "Feild_Invalid");
    ASSERT_TRUE(qtest::eventually([&] { return sim.open_connections() == 0; }));
    // Cleared after the close has been seen, because the last check looks at the whole event log
    // and not just at requests.
    sim.clear_events();
    for (const Target &t : kTargets) {
        SCOPED_TRACE(t.name);
        qtest::Capture err(stderr);
        expect_failed(t);
        EXPECT_EQ(err.text(), t.index == kNameField ? "Transport endpoint is not connected\n" : "");
    }
    // A field without value needs no connection: its read ends normally.
    expect_failed({3, 3, 4104, 0, "R"}, " ");
    // The read just before this expects " " instead of "Volts": field 3 has no value to fetch, so
    // it sets its unit even without a connection.
    EXPECT_TRUE(sim.events().empty()) << sim.events().size() << " events";
}

}  // namespace
