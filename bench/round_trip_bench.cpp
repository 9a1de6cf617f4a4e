// Round trips: what a field read through the library costs next to the bare
// libmodbus read of the same registers, against one in-process simulator on
// loopback; the simulator itself against a plain libmodbus server loop; and
// a connect cycle.
//
// A loopback round trip drifts by several per cent over seconds, far more
// than the library adds, so every comparison is a series of paired batches:
// a batch of bare calls and a batch of the measured calls, back to back (the
// order alternating from pair to pair), repeated in one process against one
// server. The table at the end gives each side's median time per call, the
// median and quartiles of the per-pair ratios, and the median per-pair
// difference per call.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plain_server.h"
#include "quentar_sim.h"
#include "quentardll.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sizes of a run; --quick shrinks them so that CI only checks that all of it
// still works.
struct Settings {
    int pairs = 401;          // paired batches per comparison (a sweep: one per batch)
    int batch = 100;          // calls per batch
    int connect_pairs = 101;  // connect cycles: every cycle leaves a socket in TIME_WAIT
    int connect_batch = 20;
} settings;

// A client context with the library's settings, connected to `port`.
modbus_t *open_client(int port)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr)
        return nullptr;
    modbus_set_response_timeout(ctx, 10, 0);
    modbus_set_byte_timeout(ctx, 0, 500000);
    modbus_set_slave(ctx, MODBUS_TCP_SLAVE);
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
    if (modbus_connect(ctx) == -1) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

void close_client(modbus_t *ctx)
{
    if (ctx == nullptr)
        return;
    modbus_close(ctx);
    modbus_free(ctx);
}

// One read request as the library sends it.
struct Request {
    int field;     // field index it belongs to
    int address;   // PDU address
    int quantity;  // registers
};

// Everything the benchmarks share: one simulator for the whole run, the
// library connected to it, a bare libmodbus client on the same simulator,
// and a plain libmodbus server with its own bare client for comparison.
struct World {
    qsim::Simulator sim;
    qbench::PlainServer plain{qbench::PlainServer::Loop::Receive};
    qbench::PlainServer plain_poll{qbench::PlainServer::Loop::PollReceive};
    qbench::PlainServer plain_recv{qbench::PlainServer::Loop::PollRecv};
    modbus_t *raw = nullptr;        // bare client of the simulator
    modbus_t *raw_plain = nullptr;  // bare clients of the plain servers
    modbus_t *raw_poll = nullptr;
    modbus_t *raw_recv = nullptr;
    std::vector<Request> sweep;  // one request per readable field
    std::string error;

    static qsim::Options options()
    {
        qsim::Options o;
        o.address = "127.0.0.1";
        o.port = 0;
        o.device_type = 251;
        o.lifetime = std::chrono::minutes(30);
        o.max_events = 4096;  // the log is only read while the sweep is found
        return o;
    }

    World() : sim(options()) {}
    ~World()
    {
        for (modbus_t *ctx : {raw, raw_plain, raw_poll, raw_recv})
            close_client(ctx);
        DisconnectQuentar();
    }

    bool connect_library() { return ConnectToQuentar("127.0.0.1", sim.port()) == 251; }

    bool start()
    {
        if (!sim.start()) {
            error = "the simulator did not start";
            return false;
        }
        const auto image = qsim::default_image(251);
        if (!plain.start(image) || !plain_poll.start(image) || !plain_recv.start(image)) {
            error = "a plain server did not start";
            return false;
        }
        raw = open_client(sim.port());
        raw_plain = open_client(plain.port());
        raw_poll = open_client(plain_poll.port());
        raw_recv = open_client(plain_recv.port());
        if (raw == nullptr || raw_plain == nullptr || raw_poll == nullptr || raw_recv == nullptr) {
            error = "a bare client could not connect";
            return false;
        }
        if (!connect_library()) {
            error = std::string("the library could not connect: ") + GetLastQProgramError();
            return false;
        }
        return find_sweep();
    }

    // The readable fields are those whose read reaches the controller: read
    // every field index once and keep the request each one sent.
    bool find_sweep()
    {
        for (int field = 0; field < 318; ++field) {
            sim.clear_events();
            GetFormatedQuentarFldVal(field);
            const std::vector<qsim::Event> sent = sim.requests();
            if (sent.size() > 1) {
                error = "a field read sent more than one request";
                return false;
            }
            if (sent.size() == 1)
                sweep.push_back({field, sent[0].address, sent[0].quantity});
        }
        sim.clear_events();
        if (sweep.empty())
            error = "no field reached the simulator";
        return !sweep.empty();
    }
};

