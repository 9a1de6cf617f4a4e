// quentar: look at a Quentar charge controller, script it and log it, through
// the quentardll library. `quentar --help` lists the commands; README.md
// beside this file has the full usage.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "device.h"
#include "password.h"
#include "quentardll.h"

namespace {

using namespace qtool;

constexpr char kFooter[] =
    "The library waits up to 10 s for each answer and talks to unit identifier 255;\n"
    "both are fixed. Exit status: 0 success, 1 the device or an operation failed,\n"
    "2 usage error.";

// Every option value: an empty one is refused, never taken as 0.
const CLI::Validator kNotEmpty(
    [](std::string &value) {
        // CLI11 takes a returned text as the reason for refusing the value, and an empty text as
        // acceptance.
        return value.empty() ? std::string("an empty value") : std::string();
    },
    "", "NOT EMPTY");

// --json, --csv, --prometheus, --influx as far as the command has them; at most one.
struct FormatFlags {
    bool json = false;
    bool csv = false;
    bool prometheus = false;
    bool influx = false;
    std::string textfile;
    Format format() const
    {
        // The order of these tests does not matter for a command line that gets this far, since
        // run_command() refuses two formats before a command asks for its format. --textfile alone
        // is enough to select Prometheus, as the file holds that text.
        if (json)
            return Format::JsonDoc;
        if (csv)
            return Format::Csv;
        if (prometheus || !textfile.empty())
            return Format::Prometheus;
        return influx ? Format::Influx : Format::Human;
    }
};

// The target of all command line parsing: the setup functions bind CLI11 options to these members
// by reference, so the object has to outlive the CLI::App that fills it. Only the chosen command's
// setup runs, which is why commands can share block, simple and f. password_file points to an
// option owned by that CLI::App; it stays null for a command that has no such option, and is
// usable only while the application exists.
struct Options {
    BlockOptions block;
    ReadOptions read;
    FieldsOptions fields;
    WatchOptions watch;
    LogOptions log;
    WriteOptions write;
    SimpleOptions simple;
    DemoOptions demo;
    FormatFlags f;
    CLI::Option *password_file = nullptr;
};

void add_connection(CLI::App *cmd, Connection &conn)
{
    // A value on the command line wins over the environment variable. --host is not marked as
    // required here; resolve_host() throws the usage error for an empty one.
    cmd->add_option("--host", conn.host,
                    "the controller's IPv4 address or host name (or QUENTAR_HOST)")
        ->envname("QUENTAR_HOST")
        ->type_name("HOST")
        ->check(kNotEmpty);
    cmd->add_option("--port", conn.port, "its Modbus/TCP port (or QUENTAR_PORT)")
        ->envname("QUENTAR_PORT")
        ->check(kNotEmpty)
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
}

// csv and exported say which formats the command can produce. A flag that is not registered here
// stays false in FormatFlags, so format() cannot give a command a format it did not offer: watch,
// set up without exported, gets JSON, CSV or the human table.
void add_formats(CLI::App *cmd, FormatFlags &f, bool csv, bool exported)
{
    cmd->add_flag("--json", f.json, "one JSON document on standard output");
    if (csv)
        cmd->add_flag("--csv", f.csv, "the table as CSV");
    if (exported) {
        cmd->add_flag("--prometheus", f.prometheus,
                      "the Prometheus text format, for the node exporter");
        cmd->add_option("--textfile", f.textfile,
                        "write the Prometheus text into FILE, replaced in one step, also when the "
                        "controller does not answer")
            ->type_name("FILE")
            ->check(kNotEmpty);
        cmd->add_flag("--influx", f.influx, "one InfluxDB line-protocol line");
    }
}

// At most one output format (checked after parsing: cheaper than CLI11's
// pairwise exclusions, built at every start).
void check_one_format(const FormatFlags &f)
{
    // Collects the flags in a fixed order and names the first two, whatever order they were typed
    // in: "--csv --json" gives "--json excludes --csv". --prometheus together with --textfile
    // counts as two formats and is refused as well. The exception is turned into a usage message
    // by run_command(), so the call has to stay inside its try block.
    std::vector<const char *> given;
    if (f.json)
        given.push_back("--json");
    if (f.csv)
        given.push_back("--csv");
    if (f.prometheus)
        given.push_back("--prometheus");
    if (!f.textfile.empty())
        given.push_back("--textfile");
    if (f.influx)
        given.push_back("--influx");
    if (given.size() > 1)
        throw UsageError(std::string(given[0]) + " excludes " + given[1]);
}

// Callers keep the returned option in Options::password_file. Its count() later tells whether the
// option was given, and its results() let parse_message() find the typed value and keep it out of
// error texts.
CLI::Option *add_password_file(CLI::App *cmd, std::string &file)
{
    return cmd
        ->add_option("--password-file", file,
                     "read the write-lock password from the first line of FILE "
                     "(else QUENTAR_PASSWORD, else a prompt)")
        ->type_name("FILE")
        ->check(kNotEmpty);
}

// what is a plural noun used in both help texts, such as "rows". The defaults shown in the help
// are whatever the two variables hold when this runs. Ranges are not checked here: check_timing()
// does that when the command starts, and its UsageError leads to the same exit status as a parse
// error.
void add_interval_count(CLI::App *cmd, double &interval, long &count, const char *what)
{
    cmd->add_option("--interval", interval, std::string("seconds between ") + what)
        ->type_name("S")
        ->check(kNotEmpty)
        ->capture_default_str();
    cmd->add_option("--count", count, std::string("stop after N ") + what + " (0: no end)")
        ->type_name("N")
        ->check(kNotEmpty)
        ->capture_default_str();
}

void setup_block(CLI::App *cmd, Options &o, bool exported)
{
    add_connection(cmd, o.block.conn);
    add_formats(cmd, o.f, true, exported);
}

void setup_read(CLI::App *cmd, Options &o)
{
    add_connection(cmd, o.read.conn);
    add_formats(cmd, o.f, true, true);
    // Bound to a list, so one or more fields can follow; required() refuses a command line with
    // none.
    cmd->add_option("FIELD", o.read.fields, "key, field index 0-317 or register number")
        ->required()
        ->check(kNotEmpty);
}

void setup_fields(CLI::App *cmd, Options &o)
{
    add_formats(cmd, o.f, true, false);
    cmd->add_flag("--writable", o.fields.writable_only, "only the writable fields");
}

void setup_write(CLI::App *cmd, Options &o)
{
    // --json is bound to the write options' own member and not to FormatFlags, because JSON is the
    // only alternative format here. check_one_format() therefore sees no flag for this command.
    WriteOptions &w = o.write;
    add_connection(cmd, w.conn);
    cmd->add_flag("--json", w.json, "one JSON document on standard output");
    cmd->add_option("FIELD", w.field, "key, field index 0-317 or register number")
        ->required()
        ->check(kNotEmpty);
    cmd->add_option("VALUE", w.value,
                    "the value in the field's unit (V, A, s), a state key for a mode; with "
                    "--raw the register value -32768..65535")
        ->required();
    cmd->add_flag("--raw", w.raw, "VALUE is the register's raw value");
    cmd->add_flag("--force", w.force, "with --raw: write a field the catalogue marks read-only");
    cmd->add_flag("--save", w.save, "save the settings to EEPROM after the write");
    cmd->add_flag("--unlock", w.unlock, "send the write-lock password first");
    o.password_file = add_password_file(cmd, w.password_file);
}

void setup_simple(CLI::App *cmd, Options &o, bool unlock_flag, bool log_number)
{
    // Shared by save, unlock and clear-log. unlock_flag is false for unlock itself, where sending
    // the password is the whole command and a flag for it would say nothing; log_number adds the
    // required N, which only clear-log takes. The password file is accepted by all three.
    SimpleOptions &s = o.simple;
    add_connection(cmd, s.conn);
    cmd->add_flag("--json", s.json, "one JSON document on standard output");
    if (log_number)
        cmd->add_option("N", s.log, "log number 1-7")->required()->check(kNotEmpty);
    if (unlock_flag)
        cmd->add_flag("--unlock", s.unlock, "send the write-lock password first");
    o.password_file = add_password_file(cmd, s.password_file);
}

void setup_watch(CLI::App *cmd, Options &o)
{
    add_connection(cmd, o.watch.conn);
    add_formats(cmd, o.f, true, false);
    // These names have to match block_number() in loop_commands.cpp, which turns them into block
    // numbers and throws for any other. A new block needs an entry in both places.
    cmd->add_option("BLOCK", o.watch.block, "status, info or settings")
        ->check(CLI::IsMember({"status", "info", "settings"}))
        ->capture_default_str();
    add_interval_count(cmd, o.watch.interval, o.watch.count, "refreshes");
}

void setup_log(CLI::App *cmd, Options &o)
{
    add_connection(cmd, o.log.conn);
    // The flags are registered directly instead of through add_formats(), since CSV is what log
    // writes by default: there is no --csv flag and no human table. The format is likewise chosen
    // in the command table and not by FormatFlags::format().
    cmd->add_flag("--json", o.f.json, "one JSON object a line (NDJSON) instead of CSV");
    cmd->add_flag("--influx", o.f.influx, "one InfluxDB line a row");
    cmd->add_flag("--no-header", o.log.no_header, "no CSV header line (to append to a file)");
    add_interval_count(cmd, o.log.interval, o.log.count, "rows");
    cmd->add_option("FIELD", o.log.fields, "key, field index 0-317 or register number")
        ->required()
        ->check(kNotEmpty);
}

void setup_demo(CLI::App *cmd, Options &o)
{
    // No connection options here: the simulated controller runs in this process, so there is no
    // host to name.
    add_formats(cmd, o.f, true, false);
    cmd->add_option("--device-type", o.demo.device_type, "150, 200, 250 or 251")
        ->check(kNotEmpty)
        ->check(CLI::IsMember({150, 200, 250, 251}))
        ->capture_default_str();
}

// One row of the command table. setup registers the options before parsing, run copies what
// depends on several of them into the command's own options and starts it. Both are plain function
// pointers, so the lambdas in the table cannot capture anything; whatever they share travels
// through Options.
struct Command {
    const char *name;
    const char *help;
    void (*setup)(CLI::App *, Options &);
    int (*run)(Options &);
};

void finish_simple(Options &o)
{
    // password_file may be null here, so it is tested before count(). The result tells an option
    // that was typed from one that was left out.
    o.simple.password_file_given = o.password_file != nullptr && o.password_file->count() > 0;
}

// The single list of commands: chosen_command() searches it, and the general help is built from
// it. A run entry may rely only on options its own setup registered, so a command that offers
// --textfile also has to copy o.f.textfile, as status, read and dump do. A command that sends the
// password must be named in needs_password() too.
const Command kCommands[] = {
    {"info",                                                         "block 1: identity and network",
     [](CLI::App *c,                                                                                            Options &o) { setup_block(c, o, false); },
     [](Options &o) {
         o.block.format = o.f.format();
         return run_block("info", 1, o.block);
     }},
    {"status",                                                              "block 2: live status",                                                                                                                   [](CLI::App *c,           Options &o) { setup_block(c, o, true); },
     [](Options &o) {
         o.block.format = o.f.format();
         o.block.textfile = o.f.textfile;
         return run_block("status", 2, o.block);
     }},
    {"settings",                                                              "block 3: charger settings",
     [](CLI::App *c,                                                                                            Options &o) { setup_block(c, o, false); },
     [](Options &o) {
         o.block.format = o.f.format();
         return run_block("settings", 3, o.block);
     }},
    {"read",                     "read fields, by key, field index or register number",                                                                                                                            setup_read,
     [](Options &o) {
         o.read.format = o.f.format();
         o.read.textfile = o.f.textfile;
         return run_read(o.read);
     }                                                                                                                                                                                                                       },
    {"dump",                                                    "read every field that has a value",
     [](CLI::App *c,                                                                                                       Options &o) { setup_block(c, o, true); },
     [](Options &o) {
         o.block.format = o.f.format();
         o.block.textfile = o.f.textfile;
         return run_dump(o.block);
     }},
    {"fields",                                                 "the fields, their keys, units and ranges (no device needed)",                                                                     setup_fields,
     [](Options &o) {
         o.fields.format = o.f.format();
         return run_fields(o.fields);
     }                                                                                                                                                                                                                              },
    {"write","write a setting in its unit, verified by reading it back",setup_write,
     [](Options &o) {
         // No null test is needed: setup_write() always sets password_file, and setup runs before
         // run.
         o.write.password_file_given = o.password_file->count() > 0;
         return run_write(o.write);
     }},
    {"save",                                                    "save the settings to EEPROM",
     [](CLI::App *c,                                                                                                         Options &o) { setup_simple(c, o, true, false); },
     [](Options &o) {
         finish_simple(o);
         return run_save(o.simple);
     }},
    {"unlock","send the write-lock password",
     [](CLI::App *c,Options &o) { setup_simple(c, o, false, false); },
     [](Options &o) {
         finish_simple(o);
         return run_unlock(o.simple);
     }},
    {"clear-log",                                                       "clear log N (1-7); takes about 7 s",
     [](CLI::App *c,                                                                                            Options &o) { setup_simple(c, o, true, true); },
     [](Options &o) {
         finish_simple(o);
         return run_clear_log(o.simple);
     }},
    {"watch",                                                              "show a block again and again until Ctrl-C",                                                                                                                setup_watch,
     [](Options &o) {
         o.watch.format = o.f.format();
         return run_watch(o.watch);
     }                                                                                                                                                                                                                   },
    {"log",                                                              "append a row of field values every interval (CSV, NDJSON or InfluxDB)",                                                                                                                          setup_log,
     [](Options &o) {
         // CSV is the fallback, where format() would fall back to the human table. Both flags at
         // once do not reach this line, as check_one_format() has refused them.
         o.log.format = o.f.json ? Format::JsonDoc : o.f.influx ? Format::Influx : Format::Csv;
         return run_log(o.log);
     }                                                                                                            },
    {"demo",                                                              "start a simulated controller in this process and show its blocks",                                                                                                                          setup_demo,
     [](Options &o) {
         o.demo.format = o.f.format();
         return run_demo(o.demo);
     }},
};

// The command the arguments name: the first one that is not an option.
const Command *chosen_command(int argc, char **argv)
{
    // Only the first word without a leading dash is looked at; if it is no command, the search
    // ends. For "--port 502 status" that word is "502", so the result is null, although a command
    // follows. "--help status" finds status.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            continue;
        for (const Command &c : kCommands)
            if (std::strcmp(argv[i], c.name) == 0)
                return &c;
        return nullptr;
    }
    return nullptr;
}

