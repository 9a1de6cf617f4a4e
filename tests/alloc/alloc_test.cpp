// A host polls the controller for hours: reading fields and block items and
// asking the accessors must not touch the heap once the connection is up.
// Every allocation on the calling thread is counted, over a few thousand
// calls after a warm-up; the simulator, serving on its own thread, is not.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>

#include "counting_allocator.h"
#include "fixture.h"
#include "quentardll.h"

namespace {

bool rendered(const char *text) { return std::strcmp(text, "ProgramError") != 0; }
bool field(int32_t number) { return rendered(GetFormatedQuentarFldVal(number)); }
bool refused(int32_t number) { return !rendered(GetFormatedQuentarFldVal(number)); }
bool item(int32_t block, int32_t index) { return rendered(GetQFieldByBlock(block, index)); }

// Every field index once: 176 of the 318 are read from the controller, the
// rest are refused without a request.
bool sweep()
{
    int values = 0;
    for (int32_t number = 0; number < 318; ++number)
        values += field(number) ? 1 : 0;
    return values == 176;
}

bool accessors()
{
    return GetLastQFieldName() != nullptr && GetLastQFieldNumber() >= 0 && GetLastQModbus() >= 0 &&
           GetLastQrawDat() != 9999 && GetLastQFieldSufx() != nullptr &&
           GetLastQProgramError() != nullptr && GetIsQFieldWrite(49) == 1 &&
           GetQFieldModbusReg(14) == 4115 && TestQuentarDll() == 1;
}

struct Case {
    const char *name;
    bool (*call)();  // true when the call gave what it should
    int requests;    // Modbus requests each call makes
    int calls;       // timed calls, after as many warm-up calls / 10
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"VoltsInTenths",          [] { return field(14); },      1,   3000},
    {"ByRegisterNumber",       [] { return field(4115); },    1,   3000},
    {"UnsignedTenths",         [] { return field(31); },      1,   3000},
    {"Minutes",                [] { return field(37); },      1,   3000},
    {"TwoRegisters",           [] { return field(25); },      1,   3000},
    {"Ipv4Address",            [] { return field(306); },     1,   3000},
    {"MacAddress",             [] { return field(5); },       1,   3000},
    {"DeviceName",             [] { return field(109); },     1,   3000},
    {"ModelTemplate",          [] { return field(0); },       1,   3000},
    {"BuildDate",              [] { return field(1); },       1,   3000},
    {"ChargeStageLabel",       [] { return field(19); },      1,   3000},
    {"MpptModeLabel",          [] { return field(63); },      1,   3000},
    {"RestingReasonLabel",     [] { return field(174); },     1,   3000},
    {"AccessoryTemperature",   [] { return field(271); },     1,   3000},
    {"SignedAmpHours",         [] { return field(266); },     1,   3000},
    {"NotReadableField",       [] { return refused(114); },   0,   3000},
    {"InvalidFieldIndex",      [] { return refused(318); },   0,   3000},
    {"InvalidRegister",        [] { return refused(20494); }, 0,   3000},
    {"IdentityBlockItem",      [] { return item(1, 0); },     1,   3000},
    {"StatusBlockItem",        [] { return item(2, 1); },     1,   3000},
    {"DerivedBitItem",         [] { return item(2, 4); },     1,   3000},
    {"DerivedAuxModeItem",     [] { return item(3, 7); },     1,   3000},
    {"DerivedAuxFunctionItem", [] { return item(3, 10); },    1,   3000},
    {"InvalidBlock",           [] { return !item(4, 0); },    0,   3000},
    {"Accessors",              accessors,                     0,   3000},
    {"SweepOfEveryField",      sweep,                         176, 20  },
};

class SteadyState : public qtest::Connected, public ::testing::WithParamInterface<Case> {};

TEST_P(SteadyState, MakesNoHeapAllocation)
{
    const Case &c = GetParam();
    ASSERT_TRUE(field(14)) << "a first read, so that the accessors have a field";
    for (int i = 0; i < c.calls / 10; ++i)
        ASSERT_TRUE(c.call()) << "warm-up call " << i;
    sim.clear_events();

    int wrong = 0;
    qalloc::start();
    for (int i = 0; i < c.calls; ++i)
        wrong += c.call() ? 0 : 1;
    const qalloc::Counts counted = qalloc::stop();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(counted.allocations, 0) << "over " << c.calls << " calls";
    EXPECT_EQ(counted.frees, 0);
    EXPECT_EQ(requests().size(), static_cast<std::size_t>(c.calls) * c.requests)
        << "the calls must really reach the controller";
}

INSTANTIATE_TEST_SUITE_P(Calls, SteadyState, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &c) {
                             return std::string(c.param.name);
                         });

// The counter itself: it sees every kind of allocation on its thread and
// none on another thread.
TEST(CountingAllocator, CountsThisThreadOnly)
{
    std::atomic<int> stage{0};
    std::thread other([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stage.load() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        void *volatile p = std::malloc(32);
        std::free(p);
        stage = 2;
    });

    qalloc::start();
    void *volatile a = std::malloc(16);
    void *volatile b = std::calloc(4, 8);
    b = std::realloc(b, 4096);
    void *volatile c = std::aligned_alloc(64, 128);
    int *volatile d = new int[16];
    stage = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage.load() != 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    delete[] d;
    std::free(c);
    std::free(b);
    std::free(a);
    const qalloc::Counts counted = qalloc::stop();
    other.join();

    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(counted.allocations, 5);
    EXPECT_EQ(counted.frees, 4);
}

// The counter reaches into the shared libraries: opening a connection makes
// libmodbus allocate its context, and that is seen.
class CountingAllocatorInLibraries : public qtest::Simulated {};

TEST_F(CountingAllocatorInLibraries, SeesLibmodbusAllocateItsContext)
{
    qalloc::start();
    const int32_t connected = ConnectToQuentar("127.0.0.1", sim.port());
    const qalloc::Counts counted = qalloc::stop();
    ASSERT_EQ(connected, 251) << GetLastQProgramError();
    EXPECT_GE(counted.allocations, 1);
}

}  // namespace