World *world = nullptr;

// A benchmark that cannot measure what it should marks itself failed, and the
// run ends with status 1, so that a smoke run catches it.
int failed_benchmarks = 0;
void fail(benchmark::State &state, const char *why)
{
    ++failed_benchmarks;
    state.SkipWithError(why);
}

// ---- paired batches ------------------------------------------------------

struct Row {
    std::string name;
    int registers;    // per call (0: mixed)
    double base_us;   // median per-call time of the base side
    double test_us;   // median per-call time of the measured side
    double ratio;     // median of the per-pair ratios test / base
    double q1, q3;    // their first and third quartiles
    double extra_us;  // median of the per-pair differences test - base, per call
    double target;    // the ratio must not exceed this (0: no target)
    int pairs, batch;
};
std::vector<Row> rows;

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Times `calls` calls of `fn`; counts the calls that failed.
template <class Fn> double batch_seconds(Fn &fn, int calls, int &failures)
{
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
        if (!fn())
            ++failures;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Pairing {
    std::string name;
    int registers;
    double target;
    int batch;           // calls per batch
    int units_per_call;  // what one call stands for (reads per sweep)
};

// Runs `state.iterations()` pairs. The benchmark's own time is the measured
// side's time per unit; the counters carry both medians and the ratio.
template <class Base, class Test>
void run_pairs(benchmark::State &state, const Pairing &p, Base base, Test test)
{
    if (world == nullptr) {
        fail(state, "no simulator");
        return;
    }
    int failures = 0;
    // Warm both paths (caches, branch predictors, the server's buffers).
    batch_seconds(base, std::max(1, p.batch / 4), failures);
    batch_seconds(test, std::max(1, p.batch / 4), failures);
    if (failures != 0) {
        fail(state, "a call failed during warm-up");
        return;
    }
    std::vector<double> base_us, test_us, ratios, extra_us;
    const double units = static_cast<double>(p.batch) * p.units_per_call;
    int pair = 0;
    for (auto _ : state) {
        double b, t;
        if (pair++ % 2 == 0) {
            b = batch_seconds(base, p.batch, failures);
            t = batch_seconds(test, p.batch, failures);
        } else {
            t = batch_seconds(test, p.batch, failures);
            b = batch_seconds(base, p.batch, failures);
        }
        state.SetIterationTime(t / units);
        base_us.push_back(b / units * 1e6);
        test_us.push_back(t / units * 1e6);
        ratios.push_back(t / b);
        extra_us.push_back((t - b) / units * 1e6);
    }
    if (failures != 0) {
        fail(state, "calls failed while timed");
        return;
    }
    Row row{p.name,
            p.registers,
            quantile(base_us, 0.5),
            quantile(test_us, 0.5),
            quantile(ratios, 0.5),
            quantile(ratios, 0.25),
            quantile(ratios, 0.75),
            quantile(extra_us, 0.5),
            p.target,
            static_cast<int>(ratios.size()),
            p.batch};
    state.counters["base_us"] = row.base_us;
    state.counters["this_us"] = row.test_us;
    state.counters["ratio"] = row.ratio;
    rows.push_back(row);
}

// ---- the operations --------------------------------------------------------

constexpr double kFieldTarget = 1.03;  // a library read against the bare read

bool raw_read(modbus_t *ctx, int address, int count)
{
    uint16_t regs[4];
    return modbus_read_registers(ctx, address, count, regs) == count;
}

bool rendered(const char *text) { return std::strcmp(text, "ProgramError") != 0; }

// The request the library sent for `field` while the sweep was found.
const Request *request_of(int field)
{
    for (const Request &r : world->sweep)
        if (r.field == field)
            return &r;
    return nullptr;
}

// A field read through the library, against the bare read it makes.
void field_vs_raw(benchmark::State &state, const char *what, int field)
{
    const Request *r = world != nullptr ? request_of(field) : nullptr;
    if (r == nullptr) {
        fail(state, "the library sends no request for this field");
        return;
    }
    const int address = r->address, count = r->quantity;
    const Pairing p{std::string("GetFormatedQuentarFldVal(") + std::to_string(field) + ") " + what,
                    count, kFieldTarget, settings.batch, 1};
    run_pairs(
        state, p, [&] { return raw_read(world->raw, address, count); },
        [&] {
            const char *text = GetFormatedQuentarFldVal(field);
            benchmark::DoNotOptimize(text);
            return rendered(text);
        });
}

// A block item, against the bare read of its field.
void block_vs_raw(benchmark::State &state, const char *what, int block, int item, int field)
{
    const Request *r = world != nullptr ? request_of(field) : nullptr;
    if (r == nullptr) {
        fail(state, "the library sends no request for this field");
        return;
    }
    const int address = r->address, count = r->quantity;
    const Pairing p{std::string("GetQFieldByBlock(") + std::to_string(block) + ", " +
                        std::to_string(item) + ") " + what,
                    count, kFieldTarget, settings.batch, 1};
    run_pairs(
        state, p, [&] { return raw_read(world->raw, address, count); },
        [&] {
            const char *text = GetQFieldByBlock(block, item);
            benchmark::DoNotOptimize(text);
            return rendered(text);
        });
}

void BM_ValueOneRegister(benchmark::State &state) { field_vs_raw(state, "volts", 14); }
void BM_ValueTwoRegisters(benchmark::State &state) { field_vs_raw(state, "kWh", 25); }
void BM_MacAddress(benchmark::State &state) { field_vs_raw(state, "MAC address", 5); }
void BM_DeviceName(benchmark::State &state) { field_vs_raw(state, "device name", 109); }
void BM_Label(benchmark::State &state) { field_vs_raw(state, "charge stage label", 19); }
void BM_BlockPlain(benchmark::State &state) { block_vs_raw(state, "volts", 2, 1, 14); }
void BM_BlockDerived(benchmark::State &state) { block_vs_raw(state, "aux mode", 3, 7, 64); }

// Every readable field once, against the same requests made bare.
void BM_Sweep(benchmark::State &state)
{
    if (world == nullptr) {
        fail(state, "no simulator");
        return;
    }
    const std::vector<Request> &sweep = world->sweep;
    const Pairing p{"sweep of all " + std::to_string(sweep.size()) + " readable fields, per read",
                    0, kFieldTarget, 1, static_cast<int>(sweep.size())};
    run_pairs(
        state, p,
        [&] {
            bool ok = true;
            for (const Request &r : sweep)
                ok = raw_read(world->raw, r.address, r.quantity) && ok;
            return ok;
        },
        [&] {
            bool ok = true;
            for (const Request &r : sweep) {
                const char *text = GetFormatedQuentarFldVal(r.field);
                benchmark::DoNotOptimize(text);
                ok = rendered(text) && ok;
            }
            return ok;
        });
}

// The bare read against itself: what the method shows when there is no
// difference at all.
void BM_Control(benchmark::State &state)
{
    const Pairing p{"control: the bare read against itself", 1, 0, settings.batch, 1};
    run_pairs(
        state, p, [&] { return raw_read(world->raw, 4114, 1); },
        [&] { return raw_read(world->raw, 4114, 1); });
}

// The simulator against the plain libmodbus server: the same bare read.
double plain_us[5];  // the plain server's bare read of 1-4 registers, once measured

void sim_vs_plain(benchmark::State &state, int registers)
{
    const Pairing p{"simulator vs plain libmodbus server, bare read", registers, 1.0,
                    settings.batch, 1};
    const std::size_t before = rows.size();
    run_pairs(
        state, p, [&] { return raw_read(world->raw_plain, 4114, registers); },
        [&] { return raw_read(world->raw, 4114, registers); });
    if (rows.size() > before)
        plain_us[registers] = rows.back().base_us;
}
void BM_SimulatorOne(benchmark::State &state) { sim_vs_plain(state, 1); }
void BM_SimulatorTwo(benchmark::State &state) { sim_vs_plain(state, 2); }
void BM_SimulatorThree(benchmark::State &state) { sim_vs_plain(state, 3); }
void BM_SimulatorFour(benchmark::State &state) { sim_vs_plain(state, 4); }

// Where a server loop's time goes: the plain loop changed in one respect.
void BM_LoopPollFirst(benchmark::State &state)
{
    const Pairing p{"plain loop + poll() before modbus_receive", 1, 0, settings.batch, 1};
    run_pairs(
        state, p, [&] { return raw_read(world->raw_plain, 4114, 1); },
        [&] { return raw_read(world->raw_poll, 4114, 1); });
}
void BM_LoopPollRecv(benchmark::State &state)
{
    const Pairing p{"plain loop, poll() + recv() in place of modbus_receive", 1, 0, settings.batch,
                    1};
    run_pairs(
        state, p, [&] { return raw_read(world->raw_plain, 4114, 1); },
        [&] { return raw_read(world->raw_recv, 4114, 1); });
}

// Connect, detect and disconnect, against libmodbus doing the same bare:
// new context, the same settings, connect, read 4101, close.
void BM_ConnectCycle(benchmark::State &state)
{
    const int port = world != nullptr ? world->sim.port() : 0;
    const Pairing p{"ConnectToQuentar + DisconnectQuentar, per cycle", 1, 0, settings.connect_batch,
                    1};
    run_pairs(
        state, p,
        [&] {
            modbus_t *ctx = open_client(port);
            const bool ok = ctx != nullptr && raw_read(ctx, 4100, 1);
            close_client(ctx);
            return ok;
        },
        [&] {
            const bool ok = ConnectToQuentar("127.0.0.1", port) == 251;
            return DisconnectQuentar() == 1 && ok;
        });
    if (world != nullptr && !world->connect_library())
        fail(state, "could not connect again");
}

// The catalogue exports, through the shared library's entry points.
void BM_GetQFieldModbusReg(benchmark::State &state)
{
    int field = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetQFieldModbusReg(field));
        field = field == 317 ? 0 : field + 1;
    }
}
void BM_GetIsQFieldWrite(benchmark::State &state)
{
    int field = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetIsQFieldWrite(field));
        field = field == 317 ? 0 : field + 1;
    }
}

