// write, save, unlock and clear-log.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "device.h"
#include "password.h"
#include "quentardll.h"
#include "stopping.h"

namespace qtool {

namespace {

// libmodbus reports a reply with exception 4 (server device failure) as
// errno MODBUS_ENOBASE + 4 (EMBXSFAIL); the controller answers a write so
// while it is write-locked.
constexpr int kRefusedByDevice = 112345678 + 4;

// A register value: a whole number 0-65535, or -32768..-1 for its 16-bit
// two's complement.
long parse_raw(const std::string &text)
{
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    // Six digits at most, so strtol cannot overflow even where long has 32 bits. An empty text or
    // a lone '-' leaves no digits and is refused; a '+' or a blank fails the digit test below.
    bool digits = text.size() > i && text.size() - i <= 6;
    for (std::size_t k = i; k < text.size(); ++k)
        digits = digits && std::isdigit(static_cast<unsigned char>(text[k]));
    const long value = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
    if (!digits || value < -32768 || value > 65535)
        throw UsageError("bad value '" + printable(text) +
                         "': with --raw, expected the register's value, a whole number "
                         "-32768..65535");
    return value;
}

// Connects for `command`; with --unlock, sends the write-lock password first.
// The password is obtained before connecting, so a missing one is a usage
// error with nothing sent.
bool open_for_writing(Device &device, const char *command, bool json, bool send_password,
                      const std::string &password_file, bool file_given)
{
    Password password;
    if (send_password)
        password.obtain(password_file, file_given);
    if (!open_device(device, command, json ? Format::JsonDoc : Format::Human))
        return false;
    if (!send_password)
        return true;
    // A result of 1 means the password was sent, not that it was right. A wrong one shows only
    // when a later write is refused.
    const int32_t result = SetWriteLockPassword(password.text());
    // Wiped on both outcomes, before any error is reported.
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

// The end of a command that wrote one thing: its document or its lines.
int finish(Device &device, const char *command, bool json, bool ok, const std::string &error,
           const std::vector<std::string> &lines, const Json &details)
{
    // In JSON mode the whole outcome goes to standard output as one document, with the details
    // merged in before the error. A failure also goes to report() in either mode.
    if (json) {
        Json doc = device_json(device, command);
        doc["ok"] = ok;
        merge(doc, details);
        if (!ok)
            doc["error"] = error;
        print_json(stdout, doc);
    } else {
        std::printf("%s\n\n", printable(device.describe()).c_str());
        for (const std::string &line : lines)
            std::printf("%s\n", printable(line).c_str());
    }
    if (ok)
        return kExitOk;
    report(command, error);
    return kExitFailed;
}

// The value with its unit, as in "27.2 Volts", or the reason it could not be read, so a failed
// reading still fills its line.
std::string shown(const Reading &r)
{
    if (!r.ok)
        return "(not read: " + r.error + ")";
    return r.text + (r.unit.empty() ? "" : " " + r.unit);
}

// The register value a write command asks for, checked before connecting.
uint16_t value_to_write(const WriteOptions &o, const Target &t, const FieldLabel &f)
{
    const std::string what = "field " + std::to_string(t.field) + " (" + f.name + ")";
    // --raw skips the catalogue's conversion, so the read-only mark is the one bar left here, and
    // --force lifts it.
    if (o.raw) {
        if (!f.writable && !o.force)
            throw UsageError(what + " is read-only in the catalogue; add --force to write it "
                                    "anyway");
        // Keeps the low 16 bits: -1 becomes 65535 and -32768 becomes 32768, while 0..65535 stay as
        // they are.
        return static_cast<uint16_t>(static_cast<unsigned long>(parse_raw(o.value)) & 0xFFFFu);
    }
    if (t.entry == nullptr)
        throw UsageError(what + " has no value; give --raw to write the register anyway");
    // The hint depends on the register: field 253 has its own command, a writable register needs
    // only --raw, and a read-only one needs --force as well.
    if (!t.entry->writable) {
        if (t.field == 253)
            throw UsageError(what + " starts the log clearing: use quentar clear-log N");
        throw UsageError(std::string(t.entry->key) + " is not a setting the tool writes" +
                         (f.writable ? "; give --raw VALUE to write the register's value"
                                     : "; it is read-only (--raw --force writes the register)"));
    }
    // The catalogue entry turns the user's text into the register's number, or gives the reason
    // why it cannot.
    const qmodel::RawValue rv = qmodel::to_raw(*t.entry, std::string_view(o.value));
    if (!rv.ok)
        throw UsageError("bad value '" + printable(o.value) + "': " + rv.reason);
    return rv.raw;
}

// `error_number` has to be errno as it stood right after the write, since later calls may change
// it. Only result -1 together with exception 4 gets the advice to unlock; other failures keep the
// library's own text.
std::string write_failure(int32_t result, int error_number)
{
    if (result == -1 && error_number == kRefusedByDevice)
        return "the controller refused the write (Modbus exception 4): it is write-locked; send "
               "the password first (add --unlock, or run quentar unlock)";
    return library_error();
}

}  // namespace

// Checks the field and the value first, so a usage error leaves the controller untouched. Then it
// connects, reads the old value, writes, and reads again. `details` is filled step by step, so a
// failure part-way still reports what was done before it.
int run_write(const WriteOptions &o)
{
    const Target t = parse_target(o.field);
    // Several block items can come from one register, and a write replaces the whole register, so
    // only the field itself is accepted.
    if (t.block > 0)
        throw UsageError(o.field + " is derived from bits of field " + std::to_string(t.field) +
                         "; write that field");
    const FieldLabel f = field_label(t.field);
    const uint16_t raw = value_to_write(o, t, f);
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    Device device(address, o.conn.port);
    if (!open_for_writing(device, "write", o.json, o.unlock, o.password_file,
                          o.password_file_given))
        return kExitFailed;

    // Has to come before the write, which replaces this value. A failed reading is reported in its
    // place and does not stop the write.
    const Reading before = device.field(t.field);
    // The library takes the value as decimal text. Its result is negative on failure, otherwise
    // the value it read back.
    const int32_t result = writeQ16StringRegister(t.field, std::to_string(raw).c_str());
    // Saved at once, because building the strings below may change errno.
    const int error_number = errno;
    const std::string what =
        f.name + " (field " + std::to_string(t.field) + ", register " + std::to_string(f.reg) + ")";
    Json details{
        {"key",      t.entry != nullptr ? Json(std::string(t.entry->key)) : Json()},
        {"field",    t.field                                                      },
        {"register", f.reg                                                        },
        {"name",     f.name                                                       },
        {"written",  raw                                                          },
        {"before",   reading_json(before)                                         }
    };
    if (result < 0) {
        // The key stays in the document as null, so a consumer finds it after a failed write too.
        details["read_back"] = nullptr;
        return finish(device, "write", o.json, false,
                      "writing " + what + ": " + write_failure(result, error_number), {}, details);
    }
    details["read_back"] = result;
    // A second reading gives the new value in the same form as `before`; `result` is only the
    // register's number.
    const Reading after = device.field(t.field);
    details["after"] = reading_json(after);
    std::vector<std::string> lines{what, "before  " + shown(before),
                                   "after   " + shown(after) + " (wrote " + std::to_string(raw) +
                                       ", read back " + std::to_string(result) + ")"};
    // Reached only when the write went through. If saving fails, the before and after lines are
    // still passed on: the register has changed although the command fails.
    if (o.save) {
        const bool saved = ForceEpromUpdateWrite() == 1;
        details["saved"] = saved;
        if (!saved)
            return finish(device, "write", o.json, false,
                          "the write succeeded, saving to EEPROM failed: " + library_error(), lines,
                          details);
        lines.emplace_back("Settings saved to EEPROM.");
    }
    return finish(device, "write", o.json, true, {}, lines, details);
}

int run_save(const SimpleOptions &o)
{
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    Device device(address, o.conn.port);
    if (!open_for_writing(device, "save", o.json, o.unlock, o.password_file, o.password_file_given))
        return kExitFailed;
    const bool ok = ForceEpromUpdateWrite() == 1;
    return finish(device, "save", o.json, ok, ok ? "" : library_error(),
                  {"Settings saved to EEPROM."}, Json::object());
}

// Does not use open_for_writing, where the password is optional and success prints nothing. The
// password is obtained before the device is opened, so a missing one ends the command with nothing
// sent.
int run_unlock(const SimpleOptions &o)
{
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    Password password;
    password.obtain(o.password_file, o.password_file_given);
    Device device(address, o.conn.port);
    if (!open_device(device, "unlock", o.json ? Format::JsonDoc : Format::Human))
        return kExitFailed;
    // True means no more than that the password was sent, so "verified" is false in either case.
    const bool ok = SetWriteLockPassword(password.text()) == 1;
    password.wipe();
    return finish(
        device, "unlock", o.json, ok, ok ? "" : library_error(),
        {
            "Write-lock password sent to the controller.",
            "The controller does not say whether it was right: if a write is then refused "
            "with exception 4, it is still locked."
    },
        Json{{"verified", false}});
}

namespace {

constexpr char kClearingNotice[] =
    "\nquentar clear-log: the controller is clearing the log; finishing the sequence (about 7 s); "
    "Ctrl-C again stops at once\n";

}  // namespace

// The library call takes about 7 s, so it runs on its own thread while this one shows a countdown.
// The thread is joined rather than run through run_on_worker, which would return early on a stop
// request and abandon the sequence half done.
int run_clear_log(const SimpleOptions &o)
{
    if (o.log < 1 || o.log > 7)
        throw UsageError("bad log number " + std::to_string(o.log) + ": expected 1-7");
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    Device device(address, o.conn.port);
    if (!open_for_writing(device, "clear-log", o.json, o.unlock, o.password_file,
                          o.password_file_given))
        return kExitFailed;

    // Once begun, the sequence is finished: a first Ctrl-C only says so.
    catch_stop_signals(kClearingNotice);
    // `result` is a plain int. The thread sets it before `done`, and it is read only after join(),
    // so the two threads do not touch it at the same time.
    std::atomic<bool> done{false};
    int32_t result = 0;
    std::thread worker([&] {
        result = writeQLrFlag4354(o.log);
        done = true;
    });
    // Only a terminal gets the countdown; its carriage returns and escape codes would clutter a
    // log file.
    const bool terminal = isatty(fileno(err())) != 0;
    // An estimate for the display only: the loop ends on `done`, sooner or later than this.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    // No count is negative, so the first pass prints at once.
    long shown_left = -1;
    while (!done) {
        if (terminal) {
            // Rounded up: 6.2 s left shows as 7. Once the time is over the count stays at 0 until
            // the call returns.
            const auto left =
                std::chrono::ceil<std::chrono::seconds>(end - std::chrono::steady_clock::now())
                    .count();
            const long now = left > 0 ? static_cast<long>(left) : 0;
            if (now != shown_left) {
                std::fprintf(err(), "\rclearing log %d: %ld s left\033[K", o.log, now);
                std::fflush(err());
                shown_left = now;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (terminal)
        std::fputs("\r\033[K", err());
    worker.join();
    // Taken after success too, when the library leaves a status text such as "Verify READ 4354
    // Returned  0x0".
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
                  {"Log " + std::to_string(o.log) + " cleared: register 4354 reads " +
                   std::to_string(result) + " (" + status + ")"},
                  details);
}

}  // namespace qtool
