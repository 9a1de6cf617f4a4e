// quentar-sim: the controller simulator as a program. Prints "port N" on
// stdout once it listens, then serves until --duration has passed or it
// gets SIGINT/SIGTERM. See README.md beside this file.
#include "quentar_sim.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 2;

std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n";
    const std::size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos)
        return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A whole string as an integer: decimal (with an optional sign) or 0x hex.
bool parse_integer(const std::string &text, long long &out)
{
    const std::string s = trim(text);
    if (s.empty())
        return false;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex && !std::isxdigit(static_cast<unsigned char>(s[2])))
        return false;
    errno = 0;
    char *end = nullptr;
    const long long v = hex ? static_cast<long long>(std::strtoull(s.c_str() + 2, &end, 16))
                            : std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || (hex && s.size() > 10))
        return false;
    out = v;
    return true;
}

// A register value: 0-65535, 0x0000-0xFFFF, or -32768..-1 stored as its
// 16-bit two's complement.
bool parse_value(const std::string &text, uint16_t &out)
{
    long long v = 0;
    if (!parse_integer(text, v) || v < -32768 || v > 65535)
        return false;
    out = static_cast<uint16_t>(v & 0xFFFF);
    return true;
}

bool parse_register(const std::string &text, int &out)
{
    long long v = 0;
    const std::string s = trim(text);
    if (s.empty() || s[0] == '-' || s[0] == '+' || !parse_integer(s, v) || v < 1 || v > 65536)
        return false;
    out = static_cast<int>(v);
    return true;
}

// "REG=VALUE" or "REG VALUE".
bool parse_assignment(const std::string &text, int &reg, uint16_t &value)
{
    std::size_t cut = text.find('=');
    if (cut == std::string::npos)
        cut = text.find_first_of(" \t", text.find_first_not_of(" \t"));
    if (cut == std::string::npos)
        return false;
    return parse_register(text.substr(0, cut), reg) && parse_value(text.substr(cut + 1), value);
}

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "quentar-sim: %s\n", message.c_str());
    std::exit(kUsage);
}

// Register image file: one "REG VALUE" or "REG=VALUE" a line, '#' starts
// a comment, blank lines are skipped.
std::vector<std::pair<int, uint16_t>> read_image(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        usage_error("cannot read image file " + path);
    std::vector<std::pair<int, uint16_t>> out;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string body = trim(line.substr(0, line.find('#')));
        if (body.empty())
            continue;
        int reg = 0;
        uint16_t value = 0;
        if (!parse_assignment(body, reg, value))
            usage_error(path + ":" + std::to_string(number) + ": expected REG VALUE or REG=VALUE");
        out.emplace_back(reg, value);
    }
    return out;
}

// A password as a signed or unsigned 32-bit number, decimal or 0x hex.
bool parse_password(const std::string &text, int32_t &out)
{
    long long v = 0;
    if (!parse_integer(text, v) || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF));
    return true;
}

std::optional<int32_t> read_password(const std::string &file)
{
    std::string text;
    std::string source;
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in || !std::getline(in, text))
            usage_error("cannot read password file " + file);
        source = "password file " + file;
    } else if (const char *env = std::getenv("QUENTAR_SIM_PASSWORD"); env && *env) {
        text = env;
        source = "QUENTAR_SIM_PASSWORD";
    } else {
        return std::nullopt;
    }
    int32_t password = 0;
    if (!parse_password(text, password))
        usage_error(source + " does not hold a 32-bit number");
    return password;
}