void register_all()
{
    // Each comparison is one Google Benchmark run of as many iterations as
    // it has pairs.
    const auto paired = [](const char *name, void (*fn)(benchmark::State &), int pairs) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(pairs)->UseManualTime()->Unit(
            benchmark::kMicrosecond);
    };
    const int pairs = settings.pairs;
    paired("control/raw_vs_raw", BM_Control, pairs);
    paired("sim_vs_plain/read1", BM_SimulatorOne, pairs);
    paired("sim_vs_plain/read2", BM_SimulatorTwo, pairs);
    paired("sim_vs_plain/read3", BM_SimulatorThree, pairs);
    paired("sim_vs_plain/read4", BM_SimulatorFour, pairs);
    paired("server_loop/poll_then_receive", BM_LoopPollFirst, pairs);
    paired("server_loop/poll_then_recv", BM_LoopPollRecv, pairs);
    paired("field/one_register", BM_ValueOneRegister, pairs);
    paired("field/two_registers", BM_ValueTwoRegisters, pairs);
    paired("field/mac_address", BM_MacAddress, pairs);
    paired("field/device_name", BM_DeviceName, pairs);
    paired("field/label", BM_Label, pairs);
    paired("block/plain", BM_BlockPlain, pairs);
    paired("block/derived", BM_BlockDerived, pairs);
    paired("sweep/readable_fields", BM_Sweep, pairs);
    paired("connect/cycle", BM_ConnectCycle, settings.connect_pairs);
    benchmark::RegisterBenchmark("export/GetQFieldModbusReg", BM_GetQFieldModbusReg);
    benchmark::RegisterBenchmark("export/GetIsQFieldWrite", BM_GetIsQFieldWrite);
}

