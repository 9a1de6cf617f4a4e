/*
 * Turns the settings into an ordered list of reads, and the result of a read into text, a number
 * or a state. The Poller's constructor calls build_plan once and makes one Reading from each spec,
 * so the plan's order is the order of a sweep. After a successful read the poll thread has
 * interpret fill that Reading; after a connection's first sweep fill_identity gathers the identity
 * texts from the readings.
 */
#include "poll/plan.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "common/text.h"

namespace qd {

namespace {

// Read at each connection even when the identity block is not polled: they
// name the controller in every output.
constexpr std::string_view kIdentityKeys[] = {"device_model", "firmware_revision", "device_id",
                                              "mac_address", "device_name"};

// An exact comparison: a block name that differs in case counts as not listed, and one listed
// twice is still planned once.
bool wanted(const Settings &settings, const char *block)
{
    return std::find(settings.blocks.begin(), settings.blocks.end(), block) !=
           settings.blocks.end();
}

ReadSpec spec_for(const qmodel::Entry &e, Group group)
{
    ReadSpec s;
    // The address is kept, and the poller copies it into its readings, so the model's entries must
    // outlive both.
    s.entry = &e;
    s.key = std::string(e.key);
    s.group = group;
    // A block item is read through its block (derived items can only be);
    // any other field by its index.
    if (e.block != 0) {
        s.block = e.block;
        s.item = e.item;
    } else {
        s.block = 0;
        s.item = e.field;
    }
    return s;
}

void add_identity(std::vector<ReadSpec> &plan, bool whole)
{
    for (const qmodel::Entry *e : qmodel::sweep(qmodel::kIdentityBlock)) {
        const bool needed = std::find(std::begin(kIdentityKeys), std::end(kIdentityKeys), e->key) !=
                            std::end(kIdentityKeys);
        if (!whole && !needed)
            continue;
        // Texts once per connection; the lifetime counters every sweep.
        plan.push_back(
            spec_for(*e, e->kind == qmodel::Kind::info ? Group::Identity : Group::Status));
    }
}

}  // namespace

std::vector<ReadSpec> build_plan(const Settings &settings)
{
    std::vector<ReadSpec> plan;
    add_identity(plan, wanted(settings, "identity"));
    if (wanted(settings, "status"))
        for (const qmodel::Entry *e : qmodel::sweep(qmodel::kStatusBlock))
            plan.push_back(spec_for(*e, Group::Status));
    if (wanted(settings, "settings"))
        for (const qmodel::Entry *e : qmodel::sweep(qmodel::kSettingsBlock))
            plan.push_back(spec_for(*e, Group::Settings));
    // Blocks are planned before single fields, so a field that the settings block already covers
    // stays in Group::Settings and keeps that group's slower turn; alone, it is read in each
    // sweep.
    for (const std::string &key : settings.fields) {
        const qmodel::Entry *e = qmodel::by_key(key);
        // Compared with the plan as it grows, so a key listed twice is read once. A key unknown to
        // the model gives null and adds nothing.
        const bool planned =
            std::any_of(plan.begin(), plan.end(), [&](const ReadSpec &s) { return s.key == key; });
        if (e != nullptr && !planned)
            plan.push_back(spec_for(*e, Group::Field));
    }
    return plan;
}

// Into the reading's own strings, which keep their capacity from sweep to
// sweep: a steady sweep allocates nothing here.
bool interpret(Reading &reading, const controller::Read &read)
{
    reading.text.assign(qcommon::trim(read.text));
    reading.unit.assign(qcommon::trim(read.unit));
    reading.raw = read.raw;
    // The Reading is reused, so the last sweep's number, state and error must go before the cases
    // below set only their own.
    reading.numeric = false;
    reading.value = 0;
    reading.state.clear();
    reading.state_text.clear();
    reading.error.clear();
    if (reading.entry == nullptr)
        return true;
    reading.si_unit.assign(reading.entry->unit);
    // The poll thread's only: its text keeps its capacity too.
    thread_local qmodel::Value v;
    // The model gets the library's 8-bit text, not the UTF-8 copy trimmed above.
    qmodel::interpret(*reading.entry, read.library_text, read.raw, v);
    switch (v.type) {
    case qmodel::Value::Type::number:
        reading.numeric = true;
        reading.value = v.number;
        break;
    case qmodel::Value::Type::state: {
        reading.state.assign(v.state->key);
        char label[64];
        const std::string_view text = v.state->text;
        char latin1[32];
        // The view need not end in a zero byte, hence the explicit length. At most 31 characters
        // are kept, which take up to 62 bytes in UTF-8 and so fit `label`.
        std::snprintf(latin1, sizeof latin1, "%.*s", static_cast<int>(text.size()), text.data());
        qcommon::latin1_to_utf8(latin1, label, sizeof label);
        reading.state_text.assign(qcommon::trim(label));
        break;
    }
    case qmodel::Value::Type::text:
        break;
    case qmodel::Value::Type::failed:
        if (v.implausible) {
            // read_one marks the reading as not ok on this result and counts it under
            // Reason::Implausible.
            reading.error = v.text;
            return false;
        }
        log_debug("%s: the text '%s' does not fit: %s", reading.key.c_str(), reading.text.c_str(),
                  v.text.c_str());
        // The text itself stands as the value, so this still counts as a good read.
        break;
    }
    return true;
}

void fill_identity(Identity &identity, const std::vector<Reading> &readings)
{
    struct Slot {
        std::string_view key;
        std::string Identity::*member;
    };
    // network_firmware_revision is not among kIdentityKeys, so its member stays empty unless the
    // identity block is polled.
    static const Slot kSlots[] = {
        {"device_model",              &Identity::model           },
        {"firmware_revision",         &Identity::firmware        },
        {"network_firmware_revision", &Identity::network_firmware},
        {"device_id",                 &Identity::device_id       },
        {"mac_address",               &Identity::mac             },
        {"device_name",               &Identity::id_name         },
    };
    for (const Reading &r : readings) {
        // A failed read leaves the old text in its Reading; without this test a new connection
        // could take over the previous one's identity.
        if (r.group != Group::Identity || !r.ok)
            continue;
        for (const Slot &slot : kSlots)
            if (r.key == slot.key)
                identity.*slot.member = r.text;
    }
}

}  // namespace qd
