// write, save, unlock and clear-log; the password never shows.
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "child.h"
#include "emulator.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Commands that change the controller are run as a child process against a simulator, and the
// tests compare three things: the exit status, the text or JSON printed, and the Modbus requests
// the simulator recorded. The recorded requests show what was really sent and whether a connection
// was opened at all. Tests that loop over cases on one simulator clear its events before a run, so
// that a check sees that run alone. The second half uses a simulator with a write-lock password,
// and there the output and the tool's memory are also searched for the secret.
constexpr char kPassword[] = "1234567";  // 0x0012D687
// The password travels as two 16-bit registers, high word first: 1234567 = 18 * 65536 + 54919,
// which is 0x0012 and 0xD687. These two, the string above and the number in `locked()` must change
// together.
constexpr uint16_t kPasswordHigh = 0x0012;
constexpr uint16_t kPasswordLow = 0xD687;

bool connected_at_all(const qsim::Simulator &sim)
{
    // An opened connection counts even if no request followed it, which makes this stricter than
    // looking for an empty request list.
    for (const qsim::Event &e : sim.events())
        if (e.kind == qsim::Event::Kind::Opened)
            return true;
    return false;
}

std::vector<qsim::Event> writes(const qsim::Simulator &sim)
{
    std::vector<qsim::Event> out;
    // Modbus function 6 writes a single register and 16 writes several; reads are dropped. The
    // order of the requests is kept, so the first element is the first write sent.
    for (const qsim::Event &e : sim.requests())
        if (e.function == 6 || e.function == 16)
            out.push_back(e);
    return out;
}

// A write names a setting by key, field index or register number and gives
// the value in the setting's unit (or with --raw the register's value);
// refused values stop the tool with status 2 before it connects.
struct WriteCase {
    std::vector<std::string> args;
    int status;
    // The address in a Modbus request is one below the register number: register 4150 goes out as
    // 4149.
    int address;  // PDU address written, -1: nothing written
    // The register's 16 bits after scaling by the setting's step. 27.0 V in steps of 0.1 is 270,
    // 1.5 s in steps of 0.001 is 1500, and -1.5 V is -15, stored as 65536 - 15 = 65521. It is not
    // looked at when the address is -1.
    uint16_t raw;
};

// clang-format off
const WriteCase kWrites[] = {
    {{"battery_float_voltage", "27.0"},      0, 4149, 270  },
    {{"49", "27.2"},                         0, 4149, 272  },
    {{"4150", "26.4"},                       0, 4149, 264  },
    {{"49", "-0.1"},                         2, -1,   0    },
    {{"49", "27.05"},                        2, -1,   0    },
    {{"49", "200"},                          2, -1,   0    },
    {{"49", "abc"},                          2, -1,   0    },
    {{"49", ""},                             2, -1,   0    },
    {{"49", "270", "--raw"},                 0, 4149, 270  },
    {{"49", "-1", "--raw"},                  0, 4149, 65535},
    {{"49", "27.0", "--raw"},                2, -1,   0    },
    {{"aux1_zelvane_low_voltage", "-1.5"},   0, 4173, 65521},
    {{"aux1_delay_time", "1.5"},             0, 4166, 1500 },
    {{"output_current_limit", "80"},         0, 4147, 800  },
    {{"battery_voltage", "27"},              2, -1,   0    },
    {{"aux1_mode", "auto"},                  2, -1,   0    },
    {{"253", "1"},                           2, -1,   0    },
    {{"0", "5", "--raw"},                    2, -1,   0    },
    {{"0", "5", "--raw", "--force"},         0, 4100, 5    },
};
// clang-format on

