// Clearing one of the controller's logs through register 4354: the two
// timed writes, the final read and the messages of each step.
//
// A whole procedure takes 7 s; each such case is its own TEST so that
// `ctest -j` runs them side by side.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "quentardll.h"
#include "write_helpers.h"

namespace {

using qsim::Event;
using qsim::Fault;
using wtest::expect_read;
using wtest::expect_write;
using wtest::ms_between;

constexpr int kClearLogs = 4353;  // PDU address of register 4354

// The three requests of a whole procedure, with its two pauses.
void expect_procedure(const std::vector<Event> &sent, int log)
{
    // ASSERT returns from this helper only, which keeps the indexing below within bounds; the
    // calling test goes on with its next check.
    ASSERT_EQ(sent.size(), 3u);
    // The log number sits in the low bits under a different high bit for each step: log 3 is
    // written as 0x8003, then as 0x4003.
    expect_write(sent[0], kClearLogs, static_cast<uint16_t>(0x8000 + log));
    expect_write(sent[1], kClearLogs, static_cast<uint16_t>(0x4000 + log));
    expect_read(sent[2], kClearLogs);
    // The pauses have lower bounds only, so a slow machine cannot fail the test.
    EXPECT_GE(ms_between(sent[0], sent[1]), 1000);
    EXPECT_GE(ms_between(sent[1], sent[2]), 6000);
}

class ClearLog : public qtest::Connected {};

TEST_F(ClearLog, ClearsAndReportsTheValueRead)
{
    EXPECT_EQ(writeQLrFlag4354(3), 0);
    EXPECT_EQ(error_text(), "Verify READ 4354 Returned  0x0 ");
    expect_procedure(requests(), 3);
    EXPECT_EQ(sim.cleared_logs(), std::vector<int>{3});
}

TEST_F(ClearLog, ValueReadIsReturnedUnchanged)
{
    sim.push_fault({Fault::Kind::ReadValue, 2, 0, 0xABCD});
    // 0xABCD comes back as the positive 43981, so a value with its top bit set stays distinct from
    // the negative error codes.
    EXPECT_EQ(writeQLrFlag4354(7), 0xABCD);
    EXPECT_EQ(error_text(), "Verify READ 4354 Returned  0xABCD ");
    expect_procedure(requests(), 7);
    EXPECT_EQ(sim.cleared_logs(), std::vector<int>{7});
}

TEST_F(ClearLog, FirstWriteFailureEndsAtOnce)
{
    sim.push_fault({Fault::Kind::RefuseWrite});
    EXPECT_EQ(writeQLrFlag4354(3), -1);
    EXPECT_EQ(error_text(), "Write 1 error, 4354  3 ");
    // The next request follows without the 1000 ms pause.
    EXPECT_STRNE(GetFormatedQuentarFldVal(14), "ProgramError");
    const std::vector<Event> sent = requests();
    // The second request comes from GetFormatedQuentarFldVal, so a count of two also shows that
    // the refused write was followed by neither the second write nor the final read.
    ASSERT_EQ(sent.size(), 2u);
    expect_write(sent[0], kClearLogs, 0x8003);
    expect_read(sent[1], 4114);
    EXPECT_LT(ms_between(sent[0], sent[1]), 1000);
}

class HookedClearLog : public wtest::Hooked {};

TEST_F(HookedClearLog, SecondWriteFailureSendsNoRead)
{
    // The fault is armed by the arrival of 0x8003 and so meets the 0x4003 write. Queued before the
    // call, it would hit the first write and give -1 instead.
    fault_after_write(kClearLogs, 0x8003, {Fault::Kind::RefuseWrite});
    EXPECT_EQ(writeQLrFlag4354(3), -2);
    EXPECT_EQ(error_text(), "Write 2 error, 4354 Log Number  3 ");
    const std::vector<Event> sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    expect_write(sent[1], kClearLogs, 0x4003);
    EXPECT_GE(ms_between(sent[0], sent[1]), 1000);
    // The first step is not taken back.
    EXPECT_EQ(sim.get(4354), 0x8003);
    // The simulator counts a log as cleared only after the second write; 0x8003 alone clears
    // nothing.
    EXPECT_TRUE(sim.cleared_logs().empty());
}

TEST_F(HookedClearLog, FinalReadFailure)
{
    // Log 1 makes the second write 0x4001, and the exception then answers the read that follows
    // it.
    fault_after_write(kClearLogs, 0x4001, {Fault::Kind::Exception, 4});
    EXPECT_EQ(writeQLrFlag4354(1), -3);
    EXPECT_EQ(error_text(), "Verify READ error, 4354 Log Number  1 ");
    expect_procedure(requests(), 1);
    // The log is cleared although the call returned -3, so that result means an unconfirmed
    // clearing, not one that did not happen.
    EXPECT_EQ(sim.cleared_logs(), std::vector<int>{1});
}

struct BadLog {
    int log;
    const char *error;
};

void PrintTo(const BadLog &c, std::ostream *os) { *os << c.log; }

class ClearLogNumber : public qtest::Connected, public ::testing::WithParamInterface<BadLog> {};

TEST_P(ClearLogNumber, OutsideOneToSevenIsRefusedUnsent)
{
    EXPECT_EQ(writeQLrFlag4354(GetParam().log), -4);
    EXPECT_EQ(error_text(), GetParam().error);
    EXPECT_TRUE(requests().empty());
}

// 0 and 8 lie just outside the accepted range. The two int limits show that the number is checked
// and printed at full width: cut to 16 bits, INT_MAX would appear as -1.
INSTANTIATE_TEST_SUITE_P(
    Logs, ClearLogNumber,
    ::testing::Values(BadLog{0, "Error Invalid ClearLogsCat 4354 Log Number  0 "},
                      BadLog{-1, "Error Invalid ClearLogsCat 4354 Log Number  -1 "},
                      BadLog{8, "Error Invalid ClearLogsCat 4354 Log Number  8 "},
                      BadLog{INT_MIN, "Error Invalid ClearLogsCat 4354 Log Number  -2147483648 "},
                      BadLog{INT_MAX, "Error Invalid ClearLogsCat 4354 Log Number  2147483647 "}));

class ClearLogUnconnected : public qtest::Simulated {};

TEST_F(ClearLogUnconnected, FailsAtTheFirstWriteWithoutTraffic)
{
    DisconnectQuentar();
    // The log number is checked before the connection matters: 8 gives -4 even when disconnected,
    // while the valid 3 gets as far as the first write and gives -1, the same result as a refused
    // write.
    EXPECT_EQ(writeQLrFlag4354(8), -4);
    EXPECT_STREQ(GetLastQProgramError(), "Error Invalid ClearLogsCat 4354 Log Number  8 ");
    EXPECT_EQ(writeQLrFlag4354(3), -1);
    EXPECT_STREQ(GetLastQProgramError(), "Write 1 error, 4354  3 ");
    EXPECT_TRUE(sim.events().empty());
}

}  // namespace
