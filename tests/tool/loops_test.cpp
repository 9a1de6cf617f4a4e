// watch and log: rows and refreshes, failed reads, connecting again, Ctrl-C.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "child.h"

namespace tooltest {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// "2024-05-01T12:00:00.250Z"
bool iso_time(const std::string &text)
{
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    return true;
}

int connections(const qsim::Simulator &sim)
{
    int n = 0;
    for (const qsim::Event &e : sim.events())
        n += e.kind == qsim::Event::Kind::Opened ? 1 : 0;
    return n;
}

class ToolLoops : public Triggered {
  protected:
    void SetUp() override
    {
        Triggered::SetUp();
        sim.set(4115, 259);  // battery 25.9 V
        sim.set(4116, 734);  // PV 73.4 V
    }
    static qsim::Fault exception()
    {
        qsim::Fault f;
        f.kind = qsim::Fault::Kind::Exception;
        f.code = 4;
        return f;
    }
    static qsim::Fault close()
    {
        qsim::Fault f;
        f.kind = qsim::Fault::Kind::Close;
        return f;
    }
};

TEST_F(ToolLoops, LogWritesACsvRowPerInterval)
{
    const Result r = quentar("log", {"--count", "3", "--interval", "0.05", "14", "4116", "19"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "time,battery_voltage (V),pv_voltage (V),charge_stage");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::size_t comma = rows[i].find(',');
        EXPECT_TRUE(iso_time(rows[i].substr(0, comma))) << rows[i];
        EXPECT_EQ(rows[i].substr(comma), ",25.9,73.4,float");
    }
    const Result plain = quentar("log", {"--count", "1", "--no-header", "14"});
    EXPECT_EQ(lines(plain.out).size(), 1u);
    // Three fields of one name, minutes turned into seconds, a field named twice.
    sim.set(4139, 3600);
    sim.set(4154, 7200);
    sim.set(4138, 5400);  // seconds, shown by the library in whole minutes
    const Result same = quentar("log", {"--count", "1", "38", "53", "135", "37", "37"});
    ASSERT_EQ(same.status, 0) << same.err;
    const auto both = lines(same.out);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], "time,absorb_time (s),absorb_time_2 (s),absorb_time_3 (s),"
                       "float_time_today (s)");
    EXPECT_EQ(both[1].substr(both[1].find(',')), ",3600,7200,0,5400");
}

// The second row's second read is answered with an exception: its cell
// stays empty, the controller still answers, so there is no reconnection.
TEST_F(ToolLoops, LogLeavesTheCellOfAFailedReadEmptyAndGoesOn)
{
    fault_after_read(4114, 2, exception());
    const Result r = quentar("log", {"--count", "3", "--interval", "0.05", "14", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].substr(rows[1].find(',')), ",25.9,73.4");
    EXPECT_EQ(rows[2].substr(rows[2].find(',')), ",25.9,");
    EXPECT_EQ(rows[3].substr(rows[3].find(',')), ",25.9,73.4");
    EXPECT_EQ(connections(sim), 1);
}

