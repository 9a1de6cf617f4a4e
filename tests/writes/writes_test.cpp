// Register writes with read-back, the EEPROM save and the write-lock
// password: what goes over the wire, the results, and the error text.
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

// A register number, one above its PDU address: sim.get and sim.set take 4165 as it stands, while
// expect_read and fault_after_write need kAuxFunctionRegister - 1, which is 4164.
constexpr int kAuxFunctionRegister = 4165;  // a plain 16-bit setting
constexpr char kWriteFailed[] = "Error While Writing to Quentar";
constexpr char kCheckFailed[] = "Bad Check Sum, Read Not = Write";
constexpr char kEepromFailed[] = "Failed To Save Update(s) To EEprom";
// The two leading spaces and the trailing one belong to the text. This message is appended to the
// error text already there, so its exact length of 39 characters decides where the cut at 63 falls
// in the tests below.
constexpr char kPasswordFailed[] = "  Writing Password To Reg 20492 Failed ";
constexpr char kNotConnected[] = "CloseQuentar- Quentar Already Disconected";

// Queued with push_fault before a call, this spoils that call's write; the request after it is
// answered normally again.
const Fault kRefuse{Fault::Kind::RefuseWrite};
const Fault kException{Fault::Kind::Exception, 4};

// ---- Which register a number names -------------------------------------------

