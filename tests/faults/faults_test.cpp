// Every operation that talks to the controller, against every way the
// controller or the network can fail it: each Modbus exception the
// controller sends, a connection closed before or in the middle of the
// answer, truncated and malformed answers, an answer that stops coming, and
// a controller that has gone away between two calls.
//
// For each pair: the operation's own failure result and texts, the state it
// leaves, the connection still in place (no new connection to the
// controller), the process alive (SIGPIPE is left at its default, which would
// end it), the next call on the same connection, and the next call on a
// fresh connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_helpers.h"

namespace {

using ftest::Outcome;
using ftest::Snapshot;
using qsim::Fault;
using K = qsim::Fault::Kind;

// ---- the operations ------------------------------------------------------

enum class Op {
    Read1,          // one-register field: 14, battery volts
    Read2,          // two-register field: 25, lifetime kWh
    ReadMac,        // field 5, three registers
    ReadName,       // field 109, four registers; prints the library text
    Block,          // block 2 item 1: field 14 under its block name
    Write,          // writeQ16StringRegister: the write itself
    WriteReadBack,  // writeQ16StringRegister: the read-back after the write
    Eeprom,         // ForceEpromUpdateWrite
    Password,       // SetWriteLockPassword
    ClearLog,       // writeQLrFlag4354: its first write
    Connect,        // ConnectToQuentar: the detection read
};

const char *op_name(Op op)
{
    switch (op) {
    case Op::Read1:
        return "Read1";
    case Op::Read2:
        return "Read2";
    case Op::ReadMac:
        return "ReadMac";
    case Op::ReadName:
        return "ReadName";
    case Op::Block:
        return "Block";
    case Op::Write:
        return "Write";
    case Op::WriteReadBack:
        return "WriteReadBack";
    case Op::Eeprom:
        return "Eeprom";
    case Op::Password:
        return "Password";
    case Op::ClearLog:
        return "ClearLog";
    case Op::Connect:
        return "Connect";
    }
    return "?";
}

bool is_text_read(Op op)
{
    return op == Op::Read1 || op == Op::Read2 || op == Op::ReadMac || op == Op::ReadName ||
           op == Op::Block;
}

// ---- the faults ----------------------------------------------------------

enum class After {
    Works,     // the connection still carries the next transaction
    Dead,      // the controller closed it: every later transaction fails
    Trickles,  // the rest of the answer keeps coming for seconds
};

struct FaultCase {
    const char *name;
    Fault fault;
    bool gone_away = false;    // the simulator stops before the call instead
    const char *library_text;  // modbus_strerror of the failure (reads of 4101)
    After after;
    // libmodbus 3.1.6 sizes a reply by its function code and refuses a
    // protocol identifier only when both of its bytes are set, so these
    // replies are taken as they are: the value must then be the right one.
    bool may_be_taken = false;
    int waits_ms = 0;  // how long the library waits before it gives up
};

// clang-format off
const FaultCase kFaults[] = {
    // name, fault, gone away, library text, after, may be taken, waits (ms)
    {"Exception1", {K::Exception, 1}, false, "Illegal function", After::Works, false, 0},
    {"Exception2", {K::Exception, 2}, false, "Illegal data address", After::Works, false, 0},
    {"Exception3", {K::Exception, 3}, false, "Illegal data value", After::Works, false, 0},
    {"Exception4", {K::Exception, 4}, false, "Slave device or server failure", After::Works, false, 0},
    {"Exception6", {K::Exception, 6}, false, "Slave device or server is busy", After::Works, false, 0},
    {"ClosedBeforeAnswer", {K::Close}, false, "Connection reset by peer", After::Dead, false, 0},
    {"ClosedMidAnswer", {K::CloseMidAnswer}, false, "Connection reset by peer", After::Dead, false, 0},
    {"Truncated", {K::Truncated}, false, "Connection timed out", After::Works, false, 500},
    {"BadLength", {K::BadLength}, false, nullptr, After::Works, true, 0},
    {"BadProtocolId", {K::BadProtocolId}, false, nullptr, After::Works, true, 0},
    {"BadTransactionId", {K::BadTransactionId}, false, "Invalid data", After::Works, false, 0},
    {"BadFunctionCode", {K::BadFunctionCode}, false, "Invalid data", After::Works, false, 0},
    // 0.6 s between bytes, beyond the 0.5 s byte timeout
    {"BytesStopComing", {K::ByteByByte, 0, 600}, false, "Connection timed out", After::Trickles,
     false, 500},
    {"ControllerGone", {}, true, nullptr, After::Dead, false, 0},
};
// clang-format on

// ---- the fixture -----------------------------------------------------------

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kBattVolts[] = "Battery Volts";
constexpr char kBlockName[] = "Battery Volts         ";
constexpr char kPasswordFailed[] = "  Writing Password To Reg 20492 Failed ";

struct Case {
    Op op;
    const FaultCase *fault;
};

void PrintTo(const Case &c, std::ostream *os) { *os << op_name(c.op) << " / " << c.fault->name; }

class FaultMatrix : public qtest::Connected, public ::testing::WithParamInterface<Case> {
  protected:
    void SetUp() override
    {
        ftest::default_sigpipe();
        qtest::Connected::SetUp();
        if (HasFatalFailure())
            return;
        sim.set(4115, 272);
        sim.set(4126, {100, 1});
        sim.set(4106, {258, 772, 1286});
        sim.set(4210, {0x7551, 0x6E65, 0x0074, 0});  // "Quent"
        sim.set(4132, 253);
    }

