// Configuration: bad files are refused with exit status 2 and one line that
// names the key and its line; sources override each other in order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "base/config.h"
#include "fixture.h"
#include "service_child.h"

namespace {

using svctest::run;
using svctest::TempDir;

// Runs the service program on small configuration files, environments and flags, and judges it by
// exit status, stdout and stderr. One table of faulty files feeds two tests: the first matches the
// check's message for each entry, the second demands that a real start prints the very same line.
// The files go into a temporary folder, and several tests reuse one file name, so that a later
// write replaces the earlier content. The last two tests call the configuration code directly, to
// see the merged settings and the names derived for the keys.
struct BadFile {
    const char *what;
    const char *content;
    const char *message;  // expected in the one line on stderr
};

// Line numbers count from 1; each case names what the user would look for.
const BadFile kBadFiles[] = {
    {"misspelt key",              "[controller]\nhost = \"127.0.0.1\"\nprot = 502\n",
     "cfg.toml:3: unknown key 'controller.prot'"                                                                                                                                             },
    {"misspelt section",          "[controller]\nhost = \"127.0.0.1\"\n\n[pol]\ninterval = 5\n",
     "cfg.toml:4: unknown section '[pol]'"                                                                                                                                                   },
    {"key outside a section",     "host = \"127.0.0.1\"\n",                                                 "cfg.toml:1: unknown key 'host'"                                                 },
    {"string for a number",       "[controller]\nhost = \"127.0.0.1\"\n[poll]\ninterval = \"10\"\n",
     "cfg.toml:4: poll.interval must be a number"                                                                                                                                            },
    {"float for an integer",      "[controller]\nhost = \"127.0.0.1\"\nport = 502.5\n",
     "cfg.toml:3: controller.port must be an integer"                                                                                                                                        },
    {"port out of range",         "[controller]\nhost = \"127.0.0.1\"\nport = 70000\n",
     "cfg.toml:3: controller.port: 70000 is outside 1-65535"                                                                                                                                 },
    {"interval too short",        "[controller]\nhost = \"127.0.0.1\"\n[poll]\ninterval = 0.01\n",
     "cfg.toml:4: poll.interval: 0.01 is outside 0.1-86400"                                                                                                                                  },
    {"unknown block",             "[controller]\nhost = \"h\"\n[poll]\nblocks = [\"status\", \"stats\"]\n",
     "cfg.toml:4: poll.blocks: 'stats' is not one of identity,status,settings"                                                                                                               },
    {"list of numbers",           "[controller]\nhost = \"h\"\n[poll]\nblocks = [1, 2]\n",
     "cfg.toml:4: poll.blocks must be an array of strings"                                                                                                                                   },
    {"not TOML",                  "[controller\nhost = 1\n",                                                "cfg.toml:1: "                                                                   },
    {"duplicate key",             "[controller]\nhost = \"a\"\nhost = \"b\"\n",                             "cfg.toml:3: "                                                                   },
    {"no host",                   "[poll]\ninterval = 5\n",                                                 "controller.host is required"                                                    },
    {"bad log level",             "[controller]\nhost = \"h\"\n[log]\nlevel = \"loud\"\n",
     "cfg.toml:4: log.level: 'loud' is not one of error,warning,info,debug"                                                                                                                  },
    {"name with a blank",         "[controller]\nhost = \"h\"\nname = \"my garage\"\n",
     "cfg.toml:3: controller.name: must be"                                                                                                                                                  },
    {"name with a slash",         "[controller]\nhost = \"h\"\nname = \"a/b\"\n",
     "cfg.toml:3: controller.name: must be"                                                                                                                                                  },
    {"reconnect pauses reversed",
     "[controller]\nhost = \"h\"\nreconnect_min = 10\nreconnect_max = 2\n",                                 "cfg.toml:4: controller.reconnect_max must not be below controller.reconnect_min"},
    {"host name to listen on",    "[controller]\nhost = \"h\"\n[http]\naddress = \"localhost\"\n",
     "cfg.toml:4: http.address: not a numeric IPv4 or IPv6 address"                                                                                                                          },
    {"five-part address",         "[controller]\nhost = \"h\"\n[http]\naddress = \"1.2.3.4.5\"\n",
     "cfg.toml:4: http.address: not a numeric IPv4 or IPv6 address"                                                                                                                          },
    {"wildcard in a topic",       "[controller]\nhost = \"h\"\n[mqtt]\nbase_topic = \"a/#\"\n",
     "cfg.toml:4: mqtt.base_topic: must be topic levels"                                                                                                                                     },
    {"credential as a path",
     "[controller]\nhost = \"h\"\n[mqtt]\npassword_credential = \"../pw\"\n",                               "cfg.toml:4: mqtt.password_credential: must be a credential's name, not a path"  },
    {"two password sources",
     "[controller]\nhost = \"h\"\n[mqtt]\npassword_file = \"/a\"\npassword_credential = \"b\"\n",           "cfg.toml:5: mqtt.password_file and mqtt.password_credential: give one of them"  },
};

// Each table entry becomes one run of the check. Status, message, line count and an empty stdout
// are separate expectations, so one failing run shows all that is wrong with it and the loop goes
// on to the next entry.
TEST(ConfigFile, BadFilesExitTwoWithOneLineNamingKeyAndLine)
{
    const TempDir dir;
    for (const BadFile &c : kBadFiles) {
        SCOPED_TRACE(c.what);
        // Mode 0644 matters when the tests run as root: the check then refuses a file that others
        // cannot read, also with status 2, and that refusal could hide the fault under test.
        const std::string file = dir.write("cfg.toml", c.content, 0644);
        const svctest::Result r = run({"--check-config", file});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The first line feed must be the last character. With an empty stderr both sides would be
        // npos, because size() - 1 wraps around, so this holds only together with the message
        // search above.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Joins `times` copies of the piece; zero or less gives an empty string. Used to build inputs of
// up to about 400 KB, such as 200000 times "a.".
std::string repeated(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Nesting far beyond any configuration of the service: the parser would
// recurse once per level and overflow its stack. Refused before parsing,
// in the check and at the start alike; a modest nesting still reaches the
// parser (and is refused there for its unknown keys).
TEST(ConfigFile, DeepNestingIsRefusedBeforeParsing)
{
    const TempDir dir;
    const std::string host = "[controller]\nhost = \"h\"\n";
    // Holds std::string members because the contents are put together at run time; pointers into
    // the temporaries would dangle.
    struct Case {
        std::string what;
        std::string content;
        std::string message;
    };
    // Depth is one more than the number of dots: 32 times "a." plus the final "a" makes 33 levels
    // and is refused, 31 times makes 32 and passes on to the parser. The surrounding [controller]
    // table is not added to the count of a dotted key. In the case with dots in a string and a
    // comment, the refusal must come from the name's own rule instead.
    const Case cases[] = {
        {"table header 100000 deep",                 "[" + repeated("a.",  100000) + "a]\n",
         "cfg.toml:1: nested deeper than 32 levels"                                                                  },
        {"dotted key 200000 deep",                   host + repeated("a.", 200000) + "a = 1\n",
         "cfg.toml:3: nested deeper than 32 levels"                                                                  },
        {"arrays 100000 deep",
         host + "[poll]\nblocks = " + repeated("[",                        100000) + repeated("]",     100000) + "\n",
         "cfg.toml:4: nested deeper than 32 levels"},
        {"inline tables 50000 deep",
         host + "x = " + repeated("{a = ",                                     50000) + "1" + repeated("}",                                                             50000) + "\n",
         "cfg.toml:3: nested deeper than 32 levels"},
        {"33 levels", host + repeated("a.",                     32) + "a = 1\n",
         "cfg.toml:3: nested deeper than 32 levels"                              },
        {"dots inside strings and comments do not count",
         host + "name = \"" + repeated(".",                     100) + "\" # " + repeated("[.", 100) + "\n",
         "controller.name"},
        {"32 levels reach the parser",                               host + repeated("a.",                                                31) + "a = 1\n",
         "cfg.toml:3: unknown key 'controller."                                                            },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.write("cfg.toml", c.content);
        for (const char *flag : {"--check-config", "--config"}) {
            // Both flags read the same file, so the depth limit is shown to stand before the
            // parser on either path. The time given is longer than in the other tests, as these
            // files are very large.
            const svctest::Result r = run({flag, file}, {}, std::chrono::seconds(20));
            // Status 2 is the service's own refusal; a program that overflowed its stack would not
            // get as far as this exit.
            EXPECT_EQ(r.status, 2) << flag;
            // A message that quoted the key could be hundreds of kilobytes long, so a failure
            // prints just its first 300 characters.
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 300);
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
        }
    }
}

// Texts with a NUL or a line break would end or split a log line, a label
// or the library's own text: refused by name, whichever source gives them.
TEST(ConfigSources, ControlCharactersInTextsAreRefused)
{
    const TempDir dir;
    const struct {
        const char *what;
        // The doubled backslash leaves an escape sequence in the file, such as \n spelled with two
        // characters, which the TOML parser turns into the control character. The file itself
        // stays two lines long and holds no NUL, so a std::string built from the literal is not
        // cut short.
        std::string content;
    } cases[] = {
        {"NUL",             "[controller]\nhost = \"h\\u0000x\"\n"},
        {"line feed",       "[controller]\nhost = \"h\\nx\"\n"    },
        {"carriage return", "[controller]\nhost = \"h\\rx\"\n"    },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const svctest::Result r = run({"--check-config", dir.write("cfg.toml", c.content)});
        EXPECT_EQ(r.status, 2);
        // All three cases expect the same text: it names the key and its line but neither the
        // character nor the value, which would break the line again.
        EXPECT_NE(r.err.find("cfg.toml:2: controller.host: control characters are not allowed"),
                  std::string::npos)
            << r.err;
    }
}

// Passwords come from files and credentials only; a value given on the
// command line to something that looks like a password option is never
// shown again, whether the option exists or not.
TEST(ConfigSources, SecretLookingValuesAreNeverEchoed)
{
    // The secret stands once as an argument of its own and once behind "=", and also after other
    // options, so the parser has to withhold it in both spellings and at later positions.
    const std::vector<std::vector<std::string>> lines = {
        {"--mqtt-password",   "hunter2"             },
        {                    "--mqtt-password=hunter2"                  },
        {           "--mqtt-write-password", "hunter2"},
        {       "--controller-host",                   "h",  "--api-token", "hunter2"},
        { "--mqtt-write-password-file",                   "/nonexistent",              "--broker-secret=hunter2"},
    };
    for (const auto &args : lines) {
        SCOPED_TRACE(args.front());
        const svctest::Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
        // Without this a silent exit would satisfy the two searches above, since an empty text
        // does not contain the secret either.
        EXPECT_NE(r.err.find("quentard: "), std::string::npos) << r.err;
    }
    // Other mistakes are still named.
    const svctest::Result other = run({"--bogus", "x"});
    // An option that does not look like a password is quoted back, so withholding secrets does not
    // cost the user the name of a plain typing mistake.
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("--bogus"), std::string::npos) << other.err;
}

// The start applies the same rules as the check, with the same message:
// nothing the check passes is refused at start for its configuration.
TEST(ConfigFile, StartRefusesWhatTheCheckRefusesWithTheSameLine)
{
    const TempDir dir;
    for (const BadFile &c : kBadFiles) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.write("cfg.toml", c.content, 0644);
        const svctest::Result checked = run({"--check-config", file});
        // The same file is used for both runs because the messages contain its name. The added
        // --http-port flag is valid and must not change which fault is reported.
        const svctest::Result started =
            run({"--config", file, "--http-port", "0"}, {}, std::chrono::seconds(5));
        EXPECT_EQ(started.status, 2) << started.err;
        // Compares the complete text, not a part of it, so the parser's own wording for broken
        // TOML and duplicate keys must agree too.
        EXPECT_EQ(started.err, checked.err);
        EXPECT_EQ(started.out, "");
    }
}

// An empty argument is present but names nothing, as when a script passes an unset variable in
// quotes. It must be an error of its own and not count as a check without a file.
TEST(ConfigFile, CheckWithoutAFileNameIsAnError)
{
    const svctest::Result r = run({"--check-config", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quentard: --check-config: no file named\n");
    EXPECT_EQ(r.out, "");
}

// The write-lock password file as the controller would take it, checked at
// start (and by the check) like the tool checks its own.
TEST(ConfigFile, WritePasswordThatTheControllerWouldNotTakeIsRefused)
{
    const TempDir dir;
    // One case per way to fail: no digits at all, above 2147483647, one below the smallest 32-bit
    // value, a blank between digits, and hexadecimal notation.
    for (const char *password : {"abc", "2718281828", "-2147483649", "27 18", "0x10"}) {
        SCOPED_TRACE(password);
        // The line feed at the end is what an editor or echo leaves. The accepted passwords
        // further down carry it as well, which shows that it is not the reason for the refusal.
        const std::string secret = dir.write("write-password", std::string(password) + "\n");
        // Apart from the password this configuration is complete: the last loop reuses it
        // unchanged and expects status 0. Only the password can therefore be what is refused here.
        const std::string file = dir.write(
            "cfg.toml",
            "[controller]\nhost = \"127.0.0.1\"\nport = " + std::to_string(qtest::refused_port()) +
                "\n[mqtt]\nhost = \"127.0.0.1\"\ncommands = true\nwrite_password_file = \"" +
                secret + "\"\n",
            0644);
        for (const char *mode : {"--check-config", "--config"}) {
            const svctest::Result r =
                run({mode, file, "--http-port", "0"}, {}, std::chrono::seconds(5));
            EXPECT_EQ(r.status, 2) << mode;
            // The exact line names the key that points to the file and the permitted range, but
            // not the value found. None of the bad passwords happens to be part of this text, so
            // the search below cannot fail by accident.
            EXPECT_EQ(r.err,
                      "quentard: the write-lock password from mqtt.write_password_file is not "
                      "a decimal number in -2147483648..2147483647\n")
                << mode;
            EXPECT_EQ(r.err.find(password), std::string::npos) << "the password is never shown";
        }
    }
    // Both ends of the range belong to it, and zero is a password like any other.
    for (const char *password : {"2147483647", "-2147483648", "0"}) {
        // Just the password file is replaced. The cfg.toml from the last round of the first loop
        // still names this path, so this loop has to come after that one.
        dir.write("write-password", std::string(password) + "\n");
        EXPECT_EQ(run({"--check-config", dir.file("cfg.toml")}).status, 0) << password;
    }
}

// The unit's dynamic user reads the file as "others" do; root reads it
// whatever its mode, so a check run as root looks at the mode.
TEST(ConfigFile, CheckAsRootSaysWhenTheServiceCannotReadTheFile)
{
    // The effective user decides about file access, so that is the one asked for.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const TempDir dir;
    // Mode 0600 leaves the owner as sole reader; the content is valid, so nothing but the mode can
    // be refused.
    const std::string file = dir.write("garage.toml", "[controller]\nhost = \"127.0.0.1\"\n", 0600);
    const svctest::Result r = run({"--check-config", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quentard: " + file +
                         ": not readable by the service's user: make it world-readable; it holds "
                         "no secrets\n");
    // The same file with only its mode changed now passes, which proves that the mode was the
    // whole reason.
    chmod(file.c_str(), 0644);
    EXPECT_EQ(run({"--check-config", file}).status, 0);
}

// Three kinds of path that hold no readable file must each end in a prompt refusal that names the
// path, while the wording of the reason stays open.
TEST(ConfigFile, FilesThatAreNotReadableConfigurationAreRefused)
{
    const TempDir dir;
    const std::string fifo = dir.path() + "/fifo.toml";
    // A fatal check, because without the FIFO the first case would silently turn into a second
    // missing file. Nobody opens its writing end, so a blocking open for reading would wait for
    // ever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO would block a plain open; a directory or a missing file cannot be read.
    for (const std::string &path : {fifo, dir.path(), dir.path() + "/missing.toml"}) {
        SCOPED_TRACE(path);
        const svctest::Result r = run({"--check-config", path}, {}, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
}

// Keeps the example in step with the key table: a key renamed or removed in the code but not in
// the example fails here. The path comes from a macro. When run as root, the example must also be
// world-readable to pass.
TEST(ConfigFile, ExampleConfigurationIsValid)
{
    const svctest::Result r = run({"--check-config", QUENTARD_EXAMPLE_CONFIG});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The file is valid throughout, so each refusal comes from the variable or flag added to it. The
// message begins with the name of that source, where a fault in the file would give file and line.
TEST(ConfigSources, EnvironmentAndFlagsAreCheckedLikeTheFile)
{
    const TempDir dir;
    const std::string file = dir.write("garage.toml", "[controller]\nhost = \"127.0.0.1\"\n", 0644);
    struct Case {
        std::vector<std::string> args;
        // Entries of the form NAME=value, handed to the child as its additional environment.
        std::vector<std::string> env;
        const char *message;
    };
    // A misspelt name is refused only because it carries the QUENTARD_ prefix; the next test
    // passes a variable without it, which is ignored. Values are text in these sources, so "fast"
    // has to fail as a number and "-1" has to be read as a value, not as another flag.
    const Case cases[] = {
        {{},                        {"QUENTARD_POLL_INTERVALL=5"}, "QUENTARD_POLL_INTERVALL: unknown variable"   },
        {{},
         {"QUENTARD_POLL_INTERVAL=fast"},
         "QUENTARD_POLL_INTERVAL: poll.interval must be a number"                                                },
        {{},
         {"QUENTARD_CONTROLLER_PORT=0"},
         "QUENTARD_CONTROLLER_PORT: controller.port: 0 is outside"                                               },
        {{"--poll-interval", "0"},  {},                            "--poll-interval: poll.interval: 0 is outside"},
        {{"--poll-intervall", "5"}, {},                            "--poll-intervall"                            },
        {{"--http-port", "-1"},     {},                            "--http-port: http.port: -1 is outside"       },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The check and its file come first, then the flags of the case, so flags are accepted
        // after the file name.
        std::vector<std::string> args{"--check-config", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const svctest::Result r = run(args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Gives the same keys in several sources with different values, so each result tells which source
// won: port 1502 then 2502, interval 5 then 3 then 2.5.
TEST(ConfigSources, FlagsOverTheEnvironmentOverTheFileOverDefaults)
{
    const TempDir dir;
    const std::string file = dir.write(
        "garage.toml", "[controller]\nhost = \"192.0.2.1\"\nport = 1502\n[poll]\ninterval = 5\n");
    auto loaded = qd::load_settings(
        file,
        {
            "QUENTARD_CONTROLLER_PORT=2502", "QUENTARD_POLL_INTERVAL=3", "OTHER=1"
    },
        {{"--poll-interval", "2.5"}});
    // The message is evaluated only when the assertion fails, which is when the variant holds the
    // error; on success std::get for the error type would throw.
    ASSERT_TRUE(std::holds_alternative<qd::Settings>(loaded))
        << std::get<qd::ConfigError>(loaded).message;
    const auto &s = std::get<qd::Settings>(loaded);
    // Set in the file alone: sources further up replace single keys, not the whole section.
    EXPECT_EQ(s.controller_host, "192.0.2.1");  // file
    EXPECT_EQ(s.controller_port, 2502);         // environment over file
    EXPECT_DOUBLE_EQ(s.interval_s, 2.5);        // flag over environment
    EXPECT_EQ(s.settings_every, 6);             // default
    EXPECT_EQ(s.listen_port, 9792);
    EXPECT_EQ(s.listen_address, "127.0.0.1");
    // No source sets controller.name here, so it is derived from garage.toml.
    EXPECT_EQ(s.name, "garage");  // the file's stem
}

// Rebuilds both names from the path of each row and compares them with the table. For
// mqtt.base_topic that gives QUENTARD_MQTT_BASE_TOPIC and --mqtt-base-topic. A new row with a name
// that breaks the pattern fails here.
TEST(ConfigSources, EveryKeyHasItsVariableAndFlagNamedAfterIt)
{
    for (const qd::KeyRow &row : qd::key_table()) {
        std::string env = "QUENTARD_", flag = "--";
        for (const char c : std::string(row.path)) {
            // The cast is needed because toupper is undefined for negative char values. An
            // underscore has no upper case and stays as it is.
            env += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Dots and underscores both become hyphens in a flag, whereas a variable has
            // underscores for both.
            flag += c == '.' || c == '_' ? '-' : c;
        }
        EXPECT_EQ(row.env, env);
        EXPECT_EQ(row.flag, flag);
    }
}

}  // namespace
