// What one sweep reads, in order, and what the identity block tells about
// the controller. Values are named through the field model.
#pragma once

#include <string>
#include <vector>

#include "base/config.h"
#include "poll/controller.h"
#include "store/store.h"

namespace qd {

struct ReadSpec {
    const qmodel::Entry *entry = nullptr;
    std::string key;
    Group group = Group::Status;
    int block = 0;  // 1-3: a block item; 0: `item` is a field index
    int item = 0;
};

// The reads for the blocks and fields named in the settings, identity first.
std::vector<ReadSpec> build_plan(const Settings &settings);

// Puts a successful read into its reading: text, unit, raw value, and the
// number or state the field model makes of them. False when the number lies
// outside what the controller can report: the reading then has no value and
// its `error` says why.
bool interpret(Reading &reading, const controller::Read &read);

// Takes what the identity group read into `identity`.
void fill_identity(Identity &identity, const std::vector<Reading> &readings);

}  // namespace qd
