// The simulator's default image, read through the library for every device
// type, gives a plausible value for every bounded entry of the field model:
// the bounds must not refuse what a controller in good order reports.
#include <gtest/gtest.h>

#include <string>

#include "field_model.h"
#include "fixture.h"
#include "quentardll.h"

namespace {

class DefaultImage : public ::testing::TestWithParam<int> {};

TEST_P(DefaultImage, EveryBoundedValueIsPlausible)
{
    qsim::Simulator sim(qtest::sim_options(GetParam()));
    ASSERT_TRUE(sim.start());
    ASSERT_GT(ConnectToQuentar("127.0.0.1", sim.port()), 0) << GetLastQProgramError();
    int bounded = 0;
    for (const qmodel::Entry &e : qmodel::entries()) {
        if (!e.plausible.known())
            continue;
        ++bounded;
        const std::string text =
            e.block != 0 ? GetQFieldByBlock(e.block, e.item) : GetFormatedQuentarFldVal(e.field);
        SCOPED_TRACE(std::string(e.key) + " '" + text + "'");
        const qmodel::Value v = qmodel::interpret(e, text, GetLastQrawDat());
        EXPECT_EQ(v.type, qmodel::Value::Type::number) << v.text;
    }
    DisconnectQuentar();
    EXPECT_GE(bounded, 20);
}

INSTANTIATE_TEST_SUITE_P(Models, DefaultImage, ::testing::Values(150, 200, 250, 251));

}  // namespace
