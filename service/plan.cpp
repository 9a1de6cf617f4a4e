/*
 * Decides what is read from the controller and gives the results their meaning. build_plan lists
 * the reads in order, the identity block first, then the configured blocks and single fields.
 * interpret turns one library result into text, unit and number, and fill_identity picks the
 * controller's identity out of the readings by the item numbers the plan uses.
 */
#include "plan.h"

#include <cstdio>
#include <cstdlib>

namespace qd {

namespace {

// Item counts of the three block views.
constexpr int kIdentityItems = 15;
constexpr int kStatusItems = 23;
constexpr int kSettingsItems = 25;

// Items count from 0, so block 2 with 23 items yields "block2_item0" to "block2_item22".
void add_block(std::vector<ReadSpec> &plan, Group group, int block, int items)
{
    for (int item = 0; item < items; ++item) {
        char key[32];
        std::snprintf(key, sizeof key, "block%d_item%d", block, item);
        plan.push_back({key, group, block, item});
    }
}

bool wanted(const Settings &settings, const char *block)
{
    for (const std::string &b : settings.blocks)
        if (b == block)
            return true;
    return false;
}

}  // namespace

std::vector<ReadSpec> build_plan(const Settings &settings)
{
    std::vector<ReadSpec> plan;
    // The identity block is read at each connection whatever is configured:
    // it names the controller in every output.
    add_block(plan, Group::Identity, 1, kIdentityItems);
    if (wanted(settings, "status"))
        add_block(plan, Group::Status, 2, kStatusItems);
    if (wanted(settings, "settings"))
        add_block(plan, Group::Settings, 3, kSettingsItems);
    // A single field has no block, so block is 0 and item carries the field number: key "1234"
    // gives item 1234. atoi reports no errors, so the keys must already be decimal numbers.
    for (const std::string &key : settings.fields)
        plan.push_back({key, Group::Field, 0, std::atoi(key.c_str())});
    return plan;
}

void interpret(Reading &reading, const controller::Read &read)
{
    reading.text = controller::trim(read.text);
    reading.unit = read.unit;
    reading.raw = read.raw;
    char *end = nullptr;
    const double v = std::strtod(reading.text.c_str(), &end);
    // The whole text must be a number: "230.4" is one, "12 kW" stops at the space, and empty text
    // fails the first test, as strtod consumed nothing.
    reading.numeric = end != reading.text.c_str() && *end == '\0';
    reading.value = reading.numeric ? v : 0;
    reading.si_unit = reading.unit;
}

void fill_identity(Identity &identity, const std::vector<Reading> &readings)
{
    for (const Reading &r : readings) {
        // A failed read is skipped, so the identity keeps what that member held before.
        if (r.group != Group::Identity || !r.ok)
            continue;
        switch (r.item) {
        case 0:
            identity.model = r.text;
            break;
        case 2:
            identity.firmware = r.text;
            break;
        case 3:
            identity.network_firmware = r.text;
            break;
        case 4:
            identity.device_id = r.text;
            break;
        case 5:
            identity.id_name = r.text;
            break;
        case 6:
            identity.mac = r.text;
            break;
        default:
            break;
        }
    }
}

}  // namespace qd
