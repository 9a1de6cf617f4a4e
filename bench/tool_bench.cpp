// `quentar read 14` and `quentar status` as whole processes, each run side
// by side with a C program that makes the same requests through the library
// (tool_baseline.c), against the simulator on loopback. Reported: the mean
// wall time of each and their ratio (the tool's target: 1.3 at most).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quentar_sim.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with its output thrown away; the wall time in seconds, or a
// negative number when it did not run and exit 0.
double timed_run(std::vector<std::string> argv)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

qsim::Simulator &simulator()
{
    static qsim::Simulator sim([] {
        qsim::Options o;
        o.address = "127.0.0.1";
        o.port = 0;
        o.lifetime = std::chrono::minutes(30);
        o.max_events = 1000;
        return o;
    }());
    static const bool started = sim.start();
    (void)started;
    return sim;
}

void side_by_side(benchmark::State &state, const char *command)
{
    const std::string port = std::to_string(simulator().port());
    std::vector<std::string> tool{QUENTAR_TOOL, command, "--host", "127.0.0.1", "--port", port};
    if (std::string(command) == "read")
        tool.emplace_back("14");
    const std::vector<std::string> plain{TOOL_BASELINE, command, "127.0.0.1", port};
    double tool_total = 0;
    double plain_total = 0;
    for (auto _ : state) {
        const double t = timed_run(tool);
        const double c = timed_run(plain);
        if (t < 0 || c < 0) {
            state.SkipWithError("a run failed");
            return;
        }
        tool_total += t;
        plain_total += c;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tool_ms"] = tool_total / n * 1e3;
    state.counters["c_ms"] = plain_total / n * 1e3;
    state.counters["ratio"] = plain_total > 0 ? tool_total / plain_total : 0;
}

void BM_ToolRead(benchmark::State &state) { side_by_side(state, "read"); }
void BM_ToolStatus(benchmark::State &state) { side_by_side(state, "status"); }

}  // namespace

BENCHMARK(BM_ToolRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
