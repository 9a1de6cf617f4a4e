/*
 * Runs quentard, the simulator and other programs for the service tests and speaks HTTP to them
 * over loopback. Process handling is left to the qtest helpers; the local spawn() adds the
 * environment, the time limit and the tie to the test's life that the children here share. Daemon
 * and SimProcess wait for a ready line on standard output and take the port from it, whereas
 * Process waits for nothing. exchange() carries the HTTP requests, get() builds one for it, and
 * metric() picks a number out of a metrics page.
 */
#include "service_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixture.h"
#include "ports.h"

namespace svctest {

namespace {

using qtest::Clock;
using qtest::left_ms;

// quentard (or another program) with stdout on `out_fd` and stderr on
// `err_fd`. The child dies with the test (parent-death signal) and after two
// minutes at most (an alarm survives exec and quentard leaves SIGALRM at its
// default).
qtest::Spawned spawn(const char *program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, int out_fd = -1, int err_fd = -1)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    qtest::SpawnOptions options;
    options.drop_env = {"QUENTARD_", "NOTIFY_SOCKET="};
    // No test writes a history file in the home folder: those that want one
    // name it with --history-path and turn it on with --history-enabled.
    options.env = {"QUENTARD_HISTORY_ENABLED=false"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    // Callers that leave a descriptor at -1 read that stream through the Spawned result instead,
    // as run() does with both.
    options.out_fd = out_fd;
    options.err_fd = err_fd;
    options.die_with_test = true;
    options.alarm_seconds = 120;
    return qtest::spawn(argv, options);
}

}  // namespace

Result run(const std::vector<std::string> &args, const std::vector<std::string> &env,
           std::chrono::milliseconds limit)
{
    Result result;
    const qtest::Spawned child = spawn(QUENTARD_PATH, args, env);
    if (child.pid < 0)
        return result;
    // One deadline covers both reading and reaping, so a child that is slow to print has less time
    // left to exit.
    const auto end = Clock::now() + limit;
    qtest::pump(child.out, child.err, end, result.out, result.err);
    result.status = qtest::reap(child.pid, end);
    return result;
}

Daemon::Daemon(const std::vector<std::string> &args, const std::vector<std::string> &env,
               int http_port)
    : log_("/tmp/quentard-test-log-XXXXXX")
{
    if (!log_.ok())
        return;
    std::vector<std::string> all = args;
    all.insert(all.end(),
               {"--http-port", std::to_string(http_port), "--http-address", "127.0.0.1"});
    const qtest::Spawned child = spawn(QUENTARD_PATH, all, env, -1, log_.fd());
    // The child has its own copy of the descriptor by now, and log() goes through log_ afterwards.
    log_.close_fd();
    pid_ = child.pid;
    if (pid_ < 0)
        return;
    // Ready when it says where it listens; what it prints with that line may
    // come a moment later.
    const std::regex ready("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch m;
    // The pattern demands the slash after the digits, so a read that ends inside the port, as in
    // "...:401", does not count as ready with a wrong number.
    qtest::read_until(child.out, banner_, Clock::now() + std::chrono::seconds(10),
                      [&](const std::string &text) { return std::regex_search(text, m, ready); });
    // Searches again because a match refers to the string it was made on, and banner_ is the one
    // known to be alive here. The port is taken before the loop below appends to banner_, which
    // could invalidate the match.
    if (std::regex_search(banner_, m, ready))
        port_ = std::stoi(m[1].str());
    // Collects what follows the ready line: at most four more reads of 50 ms, about 0.2 s in all,
    // ending at the first that brings nothing. Skipped when no port was found.
    for (int i = 0; port_ > 0 && i < 4; ++i)
        if (qtest::read_some(child.out, banner_, std::chrono::milliseconds(50)) <= 0)
            break;
    close(child.out);
}

Daemon::~Daemon()
{
    if (pid_ > 0)
        qtest::stop(pid_, SIGKILL, std::chrono::seconds(5));
}

std::string Daemon::log() const { return log_.text(); }

int Daemon::terminate(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    const int status = qtest::reap(pid_, Clock::now() + limit);
    // A second call then returns -1, and the destructor leaves the reaped pid alone.
    pid_ = -1;
    return status;
}

SimProcess::SimProcess(int port)
{
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0)
        return;
    const qtest::Spawned child = spawn(
        QUENTAR_SIM_PATH, {"--port", std::to_string(port), "--duration", "110"}, {}, -1, null_fd);
    // Only the parent's copy is closed; the simulator keeps its standard error on /dev/null.
    close(null_fd);
    pid_ = child.pid;
    if (pid_ < 0)
        return;
    const std::string text = qtest::read_line(child.out, std::chrono::seconds(10));
    close(child.out);
    // "port 40123" gives 40123. Any other text, or none within ten seconds, leaves port_ at 0 and
    // ok() false, while the child is still killed by the destructor.
    if (text.rfind("port ", 0) == 0)
        port_ = std::atoi(text.c_str() + 5);
}

SimProcess::~SimProcess() { kill_now(); }

void SimProcess::kill_now()
{
    if (pid_ <= 0)
        return;
    qtest::stop(pid_, SIGKILL, std::chrono::seconds(5));
    // Makes a repeated call do nothing, so a test may kill the simulator itself before the
    // destructor does.
    pid_ = -1;
}

void SimProcess::freeze() { kill(pid_, SIGSTOP); }
void SimProcess::thaw() { kill(pid_, SIGCONT); }

Process::Process(const std::string &program, const std::vector<std::string> &args)
    : log_("/tmp/quentard-test-child-XXXXXX")
{
    if (!log_.ok())
        return;
    // Standard output and standard error both go to the log, so log() shows them together.
    pid_ = spawn(program.c_str(), args, {}, log_.fd(), log_.fd()).pid;
    log_.close_fd();
}

Process::~Process()
{
    if (pid_ > 0)
        qtest::stop(pid_, SIGKILL, std::chrono::seconds(5));
}

std::string Process::log() const { return log_.text(); }

int free_port() { return qtest::unclaimed_port(); }
int held_port() { return qtest::held_port(); }

int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

Response exchange(int port, const std::string &request, std::chrono::milliseconds limit)
{
    Response r;
    const auto start = Clock::now();
    const auto end = start + limit;
    const int fd = connect_to(port);
    if (fd < 0)
        return r;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered before reading
        // everything, and that answer is still read below.
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string all;
    while (left_ms(end) > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left_ms(end)) <= 0)
            continue;
        char buf[16384];
        const ssize_t n = read(fd, buf, sizeof buf);
        // End of file marks the end of the answer; Content-Length is not looked at. A server that
        // keeps the connection open therefore costs the full limit, though what it sent is still
        // parsed.
        if (n <= 0)
            break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t split = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || split == std::string::npos)
        return r;
    // The code starts at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    r.status = std::atoi(all.c_str() + 9);
    r.head = all.substr(0, split);
    // Leaves out the four bytes of the blank line, which belong to neither head nor body.
    r.body = all.substr(split + 4);
    return r;
}

Response get(int port, const std::string &path, std::chrono::milliseconds limit)
{
    return exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
}

// The series must be followed by a space, so a longer name with the same beginning does not match.
// NaN for a missing series compares unequal to every number, itself included.
double metric(const std::string &text, const std::string &series)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(series + " ", 0) == 0)
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
    return std::nan("");
}

}  // namespace svctest
