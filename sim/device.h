// The controller as the simulator models it: the holding-register image and
// what writes do to it (password lock, EEPROM save, log clearing). Not
// thread-safe: the Simulator calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mbap.h"

namespace qsim {

class Device {
  public:
    static constexpr int kRegisters = 65536;

    Device(int device_type, bool strict_bands, std::optional<int32_t> password);

    // The correct reply to a whole request (see mbap::frame_request), with
    // a write applied to the image.
    void reply(const uint8_t *request, std::size_t size, mbap::Frame &out);

    // By 1-based register number; the caller checks the range.
    uint16_t get(int reg) const { return registers_[static_cast<std::size_t>(reg - 1)]; }
    void set(int reg, uint16_t value) { registers_[static_cast<std::size_t>(reg - 1)] = value; }
    void load_image(int device_type);

    int eeprom_saves() const { return eeprom_saves_; }
    bool unlocked() const { return unlocked_; }
    const std::vector<int> &cleared_logs() const { return cleared_logs_; }

  private:
    void read(const uint8_t *req, std::size_t size, mbap::Frame &out) const;
    void write_one(const uint8_t *req, std::size_t size, mbap::Frame &out);
    void write_many(const uint8_t *req, std::size_t size, mbap::Frame &out);
    // 0 when a write of `quantity` registers from `first` may go ahead, else
    // the exception code that refuses it.
    int refuse_write(int first, int quantity) const;
    void store(int reg, uint16_t value);
    void clear_logs_step(uint16_t value);

    std::vector<uint16_t> registers_;
    bool strict_bands_;
    std::optional<int32_t> password_;
    bool unlocked_;
    int eeprom_saves_ = 0;
    std::vector<int> cleared_logs_;
    int armed_log_ = 0;  // log number armed by 0x8000+n, 0 when none
};

}  // namespace qsim