struct Target {
    // In the cases below, indices up to 298 map to 4100 plus the index, 299 starts again at 16384
    // and 305 at 20480. From 318 on the value is a register number and the address is one less, so
    // 317 gives 20492 but 318 gives 317.
    int number;      // field index 0-317, or register number 318-65536
    int address;     // PDU address of the one register written and read back
    int result = 7;  // -3 where the register does not read back what was written
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Target. Without it a failing case would be shown as raw bytes.
void PrintTo(const Target &c, std::ostream *os) { *os << c.number << " -> " << c.address; }

class WriteTarget : public qtest::Connected, public ::testing::WithParamInterface<Target> {};

TEST_P(WriteTarget, WritesAndReadsBackOneRegister)
{
    const Target &c = GetParam();
    EXPECT_EQ(writeQ16StringRegister(c.number, "7"), c.result) << error_text();
    const std::vector<Event> sent = requests();
    // An ASSERT, because the lines below index both events; with fewer of them the test has to
    // stop here.
    ASSERT_EQ(sent.size(), 2u);
    expect_write(sent[0], c.address, 7);
    expect_read(sent[1], c.address);
    if (c.result == 7)
        EXPECT_EQ(sim.get(c.address + 1), 7);
    else
        EXPECT_EQ(error_text(), kCheckFailed);
}

INSTANTIATE_TEST_SUITE_P(Numbers, WriteTarget,
                         ::testing::Values(
                             // Field indices, read-only fields and continuation rows included.
                             Target{0, 4100}, Target{10, 4110}, Target{64, 4164}, Target{111, 4211},
                             Target{298, 4398}, Target{299, 16384}, Target{305, 20480},
                             // 20493 takes half a password and goes on reading
                             // the serial number.
                             Target{317, 20492, -3},
                             // Register numbers.
                             Target{318, 317}, Target{4101, 4100}, Target{4165, 4164},
                             Target{20493, 20492, -3}, Target{65536, 65535}));

class WriteNumber : public qtest::Connected, public ::testing::WithParamInterface<int> {};

TEST_P(WriteNumber, OutsideTheRegistersIsRefusedUnsent)
{
    // -1 and 65537 lie just outside the accepted range 0-65536, and the two INT limits are its far
    // ends.
    EXPECT_EQ(writeQ16StringRegister(GetParam(), "7"), -4);
    EXPECT_EQ(error_text(), "Register_Invalid");
    // With a valid number a null text gives -1, so -4 here shows that the number is checked before
    // the text.
    EXPECT_EQ(writeQ16StringRegister(GetParam(), nullptr), -4);  // the number comes first
    EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Numbers, WriteNumber, ::testing::Values(-1, 65537, INT_MIN, INT_MAX));

// ---- The pause after the MPPT mode ---------------------------------------------

class MpptModeWrite : public qtest::Connected, public ::testing::WithParamInterface<int> {};

TEST_P(MpptModeWrite, ReadBackComesTwoSecondsLater)
{
    // Starts from a value other than 3, so that a result of 3 can only come from the write.
    sim.set(4164, 11);
    EXPECT_EQ(writeQ16StringRegister(GetParam(), "3"), 3) << error_text();
    const std::vector<Event> sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    expect_write(sent[0], 4163, 3);
    expect_read(sent[1], 4163);
    // Measured between the two requests as the simulator logged them, so it is the gap on the wire
    // and not the length of the call.
    EXPECT_GE(ms_between(sent[0], sent[1]), 2000);
}

// By field index and by register number.
INSTANTIATE_TEST_SUITE_P(Numbers, MpptModeWrite, ::testing::Values(63, 4164));

class Writes : public qtest::Connected {};

TEST_F(Writes, OtherRegistersAreReadBackAtOnce)
{
    // The direct neighbours of index 63 and register number 4164, on both sides and in both
    // numberings. A pause tied to a register one off would show up here.
    for (const int number : {62, 64, 4163, 4165}) {
        // Each round expects exactly two requests, so those of the round before have to go first.
        sim.clear_events();
        ASSERT_GE(writeQ16StringRegister(number, "1"), 0) << number;
        const std::vector<Event> sent = requests();
        ASSERT_EQ(sent.size(), 2u) << number;
        // The limit leaves room for a slow machine and is still well below the two seconds of the
        // MPPT mode pause.
        EXPECT_LT(ms_between(sent[0], sent[1]), 1000) << number;
    }
}

TEST_F(Writes, RefusedWriteHasNoReadBackAndNoPause)
{
    for (const int number : {63, 4164, kAuxFunctionRegister}) {
        // Both seeds differ from the 2 that is written, so the checks after the loop can tell a
        // refused write from one that took effect.
        sim.set(4164, 11);
        sim.set(kAuxFunctionRegister, 73);
        sim.clear_events();
        sim.push_fault(kRefuse);
        EXPECT_EQ(writeQ16StringRegister(number, "2"), -1) << number;
        EXPECT_EQ(error_text(), kWriteFailed);
        // The next request follows right away, and it is not a read-back.
        EXPECT_STRNE(GetFormatedQuentarFldVal(14), "ProgramError");
        // The two requests are the refused write and the read of field 14 at address 4114. A
        // read-back would make a third one, and a pause after the refusal would widen the gap
        // between these two.
        const std::vector<Event> sent = requests();
        ASSERT_EQ(sent.size(), 2u) << number;
        // Function 6 is Modbus "write single register".
        EXPECT_EQ(sent[0].function, 6);
        expect_read(sent[1], 4114);
        EXPECT_LT(ms_between(sent[0], sent[1]), 1000) << number;
    }
    EXPECT_EQ(sim.get(4164), 11);
    EXPECT_EQ(sim.get(kAuxFunctionRegister), 73);
}

TEST_F(Writes, ReadBackThatDiffersIsACheckFailure)
{
    // The fault changes only the answer to the read: 5 is written, 6 comes back, and the register
    // itself holds 5 as checked below.
    sim.push_fault({Fault::Kind::ReadValue, 2, 0, 6});
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "5"), -3);
    EXPECT_EQ(error_text(), kCheckFailed);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(sim.get(kAuxFunctionRegister), 5);

    // The read-back value is the result, 0-65535.
    sim.push_fault({Fault::Kind::ReadValue, 2, 0, 65535});
    // The text "-1" goes out as the 16-bit value 65535 and the forced read-back matches it. The
    // result is therefore 65535, which cannot be mistaken for the -1 of a failed write.
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "-1"), 65535);
}

TEST_F(Writes, NullTextIsAFailedWriteUnsent)
{
    // The same result and text as for a write the controller refused; only the missing request
    // tells the two apart.
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, nullptr), -1);
    EXPECT_EQ(error_text(), kWriteFailed);
    EXPECT_TRUE(requests().empty());
}

class HookedWrite : public wtest::Hooked {};

TEST_F(HookedWrite, FailedReadBackIsACheckFailure)
{
    // The exception has to be queued once the write of 5 to address 4164 has gone through. Pushed
    // beforehand, it would hit the write and give -1 instead of -3.
    fault_after_write(kAuxFunctionRegister - 1, 5, kException);
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "5"), -3);
    EXPECT_EQ(error_text(), kCheckFailed);
    const std::vector<Event> sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    expect_read(sent[1], kAuxFunctionRegister - 1);
    // The connection is still used.
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "6"), 6);
}

// ---- EEPROM save -------------------------------------------------------------

