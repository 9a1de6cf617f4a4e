// write, save, unlock and clear-log.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "catalogue_view.h"
#include "commands.h"
#include "device.h"
#include "password.h"
#include "quentardll.h"

namespace qtool {

namespace {

// A register value: a whole number 0-65535, or -32768..-1 for its 16-bit
// two's complement.
long parse_value(const std::string &text)
{
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    bool digits = text.size() > i && text.size() - i <= 6;
    for (std::size_t k = i; k < text.size(); ++k)
        digits = digits && std::isdigit(static_cast<unsigned char>(text[k]));
    const long value = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
    if (!digits || value < -32768 || value > 65535)
        throw UsageError("bad value '" + printable(text) +
                         "': expected the register's raw value, a whole number -32768..65535");
    return value;
}

// Connects for `command`; with --unlock, sends the write-lock password first.
// The password is obtained before connecting, so a missing one is a usage
// error with nothing sent.
bool open_for_writing(Device &device, const char *command, bool json, bool send_password,
                      const std::string &password_file)
{
    Password password;
    if (send_password)
        password.obtain(password_file);
    if (!open_device(device, command, json ? Format::JsonDoc : Format::Human))
        return false;
    if (!send_password)
        return true;
    const int32_t result = SetWriteLockPassword(password.text());
    password.wipe();
    if (result == 1)
        return true;
    const std::string error = library_error();
    if (json) {
        Json doc = device_json(device, command);
        doc["ok"] = false;
        doc["error"] = error;
        print_json(stdout, doc);
    }
    report(command, "sending the write-lock password failed: " + error);
    return false;
}

// The end of a command that wrote one thing: its document or its line.
int finish(Device &device, const char *command, bool json, bool ok, const std::string &error,
           const std::string &human, Json details)
{
    if (json) {
        Json doc = device_json(device, command);
        doc["ok"] = ok;
        merge(doc, details);
        if (!ok)
            doc["error"] = error;
        print_json(stdout, doc);
    } else {
        std::printf("%s\n\n", printable(device.describe()).c_str());
        if (!human.empty())
            std::printf("%s\n", printable(human).c_str());
    }
    if (ok)
        return kExitOk;
    report(command, error);
    return kExitFailed;
}

}  // namespace

int run_write(const WriteOptions &o)
{
    const int index = parse_field(o.field);
    const long value = parse_value(o.value);
    const FieldInfo info = field_info(index);
    if (!info.writable && !o.force)
        throw UsageError("field " + std::to_string(index) + " (" + info.name +
                         ") is not writable in the catalogue; add --force to write it anyway");
    check_address(o.conn.host, o.conn.port);
    Device device(o.conn.host, o.conn.port);
    if (!open_for_writing(device, "write", o.json, o.unlock, o.password_file))
        return kExitFailed;

    const unsigned written = static_cast<unsigned>(value) & 0xFFFFu;
    const int32_t result = writeQ16StringRegister(index, std::to_string(written).c_str());
    Json details{
        {"field",    index    },
        {"register", info.reg },
        {"name",     info.name},
        {"written",  written  }
    };
    const std::string what = info.name + " (field " + std::to_string(index) + ", register " +
                             std::to_string(info.reg) + ")";
    if (result < 0) {
        details["read_back"] = nullptr;
        return finish(device, "write", o.json, false, "writing " + what + ": " + library_error(),
                      {}, details);
    }
    details["read_back"] = result;
    std::string human =
        what + ": wrote " + std::to_string(written) + ", read back " + std::to_string(result);
    const Reading now = device.field(index);
    if (now.ok) {
        details["value"] = now.value;
        details["unit"] = now.unit;
        human += ", now " + now.value + (now.unit.empty() ? "" : " " + now.unit);
    }
    if (o.save) {
        const bool saved = ForceEpromUpdateWrite() == 1;
        details["saved"] = saved;
        if (!saved)
            return finish(device, "write", o.json, false,
                          "the write succeeded, saving to EEPROM failed: " + library_error(), human,
                          details);
        human += "\nSettings saved to EEPROM.";
    }
    return finish(device, "write", o.json, true, {}, human, details);
}

int run_save(const SimpleOptions &o)
{
    check_address(o.conn.host, o.conn.port);
    Device device(o.conn.host, o.conn.port);
    if (!open_for_writing(device, "save", o.json, o.unlock, o.password_file))
        return kExitFailed;
    const bool ok = ForceEpromUpdateWrite() == 1;
    return finish(device, "save", o.json, ok, ok ? "" : library_error(),
                  "Settings saved to EEPROM.", Json::object());
}

int run_unlock(const SimpleOptions &o)
{
    check_address(o.conn.host, o.conn.port);
    Password password;
    password.obtain(o.password_file);
    Device device(o.conn.host, o.conn.port);
    if (!open_device(device, "unlock", o.json ? Format::JsonDoc : Format::Human))
        return kExitFailed;
    const bool ok = SetWriteLockPassword(password.text()) == 1;
    password.wipe();
    return finish(device, "unlock", o.json, ok, ok ? "" : library_error(),
                  "Write-lock password sent to registers 20492-20493.", Json::object());
}

int run_clear_log(const SimpleOptions &o)
{
    if (o.log < 1 || o.log > 7)
        throw UsageError("bad log number " + std::to_string(o.log) + ": expected 1-7");
    check_address(o.conn.host, o.conn.port);
    Device device(o.conn.host, o.conn.port);
    if (!open_for_writing(device, "clear-log", o.json, o.unlock, o.password_file))
        return kExitFailed;

    // The controller needs about 7 s; on a terminal the time left is shown.
    std::atomic<bool> done{false};
    int32_t result = 0;
    std::thread worker([&] {
        result = writeQLrFlag4354(o.log);
        done = true;
    });
    if (isatty(STDERR_FILENO)) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(7);
        long shown = -1;
        while (!done) {
            const auto left =
                std::chrono::ceil<std::chrono::seconds>(end - std::chrono::steady_clock::now())
                    .count();
            const long now = left > 0 ? static_cast<long>(left) : 0;
            if (now != shown) {
                std::fprintf(stderr, "\rclearing log %d: %ld s left\033[K", o.log, now);
                std::fflush(stderr);
                shown = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fputs("\r\033[K", stderr);
    }
    worker.join();
    const std::string status = library_error();
    Json details{
        {"log",      o.log},
        {"register", 4354 }
    };
    details["result"] = result >= 0 ? Json(result) : Json(nullptr);
    details["status"] = status;
    if (result < 0)
        return finish(device, "clear-log", o.json, false,
                      "clearing log " + std::to_string(o.log) + ": " + status, {}, details);
    return finish(device, "clear-log", o.json, true, {},
                  "Log " + std::to_string(o.log) + " cleared: register 4354 reads " +
                      std::to_string(result) + " (" + status + ")",
                  details);
}

}  // namespace qtool