    // A known state before each call: an error text, then a read with a
    // unit, so that what a failure keeps and what it replaces both show.
    void prime()
    {
        ASSERT_STREQ(GetFormatedQuentarFldVal(318), "ProgramError");
        ASSERT_STREQ(GetFormatedQuentarFldVal(31), "25.3");
        ASSERT_STREQ(GetLastQFieldSufx(), "deg C");
        ASSERT_STREQ(GetLastQProgramError(), "Feild_Invalid");
    }

    Outcome run(Op op)
    {
        Outcome o;
        o.before = Snapshot::take();
        qtest::Capture err(stderr);
        const auto start = ftest::Clock::now();
        switch (op) {
        case Op::Read1:
            o.value = GetFormatedQuentarFldVal(14);
            break;
        case Op::Read2:
            o.value = GetFormatedQuentarFldVal(25);
            break;
        case Op::ReadMac:
            o.value = GetFormatedQuentarFldVal(5);
            break;
        case Op::ReadName:
            o.value = GetFormatedQuentarFldVal(109);
            break;
        case Op::Block:
            o.value = GetQFieldByBlock(2, 1);
            break;
        case Op::Write:
        case Op::WriteReadBack:
            o.result = writeQ16StringRegister(4150, "270");
            break;
        case Op::Eeprom:
            o.result = ForceEpromUpdateWrite();
            break;
        case Op::Password:
            o.result = SetWriteLockPassword("1234");
            break;
        case Op::ClearLog:
            o.result = writeQLrFlag4354(3);
            break;
        case Op::Connect:
            o.result = ConnectToQuentar(kLoopback, sim.port());
            break;
        }
        o.took = std::chrono::duration_cast<std::chrono::milliseconds>(ftest::Clock::now() - start);
        o.err_stream = err.text();
        o.after = Snapshot::take();
        if (is_text_read(op))
            o.result = o.value != "ProgramError";
        return o;
    }

    // The last-field record of a read of field 14, 25, 5 or 109.
    static void expect_field(const Snapshot &s, const char *name, int index, int reg)
    {
        EXPECT_TRUE(s.has_name);
        EXPECT_EQ(s.name, name);
        EXPECT_EQ(s.index, index);
        EXPECT_EQ(s.reg, reg);
    }

    // A text read that worked: value, unit and record.
    static void expect_read(Op op, const Outcome &o)
    {
        const Snapshot &a = o.after;
        switch (op) {
        case Op::Read1:
        case Op::Block:
            EXPECT_EQ(o.value, "27.2");
            EXPECT_EQ(a.unit, "Volts");
            expect_field(a, op == Op::Block ? kBlockName : kBattVolts, 14, 4115);
            EXPECT_EQ(a.raw, 272);
            break;
        case Op::Read2:
            EXPECT_EQ(o.value, "65636");
            EXPECT_EQ(a.unit, " kWh");
            expect_field(a, "Lifetime kW-Hours", 25, 4126);
            EXPECT_EQ(a.raw, 65636);
            break;
        case Op::ReadMac:
            EXPECT_EQ(o.value, "05:06:03:04:01:02");
            EXPECT_EQ(a.unit, " ");
            expect_field(a, "UNIT MAC Address", 5, 4106);
            EXPECT_EQ(a.raw, 9999);
            break;
        case Op::ReadName:
            EXPECT_EQ(o.value, "Quent");
            EXPECT_EQ(a.unit, " ");
            expect_field(a, "ID Name", 109, 4210);
            EXPECT_EQ(a.raw, 9999);
            break;
        case Op::Write:
        case Op::WriteReadBack:
        case Op::Eeprom:
        case Op::Password:
        case Op::ClearLog:
        case Op::Connect:
            ADD_FAILURE() << "not a text read";
            break;
        }
    }