// The arguments left over, said without showing any value: an unknown
// option is named, anything else is not repeated, since a password given on
// the command line by mistake must not end up on the screen or in a log.
std::string leftover(const std::vector<std::string> &rest)
{
    // The first unknown option is reported, cut at its equals sign: "--pin=1234" is shown as
    // "--pin". An option that starts with --password also gets a hint where the password may come
    // from. A lone "-" counts as an argument and is not treated as an option.
    for (const std::string &arg : rest)
        if (arg.size() > 1 && arg[0] == '-')
            return "unknown option " + arg.substr(0, arg.find('=')) +
                   (arg.rfind("--password", 0) == 0
                        ? " (the password is read from QUENTAR_PASSWORD, --password-file or a "
                          "prompt, never from the command line)"
                        : "");
    // With no option among them the arguments are only counted, so three stray words give "3
    // arguments too many".
    return rest.size() == 1 ? "one argument too many"
                            : std::to_string(rest.size()) + " arguments too many";
}

std::string one_line(std::string text)
{
    // Exception texts can span several lines; line breaks become blanks and trailing blanks go, so
    // a message stays on one line of the terminal or of a log.
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

int usage(const std::string &command, const std::string &message)
{
    // Standard output is flushed first, so the message comes after what was already printed. With
    // the command "read" it begins "quentar read:" and points to "quentar read --help"; with an
    // empty command both leave the name out. The return value is the exit status, which lets
    // callers write "return usage(...)".
    std::fflush(stdout);
    std::fprintf(err(), "quentar%s%s: %s (see quentar %s--help)\n", command.empty() ? "" : " ",
                 command.c_str(), printable(one_line(message)).c_str(),
                 command.empty() ? "" : (command + " ").c_str());
    return kExitUsage;
}

// A parse error, said without the value of --password-file (which may be
// the password itself, typed in the wrong place).
std::string parse_message(const CLI::ParseError &e, const Options &o)
{
    std::string text = e.what();
    // The option is null for a command that takes no password, and its results are empty when it
    // was not typed; in both cases the text is passed on unchanged.
    if (o.password_file != nullptr && !o.password_file->results().empty()) {
        const std::string &value = o.password_file->results().front();
        if (!value.empty())
            for (std::size_t at = text.find(value); at != std::string::npos;
                 at = text.find(value, at))
                text.replace(at, value.size(), "...");
    }
    return text;
}

// Parses the command line; a status >= 0 when the tool is done already
// (help, version, usage error), else -1 with `cmd` set.
int parse(CLI::App &app, int argc, char **argv, Options &o, CLI::App *cmd, const std::string &name)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0. exit() prints
        // their text and gives the status to return.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // No command was recognised but something is left over: a leading dash means an unknown
        // option, which goes through leftover() to lose its value; anything else is taken for a
        // misspelt command and is shown.
        if (app.get_subcommands().empty() && !app.remaining().empty())
            return usage("", app.remaining().front()[0] == '-'
                                 ? leftover(app.remaining())
                                 : "unknown command '" + app.remaining().front() + "'");
        if (app.get_subcommands().empty())
            return usage("", "a command is required");
        return usage(app.get_subcommands().front()->get_name(), parse_message(e, o));
    }
    // Only the command found by chosen_command() had its options registered. If CLI11 settled on a
    // different one, or there was none to register, nothing can be run with the parsed options.
    if (cmd == nullptr || app.get_subcommands().empty() || app.get_subcommands().front() != cmd)
        return usage("", "a command is required");
    std::vector<std::string> rest;  // "--" ends the options and is no argument
    for (const auto &list : {app.remaining(), cmd->remaining()})
        for (const std::string &r : list)
            if (r != "--")
                rest.push_back(r);
    if (!rest.empty())
        return usage(name, leftover(rest));
    // Exit statuses are 0 or more, so -1 is free to mean that the command still has to be run.
    return -1;
}

