#include "device.h"

#include <algorithm>

#include "quentar_sim.h"

namespace qsim {
namespace {

using mbap::be16;
using mbap::Frame;

// Bands of registers the controller answers (1-based, inclusive).
struct Band {
    int first;
    int last;
};
constexpr Band kBands[] = {
    {4101,  4399 },
    {16385, 16390},
    {20481, 20493},
};

// Registers with side effects.
constexpr int kEepromRegister = 4160;  // write 4: save settings to EEPROM
constexpr uint16_t kEepromSave = 4;
constexpr int kClearLogsRegister = 4354;  // 0x8000+n arms, 0x4000+n clears log n
constexpr int kPasswordHigh = 20492;      // the password is presented here,
constexpr int kPasswordLow = 20493;       // upper half, then lower half; the
                                          // serial number reads back from both
static_assert(kPasswordLow == kPasswordHigh + 1);

constexpr int kMaxRead = 125;   // registers one read may ask for
constexpr int kMaxWrite = 123;  // registers one write may carry

// Modbus exception codes.
constexpr int kIllegalFunction = 1;
constexpr int kIllegalAddress = 2;
constexpr int kIllegalValue = 3;
constexpr int kDeviceFailure = 4;

bool in_bands(int first, int quantity)
{
    const int last = first + quantity - 1;
    return std::any_of(std::begin(kBands), std::end(kBands),
                       [&](const Band &b) { return first >= b.first && last <= b.last; });
}

bool is_password_register(int reg) { return reg == kPasswordHigh || reg == kPasswordLow; }

}  // namespace

Device::Device(int device_type, bool strict_bands, std::optional<int32_t> password)
    : registers_(kRegisters, 0), strict_bands_(strict_bands), password_(password),
      unlocked_(!password.has_value())
{
    load_image(device_type);
}

void Device::load_image(int device_type)
{
    std::fill(registers_.begin(), registers_.end(), uint16_t{0});
    for (const auto &[reg, value] : default_image(device_type))
        set(reg, value);
    armed_log_ = 0;
}

void Device::reply(const uint8_t *request, std::size_t size, Frame &out)
{
    switch (request[7]) {
    case 3:
        return read(request, size, out);
    case 6:
        return write_one(request, size, out);
    case 16:
        return write_many(request, size, out);
    default:
        return mbap::exception_reply(out, request, kIllegalFunction);
    }
}

void Device::read(const uint8_t *req, std::size_t size, Frame &out) const
{
    if (size < 12)
        return mbap::exception_reply(out, req, kIllegalValue);
    const int addr = be16(req + 8);
    const int qty = be16(req + 10);
    if (qty < 1 || qty > kMaxRead)
        return mbap::exception_reply(out, req, kIllegalValue);
    if (addr + qty > kRegisters || (strict_bands_ && !in_bands(addr + 1, qty)))
        return mbap::exception_reply(out, req, kIllegalAddress);
    mbap::begin_reply(out, req);
    out.put8(3);
    out.put8(static_cast<unsigned>(2 * qty));
    for (int i = 0; i < qty; ++i)
        out.put16(get(addr + 1 + i));
    mbap::finish_reply(out);
}

void Device::write_one(const uint8_t *req, std::size_t size, Frame &out)
{
    if (size < 12)
        return mbap::exception_reply(out, req, kIllegalValue);
    const int addr = be16(req + 8);
    const uint16_t value = be16(req + 10);
    if (const int refused = refuse_write(addr + 1, 1))
        return mbap::exception_reply(out, req, refused);
    store(addr + 1, value);
    mbap::begin_reply(out, req);
    out.put8(6);
    out.put16(static_cast<unsigned>(addr));
    out.put16(value);
    mbap::finish_reply(out);
}

void Device::write_many(const uint8_t *req, std::size_t size, Frame &out)
{
    if (size < 13)
        return mbap::exception_reply(out, req, kIllegalValue);
    const int addr = be16(req + 8);
    const int qty = be16(req + 10);
    const std::size_t bytes = req[12];
    if (qty < 1 || qty > kMaxWrite || bytes != std::size_t{2} * static_cast<unsigned>(qty) ||
        size < 13 + bytes)
        return mbap::exception_reply(out, req, kIllegalValue);
    if (addr + qty > kRegisters)
        return mbap::exception_reply(out, req, kIllegalAddress);
    if (const int refused = refuse_write(addr + 1, qty))
        return mbap::exception_reply(out, req, refused);
    const uint8_t *values = req + 13;
    for (int i = 0; i < qty; ++i)
        store(addr + 1 + i, be16(values + static_cast<std::ptrdiff_t>(2) * i));
    // Both halves in one request are an unlock attempt.
    if (!unlocked_ && addr + 1 <= kPasswordHigh && addr + qty >= kPasswordLow) {
        const std::ptrdiff_t high = kPasswordHigh - (addr + 1);
        const uint32_t given =
            (uint32_t{be16(values + 2 * high)} << 16) | be16(values + 2 * (high + 1));
        unlocked_ = static_cast<int32_t>(given) == *password_;
    }
    mbap::begin_reply(out, req);
    out.put8(16);
    out.put16(static_cast<unsigned>(addr));
    out.put16(static_cast<unsigned>(qty));
    mbap::finish_reply(out);
}

int Device::refuse_write(int first, int quantity) const
{
    if (strict_bands_ && !in_bands(first, quantity))
        return kIllegalAddress;
    const bool only_password = first >= kPasswordHigh && first + quantity - 1 <= kPasswordLow;
    if (!unlocked_ && !only_password)
        return kDeviceFailure;
    return 0;
}

// A register written with a value, with the controller's reaction.
void Device::store(int reg, uint16_t value)
{
    // The controller takes the password words without keeping them where
    // they could be read: 20492-20493 go on reading the serial number.
    if (is_password_register(reg))
        return;
    set(reg, value);
    if (reg == kEepromRegister && value == kEepromSave) {
        ++eeprom_saves_;  // saved; the request clears itself
        set(reg, 0);
    } else if (reg == kClearLogsRegister) {
        clear_logs_step(value);
    }
}

// Two steps: 0x8000+n arms log n (1-7), then 0x4000+n with the same n
// clears it and the register reads 0 again. Any other value is stored as
// written and disarms.
void Device::clear_logs_step(uint16_t value)
{
    const int n = value & 0x00FF;
    const bool numbered = (value & 0x3F00) == 0 && n >= 1 && n <= 7;
    if (numbered && (value & 0xC000) == 0x8000) {
        armed_log_ = n;
    } else if (numbered && (value & 0xC000) == 0x4000 && armed_log_ == n) {
        cleared_logs_.push_back(n);
        armed_log_ = 0;
        set(kClearLogsRegister, 0);
    } else {
        armed_log_ = 0;
    }
}

}  // namespace qsim
