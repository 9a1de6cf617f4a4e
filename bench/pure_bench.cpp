// The library's work without the wire: number classification, catalogue
// lookups, and the rendering of every field kind and format code the
// catalogue uses. Built from the library's own sources, with the Modbus
// transactions replaced by reads of an in-memory image (fake_link.cpp), so
// what is timed is the shipped code.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "fake_device.h"
#include "quentardll.h"
#include "reader/reader.h"
#include "reader/render.h"

namespace {

int failed_benchmarks = 0;  // the run ends with status 1 when one failed

// ---- classification --------------------------------------------------------

void BM_Classify(benchmark::State &state)
{
    const auto number = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        int32_t n = number;
        benchmark::DoNotOptimize(n);
        qd::Classified c = qd::classify(n);
        benchmark::DoNotOptimize(c);
    }
}

// Every field index, every catalogued register and invalid numbers of both
// kinds, in a scrambled order, so the branches cannot be learnt.
std::vector<int32_t> mixed_numbers()
{
    std::vector<int32_t> v;
    v.reserve(318 + 318 + 10);
    for (int32_t i = 0; i < 318; ++i)
        v.push_back(i);
    for (int32_t r = 4101; r <= 4399; ++r)
        v.push_back(r);
    for (int32_t r = 16385; r <= 16390; ++r)
        v.push_back(r);
    for (int32_t r = 20481; r <= 20493; ++r)
        v.push_back(r);
    for (int32_t x : {-1, 318, 4099, 4100, 4400, 16384, 16391, 20480, 20494, 65536})
        v.push_back(x);
    uint32_t seed = 12345;
    for (std::size_t i = v.size() - 1; i > 0; --i) {
        seed = seed * 1664525u + 1013904223u;
        std::swap(v[i], v[seed % (i + 1)]);
    }
    return v;
}

void BM_ClassifyMixed(benchmark::State &state)
{
    const std::vector<int32_t> numbers = mixed_numbers();
    std::size_t i = 0;
    for (auto _ : state) {
        qd::Classified c = qd::classify(numbers[i]);
        benchmark::DoNotOptimize(c);
        i = i + 1 == numbers.size() ? 0 : i + 1;
    }
}

// ---- catalogue lookups ------------------------------------------------------

template <class Fn> void over_fields(benchmark::State &state, Fn fn)
{
    int32_t field = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(field));
        field = field == 317 ? 0 : field + 1;
    }
}

void BM_FieldRow(benchmark::State &state)
{
    over_fields(state, [](int32_t f) { return &qd::field_row(f); });
}
void BM_FieldName(benchmark::State &state) { over_fields(state, qd::field_name); }
void BM_FieldRegister(benchmark::State &state) { over_fields(state, qd::field_register); }
void BM_FieldWritable(benchmark::State &state) { over_fields(state, qd::field_writable); }
void BM_GetQFieldModbusReg(benchmark::State &state) { over_fields(state, GetQFieldModbusReg); }
void BM_GetIsQFieldWrite(benchmark::State &state) { over_fields(state, GetIsQFieldWrite); }

// ---- rendering -------------------------------------------------------------

// The field reader on one field: classification, the last-field record, an
// in-memory read of its registers and the rendering by kind and format code.
void BM_ReadField(benchmark::State &state, int field)
{
    char out[32];
    qd::LastField record{};
    const unsigned long before = qbench::fake_transactions;
    int result = 0;
    for (auto _ : state) {
        int32_t n = field;
        benchmark::DoNotOptimize(n);
        result = qd::read_field(out, sizeof out, n, record);
        benchmark::DoNotOptimize(out);
    }
    if (result < 1 || qbench::fake_transactions == before) {
        ++failed_benchmarks;
        state.SkipWithError("the field was not read");
    }
    state.SetLabel(std::string("\"") + out + "\"");
}

