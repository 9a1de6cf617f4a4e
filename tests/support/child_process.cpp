/*
 * Starts programs with fork() or forkpty(), exchanges text with them under a time limit and
 * collects their exit status. spawn() builds the argument and environment arrays and the pipes
 * before the fork, the child goes on in become(), and the parent keeps its own pipe ends, which
 * the caller hands to the reading and writing functions. pump() closes the descriptors it is
 * given, the other readers leave them open. The pid then goes to reap() or stop(). A deadline is a
 * steady-clock time point that left_ms() turns into each poll timeout, so many waits share one
 * limit.
 */
#include "child_process.h"

#include "emulator.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace qtest {

namespace {

// An entry of `env` is added after the inherited ones and does not replace them: to change a
// variable, name it in drop_env as well. An empty prefix matches every variable and so drops them
// all.
std::vector<std::string> environment(const SpawnOptions &options)
{
    std::vector<std::string> env;
    env.reserve(options.env.size() + 64);
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        bool keep = true;
        for (const std::string &prefix : options.drop_env)
            keep = keep && std::strncmp(*e, prefix.c_str(), prefix.size()) != 0;
        if (keep)
            env.emplace_back(*e);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged until exec. The closing null
// pointer is how exec finds the end of the array.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> p;
    p.reserve(texts.size() + 1);
    for (std::string &t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

void close_pair(int fds[2])
{
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0)
            close(fds[i]);
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void become(const SpawnOptions &options, pid_t parent, const int in[2], int out,
                         int err, char *const argv[], char *const envp[])
{
    if (options.die_with_test) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl() took effect, its death signal would never come; a
        // changed parent pid shows that case.
        if (getppid() != parent)
            _exit(127);
    }
    if (options.alarm_seconds > 0)
        alarm(options.alarm_seconds);
    // A group of its own: a child the test stops (SIGSTOP) must not get the
    // SIGHUP that the kernel sends to an orphaned group with a stopped member
    // when the shell holding the test's group goes away. A terminal child
    // already has a session of its own.
    if (!options.terminal)
        setpgid(0, 0);
    // forkpty() has already put descriptors 0 to 2 on the terminal. Input::inherit needs no
    // branch, as descriptor 0 simply stays.
    if (!options.terminal) {
        if (options.input == Input::null) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
        } else if (options.input == Input::pipe) {
            dup2(in[0], 0);
        } else if (options.input == Input::closed) {
            close(0);
        }
        // dup2() leaves close-on-exec off in the copy, so these survive exec although the pipes
        // were opened with O_CLOEXEC.
        dup2(out, 1);
        dup2(err, 2);
    }
    close_range(3, ~0U, 0);  // no socket or pipe of the test leaks into the program
    execvpe(argv[0], argv, envp);
    // Reached only when exec failed; the parent sees exit status 127, as from a shell. _exit()
    // keeps the child from flushing its copy of the test's stdio buffers.
    _exit(127);
}

}  // namespace

Spawned spawn(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    Spawned child;
    // Everything that allocates memory happens before the fork, because another thread may hold
    // the allocator's lock at that moment and the child would wait for it forever.
    std::vector<std::string> argv_s = through_emulator(argv);
    std::vector<std::string> env_s = environment(options);
    std::vector<char *> argv_p = pointers(argv_s);
    std::vector<char *> envp_p = pointers(env_s);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool piped = !options.terminal;
    if ((piped && options.input == Input::pipe && pipe2(in, O_CLOEXEC) != 0) ||
        (piped && options.out_fd < 0 && pipe2(out, O_CLOEXEC) != 0) ||
        (piped && options.err_fd < 0 && pipe2(err, O_CLOEXEC) != 0)) {
        // `err` is opened last, so when its pipe fails there is nothing of it to close.
        close_pair(in);
        close_pair(out);
        return child;
    }
    const int out_fd = options.out_fd >= 0 ? options.out_fd : out[1];
    const int err_fd = options.err_fd >= 0 ? options.err_fd : err[1];
    const pid_t parent = getpid();
    int master = -1;
    child.pid = options.terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (child.pid == 0)
        become(options, parent, in, out_fd, err_fd, argv_p.data(), envp_p.data());
    if (options.terminal) {
        child.out = master;
        return child;
    }
    // The parent must drop the child's ends: while it held a write end itself, reading would never
    // come to an end after the child exits.
    for (int *fd : {&in[0], &out[1], &err[1]})
        if (*fd >= 0)
            close(*fd);
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    if (child.pid < 0) {
        for (int *fd : {&child.in, &child.out, &child.err})
            if (*fd >= 0)
                close(*fd);
        child = Spawned{};
    }
    return child;
}