    void expect_success(Op op, const Outcome &o)
    {
        const Snapshot &a = o.after;
        switch (op) {
        case Op::Read1:
        case Op::Block:
        case Op::Read2:
        case Op::ReadMac:
        case Op::ReadName:
            expect_read(op, o);
            break;
        case Op::Write:
        case Op::WriteReadBack:
            EXPECT_EQ(o.result, 270);
            EXPECT_EQ(sim.get(4150), 270);
            ftest::expect_same(o.before, a);
            break;
        case Op::Eeprom:
        case Op::Password:
            EXPECT_EQ(o.result, 1);
            ftest::expect_same(o.before, a);
            break;
        case Op::ClearLog:
            ADD_FAILURE() << "the log clearing is only called to fail";
            break;
        case Op::Connect:
            EXPECT_EQ(o.result, 251);
            ftest::expect_same(o.before, a);
            break;
        }
        if (op != Op::Connect) {
            EXPECT_EQ(o.err_stream, "");
        }
    }

    // `library_text`: what modbus_strerror says; null when it may vary.
    static void expect_failure(Op op, const Outcome &o, const char *library_text)
    {
        const Snapshot &b = o.before;
        const Snapshot &a = o.after;
        if (is_text_read(op)) {
            EXPECT_EQ(o.value, "ProgramError");
            // The unit stays the previous field's; the record names the new
            // field; no raw value.
            EXPECT_EQ(a.unit, b.unit);
            EXPECT_EQ(a.raw, 9999);
        }
        switch (op) {
        case Op::Read1:
            expect_field(a, kBattVolts, 14, 4115);
            break;
        case Op::Read2:
            expect_field(a, "Lifetime kW-Hours", 25, 4126);
            break;
        case Op::ReadMac:
            expect_field(a, "UNIT MAC Address", 5, 4106);
            break;
        case Op::ReadName:
            expect_field(a, "ID Name", 109, 4210);
            break;
        case Op::Block:
            expect_field(a, kBlockName, 14, 4115);
            break;
        case Op::Write:
        case Op::WriteReadBack:
        case Op::Eeprom:
        case Op::Password:
        case Op::ClearLog:
        case Op::Connect:
            // Writes and connecting leave the unit and the record alone.
            EXPECT_EQ(a.unit, b.unit);
            EXPECT_EQ(a.has_name, b.has_name);
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.index, b.index);
            EXPECT_EQ(a.reg, b.reg);
            EXPECT_EQ(a.raw, b.raw);
            break;
        }
        expect_failure_message(op, o, library_text);
    }

    // The error text and the line on standard error of a failed text read.
    static void expect_read_failure_message(Op op, const Outcome &o, const char *library_text)
    {
        const Snapshot &b = o.before;
        const Snapshot &a = o.after;
        switch (op) {
        case Op::Read1:
        case Op::Read2:
        case Op::ReadMac:
            EXPECT_EQ(a.error, b.error);
            EXPECT_EQ(o.err_stream, "");
            break;
        case Op::ReadName:
            EXPECT_EQ(a.error, b.error);
            if (library_text != nullptr) {
                EXPECT_EQ(o.err_stream, std::string(library_text) + "\n");
            } else {
                expect_one_line(o.err_stream);
            }
            break;
        case Op::Block:
            EXPECT_EQ(a.error, "ReadBlockFieldError");
            EXPECT_EQ(o.err_stream, "");
            break;
        case Op::Write:
        case Op::WriteReadBack:
        case Op::Eeprom:
        case Op::Password:
        case Op::ClearLog:
        case Op::Connect:
            ADD_FAILURE() << "not a text read";
            break;
        }
    }

    // A connection whose detection read failed.
    static void expect_detection_failure(const Outcome &o, const char *library_text)
    {
        EXPECT_EQ(o.result, -3);
        if (library_text != nullptr) {
            const std::string line = std::string(library_text) + "\n";
            EXPECT_EQ(o.after.error, line);
            EXPECT_EQ(o.err_stream, line);
        } else {
            expect_one_line(o.after.error);
            EXPECT_EQ(o.err_stream, o.after.error);
        }
    }