TEST_F(ToolLoops, LogJsonIsOneObjectALine)
{
    fault_after_read(4114, 2, exception());
    const Result r = quentar("log", {"--count", "2", "--interval", "0.05", "--json", "14", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    const json first = parse_json(rows[0]);
    const json second = parse_json(rows[1]);
    EXPECT_TRUE(iso_time(first["time"].get<std::string>()));
    EXPECT_EQ(first["fields"][0]["key"], "battery_voltage");
    EXPECT_EQ(first["fields"][0]["value"], 25.9);
    EXPECT_EQ(first["fields"][0]["unit"], "V");
    EXPECT_EQ(first["fields"][0]["raw"], 259);
    EXPECT_EQ(first["fields"][1]["register"], 4116);
    EXPECT_EQ(second["ok"], false);
    EXPECT_EQ(second["fields"][1]["ok"], false);
    EXPECT_TRUE(second["fields"][1]["value"].is_null());
}

// The controller drops the connection in the middle of the second round:
// the tool says so on standard error, connects again and goes on.
struct Loop {
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const Loop &c, std::ostream *os) { *os << c.name; }

class Reconnect : public ToolLoops, public ::testing::WithParamInterface<Loop> {};

TEST_P(Reconnect, AfterTheConnectionIsLost)
{
    fault_after_read(4114, 2, close());
    const Result r = quentar(GetParam().name, GetParam().args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("does not answer; connecting again"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("connected again"), std::string::npos) << r.err;
    EXPECT_EQ(connections(sim), 2);
    const auto rows = lines(r.out);
    ASSERT_GE(rows.size(), 3u);
    if (GetParam().name == "log") {
        EXPECT_EQ(rows.back().substr(rows.back().find(',')), ",25.9,73.4");
    } else {
        const json last = parse_json(rows.back());
        EXPECT_EQ(last["ok"], true);
        EXPECT_EQ(parse_json(rows[1])["ok"], false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, Reconnect,
    ::testing::Values(
        Loop{
            "log", {"--count", "3", "--interval", "0.05", "--no-header", "14", "15"}
},
        Loop{"watch", {"status", "--count", "3", "--interval", "0.05", "--json"}}),
    [](const auto &tp) { return tp.param.name; });

TEST_F(ToolLoops, WatchRefreshesInEachFormat)
{
    const Result human = quentar("watch", {"--count", "2", "--interval", "0.05"});
    ASSERT_EQ(human.status, 0) << human.err;
    const auto out = lines(human.out);
    EXPECT_EQ(out[0], "Quentar 250 TR, (Rev 3 ) (type 251) at " + endpoint());
    int refreshes = 0;
    for (const std::string &line : out)
        refreshes += line.rfind("Live status (block 2) at ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << "screen control on a pipe";

    const Result csv = quentar("watch", {"info", "--count", "2", "--interval", "0.05", "--csv"});
    const auto rows = lines(csv.out);
    ASSERT_EQ(rows.size(), 1u + 2 * 15);
    EXPECT_EQ(rows[0], "time,item,key,name,value,unit,text,raw,field,register,error");
    EXPECT_NE(rows[1].find(",0,device_model,Device Type/Revision,\"Quentar 250 TR, (Rev 3 )\",,"
                           "\"Quentar 250 TR, (Rev 3 )\",1019,0,4101,"),
              std::string::npos)
        << rows[1];

    const Result js =
        quentar("watch", {"settings", "--count", "2", "--interval", "0.05", "--json"});
    const auto docs = lines(js.out);
    ASSERT_EQ(docs.size(), 2u);
    for (const std::string &line : docs) {
        const json doc = parse_json(line);
        EXPECT_EQ(doc["block"], 3);
        EXPECT_EQ(doc["items"].size(), 25u);
        EXPECT_TRUE(iso_time(doc["time"].get<std::string>()));
    }
}

TEST_F(ToolLoops, WatchRefreshesInPlaceOnATerminal)
{
    const Result r = run_on_terminal(at("watch", {"--count", "2", "--interval", "0.05"}), {});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\x1b[H"), std::string::npos);
    EXPECT_NE(r.out.find("Ctrl-C to stop"), std::string::npos);
}

TEST_F(ToolLoops, CtrlCStopsWatchAndLogCleanly)
{
    for (const auto &[command, last] : {
             std::pair<std::string, std::string>{"watch", "Nite Minutes No Pwr"},
             std::pair<std::string, std::string>{"log",   "25.9"               }
    }) {
        bool sent = false;
        RunOptions options;
        options.on_output = [&, want = last](pid_t pid, const std::string &out) {
            if (!sent && out.find(want) != std::string::npos) {
                sent = true;
                kill(pid, SIGINT);
            }
        };
        const Result r =
            quentar(command,
                    command == "watch" ? std::vector<std::string>{"--interval", "0.05"}
                                       : std::vector<std::string>{"--interval", "0.05", "14"},
                    options);
        EXPECT_TRUE(sent) << command;
        EXPECT_FALSE(r.timed_out) << command;
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    }
}

// A controller that stops answering holds a read in the library for up to
// 10 s; Ctrl-C still ends watch and log at once.
TEST_F(ToolLoops, CtrlCDuringAStalledReadEndsAtOnce)
{
    for (const std::string command : {"watch", "log"}) {
        qsim::Fault stall;
        stall.kind = qsim::Fault::Kind::NoAnswer;
        stall.count = 100;
        fault_after_read(4114, 2, stall);  // from the second round on
        Clock::time_point sent{};
        RunOptions options;
        options.on_output = [&](pid_t pid, const std::string &out) {
            if (sent == Clock::time_point{} && out.find("25.9") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // now stalled
                sent = Clock::now();
                kill(pid, SIGINT);
            }
        };
        const std::vector<std::string> args =
            command == "watch" ? std::vector<std::string>{"--interval", "0.05", "--json"}
                               : std::vector<std::string>{"--interval", "0.05", "14", "15"};
        const Result r = quentar(command, args, options);
        const auto took = Clock::now() - sent;
        ASSERT_NE(sent, Clock::time_point{}) << command;
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_LT(took, std::chrono::seconds(3)) << command << " waited for the library";
        sim.clear_faults();
    }
}

// Whether the process's main thread waits inside a write to a pipe (the
// kernel names where a thread sleeps in /proc/PID/task/TID/wchan).
bool waits_on_a_pipe(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::ifstream in(path + "/wchan");
    std::string where;
    std::getline(in, where);
    return where.find("pipe_write") != std::string::npos;
}

// Whether `signal` sent to the process still waits for one of its threads
// to take it (/proc/PID/status, "ShdPnd" and "SigPnd" in hexadecimal).
bool pending(pid_t pid, int signal)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0)
                return true;
    return false;
}

// Ctrl-C while the tool waits to write (a pager that stopped reading, a slow
// terminal) is the stop asked for: status 0, not an output that failed.
TEST_F(ToolLoops, CtrlCWhileTheOutputWaitsStopsWithStatusZero)
{
    bool sent = false;
    bool waited = false;
    RunOptions options;
    options.on_output = [&](pid_t pid, const std::string &) {
        if (sent)
            return;
        // Nothing reads the pipe while this runs: it fills.
        waited = qtest::eventually([&] { return waits_on_a_pipe(pid); }, std::chrono::seconds(15));
        sent = true;
        kill(pid, SIGINT);
        // Still nothing read until the tool has taken the signal, as from a
        // pager that stopped reading: the wait in the write ends with it.
        EXPECT_TRUE(
            qtest::eventually([&] { return !pending(pid, SIGINT); }, std::chrono::seconds(10)));
    };
    const Result r = quentar("watch", {"--interval", "0.05"}, options);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(waited) << "the tool never waited on its full standard output";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tooltest