TEST_F(Writes, EepromSaveIsOneWriteOf4To4160)
{
    EXPECT_EQ(ForceEpromUpdateWrite(), 1);
    const std::vector<Event> sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // Address 4159 is register 4160. Unlike a register write, the save is not read back, so this
    // is the only request.
    expect_write(sent[0], 4159, 4);
    EXPECT_EQ(sim.eeprom_saves(), 1);
}

TEST_F(Writes, EepromSaveFailure)
{
    sim.push_fault(kException);
    EXPECT_EQ(ForceEpromUpdateWrite(), -1);
    EXPECT_EQ(error_text(), kEepromFailed);
    // One request also shows that a failed save is not tried again.
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(sim.eeprom_saves(), 0);
}

// ---- Password ----------------------------------------------------------------

TEST_F(Writes, PasswordFailureWithEmptyErrorText)
{
    // A fresh process (each case runs in its own under ctest) and a
    // successful connection leave the error text empty.
    if (!error_text().empty())
        GTEST_SKIP() << "needs an empty error text; run this case on its own";
    sim.push_fault(kException);
    EXPECT_EQ(SetWriteLockPassword("305419896"), -1);
    EXPECT_EQ(error_text(), kPasswordFailed);
    EXPECT_EQ(error_text().size(), 39u);

    // A second failure appends as far as 63 characters go.
    sim.push_fault(kException);
    // The first message takes 39 of the 63 characters, so 24 of the second one fit and it ends in
    // "To Re".
    EXPECT_EQ(SetWriteLockPassword("305419896"), -1);
    EXPECT_EQ(error_text(), std::string(kPasswordFailed) + "  Writing Password To Re");
    EXPECT_EQ(error_text().size(), 63u);
}

TEST_F(Writes, PasswordFailureIsAppended)
{
    // Block 0 does not exist, so this puts a known text in place without sending a request, as the
    // count at the end confirms.
    GetQFieldByBlock(0, 0);
    ASSERT_EQ(error_text(), "InvalidBlockError");
    sim.push_fault(kException);
    EXPECT_EQ(SetWriteLockPassword("305419896"), -1);
    // 17 characters and 39 make 56, which is below the limit of 63, so nothing is cut.
    EXPECT_EQ(error_text(), std::string("InvalidBlockError") + kPasswordFailed);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Writes, PasswordFailureIsCutAt63Characters)
{
    sim.push_fault(kException);
    // A failed save replaces the error text instead of appending to it. That leaves 34 characters
    // in place and room for 29 of the password message.
    ASSERT_EQ(ForceEpromUpdateWrite(), -1);
    sim.push_fault(kException);
    EXPECT_EQ(SetWriteLockPassword("1"), -1);
    const std::string cut = std::string(kEepromFailed) + "  Writing Password To Reg 204";
    // Checks the expected string itself, so that a miscounted literal is not taken for a fault of
    // the library.
    EXPECT_EQ(cut.size(), 63u);
    EXPECT_EQ(error_text(), cut);

    // A full error text stays as it is.
    sim.push_fault(kException);
    EXPECT_EQ(SetWriteLockPassword("1"), -1);
    EXPECT_EQ(error_text(), cut);
}

TEST_F(Writes, NullPasswordFailsUnsent)
{
    GetQFieldByBlock(0, 0);
    // A null password is reported like one that failed on the wire, appended to the text in place,
    // but no request goes out.
    EXPECT_EQ(SetWriteLockPassword(nullptr), -1);
    EXPECT_EQ(error_text(), std::string("InvalidBlockError") + kPasswordFailed);
    EXPECT_TRUE(requests().empty());
}

// ---- What the writes leave alone ---------------------------------------------

TEST_F(Writes, SuccessesLeaveTheErrorText)
{
    // Puts a text in place that a success could wrongly clear; an empty one would prove nothing.
    GetQFieldByBlock(0, 0);
    ASSERT_EQ(error_text(), "InvalidBlockError");
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "9"), 9);
    EXPECT_EQ(ForceEpromUpdateWrite(), 1);
    EXPECT_EQ(SetWriteLockPassword("305419896"), 1);
    EXPECT_EQ(error_text(), "InvalidBlockError");
}