TEST_F(Tool, WritesInEngineeringUnitsWithTheirRanges)
{
    for (const WriteCase &c : kWrites) {
        std::string name;
        // The quotes keep an empty argument visible in the trace of a failing case.
        for (const std::string &a : c.args)
            name += "'" + a + "' ";
        SCOPED_TRACE(name);
        // The cases share one simulator; without this, the connection of an accepted write would
        // make the next refused case look as if it had connected.
        sim.clear_events();
        const Result r = quentar("write", c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto sent = writes(sim);
        if (c.address < 0) {
            EXPECT_FALSE(connected_at_all(sim));
            EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
            continue;
        }
        // Exactly one write means that nothing else, such as a save, was sent along with it. The
        // check also guards the indexing of `sent[0]`.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, 6);
        EXPECT_EQ(sent[0].address, c.address);
        EXPECT_EQ(sent[0].values, (std::vector<uint16_t>{c.raw}));
    }
}

// A mode is written by its state key; the write of the MPPT mode waits the
// controller's 2 s before the read-back.
TEST_F(Tool, ModeByStateKeyAndThePauseBeforeItsReadBack)
{
    const Result r = quentar("write", {"mppt_mode", "on_solar", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["after"]["value"], "on_solar");
    EXPECT_EQ(doc["after"]["text"], "ON - SOLAR");
    EXPECT_EQ(sim.get(4164), 11);
    // Kept in a local because `write` and `back` point into this vector.
    const auto requests = sim.requests();
    ASSERT_GE(requests.size(), 2u);
    const qsim::Event *write = nullptr;
    const qsim::Event *back = nullptr;
    for (const qsim::Event &e : requests) {
        // Reads of the register before the write are passed over, since `back` is taken only once
        // `write` is set; the first later read at the same address is the read-back.
        if (e.function == 6 && e.address == 4163)
            write = &e;
        else if (write != nullptr && back == nullptr && e.function == 3 && e.address == 4163)
            back = &e;
    }
    ASSERT_NE(write, nullptr);
    ASSERT_NE(back, nullptr);
    // The times are those of the simulator's events, so the pause is measured between requests and
    // does not include the tool's start or exit.
    EXPECT_GE(back->time - write->time, std::chrono::milliseconds(2000));
}

TEST_F(Tool, WriteShowsTheValueBeforeAndAfter)
{
    // A known starting value that differs from the one written, so that "before" and "after"
    // cannot be mixed up unnoticed.
    sim.set(4150, 272);
    const Result r = quentar("write", {"battery_float_voltage", "27.0", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["key"], "battery_float_voltage");
    EXPECT_EQ(doc["field"], 49);
    EXPECT_EQ(doc["register"], 4150);
    EXPECT_EQ(doc["name"], "Float Voltage Set Point");
    // `written` and `read_back` are register values, while `value` under `before` and `after` is
    // in volts: 270 against 27.0.
    EXPECT_EQ(doc["written"], 270);
    EXPECT_EQ(doc["read_back"], 270);
    EXPECT_EQ(doc["before"]["value"], 27.2);
    EXPECT_EQ(doc["before"]["raw"], 272);
    EXPECT_EQ(doc["after"]["value"], 27.0);
    EXPECT_EQ(doc["after"]["unit"], "V");
    EXPECT_EQ(sim.get(4150), 270);

    // This run starts from the 270 left by the run above, which is why its "before" line reads
    // 27.0.
    const Result human = quentar("write", {"49", "26.5", "--save"});
    ASSERT_EQ(human.status, 0) << human.err;
    const auto out = lines(human.out);
    ASSERT_EQ(out.size(), 6u) << human.out;
    EXPECT_EQ(out[2], "Float Voltage Set Point (field 49, register 4150)");
    EXPECT_EQ(out[3], "before  27.0 Volts");
    EXPECT_EQ(out[4], "after   26.5 Volts (wrote 265, read back 265)");
    EXPECT_EQ(out[5], "Settings saved to EEPROM.");
    EXPECT_EQ(human.out.find('?'), std::string::npos) << human.out;
}

TEST_F(Tool, SaveFollowsAWriteOrStandsAlone)
{
    const json doc = parse_json(quentar("write", {"148", "26.4", "--save", "--json"}).out);
    EXPECT_EQ(doc["saved"], true);
    EXPECT_EQ(doc["after"]["value"], 26.4);
    // The counter runs on over the whole test: 1 after the write with `--save`, 2 after the
    // separate `save`.
    EXPECT_EQ(sim.eeprom_saves(), 1);
    const Result save = quentar("save");
    EXPECT_EQ(save.status, 0) << save.err;
    EXPECT_NE(save.out.find("Settings saved to EEPROM."), std::string::npos);
    EXPECT_EQ(sim.eeprom_saves(), 2);
}

// A write or save the controller refuses: status 1, the library's message in
// one line, and the JSON document says so too.
TEST_F(Tool, RefusedWriteAndSaveExitOneWithTheLibraryText)
{
    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {"write", {"49", "27.0"}, "write-locked"                      },
        {"save",  {},             "Failed To Save Update(s) To EEprom"},
    };
    // Differs from the 270 that the refused write would store, so the final check can tell that
    // nothing got through.
    sim.set(4150, 200);
    for (const Case &c : cases) {
        for (const bool as_json : {false, true}) {
            qsim::Fault refuse;
            refuse.kind = qsim::Fault::Kind::RefuseWrite;
            // A new refusal is queued for each of the four runs, two commands in two formats.
            sim.push_fault(refuse);
            auto args = c.args;
            if (as_json)
                args.push_back("--json");
            const Result r = quentar(c.command, args);
            EXPECT_EQ(r.status, 1) << c.command;
            // With `--json` the message is still printed on standard error, in addition to the
            // document on standard output.
            EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
            if (as_json) {
                const json doc = parse_json(r.out);
                EXPECT_EQ(doc["ok"], false);
                EXPECT_NE(doc["error"].get<std::string>().find(c.text), std::string::npos);
            }
        }
    }
    EXPECT_EQ(sim.get(4150), 200);
    EXPECT_EQ(sim.eeprom_saves(), 0);
}

TEST_F(Tool, ClearLogRunsTheProcedureAndPrintsTheStatus)
{
    const Result r = quentar("clear-log", {"3", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["log"], 3);
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["status"], "Verify READ 4354 Returned  0x0");
    EXPECT_EQ(sim.cleared_logs(), (std::vector<int>{3}));
}

// Once the controller has begun clearing a log, a first Ctrl-C lets the
// sequence finish and says so; a second one ends the tool at once.
TEST_F(Tool, CtrlCDuringClearLogFinishesTheSequenceUnlessRepeated)
{
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        sim.clear_events();
        std::atomic<bool> sent{false};
        // Holds -1 until the child's pid is known. Passing -1 to `kill` would signal every process
        // the user may signal, hence the tests for `child > 0` below.
        std::atomic<pid_t> child{-1};
        RunOptions options;
        // The first write reaches the controller: the sequence has begun.
        const auto started = [&] {
            // Address 4353 is register 4354, the one named in the status text of `clear-log`.
            for (const qsim::Event &e : sim.requests())
                if (e.function == 6 && e.address == 4353)
                    return true;
            return false;
        };
        // `quentar()` returns only with the finished result, so the signals have to come from a
        // second thread.
        std::thread signaller([&] {
            // Polls for up to 200 * 10 ms = 2 s for the first write, then for up to 1 s for the
            // pid.
            for (int i = 0; i < 200 && !started(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int i = 0; i < 100 && child <= 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int n = 0; n < signals && child > 0; ++n) {
                kill(child, SIGINT);
                // Standard signals do not queue: a second SIGINT sent while the first is still
                // pending merges with it. The gap gives the tool time to take the first one.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            sent = true;
        });
        options.on_started = [&](pid_t pid) { child = pid; };
        const auto begin = std::chrono::steady_clock::now();
        const Result r = quentar("clear-log", {"3"}, options);
        const auto took = std::chrono::steady_clock::now() - begin;
        // The thread uses locals of this loop by reference, and destroying a thread that was not
        // joined ends the program, so the join comes before anything can leave the loop body.
        signaller.join();
        EXPECT_TRUE(sent);
        if (signals == 1) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("finishing the sequence"), std::string::npos) << r.err;
            EXPECT_EQ(sim.cleared_logs(), (std::vector<int>{3}));
        } else {
            // 130 is the shell convention for an end by signal, 128 + 2 for SIGINT.
            EXPECT_EQ(r.status, 130) << r.err;
            EXPECT_LT(took, std::chrono::seconds(5)) << "waited for the sequence";
        }
    }
}

qsim::Options locked()
{
    qsim::Options options = qtest::sim_options();
    options.password = 1234567;
    return options;
}

class ToolLocked : public Tool {
  protected:
    ToolLocked() : Tool(locked()) {}
    // A file of the test's own, owner-only unless `mode` says otherwise.
    std::string file_with(const std::string &text, mode_t mode = 0600)
    {
        // Process id, number of files so far and test name keep the paths apart, both between test
        // processes running at once and between several files of one test.
        std::string path = ::testing::TempDir() + "quentar-password-" + std::to_string(getpid()) +
                           "-" + std::to_string(files_.size()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode changes. `chmod` then sets the exact mode, which the umask would otherwise
        // narrow.
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
        files_.push_back(path);
        return path;
    }
    void TearDown() override
    {
        // `unlink` removes regular files and FIFOs but fails on a directory, which `rmdir` then
        // takes.
        for (const std::string &f : files_)
            if (unlink(f.c_str()) != 0)
                rmdir(f.c_str());
        Tool::TearDown();
    }
    void expect_unlocked_by_the_password()
    {
        // Being unlocked is not enough: the first write must also be the password itself, both
        // words in one function 16 request at address 20491, register 20492.
        EXPECT_TRUE(sim.unlocked());
        const auto sent = writes(sim);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].function, 16);
        EXPECT_EQ(sent[0].address, 20491);
        EXPECT_EQ(sent[0].values, (std::vector<uint16_t>{kPasswordHigh, kPasswordLow}));
    }
    // Paths made by `file_with`, removed in `TearDown` even when an assertion ended the test
    // early.
    std::vector<std::string> files_;
};

