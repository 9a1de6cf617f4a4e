/*
 * Starts quentard, the simulator or another program with fork and exec, gathers what it prints,
 * and talks to it over loopback HTTP. Each start goes through spawn(), which prepares the
 * arguments and environment before forking, and each normal end goes through reap(), which turns a
 * wait status into an exit code or -1. run() drains both output pipes until the child is done,
 * while Daemon and SimProcess read only the ready line to learn the port and then keep the pid.
 * Deadlines are points on the steady clock, and left_ms() converts them to poll timeouts, so
 * several waits can share one limit.
 */
#include "service_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace svctest {

namespace {

using Clock = std::chrono::steady_clock;

// Copies the caller's environment without its QUENTARD_ settings and NOTIFY_SOCKET, so that the
// shell running the tests cannot configure the child. The extra entries are added after the filter
// and therefore may be QUENTARD_ variables themselves. The 9 and 14 are the lengths of the two
// prefixes.
std::vector<std::string> environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    env.reserve(extra.size() + 64);
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QUENTARD_", 9) != 0 && std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result points into the strings of `texts`, which must stay alive and unchanged until exec.
// The closing null is the end mark that exec requires.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> p;
    p.reserve(texts.size() + 1);
    for (std::string &t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

int left_ms(Clock::time_point end)
{
    // Rounds up, so 0.3 ms left becomes a timeout of 1 and not 0, which would make the poll loops
    // spin. A deadline already passed gives 0 and never a negative number, which poll would take
    // as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Asks every 5 ms whether the child has ended and kills it once `end` has passed. The question
// comes before the deadline check, so a child that has already exited yields its real status even
// when `end` is in the past. Death by a signal gives -1.
int reap(pid_t pid, Clock::time_point end)
{
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
}

// Spawns quentard with stdout on `out_fd` and stderr on `err_fd`. The child
// dies with the test (parent-death signal) and after two minutes at most
// (an alarm survives exec and quentard leaves SIGALRM at its default).
pid_t spawn(const char *program, const std::vector<std::string> &args,
            const std::vector<std::string> &env, int out_fd, int err_fd)
{
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // All allocation happens before the fork: in a process with several threads, the child could
    // find the heap lock held by a thread it does not have.
    std::vector<std::string> env_s = environment(env);
    std::vector<char *> argv = pointers(argv_s);
    std::vector<char *> envp = pointers(env_s);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent-death signal covers only a parent that dies after the prctl call. If the test
    // died between fork and prctl, the child has a new parent by now and leaves by itself.
    if (getppid() != parent)
        _exit(127);
    alarm(120);
    const int null_fd = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the copies, so descriptors 0 to 2 survive exec although the
    // pipes were opened with O_CLOEXEC.
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close_range(3, ~0U, 0);  // no listening socket of the test's simulator leaks into quentard
    // Looks the program up on PATH when its name has no slash, and returns only on failure, which
    // then shows as exit status 127.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

}  // namespace

Result run(const std::vector<std::string> &args, const std::vector<std::string> &env,
           std::chrono::milliseconds limit)
{
    Result result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = spawn(QUENTARD_PATH, args, env, out[1], err[1]);
    // The parent must give up its write ends, or the reads below would never see end of file after
    // the child exits.
    close(out[1]);
    close(err[1]);
    const auto end = Clock::now() + limit;
    pollfd fds[2] = {
        {out[0], POLLIN, 0},
        {err[0], POLLIN, 0}
    };
    int open_fds = pid > 0 ? 2 : 0;
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    while (open_fds > 0 && left_ms(end) > 0) {
        if (poll(fds, 2, left_ms(end)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // Uses the same deadline as the reading, so a child that closes its output but lingers is
    // killed at `end`.
    if (pid > 0)
        result.status = reap(pid, end);
    return result;
}

namespace {

// The first line a child prints on `fd`, waiting at most `limit`.
std::string first_line(int fd, std::chrono::milliseconds limit)
{
    std::string text;
    const auto end = Clock::now() + limit;
    // Ends at a newline, at end of file or at the deadline, so the text may lack a newline or hold
    // more than the first line.
    while (text.find('\n') == std::string::npos && left_ms(end) > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left_ms(end)) <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    char path[] = "/tmp/quentard-test-log-XXXXXX";
    const int log_fd = mkstemp(path);
    // mkstemp has filled in the X's of `path` in place, so the name is copied only afterwards.
    log_path_ = path;
    int out[2];
    if (log_fd < 0 || pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--http-port", "0", "--http-address", "127.0.0.1"});
    // Standard error goes to a file and not a pipe: nobody has to drain it while the daemon runs,
    // and log() can read it at any time.
    pid_ = spawn(QUENTARD_PATH, all, env, out[1], log_fd);
    close(out[1]);
    close(log_fd);
    const std::string text = pid_ > 0 ? first_line(out[0], std::chrono::seconds(10)) : "";
    close(out[0]);
    const std::size_t colon = text.rfind(':');
    if (text.rfind("listening on http://", 0) == 0 && colon != std::string::npos)
        port_ = std::atoi(text.c_str() + colon + 1);
}

Daemon::~Daemon()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(pid_, Clock::now() + std::chrono::seconds(5));
    }
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

std::string Daemon::log() const
{
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Daemon::terminate(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    const int status = reap(pid_, Clock::now() + limit);
    // Forgets the pid once reaped, so the destructor does not signal a number the system may have
    // given to another process.
    pid_ = -1;
    return status;
}

SimProcess::SimProcess(int port)
{
    int out[2];
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0)
        return;
    pid_ = spawn(QUENTAR_SIM_PATH, {"--port", std::to_string(port), "--duration", "110"}, {},
                 out[1], null_fd);
    close(out[1]);
    close(null_fd);
    const std::string text = pid_ > 0 ? first_line(out[0], std::chrono::seconds(10)) : "";
    close(out[0]);
    // Skips the five characters of "port ", so "port 40123" gives 40123; with other text ok()
    // stays false.
    if (text.rfind("port ", 0) == 0)
        port_ = std::atoi(text.c_str() + 5);
}

SimProcess::~SimProcess() { kill_now(); }

void SimProcess::kill_now()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    reap(pid_, Clock::now() + std::chrono::seconds(5));
    pid_ = -1;
}

void SimProcess::freeze() { kill(pid_, SIGSTOP); }
void SimProcess::thaw() { kill(pid_, SIGCONT); }

Process::Process(const std::string &program, const std::vector<std::string> &args)
{
    char path[] = "/tmp/quentard-test-child-XXXXXX";
    const int log_fd = mkstemp(path);
    if (log_fd < 0)
        return;
    log_path_ = path;
    // Both streams share one descriptor and so one file offset, which keeps their output in the
    // order written.
    pid_ = spawn(program.c_str(), args, {}, log_fd, log_fd);
    close(log_fd);
}

Process::~Process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(pid_, Clock::now() + std::chrono::seconds(5));
    }
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

std::string Process::log() const
{
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binds to port 0 so that the kernel picks a port, then asks which one it was. The socket is
// closed before returning, so the number is not reserved for the caller.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// The caller owns the descriptor returned and has to close it.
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

// Sends the request and collects the answer until the peer closes or `limit` passes. Status stays
// 0 when the connection fails or the bytes are not an HTTP/1 head ended by a blank line.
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
        // Without MSG_NOSIGNAL, a peer that has closed the connection would end the test program
        // with SIGPIPE instead of an error here.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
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
        if (n <= 0)
            break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t split = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || split == std::string::npos)
        return r;
    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
    // 404.
    r.status = std::atoi(all.c_str() + 9);
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    return r;
}

// Asks for the connection to be closed, because exchange() reads until then and would otherwise
// use up its whole limit.
Response get(int port, const std::string &path, std::chrono::milliseconds limit)
{
    return exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
}

TempDir::TempDir()
{
    char path[] = "/tmp/quentard-test-XXXXXX";
    if (mkdtemp(path) != nullptr)
        path_ = path;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the name is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

// The added space demands the whole series name: "quentar_up" matches "quentar_up 1" but not
// "quentar_up_total 7".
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
