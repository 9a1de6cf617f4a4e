// quentar: look at a Quentar charge controller, script it and log it, through
// the quentardll library. `quentar --help` lists the commands; README.md
// beside this file has the full usage.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "quentardll.h"

namespace {

using namespace qtool;

constexpr char kFooter[] =
    "The library waits up to 10 s for each answer and talks to unit identifier 255;\n"
    "both are fixed. Exit status: 0 success, 1 the device or an operation failed,\n"
    "2 usage error.";

void add_connection(CLI::App *cmd, Connection &conn)
{
    cmd->add_option("--host", conn.host, "the controller's IPv4 address (or QUENTAR_HOST)")
        ->envname("QUENTAR_HOST")
        ->type_name("IPV4");
    cmd->add_option("--port", conn.port, "its Modbus/TCP port (or QUENTAR_PORT)")
        ->envname("QUENTAR_PORT")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
}

// --json, --csv and --prometheus as far as the command has them; at most one.
struct FormatFlags {
    bool json = false;
    bool csv = false;
    bool prometheus = false;
    Format format() const
    {
        return json         ? Format::JsonDoc
               : csv        ? Format::Csv
               : prometheus ? Format::Prometheus
                            : Format::Human;
    }
};

void add_formats(CLI::App *cmd, FormatFlags &f, bool csv, bool prometheus)
{
    CLI::Option *json = cmd->add_flag("--json", f.json, "one JSON document on standard output");
    CLI::Option *c = nullptr;
    if (csv) {
        c = cmd->add_flag("--csv", f.csv, "the table as CSV");
        json->excludes(c);
    }
    if (prometheus) {
        CLI::Option *p =
            cmd->add_flag("--prometheus", f.prometheus,
                          "the Prometheus text format, for the node exporter's textfile collector");
        json->excludes(p);
        if (c != nullptr)
            c->excludes(p);
    }
}

void add_password_file(CLI::App *cmd, std::string &file)
{
    cmd->add_option("--password-file", file,
                    "read the write-lock password from the first line of FILE "
                    "(else QUENTAR_PASSWORD, else a prompt)")
        ->type_name("FILE");
}

// The arguments left over, said without showing any value: an unknown
// option is named, anything else is not repeated, since a password given on
// the command line by mistake must not end up on the screen or in a log.
std::string leftover(const std::vector<std::string> &rest)
{
    for (const std::string &arg : rest)
        if (arg.size() > 1 && arg[0] == '-')
            return "unknown option " + arg.substr(0, arg.find('=')) +
                   (arg.rfind("--password", 0) == 0
                        ? " (the password is read from QUENTAR_PASSWORD, --password-file or a "
                          "prompt, never from the command line)"
                        : "");
    return rest.size() == 1 ? "one argument too many"
                            : std::to_string(rest.size()) + " arguments too many";
}

std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

int usage(const std::string &command, const std::string &message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "quentar%s%s: %s (see quentar %s--help)\n", command.empty() ? "" : " ",
                 command.c_str(), printable(one_line(message)).c_str(),
                 command.empty() ? "" : (command + " ").c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv)
{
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

    BlockOptions info, status, settings, dump;
    FormatFlags info_f, status_f, settings_f, dump_f, read_f, fields_f, watch_f, demo_f;
    ReadOptions read;
    FieldsOptions fields;
    WatchOptions watch;
    LogOptions log;
    WriteOptions write;
    SimpleOptions save, unlock, clear;
    DemoOptions demo;

    std::vector<CLI::App *> commands;
    auto command = [&](const char *name, const char *help) {
        CLI::App *cmd = app.add_subcommand(name, help);
        cmd->allow_extras();
        cmd->footer(kFooter);
        commands.push_back(cmd);
        return cmd;
    };

    CLI::App *c_info = command("info", "block 1: identity and network");
    add_connection(c_info, info.conn);
    add_formats(c_info, info_f, true, false);
    CLI::App *c_status = command("status", "block 2: live status");
    add_connection(c_status, status.conn);
    add_formats(c_status, status_f, true, true);
    CLI::App *c_settings = command("settings", "block 3: charger settings");
    add_connection(c_settings, settings.conn);
    add_formats(c_settings, settings_f, true, false);

    CLI::App *c_read = command("read", "read fields, by field index or register number");
    add_connection(c_read, read.conn);
    add_formats(c_read, read_f, true, true);
    c_read->add_option("FIELD", read.fields, "field index 0-317 or register number")->required();

    CLI::App *c_dump = command("dump", "read every field of the catalogue that has a value");
    add_connection(c_dump, dump.conn);
    add_formats(c_dump, dump_f, true, true);

    CLI::App *c_fields = command("fields", "the field catalogue (no device needed)");
    add_formats(c_fields, fields_f, true, false);
    c_fields->add_flag("--writable", fields.writable_only, "only the writable fields");

    CLI::App *c_write = command("write", "write a field's raw value, verified by reading it back");
    add_connection(c_write, write.conn);
    c_write->add_flag("--json", write.json, "one JSON document on standard output");
    c_write->add_option("FIELD", write.field, "field index 0-317 or register number")->required();
    c_write->add_option("VALUE", write.value, "raw register value, -32768..65535")->required();
    c_write->add_flag("--force", write.force, "write a field the catalogue marks read-only");
    c_write->add_flag("--save", write.save, "save the settings to EEPROM after the write");
    c_write->add_flag("--unlock", write.unlock, "send the write-lock password first");
    add_password_file(c_write, write.password_file);

    CLI::App *c_save = command("save", "save the settings to EEPROM");
    add_connection(c_save, save.conn);
    c_save->add_flag("--json", save.json, "one JSON document on standard output");
    c_save->add_flag("--unlock", save.unlock, "send the write-lock password first");
    add_password_file(c_save, save.password_file);

    CLI::App *c_unlock = command("unlock", "send the write-lock password");
    add_connection(c_unlock, unlock.conn);
    c_unlock->add_flag("--json", unlock.json, "one JSON document on standard output");
    add_password_file(c_unlock, unlock.password_file);

    CLI::App *c_clear = command("clear-log", "clear log N (1-7); takes about 7 s");
    add_connection(c_clear, clear.conn);
    c_clear->add_flag("--json", clear.json, "one JSON document on standard output");
    c_clear->add_option("N", clear.log, "log number 1-7")->required();
    c_clear->add_flag("--unlock", clear.unlock, "send the write-lock password first");
    add_password_file(c_clear, clear.password_file);

    CLI::App *c_watch = command("watch", "show a block again and again until Ctrl-C");
    add_connection(c_watch, watch.conn);
    add_formats(c_watch, watch_f, true, false);
    c_watch->add_option("BLOCK", watch.block, "status, info or settings")
        ->check(CLI::IsMember({"status", "info", "settings"}))
        ->capture_default_str();
    c_watch->add_option("--interval", watch.interval, "seconds between refreshes")
        ->type_name("S")
        ->capture_default_str();
    c_watch->add_option("--count", watch.count, "stop after N refreshes (0: no end)")
        ->type_name("N")
        ->capture_default_str();

    CLI::App *c_log = command("log", "append a CSV row of field values every interval");
    add_connection(c_log, log.conn);
    c_log->add_flag("--json", log.json, "one JSON object a line instead of CSV");
    c_log->add_flag("--no-header", log.no_header, "no CSV header line (to append to a file)");
    c_log->add_option("--interval", log.interval, "seconds between rows")
        ->type_name("S")
        ->capture_default_str();
    c_log->add_option("--count", log.count, "stop after N rows (0: no end)")
        ->type_name("N")
        ->capture_default_str();
    c_log->add_option("FIELD", log.fields, "field index 0-317 or register number")->required();

    CLI::App *c_demo =
        command("demo", "start a simulated controller in this process and show its blocks");
    add_formats(c_demo, demo_f, true, false);
    c_demo->add_option("--device-type", demo.device_type, "150, 200, 250 or 251")
        ->check(CLI::IsMember({150, 200, 250, 251}))
        ->capture_default_str();

    std::string name;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        const auto chosen = app.get_subcommands();
        if (chosen.empty() && !app.remaining().empty())
            return usage("", app.remaining().front()[0] == '-'
                                 ? leftover(app.remaining())
                                 : "unknown command '" + app.remaining().front() + "'");
        if (chosen.empty())
            return usage("", "a command is required");
        return usage(chosen.front()->get_name(), e.what());
    }
    const auto chosen = app.get_subcommands();
    CLI::App *cmd = chosen.front();
    name = cmd->get_name();
    std::vector<std::string> rest;  // "--" ends the options and is no argument
    for (const auto &list : {app.remaining(), cmd->remaining()})
        for (const std::string &r : list)
            if (r != "--")
                rest.push_back(r);
    if (!rest.empty())
        return usage(name, leftover(rest));