// The table, as Markdown.
void print_table()
{
    if (rows.empty())
        return;
    std::printf(
        "\nPaired batches on one simulator, loopback. base, this: median time per call (us);\n"
        "ratio: median of the per-pair ratios this / base, with its quartiles; extra: median of\n"
        "the per-pair differences per call (us); on plain: 1 + extra / the same bare read on\n"
        "the plain libmodbus server, the ratio a server as fast as that would show.\n\n");
    std::printf("| %-55s | %4s | %7s | %7s | %6s | %-13s | %6s | %8s | %6s | %-3s |\n", "operation",
                "regs", "base us", "this us", "ratio", "q1 - q3", "extra", "on plain", "target",
                "met");
    std::printf("|%s|-----:|--------:|--------:|-------:|:--------------|-------:|---------:|"
                "-------:|:----|\n",
                std::string(57, '-').c_str());
    for (const Row &r : rows) {
        char regs[12] = "mix";
        if (r.registers > 0)
            std::snprintf(regs, sizeof regs, "%d", r.registers);
        char target[16] = "";
        char on_plain[16] = "";
        const char *met = "";
        if (r.target > 0) {
            std::snprintf(target, sizeof target, "%.2f", r.target);
            met = r.ratio <= r.target ? "yes" : "NO";
        }
        const double plain = plain_us[r.registers > 0 && r.registers <= 4 ? r.registers : 1];
        if (r.target > 1 && plain > 0)
            std::snprintf(on_plain, sizeof on_plain, "%.4f", 1 + r.extra_us / plain);
        std::printf(
            "| %-55s | %4s | %7.2f | %7.2f | %6.4f | %6.4f-%6.4f | %6.3f | %8s | %6s | %-3s |\n",
            r.name.c_str(), regs, r.base_us, r.test_us, r.ratio, r.q1, r.q3, r.extra_us, on_plain,
            target, met);
    }
    std::printf("\nbase: the bare modbus_read_registers of the same registers on the same "
                "simulator;\nfor the simulator and server-loop rows, the same read on a plain "
                "libmodbus server loop;\nfor the connect cycle, a bare libmodbus connect, read of "
                "4101 and close.\n%d pairs of %d calls (sweep: %d pairs of one sweep; connect: %d "
                "pairs of %d cycles).\n",
                settings.pairs, settings.batch, settings.pairs, settings.connect_pairs,
                settings.connect_batch);
    for (const Row &r : rows)
        if (r.target > 0 && r.ratio > r.target)
            std::printf("target missed: %s (%s registers), by %.2f %%\n", r.name.c_str(),
                        r.registers > 0 ? std::to_string(r.registers).c_str() : "mixed",
                        (r.ratio / r.target - 1) * 100);
}

