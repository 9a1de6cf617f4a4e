// What an outlet may ask of the controller. The poll side holds the
// library's one connection; an outlet (MQTT commands, say) posts a job, which
// runs on the poll thread between two reads with the controller to itself.
// Outlets see only this interface, never the poll side's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qd {

// A write's outcome as the library gave it.
struct WriteResult {
    bool ok = false;
    int32_t result = 0;  // the value read back, for register writes
    std::string error;   // the library's error text when not ok
};

// The controller inside a job. Each call is one request to it.
class Device {
  public:
    struct Read {
        bool ok = false;
        int32_t raw = 0;
    };
    virtual Read read_field(int field) = 0;
    virtual WriteResult write_register(int field_or_register, const std::string &decimal) = 0;
    virtual WriteResult save_settings() = 0;
    virtual WriteResult send_password(const std::string &decimal) = 0;  // the caller wipes its copy

  protected:
    Device() = default;
    ~Device() = default;
    Device(const Device &) = default;
    Device &operator=(const Device &) = default;
};

class DeviceJobs {
  public:
    // Runs on the poll thread; `connected` says whether the controller is
    // connected and identified (when not, `device` refuses every request).
    using Job = std::function<void(Device &device, bool connected)>;

    // Queues `job`; it runs on the poll thread between two reads, or between
    // two sweeps. False when `kMaxJobs` wait already: the job is dropped (the
    // poll thread keeps its schedule whatever the load; answer "busy").
    static constexpr std::size_t kMaxJobs = 32;
    [[nodiscard]] virtual bool post(Job job) = 0;
    // Starts a sweep as soon as the current step ends (e.g. after a write);
    // it reads the settings too, whether or not they are due.
    virtual void sweep_now() = 0;

  protected:
    DeviceJobs() = default;
    ~DeviceJobs() = default;
    DeviceJobs(const DeviceJobs &) = default;
    DeviceJobs &operator=(const DeviceJobs &) = default;
};

}  // namespace qd