    // The result, the error text and the line on standard error of a
    // failed operation.
    static void expect_failure_message(Op op, const Outcome &o, const char *library_text)
    {
        const Snapshot &b = o.before;
        const Snapshot &a = o.after;
        if (is_text_read(op)) {
            expect_read_failure_message(op, o, library_text);
            return;
        }
        switch (op) {
        case Op::Write:
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(a.error, "Error While Writing to Quentar");
            break;
        case Op::WriteReadBack:
            EXPECT_EQ(o.result, -3);
            EXPECT_EQ(a.error, "Bad Check Sum, Read Not = Write");
            break;
        case Op::Eeprom:
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(a.error, "Failed To Save Update(s) To EEprom");
            break;
        case Op::Password:
            EXPECT_EQ(o.result, -1);
            // Appended, as far as the 63 characters allow.
            EXPECT_EQ(a.error, (b.error + kPasswordFailed).substr(0, 63));
            break;
        case Op::ClearLog:
            EXPECT_EQ(o.result, -1);
            EXPECT_EQ(a.error, "Write 1 error, 4354  3 ");
            break;
        case Op::Connect:
            expect_detection_failure(o, library_text);
            break;
        case Op::Read1:
        case Op::Read2:
        case Op::ReadMac:
        case Op::ReadName:
        case Op::Block:
            ADD_FAILURE() << "a text read";
            break;
        }
        if (op != Op::Connect) {
            EXPECT_EQ(o.err_stream, "");
        }
    }

    static void expect_one_line(const std::string &text)
    {
        ASSERT_GE(text.size(), 2u) << text;
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    }

    // The call made after the failed one: the same operation, except that
    // the log clearing (7 s) and connecting (which would replace the
    // connection) are followed by a read.
    static Op follow_up(Op op) { return op == Op::ClearLog || op == Op::Connect ? Op::Read1 : op; }
};

TEST_P(FaultMatrix, FailsAsDocumentedAndRecovers)
{
    const Op op = GetParam().op;
    const FaultCase &f = *GetParam().fault;
    ASSERT_NO_FATAL_FAILURE(prime());
    sim.clear_events();  // from here on, count the connections opened

    if (f.gone_away) {
        sim.stop();
        ASSERT_EQ(sim.open_connections(), 0);
    } else {
        if (op == Op::WriteReadBack)
            sim.push_fault({K::Pass});
        sim.push_fault(f.fault);
    }

    const Outcome o = run(op);

    if (op == Op::Connect && f.gone_away) {
        // Nothing listens any more: the connection attempt itself fails, and
        // the connection that stood before is gone.
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.after.error, "Quentar Connection failed:Connection refused\n");
        EXPECT_EQ(o.err_stream, "Quentar Connection failed: Connection refused");
        EXPECT_EQ(DisconnectQuentar(), -1);
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
        expect_success(Op::Read1, run(Op::Read1));
        return;
    }

    if (op == Op::ClearLog) {
        // No 1000 ms pause after a failed first write, and no second write.
        EXPECT_LT(o.took.count(), f.waits_ms + 900);
        EXPECT_LE(sim.requests().size(), 1u);
    }
    if (f.may_be_taken && o.result > 0) {
        SCOPED_TRACE("the reply was taken");
        expect_success(op, o);
    } else {
        SCOPED_TRACE("the call failed");
        expect_failure(op, o, op == Op::Connect || op == Op::ReadName ? f.library_text : nullptr);
    }
    // No reconnection behind the host's back: only ConnectToQuentar opens one.
    const int opened_by_call = op == Op::Connect ? 1 : 0;
    EXPECT_EQ(ftest::opened(sim), opened_by_call);

    // The same connection, once more, right away.
    const Op next = follow_up(op);
    if (f.after != After::Trickles) {
        const Outcome again = run(next);
        if (f.after == After::Works) {
            SCOPED_TRACE("next call on the same connection");
            expect_success(next, again);
        } else {
            SCOPED_TRACE("next call on the dead connection");
            // A write and read-back fails at its write now.
            expect_failure(next == Op::WriteReadBack ? Op::Write : next, again, nullptr);
        }
        EXPECT_EQ(ftest::opened(sim), opened_by_call);
    }

    // The connection context was still in place.
    EXPECT_EQ(DisconnectQuentar(), 1);

    // A fresh connection works.
    sim.clear_faults();
    if (f.gone_away) {
        ASSERT_TRUE(sim.start());
    }
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    ASSERT_NO_FATAL_FAILURE(prime());
    SCOPED_TRACE("next call on a fresh connection");
    expect_success(next, run(next));
}

std::vector<Case> all_cases()
{
    const Op ops[] = {Op::Read1,    Op::Read2,    Op::ReadMac,       Op::ReadName,
                      Op::Block,    Op::Write,    Op::WriteReadBack, Op::Eeprom,
                      Op::Password, Op::ClearLog, Op::Connect};
    std::vector<Case> cases;
    for (const Op op : ops)
        for (const FaultCase &f : kFaults)
            // Without the controller the write fails before any read-back;
            // a log clearing whose first write goes through takes 7 s.
            if (!(op == Op::WriteReadBack && f.gone_away) &&
                !(op == Op::ClearLog && f.may_be_taken))
                cases.push_back({op, &f});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(op_name(p.param.op)) + "_" + p.param.fault->name;
                         });

}  // namespace
