#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

extern char **environ;

namespace tooltest {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QUENTAR_", 8) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> p;
    p.reserve(texts.size() + 1);
    for (std::string &t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

int finish(pid_t pid, bool kill_it)
{
    if (kill_it)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int left_ms(Clock::time_point end)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Appends what the pipe holds; false at its end.
bool take(int fd, std::string &into)
{
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Reads the child's standard output and error until both close or the time
// limit passes; closes both.
void pump(int out, int err, pid_t pid, const RunOptions &options, Result &result)
{
    const auto end = Clock::now() + options.limit;
    pollfd fds[2] = {
        {out, POLLIN, 0},
        {err, POLLIN, 0}
    };
    int open_fds = 2;
    while (open_fds > 0) {
        const int wait = left_ms(end);
        if (wait == 0) {
            result.timed_out = true;
            break;
        }
        if (poll(fds, 2, wait) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0 && fds[i].revents != 0 &&
                !take(fds[i].fd, i == 0 ? result.out : result.err)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else if (i == 0 && fds[i].revents != 0 && options.on_output) {
                options.on_output(pid, result.out);
            }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
}

}  // namespace

Result run(const std::vector<std::string> &args, const RunOptions &options)
{
    Result result;
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    std::vector<std::string> argv_s{QUENTAR_TOOL};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = environment(options.env);
    std::vector<char *> argv = pointers(argv_s);
    std::vector<char *> envp = pointers(env_s);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input.empty())
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << QUENTAR_TOOL << ": " << std::strerror(spawned);
        close(out[0]);
        close(err[0]);
        close(in[1]);
        return result;
    }
    if (options.on_started)
        options.on_started(pid);
    if (!options.input.empty()) {
        // Small inputs only: they fit the pipe.
        const ssize_t n = write(in[1], options.input.data(), options.input.size());
        EXPECT_EQ(n, static_cast<ssize_t>(options.input.size()));
    }
    close(in[1]);

    pump(out[0], err[0], pid, options, result);
    result.status = finish(pid, result.timed_out);
    if (result.timed_out)
        result.status = -1;
    return result;
}

Result run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &env,
                       const std::string &prompt, const std::string &answer)
{
    Result result;
    std::vector<std::string> argv_s{QUENTAR_TOOL};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = environment(env);
    env_s.push_back("TERM=xterm");
    std::vector<char *> argv = pointers(argv_s);
    std::vector<char *> envp = pointers(env_s);

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const auto end = Clock::now() + std::chrono::seconds(20);
    bool answered = prompt.empty();
    while (true) {
        const int wait = left_ms(end);
        if (wait == 0) {
            result.timed_out = true;
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, wait) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO: the child closed its side
        result.out.append(buf, static_cast<std::size_t>(n));
        if (!answered && result.out.find(prompt) != std::string::npos) {
            answered = true;
            const ssize_t w = write(master, answer.data(), answer.size());
            EXPECT_EQ(w, static_cast<ssize_t>(answer.size()));
        }
    }
    close(master);
    result.status = finish(pid, result.timed_out);
    if (result.timed_out)
        result.status = -1;
    return result;
}

nlohmann::json parse_json(const std::string &text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not a JSON document (" << e.what() << "): " << text;
        return nullptr;
    }
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string line_with(const std::string &output, const std::string &text)
{
    for (const std::string &line : lines(output))
        if (line.find(text) != std::string::npos)
            return line;
    return {};
}

std::vector<std::string> columns(const std::string &line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t cut = line.find("  ", i);
        if (cut == std::string::npos)
            cut = line.size();
        out.push_back(line.substr(i, cut - i));
        i = line.find_first_not_of(' ', cut);
        if (i == std::string::npos)
            break;
    }
    return out;
}

std::map<std::string, double> parse_prometheus(const std::string &text)
{
    std::map<std::string, double> series;
    std::set<std::string> done;  // families already closed
    std::string family;
    for (const std::string &line : lines(text)) {
        if (line.rfind("# HELP ", 0) == 0)
            continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream in(line.substr(7));
            std::string name, type;
            in >> name >> type;
            EXPECT_TRUE(type == "gauge" || type == "counter") << line;
            if (type == "counter") {
                EXPECT_EQ(name.substr(name.size() - 6), "_total") << line;
            }
            EXPECT_TRUE(done.insert(name).second) << "family declared twice: " << name;
            family = name;
            continue;
        }
        const std::size_t space = line.rfind(' ');
        const std::string key = line.substr(0, space);
        const std::string name = key.substr(0, key.find('{'));
        EXPECT_EQ(name, family) << "sample outside its family: " << line;
        EXPECT_TRUE(series.emplace(key, std::stod(line.substr(space + 1))).second)
            << "series repeated: " << line;
    }
    return series;
}

std::vector<std::string> Tool::at(const std::string &command,
                                  const std::vector<std::string> &args) const
{
    std::vector<std::string> all{command, "--host", "127.0.0.1", "--port",
                                 std::to_string(sim.port())};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

int Tool::requests_of(uint8_t function) const
{
    int n = 0;
    for (const qsim::Event &e : sim.requests())
        n += e.function == function ? 1 : 0;
    return n;
}

qsim::Options Triggered::with_hook(Triggered *self)
{
    qsim::Options options = qtest::sim_options();
    options.on_event = [self](const qsim::Event &event) { self->seen(event); };
    return options;
}

void Triggered::fault_after_read(int pdu_address, int nth, qsim::Fault fault)
{
    std::lock_guard lock(mu_);
    address_ = pdu_address;
    nth_ = nth;
    count_ = 0;
    fault_ = fault;
}

void Triggered::seen(const qsim::Event &event)
{
    if (event.kind != qsim::Event::Kind::Request || event.function != 3)
        return;
    std::lock_guard lock(mu_);
    if (event.address == address_ && ++count_ == nth_)
        sim.push_fault(fault_);
}

}  // namespace tooltest