// One line on stderr per log entry; the password registers are masked.
void print_event(const qsim::Event &ev)
{
    char line[1024];
    int n = 0;
    switch (ev.kind) {
    case qsim::Event::Kind::Opened:
        n = std::snprintf(line, sizeof line, "connection %d opened", ev.connection);
        break;
    case qsim::Event::Kind::Closed:
        n = std::snprintf(line, sizeof line, "connection %d closed", ev.connection);
        break;
    case qsim::Event::Kind::Request:
        n = std::snprintf(line, sizeof line,
                          "connection %d unit %u function %u register %d quantity %u",
                          ev.connection, unsigned{ev.unit}, unsigned{ev.function}, ev.address + 1,
                          unsigned{ev.quantity});
        if (!ev.values.empty() && n > 0 && static_cast<std::size_t>(n) < sizeof line)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " values");
        for (std::size_t i = 0; i < ev.values.size(); ++i) {
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line)
                break;
            const int reg = ev.address + 1 + static_cast<int>(i);
            const std::size_t room = sizeof line - static_cast<std::size_t>(n);
            if (reg == 20492 || reg == 20493)
                n += std::snprintf(line + n, room, " ****");
            else
                n += std::snprintf(line + n, room, " %u", unsigned{ev.values[i]});
        }
        break;
    }
    if (n > 0)
        std::fprintf(stderr, "%s\n", line);
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{
        "Quentar charge controller simulator: a Modbus/TCP server on holding registers 1-65536."};
    app.name("quentar-sim");
    app.set_version_flag("--version", "quentar-sim " QUENTAR_SIM_VERSION);
    std::string address = "127.0.0.1";
    int port = 502;
    int device_type = 251;
    std::vector<std::string> sets;
    std::string image_file;
    bool strict = false;
    std::string password_file;
    double duration = 0;
    bool verbose = false;
    app.add_option("--address", address, "IPv4 address to listen on")->capture_default_str();
    app.add_option("--port", port, "TCP port; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--device-type", device_type, "150, 200, 250 or 251: the default image")
        ->check(CLI::IsMember({150, 200, 250, 251}))
        ->capture_default_str();
    app.add_option("--set", sets, "set a register: REG=VALUE (decimal or 0x hex), repeatable")
        ->type_name("REG=VALUE");
    app.add_option("--image", image_file,
                   "register image file: lines of REG VALUE or REG=VALUE, # comments")
        ->type_name("FILE");
    app.add_flag("--strict-bands", strict,
                 "exception 2 outside 4101-4399, 16385-16390, 20481-20493");
    app.add_option("--password-file", password_file,
                   "lock writes until this password is written to 20492-20493 "
                   "(else taken from QUENTAR_SIM_PASSWORD)")
        ->type_name("FILE");
    app.add_option("--duration", duration,
                   "stop after this many seconds (default: until SIGINT/SIGTERM)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--verbose", verbose, "print connections and requests on stderr");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string message = e.what();
        for (char &c : message)
            if (c == '\n')
                c = ' ';
        usage_error(message);
    }

    qsim::Options options;
    options.address = address;
    options.port = port;
    options.device_type = device_type;
    options.strict_bands = strict;
    options.password = read_password(password_file);
    // Run "forever" unless told otherwise; the simulator caps it safely.
    options.lifetime =
        duration > 0 ? std::chrono::milliseconds(static_cast<long long>(duration * 1000.0 + 0.5))
                     : std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100));
    options.max_events = 1000;
    if (verbose)
        options.on_event = print_event;

    std::vector<std::pair<int, uint16_t>> overrides;
    if (!image_file.empty())
        overrides = read_image(image_file);
    for (const std::string &s : sets) {
        int reg = 0;
        uint16_t value = 0;
        if (!parse_assignment(s, reg, value))
            usage_error("--set " + s + ": expected REG=VALUE, REG 1-65536, VALUE 0-65535");
        overrides.emplace_back(reg, value);
    }

    // The server thread inherits this mask; the signals are taken here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    qsim::Simulator sim(options);
    for (const auto &[reg, value] : overrides)
        sim.set(reg, value);
    if (!sim.start()) {
        std::fprintf(stderr, "quentar-sim: cannot listen on %s port %d: %s\n", address.c_str(),
                     port, std::strerror(errno));
        return 1;
    }
    std::printf("port %d\n", sim.port());
    std::fflush(stdout);

    const timespec tick{0, 100 * 1000 * 1000};
    while (sim.running()) {
        siginfo_t info;
        if (sigtimedwait(&signals, &info, &tick) > 0)
            break;
    }
    sim.stop();
    return 0;
}
