// quentar-sim: the controller simulator as a program. Prints "port N" on
// stdout once it listens, then serves until --duration has passed or it
// gets SIGINT/SIGTERM. Lines "set REG VALUE" on standard input change a
// register while it runs. See README.md beside this file.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_writer.h"
#include "program_text.h"
#include "quentar_sim.h"

namespace {

using namespace qsim::program;

constexpr int kUsage = 2;
// Bounds what Control keeps of one input line; a longer line is reported and ignored as a whole.
constexpr std::size_t kMaxControlLine = 256;

// Ends the process with status 2, so callers need no error path of their own. It is used while
// options are being read, before the log writer and the simulator exist.
[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "quentar-sim: %s\n", message.c_str());
    std::exit(kUsage);
}

// A password file wins over the environment, and a file that cannot be read ends the program
// instead of falling back to it. Only the first line of the file counts. An empty environment
// variable is the same as an unset one, and without either source the result is empty, which
// leaves the device unlocked from the start.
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
    // The message names the source and leaves out the text, so a mistyped password does not end up
    // on stderr.
    if (!parse_password(text, password))
        usage_error(source + " does not hold a 32-bit number");
    return password;
}

// One line per log entry; the password registers are masked.
std::string describe(const qsim::Event &ev)
{
    const std::string connection = "connection " + std::to_string(ev.connection);
    switch (ev.kind) {
    case qsim::Event::Kind::Opened:
        return connection + " opened";
    case qsim::Event::Kind::Closed:
        return connection + " closed";
    case qsim::Event::Kind::Request:
        break;
    }
    std::string line = connection + " unit " + std::to_string(ev.unit) + " function " +
                       std::to_string(ev.function) + " register " + std::to_string(ev.address + 1) +
                       " quantity " + std::to_string(ev.quantity);
    if (!ev.values.empty())
        line += " values";
    for (std::size_t i = 0; i < ev.values.size(); ++i) {
        // Event addresses count from 0 and register numbers from 1, so address 4159 is register
        // 4160. Masking goes by each value's own register: a write of three registers from 20491
        // shows its first value and then **** twice.
        const int reg = ev.address + 1 + static_cast<int>(i);
        line += reg == 20492 || reg == 20493 ? " ****" : " " + std::to_string(ev.values[i]);
    }
    return line;
}

struct Settings {
    std::string address = "127.0.0.1";
    int port = 502;
    int device_type = 251;
    std::vector<std::string> sets;
    std::string image_file;
    bool strict = false;
    std::string password_file;
    double duration = 0;
    double idle_timeout = 120;
    int max_connections = 128;
    bool verbose = false;
};

// CLI11 keeps references to the fields and fills them in during parse(), so `s` must still exist
// then. The defaults shown in the help are the values the fields hold when capture_default_str()
// runs, which keeps Settings the one place to change them.
void add_options(CLI::App &app, Settings &s)
{
    app.add_option("--address", s.address,
                   "IPv4 address to listen on (dotted decimal; 0.0.0.0: every interface)")
        ->capture_default_str();
    app.add_option("--port", s.port, "TCP port; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--device-type", s.device_type, "150, 200, 250 or 251: the default image")
        ->check(CLI::IsMember({150, 200, 250, 251}))
        ->capture_default_str();
    app.add_option("--set", s.sets, "set a register: REG=VALUE (decimal or 0x hex), repeatable")
        ->type_name("REG=VALUE");
    app.add_option("--image", s.image_file,
                   "register image file: lines of REG VALUE or REG=VALUE, # comments")
        ->type_name("FILE");
    app.add_flag("--strict-bands", s.strict,
                 "exception 2 outside 4101-4399, 16385-16390, 20481-20493");
    app.add_option("--password-file", s.password_file,
                   "lock writes until this password is written to 20492-20493 "
                   "(else taken from QUENTAR_SIM_PASSWORD)")
        ->type_name("FILE");
    app.add_option("--duration", s.duration,
                   "stop after this many seconds (default: until SIGINT/SIGTERM)")
        ->check(CLI::PositiveNumber);
    app.add_option("--idle-timeout", s.idle_timeout,
                   "close a connection after this many seconds without a request")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-connections", s.max_connections,
                   "past this many connections the one idle longest is closed")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_flag("--verbose", s.verbose, "print connections and requests on stderr");
}

// Seconds as milliseconds, at most about 30 years.
std::chrono::milliseconds seconds_to_ms(double seconds)
{
    // Capping before the multiplication keeps the result at 1e12 or less, which fits easily. Tiny
    // values round to zero: 0.0004 seconds gives 0.4 and then 0 ms.
    return std::chrono::milliseconds(std::llround(std::min(seconds, 1e9) * 1000.0));
}

// Standard input, output and error open, if only on /dev/null: a socket
// opened later must never take one of their numbers.
void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() returns the lowest free number, and the loop has already filled those below, so
        // it normally lands on `fd` itself. dup2() covers the case where it does not.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

qsim::Options options_from(const Settings &s)
{
    if (!qsim::is_ipv4_text(s.address))
        usage_error("--address " + s.address +
                    ": expected a dotted-decimal IPv4 address such as 127.0.0.1 (0.0.0.0 for "
                    "every interface)");
    qsim::Options options;
    options.address = s.address;
    options.port = s.port;
    options.device_type = s.device_type;
    options.strict_bands = s.strict;
    options.password = read_password(s.password_file);
    // Run "forever" unless told otherwise; the simulator caps it safely.
    options.lifetime = s.duration > 0
                           ? seconds_to_ms(s.duration)
                           : std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100));
    // A positive timeout can still round down to 0 ms, so at least 1 ms is passed on.
    options.idle_timeout = std::max(seconds_to_ms(s.idle_timeout), std::chrono::milliseconds(1));
    options.max_connections = s.max_connections;
    options.max_events = 1000;
    return options;
}