// The format-code-1 renderings alone, called as the reader calls them.
void BM_RenderByIndex(benchmark::State &state, int kind, int field)
{
    char out[32];
    const qd::FieldRow &row = qd::field_row(field);
    qd::Registers regs{};
    regs.r[0] = qbench::fake_registers[row.reg];
    if (kind == qd::kTwo)
        regs.r[1] = qbench::fake_registers[row.reg + 1];
    regs.value = static_cast<uint32_t>(regs.r[1]) << 16 | regs.r[0];
    for (auto _ : state) {
        out[0] = '\0';
        benchmark::DoNotOptimize(regs);
        qd::render_value(row.show, regs, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(std::string("\"") + out + "\"");
}

// ---- the exports without the wire ------------------------------------------

// Everything the library does for one call, the round trip excepted.
void BM_Export(benchmark::State &state, int field)
{
    const char *text = nullptr;
    for (auto _ : state) {
        int32_t n = field;
        benchmark::DoNotOptimize(n);
        text = GetFormatedQuentarFldVal(n);
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(std::string("\"") + text + "\"");
}

void BM_Block(benchmark::State &state, int block, int item)
{
    const char *text = nullptr;
    for (auto _ : state) {
        int32_t b = block, i = item;
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(i);
        text = GetQFieldByBlock(b, i);
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(std::string("\"") + text + "\"");
}

// All 318 field indices in turn (the unreadable ones end before any read).
void BM_ExportSweep(benchmark::State &state)
{
    int32_t field = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetFormatedQuentarFldVal(field));
        field = field == 317 ? 0 : field + 1;
    }
}

const char *kind_name(int kind)
{
    switch (kind) {
    case qd::kSpecial:
        return "multi";
    case qd::kOne:
        return "one";
    case qd::kTwo:
        return "two";
    default:
        return "none";
    }
}

void register_all()
{
    for (auto [name, number] : std::vector<std::pair<const char *, int>>{
             {"index",            14   },
             {"band1_register",   4115 },
             {"band2_register",   16387},
             {"band3_register",   20493},
             {"invalid_index",    318  },
             {"invalid_register", 20494},
             {"negative",         -1   }
    }) {
        benchmark::RegisterBenchmark((std::string("classify/") + name).c_str(), BM_Classify)
            ->Arg(number);
    }
    benchmark::RegisterBenchmark("classify/mixed", BM_ClassifyMixed);
    benchmark::RegisterBenchmark("lookup/field_row", BM_FieldRow);
    benchmark::RegisterBenchmark("lookup/field_name", BM_FieldName);
    benchmark::RegisterBenchmark("lookup/field_register", BM_FieldRegister);
    benchmark::RegisterBenchmark("lookup/field_writable", BM_FieldWritable);
    benchmark::RegisterBenchmark("lookup/GetQFieldModbusReg", BM_GetQFieldModbusReg);
    benchmark::RegisterBenchmark("lookup/GetIsQFieldWrite", BM_GetIsQFieldWrite);

    // One field of every (kind, format code) that the catalogue reads; for
    // format code 1, which renders by field index, every such field; for
    // format code 12, the field shown in minutes and one in seconds.
    std::map<std::pair<int, int>, int> first;
    std::vector<int> by_index;
    for (int field = 0; field < qd::kFieldCount; ++field) {
        const qd::FieldRow &row = qd::field_row(field);
        if (row.kind > qd::kTwo)
            continue;
        if (row.format == qd::kByIndex || row.kind == qd::kSpecial)
            by_index.push_back(field);
        else if (field != 37)
            first.emplace(std::pair{int{row.kind}, int{row.format}}, field);
    }
    std::vector<int> fields;
    fields.reserve(first.size() + 1 + by_index.size());
    for (const auto &entry : first)
        fields.push_back(entry.second);
    if (qd::field_row(37).format == qd::kSeconds)
        fields.push_back(37);  // the one format-12 field shown in minutes
    fields.insert(fields.end(), by_index.begin(), by_index.end());
    for (int field : fields) {
        const qd::FieldRow &row = qd::field_row(field);
        char name[64];
        std::snprintf(name, sizeof name, "render/read_field/%s/format%u/field%d",
                      kind_name(row.kind), unsigned{row.format}, field);
        benchmark::RegisterBenchmark(name, BM_ReadField, field);
    }
    for (int field : by_index) {
        const qd::FieldRow &row = qd::field_row(field);
        if (row.kind == qd::kSpecial)
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "render/by_index/%s/field%d", kind_name(row.kind), field);
        benchmark::RegisterBenchmark(name, BM_RenderByIndex, int{row.kind}, field);
    }

    for (auto [name, field] : std::vector<std::pair<const char *, int>>{
             {"one_register",  14 },
             {"two_registers", 25 },
             {"mac_address",   5  },
             {"device_name",   109},
             {"label",         19 },
             {"not_readable",  114},
             {"invalid",       318}
    }) {
        benchmark::RegisterBenchmark(
            (std::string("export/GetFormatedQuentarFldVal/") + name).c_str(), BM_Export, field);
    }
    benchmark::RegisterBenchmark("export/GetFormatedQuentarFldVal/sweep_all_318", BM_ExportSweep);
    benchmark::RegisterBenchmark("export/GetQFieldByBlock/plain", BM_Block, 2, 1);
    benchmark::RegisterBenchmark("export/GetQFieldByBlock/derived", BM_Block, 3, 7);
    benchmark::RegisterBenchmark("export/GetQFieldByBlock/aux2_function", BM_Block, 3, 10);
}

}  // namespace

int main(int argc, char **argv)
{
    qbench::load_fake_image();
    // The longest label, and an MPPT-mode label that fills its whole row.
    qbench::fake_registers[4275] = 25;
    qbench::fake_registers[4164] = 4;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed_benchmarks == 0 ? 0 : 1;
}