    try {
        if (cmd == c_info) {
            info.format = info_f.format();
            return run_block("info", 1, info);
        }
        if (cmd == c_status) {
            status.format = status_f.format();
            return run_block("status", 2, status);
        }
        if (cmd == c_settings) {
            settings.format = settings_f.format();
            return run_block("settings", 3, settings);
        }
        if (cmd == c_read) {
            read.format = read_f.format();
            return run_read(read);
        }
        if (cmd == c_dump) {
            dump.format = dump_f.format();
            return run_dump(dump);
        }
        if (cmd == c_fields) {
            fields.format = fields_f.format();
            return run_fields(fields);
        }
        if (cmd == c_write)
            return run_write(write);
        if (cmd == c_save)
            return run_save(save);
        if (cmd == c_unlock)
            return run_unlock(unlock);
        if (cmd == c_clear)
            return run_clear_log(clear);
        if (cmd == c_watch) {
            watch.format = watch_f.format();
            return run_watch(watch);
        }
        if (cmd == c_log)
            return run_log(log);
        if (cmd == c_demo) {
            demo.format = demo_f.format();
            return run_demo(demo);
        }
    } catch (const UsageError &e) {
        return usage(name, e.what());
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "quentar %s: %s\n", name.c_str(), one_line(e.what()).c_str());
        return kExitFailed;
    }
    return usage(name, "unknown command");
}