TEST_F(ToolLocked, PasswordFromTheEnvironmentNeverShows)
{
    const Result r =
        quentar("unlock", {}, with_env({std::string("QUENTAR_PASSWORD=") + kPassword}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos);
    expect_unlocked_by_the_password();
}

TEST_F(ToolLocked, PasswordFromAFileNeverShows)
{
    // The leading blank and the second line must both be dropped, or the words sent would not be
    // those of 1234567.
    const Result r =
        quentar("unlock", {"--password-file",
                           file_with(std::string(" ") + kPassword + "\nsecond line\n"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json(r.out)["ok"], true);
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos);
    expect_unlocked_by_the_password();
}

// The prompt turns the echo off: what the terminal shows is the prompt and
// the line end, never the password.
TEST_F(ToolLocked, PasswordFromThePromptIsNotEchoed)
{
    const Result r = run_on_terminal(at("unlock"), {}, "Password: ", std::string(kPassword) + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Password: "), std::string::npos);
    EXPECT_NE(r.out.find("Write-lock password sent"), std::string::npos) << r.out;
    // With the echo on, the terminal would send the typed digits back and they would appear in
    // this output.
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    expect_unlocked_by_the_password();
}

TEST_F(ToolLocked, WriteWithUnlockSendsThePasswordFirst)
{
    const Result plain = quentar("write", {"49", "27.0"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("the controller refused the write (Modbus exception 4): it is "
                             "write-locked; send the password first (add --unlock, or run "
                             "quentar unlock)"),
              std::string::npos)
        << plain.err;
    // The refused run must leave the lock in place; otherwise the next write could succeed without
    // its `--unlock`.
    EXPECT_FALSE(sim.unlocked());

    const Result r = quentar("write", {"49", "27.0", "--unlock", "--password-file",
                                       file_with(std::string(kPassword) + "\n")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos);
    EXPECT_EQ(sim.get(4150), 270);
}

// A password is never taken from the command line, and a bad one is not
// repeated: the tool stops with status 2 before it connects.
struct Refusal {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Must not be empty, as an empty string is found in any text and the check would fail. Cases
    // without a password therefore carry a phrase that the message is not to contain.
    std::string secret;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class PasswordRefused : public ToolLocked, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PasswordRefused, ExitsTwoWithoutShowingIt)
{
    const Refusal &c = GetParam();
    const Result r = quentar("unlock", c.args, with_env(c.env));
    // The MissingFile case also sets a well-formed QUENTAR_PASSWORD, so status 2 shows that an
    // unreadable file does not make the tool fall back on the environment.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
    EXPECT_FALSE(connected_at_all(sim));
}

INSTANTIATE_TEST_SUITE_P(
    Tool, PasswordRefused,
    ::testing::Values(
        Refusal{
            "Option", {"--password",   "7654321"},
             {              },
             "7654321"
},
        Refusal{"OptionWithValue", {"--password=7654321"}, {}, "7654321"},
        Refusal{"Argument", {"7654321"}, {}, "7654321"},
        Refusal{"NotANumber", {}, {"QUENTAR_PASSWORD=76x4321"}, "76x4321"},
        Refusal{"Beyond32Bits", {}, {"QUENTAR_PASSWORD=9999999999"}, "9999999999"},
        Refusal{"NoneAndNoTerminal", {}, {}, "no password-"},
        Refusal{"EmptyFileOption", {"--password-file", ""}, {}, "no password-"},
        Refusal{"MissingFile",
                {"--password-file", "/nonexistent/quentar-password"},
                {"QUENTAR_PASSWORD=7654321"},
                "7654321"}),
    [](const auto &tp) { return tp.param.name; });

// What --password-file accepts: a regular file whose first line is the
// password. Anything else stops the tool (status 2) before it connects, in
// one line that names the option and never the file's name or content.
struct FileCase {
    std::string name;
    // Used for regular files only, as is `mode`. The NUL case builds its string with an explicit
    // length because a plain literal would end at the NUL.
    std::string content;
    mode_t mode;
    // Chooses what the test creates at the path; Missing creates nothing.
    enum { Regular, Fifo, Directory, Missing } kind;
    int status;
    std::string says;  // part of standard error
};

// clang-format off
const FileCase kFiles[] = {
    {"Plain",       "1234567\n",                0600, FileCase::Regular,   0, ""},
    {"ReadableByOthers", "1234567\n",           0644, FileCase::Regular,   0,
     "quentar: warning: the file given by --password-file is readable by others than its owner"},
    {"NulByte",     std::string("12\0 4567", 7), 0600, FileCase::Regular,  2,
     "the file given by --password-file holds a NUL byte"},
    {"Empty",       "",                         0600, FileCase::Regular,   2,
     "the file given by --password-file is empty"},
    {"BlankLine",   "  \n1234567\n",            0600, FileCase::Regular,   2,
     "the file given by --password-file is empty"},
    {"Fifo",        "",                         0600, FileCase::Fifo,      2,
     "the file given by --password-file is not a regular file"},
    {"Directory",   "",                         0700, FileCase::Directory, 2,
     "the file given by --password-file is not a regular file"},
    {"Missing",     "",                         0600, FileCase::Missing,   2,
     "cannot open the file given by --password-file: No such file or directory"},
};
// clang-format on

TEST_F(ToolLocked, PasswordFileMustBeARegularFileWithoutNul)
{
    for (const FileCase &c : kFiles) {
        SCOPED_TRACE(c.name);
        // The checks on connecting and on the first write must not see the requests of an earlier
        // case.
        sim.clear_events();
        std::string path;
        switch (c.kind) {
        case FileCase::Regular:
            path = file_with(c.content, c.mode);
            break;
        case FileCase::Fifo:
            // Called for a fresh path that `TearDown` will remove; the file itself is deleted
            // again because `mkfifo` fails on an existing name.
            path = file_with("");
            unlink(path.c_str());
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case FileCase::Directory:
            path = file_with("");
            unlink(path.c_str());
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case FileCase::Missing:
            path = ::testing::TempDir() + std::string(kPassword);  // the password, by mistake
            break;
        }
        RunOptions options;
        // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so a
        // tool that simply opened it would run into this limit.
        options.limit = std::chrono::seconds(5);  // a FIFO must not hold the tool
        const Result r = quentar("unlock", {"--password-file", path}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.says.empty()) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
        // Looks for the last part of the path. In the Missing case that part is the password, so a
        // message quoting the file name would give it away.
        EXPECT_EQ(r.err.find(path.substr(path.rfind('/') + 1)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
        EXPECT_EQ(connected_at_all(sim), c.status == 0);
        if (c.status == 0)
            expect_unlocked_by_the_password();
        // An accepted file may still cause a warning, so the single line is required only of
        // refusals.
        if (c.status == 2) {
            EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        }
    }
}

// The bytes of QUENTAR_PASSWORD are gone from the process's environment
// block and memory once the tool has read them: looked for in
// /proc/PID/environ and in every readable mapping of /proc/PID/mem while the
// tool runs `watch`.
bool memory_holds(pid_t pid, const std::string &secret)
{
    // `maps` lists the address ranges, and an offset in `mem` is an address in that process, so a
    // range's start can be used directly for seeking.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
    std::string line;
    int regions = 0;
    while (std::getline(maps, line) && regions < 10000) {
        ++regions;
        unsigned long from = 0;
        unsigned long to = 0;
        char perms[5] = {};
        // The parse comes first because the other conditions use its results. Mappings that are
        // unreadable, named [vvar] or larger than 256 MiB are skipped.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
            line.find("[vvar]") != std::string::npos || to - from > (256ul << 20))
            continue;
        // Each mapping is read in one piece, so a secret inside it cannot be missed by falling
        // across two buffers.
        std::string data(to - from, '\0');
        // A read that stopped short leaves the stream in a failed state, in which the next seek
        // and read would do nothing.
        mem.clear();
        mem.seekg(static_cast<std::streamoff>(from));
        mem.read(data.data(), static_cast<std::streamsize>(data.size()));
        // Cuts the buffer to the bytes really read; a failed read leaves it empty and the scan
        // goes on with the next mapping.
        data.resize(static_cast<std::size_t>(std::max<std::streamsize>(mem.gcount(), 0)));
        if (data.find(secret) != std::string::npos)
            return true;
    }
    // Tells "not found" apart from a `maps` file that could not be read, which would also end in
    // false.
    EXPECT_GT(regions, 0) << "no mappings read";
    return false;
}

TEST_F(ToolLocked, EnvironmentPasswordIsWipedFromTheProcess)
{
    if (qtest::emulated())
        GTEST_SKIP() << "the emulator keeps its own copy of the environment it was started with";
    const std::string secret = "918273645";  // a password nothing else holds
    bool scanned = false;
    bool in_environ = true;
    bool in_memory = true;
    RunOptions options = with_env({"QUENTAR_PASSWORD=" + secret});
    options.on_output = [&](pid_t pid, const std::string &out) {
        // Waits for the first status output, by which time the tool is past its start, and scans
        // just once although the callback may run again.
        if (scanned || out.find("Live status") == std::string::npos)
            return;
        scanned = true;
        std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(environ_file)),
                              std::istreambuf_iterator<char>());
        // An environment that could not be read would also lack the secret and pass unnoticed.
        EXPECT_FALSE(env.empty());
        // The variable's name has to be gone too, not just its value.
        in_environ = env.find(secret) != std::string::npos ||
                     env.find("QUENTAR_PASSWORD=") != std::string::npos;
        in_memory = memory_holds(pid, secret);
        // This `watch` has no `--count`, so the signal is what ends it once the scan is done.
        kill(pid, SIGINT);
    };
    const Result r = quentar("watch", {"--interval", "0.05"}, options);
    ASSERT_TRUE(scanned) << r.err;
    EXPECT_FALSE(in_environ);
#ifndef QUENTAR_SANITIZED
    EXPECT_FALSE(in_memory);
#else
    (void)in_memory;  // the sanitizer runtime keeps its own copy of the environment
#endif
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace tooltest