// Entries from the image file come before those from --set, and run() applies them in list order.
// A --set for the same register therefore overrides the file, and the last of several --set
// options wins.
Image overrides_from(const Settings &s)
{
    Image overrides;
    std::string error;
    if (!s.image_file.empty() && !read_image(s.image_file, overrides, error))
        usage_error(error);
    for (const std::string &text : s.sets) {
        int reg = 0;
        uint16_t value = 0;
        if (!parse_assignment(text, reg, value))
            usage_error("--set " + text + ": expected REG=VALUE, REG 1-65536, VALUE 0-65535");
        overrides.emplace_back(reg, value);
    }
    return overrides;
}

// Control lines from standard input, as they come; EOF only ends them.
class Control {
  public:
    Control(qsim::Simulator &sim, LogWriter &log) : sim_(sim), log_(log) {}

    // Reads what is there; false once standard input has ended or failed.
    bool read_some()
    {
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        // An interrupted read or a descriptor with nothing to give yet is not the end of input, so
        // serve() goes on polling it.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            take(buf[i]);
        return true;
    }

  private:
    // Collects characters until a line end, since one read may hold several lines or just part of
    // one. State therefore carries over between calls of read_some().
    void take(char c)
    {
        if (c != '\n') {
            if (pending_.size() < kMaxControlLine)
                pending_ += c;
            else
                too_long_ = true;
            return;
        }
        // Blank lines count too, so the number in a message matches the line's position in the
        // input.
        ++number_;
        int reg = 0;
        uint16_t value = 0;
        // The length check comes first because pending_ then holds only the first 256 characters,
        // which might parse as a valid command by themselves. Blank lines are skipped without a
        // message.
        if (!too_long_ && parse_control(pending_, reg, value))
            sim_.set(reg, value);
        else if (pending_.find_first_not_of(" \t\r") != std::string::npos || too_long_)
            log_.line("quentar-sim: standard input line " + std::to_string(number_) +
                      ": expected set REG VALUE");
        pending_.clear();
        too_long_ = false;
    }

    qsim::Simulator &sim_;
    LogWriter &log_;
    std::string pending_;
    bool too_long_ = false;
    long number_ = 0;
};

// Serves until the simulator stops by itself or a signal comes.
void serve(qsim::Simulator &sim, int signals, Control &control)
{
    bool stdin_open = true;
    while (sim.running()) {
        pollfd fds[2] = {
            {signals,      POLLIN, 0},
            {STDIN_FILENO, POLLIN, 0}
        };
        // The 100 ms limit lets the loop notice that the simulator has stopped by itself. Once
        // standard input has ended it is left out of the poll, because a descriptor at its end
        // reports ready every time and the loop would spin.
        const int ready = poll(fds, stdin_open ? 2 : 1, 100);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        if (fds[0].revents)
            return;  // SIGINT or SIGTERM
        if (stdin_open && fds[1].revents)
            stdin_open = control.read_some();
    }
}

int run(int argc, char **argv)
{
    // Has to run before anything opens a descriptor. With standard input closed, signalfd() could
    // otherwise be given number 0, and serve() would read control lines from it.
    keep_standard_descriptors();
    CLI::App app{
        "Quentar charge controller simulator: a Modbus/TCP server on holding registers 1-65536."};
    app.name("quentar-sim");
    app.set_version_flag("--version", "quentar-sim " QUENTAR_SIM_VERSION);
    Settings settings;
    add_options(app, settings);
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
    qsim::Options options = options_from(settings);
    const Image overrides = overrides_from(settings);

    // The server thread inherits this mask; the signals are taken here. A
    // reader of the log that goes away must not end the program.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Must come before the log writer and the simulator start their threads, as a thread that does
    // not block these signals could take one with its default action and end the process. A signal
    // that arrives before serve() polls stays pending and is seen there.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);  // in the background, reading a terminal fails
    const int signals = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("quentar-sim: signalfd");
        return 1;
    }

    // Declared before `sim`, so it is destroyed after it: the event callback refers to this
    // pointer for as long as the simulator may call it.
    auto log = std::make_unique<LogWriter>(STDERR_FILENO);
    if (settings.verbose)
        options.on_event = [&log](const qsim::Event &ev) { log->line(describe(ev)); };
    qsim::Simulator sim(options);
    // Applied before start(), so the first client already sees these values.
    for (const auto &[reg, value] : overrides)
        sim.set(reg, value);
    if (!sim.start()) {
        std::fprintf(stderr, "quentar-sim: cannot listen on %s port %d: %s\n",
                     settings.address.c_str(), settings.port, std::strerror(errno));
        return 1;
    }
    std::printf("port %d\n", sim.port());
    // Into a pipe, stdout is fully buffered, and a parent process waiting for the port number
    // would not get it without this flush.
    std::fflush(stdout);

    Control control(sim, *log);
    serve(sim, signals, control);
    // Stopping comes before the log is finished and released, because the event callback uses
    // `log` and would find it null after reset().
    sim.stop();
    // Lines nobody reads must not keep the program from ending.
    if (!log->finish(std::chrono::milliseconds(300)))
        std::_Exit(0);
    // The writer has ended by now, so the finish() inside the destructor returns at once and the
    // join does not wait.
    log.reset();
    return 0;
}

}  // namespace

// Turns an exception that escapes run() into a message and status 1, the status run() itself
// returns when signalfd or listening fails. Wrong usage gives 2 and a normal end 0.
int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quentar-sim: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "quentar-sim: unexpected failure\n");
    }
    return 1;
}