int run_command(const Command &command, Options &o)
{
    try {
        // The order matters: the formats are checked before anything is done for the command, and
        // the library's standard error is captured before run(), which may make the first library
        // call. From then on messages have to go through err(), as both handlers below do. A
        // UsageError ends with status 2 and a pointer to the help, any other standard exception
        // with status 1.
        check_one_format(o.f);
        capture_library_stderr();
        return command.run(o);
    } catch (const UsageError &e) {
        return usage(command.name, e.what());
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(err(), "quentar %s: %s\n", command.name, one_line(e.what()).c_str());
        return kExitFailed;
    }
}

// `quentar COMMAND ...`: one application of CLI11 for that command alone,
// the cheapest to build at every start.
int run_alone(const Command &command, int argc, char **argv, Options &o)
{
    CLI::App app{command.help};
    app.name(std::string("quentar ") + command.name);
    app.footer(kFooter);
    // Extra arguments are let through because CLI11 would otherwise list them in its own error,
    // values included. They are collected after parsing and worded by leftover() instead.
    app.allow_extras();
    app.get_formatter()->column_width(34);
    command.setup(&app, o);
    try {
        // Shifted by one so that the command's name takes the place of the program name, which
        // CLI11 skips. This is right only when argv[1] is the command, which tool_main() has
        // checked.
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        return usage(command.name, parse_message(e, o));
    }
    std::vector<std::string> rest;  // "--" ends the options and is no argument
    for (const std::string &r : app.remaining())
        if (r != "--")
            rest.push_back(r);
    if (!rest.empty())
        return usage(command.name, leftover(rest));
    return run_command(command, o);
}