TEST_F(Writes, ValueTextUnitAndRecordAreNotTouched)
{
    // Register 4115 is field 14, which is held in tenths of a volt: 265 reads as "26.5".
    sim.set(4115, 265);
    const char *value = GetFormatedQuentarFldVal(14);
    ASSERT_STREQ(value, "26.5");
    const char *name = GetLastQFieldName();
    // Copied, so that the comparison at the end is with the unit as it was now. The value and name
    // stay pointers, because the test is also about the memory behind them.
    const std::string unit = GetLastQFieldSufx();
    ASSERT_EQ(unit, "Volts");

    // From here on the write functions run through successes and through the failures -1, -3 and
    // -4, since each path could disturb the record of the last read.
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "9"), 9);
    sim.push_fault(kRefuse);
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "9"), -1);
    sim.push_fault({Fault::Kind::ReadValue, 2, 0, 8});
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "9"), -3);
    EXPECT_EQ(writeQ16StringRegister(-1, "9"), -4);
    EXPECT_EQ(ForceEpromUpdateWrite(), 1);
    sim.push_fault(kException);
    EXPECT_EQ(ForceEpromUpdateWrite(), -1);
    EXPECT_EQ(SetWriteLockPassword("1"), 1);
    sim.push_fault(kException);
    EXPECT_EQ(SetWriteLockPassword("1"), -1);
    EXPECT_EQ(writeQLrFlag4354(0), -4);

    EXPECT_STREQ(value, "26.5");
    // Compares the pointers and not the characters: the name must still be the very same string.
    EXPECT_EQ(GetLastQFieldName(), name);
    EXPECT_EQ(GetLastQFieldNumber(), 14);
    EXPECT_EQ(GetLastQModbus(), 4115);
    EXPECT_EQ(GetLastQrawDat(), 265);
    EXPECT_EQ(GetLastQFieldSufx(), unit);
}

// ---- The controller's write lock -----------------------------------------------

class WriteLock : public qtest::Connected {
  protected:
    WriteLock() : qtest::Connected(options()) {}
    // Static, because it runs to build the argument of the base constructor, before this object's
    // own part exists.
    static qsim::Options options()
    {
        qsim::Options o = qtest::sim_options();
        // The same number as decimal 305419896, which is the form SetWriteLockPassword takes as
        // text.
        o.password = 0x12345678;
        return o;
    }
};

TEST_F(WriteLock, WritesAreRefusedUntilThePasswordIsSent)
{
    sim.set(kAuxFunctionRegister, 73);
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "5"), -1);
    EXPECT_EQ(error_text(), kWriteFailed);
    EXPECT_EQ(requests().size(), 1u);  // no read-back
    EXPECT_EQ(ForceEpromUpdateWrite(), -1);
    EXPECT_EQ(error_text(), kEepromFailed);

    // The controller takes a wrong password and stays locked.
    EXPECT_EQ(SetWriteLockPassword("12345678"), 1);
    EXPECT_FALSE(sim.unlocked());
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "5"), -1);
    EXPECT_EQ(sim.get(kAuxFunctionRegister), 73);

    EXPECT_EQ(SetWriteLockPassword("305419896"), 1);
    EXPECT_TRUE(sim.unlocked());
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "5"), 5);
    EXPECT_EQ(ForceEpromUpdateWrite(), 1);
    EXPECT_EQ(sim.eeprom_saves(), 1);
    // The last failure was the register write after the wrong password, which replaced the EEPROM
    // text.
    EXPECT_EQ(error_text(), kWriteFailed);  // the successes left it
}

// ---- Without a connection ------------------------------------------------------

class WritesUnconnected : public qtest::Simulated {};

TEST_F(WritesUnconnected, WritesFailWithoutTraffic)
{
    // There is nothing to disconnect, and that leaves a known error text for the checks below.
    DisconnectQuentar();
    ASSERT_STREQ(GetLastQProgramError(), kNotConnected);

    // Returns before anything else, the error text untouched.
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, "5"), -2);
    // The missing connection is checked before the number and the text: these arguments would give
    // -4 and -1 when connected.
    EXPECT_EQ(writeQ16StringRegister(-1, "5"), -2);
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, nullptr), -2);
    EXPECT_STREQ(GetLastQProgramError(), kNotConnected);

    // Appended behind the 41 characters as far as 63 go.
    EXPECT_EQ(SetWriteLockPassword("305419896"), -1);
    // 63 less 41 leaves 22 characters, which ends the message after "To " with its space.
    EXPECT_EQ(std::string(GetLastQProgramError()),
              std::string(kNotConnected) + "  Writing Password To ");

    EXPECT_EQ(ForceEpromUpdateWrite(), -1);
    EXPECT_STREQ(GetLastQProgramError(), kEepromFailed);

    // Looks at all events of the simulator and not only at requests, so even an attempt to connect
    // would show.
    EXPECT_TRUE(sim.events().empty());
}

}  // namespace
