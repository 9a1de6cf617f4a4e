// The shared state at load, the accessors, and what the exports do without
// a connection.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "fixture.h"
#include "quentardll.h"

namespace {

// Each test runs in a process of its own, so this sees the state at load.
TEST(LoadState, EverythingStartsEmpty)
{
    // The name is a null pointer at load, while the unit and error text are empty strings, so a
    // host must test the name before reading it.
    EXPECT_EQ(GetLastQFieldName(), nullptr);
    EXPECT_EQ(GetLastQFieldNumber(), 0);
    EXPECT_EQ(GetLastQModbus(), 0);
    EXPECT_EQ(GetLastQrawDat(), 0);
    EXPECT_STREQ(GetLastQFieldSufx(), "");
    EXPECT_STREQ(GetLastQProgramError(), "");
    EXPECT_EQ(TestQuentarDll(), 1);
}

TEST(LoadState, AccessorsChangeNothing)
{
    for (int i = 0; i < 3; ++i) {
        // EXPECT_EQ on two char pointers compares addresses, not text: both calls must return the
        // same buffer.
        EXPECT_EQ(GetLastQFieldSufx(), GetLastQFieldSufx());
        EXPECT_EQ(GetLastQProgramError(), GetLastQProgramError());
        EXPECT_EQ(GetLastQFieldName(), nullptr);
        EXPECT_EQ(GetLastQrawDat(), 0);
        EXPECT_EQ(TestQuentarDll(), 1);
    }
}

// The simulator would list an opened connection as an event, so an empty list shows that the call
// failed without reaching it.
class NoConnection : public qtest::Simulated {};

TEST_F(NoConnection, EepromCommitFailsWithItsMessageAndSendsNothing)
{
    EXPECT_EQ(ForceEpromUpdateWrite(), -1);
    EXPECT_STREQ(GetLastQProgramError(), "Failed To Save Update(s) To EEprom");
    EXPECT_TRUE(sim.events().empty());
}

TEST_F(NoConnection, ReadGivesProgramErrorAndKeepsTheErrorText)
{
    DisconnectQuentar();  // leaves a message of its own
    // Copied into a string because the accessor returns a shared buffer: through a saved pointer
    // the comparison below could not fail.
    const std::string before = GetLastQProgramError();
    EXPECT_STREQ(GetFormatedQuentarFldVal(14), "ProgramError");
    EXPECT_EQ(before, GetLastQProgramError());
    // The record describes the field that could not be read.
    EXPECT_EQ(GetLastQFieldNumber(), 14);
    EXPECT_EQ(GetLastQModbus(), 4115);
    // A read that yields no number records 9999, replacing the 0 held at load.
    EXPECT_EQ(GetLastQrawDat(), 9999);
    EXPECT_TRUE(sim.events().empty());
}

class Accessors : public qtest::Connected {};

TEST_F(Accessors, ReturnTheSameBuffersWithNewContents)
{
    const char *unit = GetLastQFieldSufx();
    const char *error = GetLastQProgramError();
    sim.set(4115, 272);
    const char *first = GetFormatedQuentarFldVal(14);
    EXPECT_STREQ(first, "27.2");
    EXPECT_STREQ(unit, "Volts");
    sim.set(4119, 350);
    const char *second = GetFormatedQuentarFldVal(18);
    // Both reads share one buffer: the 27.2 made from raw 272 is overwritten and the first pointer
    // now shows 350. A host must copy a value before the next read.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "350");
    EXPECT_STREQ(unit, "Watts");
    EXPECT_EQ(unit, GetLastQFieldSufx());

    EXPECT_STREQ(GetFormatedQuentarFldVal(318), "ProgramError");
    EXPECT_EQ(error, GetLastQProgramError());
    EXPECT_STREQ(error, "Feild_Invalid");
}

TEST_F(Accessors, AnEarlierMessageSurvivesLaterSuccess)
{
    // Leaves the message that the successful calls below must not clear, so success shows in the
    // return values, not in the text.
    EXPECT_STREQ(GetQFieldByBlock(9, 0), "ProgramError");
    ASSERT_STREQ(GetLastQProgramError(), "InvalidBlockError");
    EXPECT_STRNE(GetFormatedQuentarFldVal(14), "ProgramError");
    EXPECT_STRNE(GetQFieldByBlock(2, 1), "ProgramError");
    EXPECT_GE(writeQ16StringRegister(48, "288"), 0);
    EXPECT_EQ(ForceEpromUpdateWrite(), 1);
    EXPECT_STREQ(GetLastQProgramError(), "InvalidBlockError");
}

TEST_F(Accessors, RecordTheLastFieldWithoutSign)
{
    // Two registers of all ones make 0xFFFFFFFF, which is -1 as a signed 32-bit raw value.
    sim.set(20492, {0xFFFF, 0xFFFF});
    GetFormatedQuentarFldVal(316);
    EXPECT_EQ(GetLastQFieldNumber(), 316);
    EXPECT_EQ(GetLastQModbus(), 20492);
    EXPECT_EQ(GetLastQrawDat(), -1);
    EXPECT_GE(GetLastQFieldNumber(), 0);
    EXPECT_GE(GetLastQModbus(), 0);
}

// The library prints nothing on standard output, whatever happens.
TEST_F(Accessors, NothingReachesStandardOutput)
{
    qtest::Capture out(stdout);
    GetFormatedQuentarFldVal(0);
    GetFormatedQuentarFldVal(109);
    GetFormatedQuentarFldVal(9000);
    GetQFieldByBlock(3, 7);
    writeQ16StringRegister(66, "100");
    SetWriteLockPassword("1234");
    // The queued exception makes the next read fail, so the path that prints the library's text on
    // standard error is covered too.
    sim.push_fault({qsim::Fault::Kind::Exception, 2});
    GetFormatedQuentarFldVal(109);
    DisconnectQuentar();
    DisconnectQuentar();
    ConnectToQuentar("", 1);
    EXPECT_EQ(out.text(), "");
}

}  // namespace