bool needs_password(const Command *command)
{
    if (command == nullptr)
        return false;
    // These are the commands set up with --password-file. For any other command tool_main()
    // forgets the environment's password before parsing, so a new command that sends it has to be
    // added here.
    const std::string name = command->name;
    return name == "write" || name == "save" || name == "unlock" || name == "clear-log";
}

int tool_main(int argc, char **argv)
{
    // The password is taken out of the environment first, then dropped again unless the command
    // may need it, so that info, read or watch run without holding it.
    take_environment_password();
    Options o;
    const Command *command = chosen_command(argc, argv);
    if (!needs_password(command))
        forget_environment_password();
    // A command that was found implies at least one argument, so argv[1] exists here. It differs
    // from the command's name when options stand before the command; then the whole application
    // below has to parse them.
    if (command != nullptr && std::strcmp(argv[1], command->name) == 0)
        return run_alone(*command, argc, argv, o);

    // Anything else (--help, --version, options before the command): the
    // whole tool, the command given with its options, the others by name.
    CLI::App app{"quentar: look at a Quentar solar charge controller over Modbus/TCP, "
                 "script it and log it."};
    app.name("quentar");
    app.footer(kFooter);
    app.require_subcommand(1);
    app.allow_extras();
    app.get_formatter()->column_width(34);
    char version[64];
    std::snprintf(version, sizeof version, "quentar %s (quentardll %d.%d.%d)", QUENTAR_TOOL_VERSION,
                  QUENTARDLL_VERSION_MAJOR, QUENTARDLL_VERSION_MINOR, QUENTARDLL_VERSION_MICRO);
    app.set_version_flag("--version", std::string(version));
    CLI::App *cmd = nullptr;
    for (const Command &c : kCommands) {
        CLI::App *sub = app.add_subcommand(c.name, c.help);
        sub->allow_extras();
        sub->footer(kFooter);
        // All commands are added so that the help lists them, but only the chosen one gets its
        // options. Setting up the others would take longer at each start, and save, unlock and
        // clear-log would overwrite one another's Options::password_file.
        if (&c == command) {
            c.setup(sub, o);
            cmd = sub;
        }
    }
    const std::string name = command != nullptr ? command->name : "";
    const int done = parse(app, argc, argv, o, cmd, name);
    if (done >= 0)
        return done;
    // command is not null here: parse() returns -1 only when cmd was set, and cmd is set only for
    // the entry that command points to.
    return run_command(*command, o);
}

}  // namespace

int main(int argc, char **argv)
{
    // run_command() handles standard exceptions of a running command itself, so this is the last
    // stop for those thrown outside it, such as while the options are being built. The message
    // goes straight to stderr as a fixed text that needs no memory to put together.
    try {
        return tool_main(argc, argv);
    } catch (...) {
        std::fputs("quentar: out of memory\n", stderr);
        return kExitFailed;
    }
}
