// Helpers of the write tests: checking requests on the wire, the time
// between them, and a fixture that fails a request in the middle of a call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "fixture.h"
#include "quentar_sim.h"

namespace wtest {

inline long long ms_between(const qsim::Event &earlier, const qsim::Event &later)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(later.time - earlier.time).count();
}

// Function code 6 at a PDU address with one value.
inline void expect_write(const qsim::Event &e, int address, uint16_t value)
{
    EXPECT_EQ(e.function, 6);
    EXPECT_EQ(e.address, address);
    EXPECT_EQ(e.values, std::vector<uint16_t>{value});
}

// Function code 3 of one register at a PDU address.
inline void expect_read(const qsim::Event &e, int address)
{
    EXPECT_EQ(e.function, 3);
    EXPECT_EQ(e.address, address);
    EXPECT_EQ(e.quantity, 1);
}

// A connected fixture that can put a fault in the simulator's queue right
// after a given write has arrived, so that it hits the request after it
// (a read-back, or the second step of the log clearing).
class Hooked : public qtest::Connected {
  protected:
    Hooked() : qtest::Connected(options(this)) {}

    void TearDown() override
    {
        qtest::Connected::TearDown();
        sim.stop();  // no more events reach this object once it is gone
    }

    // After the first function-code-6 request of `value` to PDU `address`.
    void fault_after_write(int address, uint16_t value, qsim::Fault fault)
    {
        std::lock_guard lock(mu_);
        trigger_ = Trigger{address, value, fault};
    }

  private:
    struct Trigger {
        int address;
        uint16_t value;
        qsim::Fault fault;
    };

    static qsim::Options options(Hooked *self)
    {
        qsim::Options o = qtest::sim_options();
        o.on_event = [self](const qsim::Event &e) { self->seen(e); };
        return o;
    }

    void seen(const qsim::Event &e)
    {
        std::lock_guard lock(mu_);
        if (!trigger_ || e.kind != qsim::Event::Kind::Request || e.function != 6 ||
            e.address != trigger_->address || e.values != std::vector<uint16_t>{trigger_->value})
            return;
        sim.push_fault(trigger_->fault);
        trigger_.reset();
    }

    std::mutex mu_;
    std::optional<Trigger> trigger_;
};

}  // namespace wtest