int left_ms(Clock::time_point end)
{
    // Rounded up, so that 0.4 ms left gives 1 and not 0, which the callers take as time being up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Asks every 5 ms without blocking, and asks before it looks at the clock, so a child that has
// already ended gives its status even when `end` is past.
int reap(pid_t pid, Clock::time_point end)
{
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= end) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        usleep(5000);
    }
}

int stop(pid_t pid, int signal, std::chrono::milliseconds limit)
{
    // kill() takes 0 and negative numbers as groups of processes, and -1 from a failed spawn() as
    // every process it may signal.
    if (pid <= 0)
        return -1;
    kill(pid, SIGCONT);
    kill(pid, signal);
    return reap(pid, Clock::now() + limit);
}

int read_some(int fd, std::string &into, std::chrono::milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    // On Linux the master side of a terminal gives the error EIO, not 0, once the program has
    // closed its side; both count as the end.
    if (n <= 0)
        return -1;
    into.append(buf, static_cast<std::size_t>(n));
    return 1;
}

bool read_until(int fd, std::string &into, Clock::time_point end,
                const std::function<bool(const std::string &)> &done, std::size_t most)
{
    // `done` is asked before the first read, so text already in `into` can satisfy it without any
    // wait.
    while (!done(into) && into.size() < most) {
        const int wait = left_ms(end);
        if (wait == 0 || read_some(fd, into, std::chrono::milliseconds(wait)) < 0)
            break;
    }
    return done(into);
}

// A newline, the end of `fd` and the time limit all return what came so far, so an empty result
// can mean an empty line or none.
std::string read_line(int fd, std::chrono::milliseconds limit, std::size_t most)
{
    std::string line;
    const auto end = Clock::now() + limit;
    while (line.size() < most) {
        pollfd p{fd, POLLIN, 0};
        const int wait = left_ms(end);
        if (wait == 0 || poll(&p, 1, wait) <= 0)
            break;
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

std::string read_all(int fd, std::chrono::milliseconds limit)
{
    std::string text;
    read_until(fd, text, Clock::now() + limit, [](const std::string &) { return false; });
    return text;
}

bool write_all(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Appends one read of a ready descriptor; at its end closes it and marks it
// done (-1).
bool take(pollfd &p, std::string &into)
{
    char buf[4096];
    const ssize_t n = read(p.fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    close(p.fd);
    p.fd = -1;
    return false;
}

}  // namespace

bool pump(int out, int err, Clock::time_point end, std::string &out_text, std::string &err_text,
          const std::function<void(const std::string &)> &on_output)
{
    pollfd fds[2] = {
        {out, POLLIN, 0},
        {err, POLLIN, 0}
    };
    bool in_time = true;
    // poll() skips negative descriptors, so a stream that was never opened or has ended costs
    // nothing. Both are served in one loop because a child blocks once a pipe that is not read
    // fills up.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int wait = left_ms(end);
        if (wait == 0) {
            in_time = false;
            break;
        }
        if (poll(fds, 2, wait) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event leads to a read, not just POLLIN: a hang-up without data is how the end shows,
        // and take() then closes the descriptor.
        if (fds[0].fd >= 0 && fds[0].revents != 0 && take(fds[0], out_text) && on_output)
            on_output(out_text);
        if (fds[1].fd >= 0 && fds[1].revents != 0)
            take(fds[1], err_text);
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    return in_time;
}

LogFile::LogFile(const std::string &name)
{
    std::string path = name;
    // mkstemp() writes the chosen name over the X's of the copy; path_ stays empty on failure,
    // which is what ok() tests.
    fd_ = mkstemp(path.data());
    if (fd_ >= 0)
        path_ = path;
}

LogFile::~LogFile()
{
    close_fd();
    if (!path_.empty())
        unlink(path_.c_str());
}

void LogFile::close_fd()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::string LogFile::text() const
{
    // Opened again by name, so reading starts at the first byte and works after close_fd() too.
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qtest