// Pins the process (and so the simulator's and servers' threads, which
// inherit it) to the listed processors: "3,4" or "3-4"; "auto": the last one
// it may run on. On one processor client and server take turns without
// waking an idle processor, and the spread between pairs is the smallest.
bool pin(const char *list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (std::strcmp(list, "auto") == 0) {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return false;
        int last = CPU_SETSIZE - 1;
        while (last > 0 && !CPU_ISSET(last, &allowed))
            --last;
        CPU_SET(last, &set);
        std::printf("pinned to processor %d\n", last);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }
    int first = 0, last = 0, used = 0;
    for (const char *p = list; *p != '\0';) {
        if (std::sscanf(p, "%d-%d%n", &first, &last, &used) == 2 ||
            (std::sscanf(p, "%d%n", &first, &used) == 1 && (last = first, true))) {
            for (int cpu = first; cpu <= last && cpu >= 0 && cpu < CPU_SETSIZE; ++cpu)
                CPU_SET(cpu, &set);
            p += used;
            if (*p == ',')
                ++p;
        } else {
            return false;
        }
    }
    return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

// Takes this program's own options out of argv before Google Benchmark
// sees it.
bool take_options(int &argc, char **argv)
{
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        int value = 0;
        if (std::strcmp(a, "--quick") == 0) {
            settings = {3, 20, 3, 5};
        } else if (std::sscanf(a, "--pairs=%d", &value) == 1 && value > 0) {
            settings.pairs = value;
        } else if (std::sscanf(a, "--batch=%d", &value) == 1 && value > 0) {
            settings.batch = value;
        } else if (std::sscanf(a, "--connect-pairs=%d", &value) == 1 && value > 0) {
            settings.connect_pairs = value;
        } else if (std::sscanf(a, "--connect-batch=%d", &value) == 1 && value > 0) {
            settings.connect_batch = value;
        } else if (std::strncmp(a, "--cpus=", 7) == 0) {
            if (!pin(a + 7)) {
                std::fprintf(stderr, "round_trip_bench: cannot pin to processors %s\n", a + 7);
                return false;
            }
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!take_options(argc, argv))
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    auto w = std::make_unique<World>();
    if (!w->start()) {
        std::fprintf(stderr, "round_trip_bench: %s\n", w->error.c_str());
        return 1;
    }
    world = w.get();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    world = nullptr;
    if (failed_benchmarks != 0)
        std::fprintf(stderr, "round_trip_bench: %d benchmarks failed\n", failed_benchmarks);
    return failed_benchmarks == 0 ? 0 : 1;
}
