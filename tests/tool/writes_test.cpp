// write, save, unlock and clear-log; the password never shows.
#include <unistd.h>

#include <fstream>

#include "child.h"

namespace tooltest {
namespace {

using nlohmann::json;

constexpr char kPassword[] = "1234567";  // 0x0012D687
constexpr uint16_t kPasswordHigh = 0x0012;
constexpr uint16_t kPasswordLow = 0xD687;

bool connected_at_all(const qsim::Simulator &sim)
{
    for (const qsim::Event &e : sim.events())
        if (e.kind == qsim::Event::Kind::Opened)
            return true;
    return false;
}

std::vector<qsim::Event> writes(const qsim::Simulator &sim)
{
    std::vector<qsim::Event> out;
    for (const qsim::Event &e : sim.requests())
        if (e.function == 6 || e.function == 16)
            out.push_back(e);
    return out;
}

TEST_F(Tool, WriteSendsTheValueAndShowsTheVerifiedReadBack)
{
    const Result r = quentar("write", {"49", "270", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["field"], 49);
    EXPECT_EQ(doc["register"], 4150);
    EXPECT_EQ(doc["name"], "Float Voltage Set Point");
    EXPECT_EQ(doc["written"], 270);
    EXPECT_EQ(doc["read_back"], 270);
    EXPECT_EQ(doc["value"], "27.0");
    EXPECT_EQ(doc["unit"], "Volts");
    EXPECT_EQ(sim.get(4150), 270);
    const auto sent = writes(sim);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, 6);
    EXPECT_EQ(sent[0].address, 4149);
    EXPECT_EQ(sent[0].values, (std::vector<uint16_t>{270}));

    const Result human = quentar("write", {"4150", "-1"});  // by register; two's complement
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find("Float Voltage Set Point (field 49, register 4150): wrote 65535, "
                             "read back 65535, now -0.1 Volts"),
              std::string::npos)
        << human.out;
    EXPECT_EQ(sim.get(4150), 65535);
}

TEST_F(Tool, ReadOnlyFieldIsRefusedWithoutForce)
{
    const Result refused = quentar("write", {"0", "5"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(lines(refused.err).size(), 1u);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_FALSE(connected_at_all(sim));
    EXPECT_EQ(sim.get(4101), 0x03FB);

    const Result forced = quentar("write", {"0", "5", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(sim.get(4101), 5);
}

TEST_F(Tool, SaveFollowsAWriteOrStandsAlone)
{
    const json doc = parse_json(quentar("write", {"148", "264", "--save", "--json"}).out);
    EXPECT_EQ(doc["saved"], true);
    EXPECT_EQ(doc["value"], "26.4");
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
        {"write", {"49", "270"}, "Error While Writing to Quentar"    },
        {"save",  {},            "Failed To Save Update(s) To EEprom"},
    };
    sim.set(4150, 200);
    for (const Case &c : cases) {
        for (const bool as_json : {false, true}) {
            qsim::Fault refuse;
            refuse.kind = qsim::Fault::Kind::RefuseWrite;
            sim.push_fault(refuse);
            auto args = c.args;
            if (as_json)
                args.push_back("--json");
            const Result r = quentar(c.command, args);
            EXPECT_EQ(r.status, 1) << c.command;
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

qsim::Options locked()
{
    qsim::Options options = qtest::sim_options();
    options.password = 1234567;
    return options;
}

class ToolLocked : public Tool {
  protected:
    ToolLocked() : Tool(locked()) {}
    std::string file_with(const std::string &text)
    {
        const std::string path = ::testing::TempDir() + "quentar-password-" +
                                 std::to_string(getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    void TearDown() override
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        Tool::TearDown();
    }
    void expect_unlocked_by_the_password()
    {
        EXPECT_TRUE(sim.unlocked());
        const auto sent = writes(sim);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].function, 16);
        EXPECT_EQ(sent[0].address, 20491);
        EXPECT_EQ(sent[0].values, (std::vector<uint16_t>{kPasswordHigh, kPasswordLow}));
    }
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
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    expect_unlocked_by_the_password();
}

TEST_F(ToolLocked, WriteWithUnlockSendsThePasswordFirst)
{
    const Result plain = quentar("write", {"49", "270"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("Error While Writing to Quentar"), std::string::npos);
    EXPECT_FALSE(sim.unlocked());

    const Result r = quentar("write", {"49", "270", "--unlock", "--password-file",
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
    std::string secret;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class PasswordRefused : public ToolLocked, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PasswordRefused, ExitsTwoWithoutShowingIt)
{
    const Refusal &c = GetParam();
    const Result r = quentar("unlock", c.args, with_env(c.env));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
    EXPECT_FALSE(connected_at_all(sim));
}

INSTANTIATE_TEST_SUITE_P(Tool, PasswordRefused,
                         ::testing::Values(
                             Refusal{
                                 "Option", {"--password",                        "7654321"},
                                  {                                   },
                                  "7654321"
},
                             Refusal{"OptionWithValue", {"--password=7654321"}, {}, "7654321"},
                             Refusal{"Argument", {"7654321"}, {}, "7654321"},
                             Refusal{"NotANumber", {}, {"QUENTAR_PASSWORD=76x4321"}, "76x4321"},
                             Refusal{
                                 "Beyond32Bits", {}, {"QUENTAR_PASSWORD=9999999999"}, "9999999999"},
                             Refusal{"NoneAndNoTerminal", {}, {}, "no password-"},
                             Refusal{"MissingFile",
                                     {"--password-file", "/nonexistent/quentar-password"},
                                     {"QUENTAR_PASSWORD=7654321"},
                                     "7654321"}),
                         [](const auto &tp) { return tp.param.name; });

}  // namespace
}  // namespace tooltest
