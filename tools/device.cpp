/*
 * Wraps the library's C interface for the tool: it finds the host, connects, turns each read into
 * a Reading and reconnects after a loss. The library keeps one connection and the record of the
 * last field for the whole process, so the details of a read have to be fetched before the next
 * one. field_label and parse_target count on there being no connection and belong before
 * Device::connect. What the library prints to standard error is caught in a memory file and
 * drained by library_stderr, while the tool's own messages go through err().
 */
#include "device.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/resolve.h"
#include "quentardll.h"

namespace qtool {

namespace {

// What the read functions return as the value when a read fails; it is compared by content.
constexpr char kProgramError[] = "ProgramError";
constexpr int32_t kNoRaw = 9999;
// The one field whose failed read the library reports on standard error.
constexpr int kNameField = 109;

int g_capture = -1;  // the file that standard error goes to
off_t g_taken = 0;   // how much of it was already handed out

}  // namespace

void capture_library_stderr()
{
    // A second call has to do nothing: standard error already goes to the memory file.
    if (g_capture >= 0)
        return;
    err();  // the tool's own stream keeps the real standard error
    // Text still buffered from before belongs to the real standard error and has to leave before
    // the descriptor is switched.
    std::fflush(stderr);
    const int fd = memfd_create("quentar-stderr", MFD_CLOEXEC);
    if (fd < 0)
        return;
    // On failure g_capture stays -1, standard error is unchanged and library_stderr gives an empty
    // text.
    if (dup2(fd, STDERR_FILENO) < 0) {
        close(fd);
        return;
    }
    g_capture = fd;
}

std::string library_stderr()
{
    if (g_capture < 0)
        return {};
    std::fflush(stderr);
    char buf[512];
    // The capture descriptor and standard error share one file position. pread leaves it alone,
    // where a plain read would move the place of the next message. For the same reason the lseek
    // below has to go with the truncation, or the next text would land behind a gap of zero bytes.
    const ssize_t n = pread(g_capture, buf, sizeof buf - 1, g_taken);
    if (n <= 0)
        return {};
    buf[n] = '\0';
    // Start afresh now and then so that a long run keeps the file small.
    if (ftruncate(g_capture, 0) == 0 && lseek(STDERR_FILENO, 0, SEEK_SET) == 0)
        g_taken = 0;
    else
        g_taken += n;
    std::string text = from_device(buf);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return trim(text);
}

std::string library_error()
{
    std::string text = from_device(GetLastQProgramError());
    // Only the end is stripped, unlike trim: library messages can end in a space or a newline.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

int block_items(int block)
{
    switch (block) {
    case 1:
        return 15;
    case 2:
        return 23;
    case 3:
        return 25;
    // An unknown block has no items, so a loop over it does nothing.
    default:
        return 0;
    }
}

const char *block_title(int block)
{
    switch (block) {
    case 1:
        return "Identity and network";
    case 2:
        return "Live status";
    default:
        return "Charger settings";
    }
}

std::string resolve_host(const std::string &host, int port)
{
    if (host.empty())
        throw UsageError("no controller address: give --host (or set QUENTAR_HOST)");
    // Checked before the name is resolved, so a bad port is reported without a lookup.
    if (port < 1 || port > 65535)
        throw UsageError("bad port " + std::to_string(port) + ": expected 1-65535");
    const qcommon::Resolved r = qcommon::resolve_ipv4(host);
    switch (r.status) {
    case qcommon::Resolve::ok:
        return r.address;
    case qcommon::Resolve::short_form:
        throw UsageError("bad host '" + printable(host) +
                         "': expected a dotted-decimal IPv4 address such as 192.0.2.10, or a name");
    case qcommon::Resolve::failed:
        break;
    }
    throw UsageError("bad host '" + printable(host) + "': " + r.reason +
                     " (give an IPv4 address or a name with one)");
}

FieldLabel field_label(int index)
{
    FieldLabel f;
    f.index = index;
    // Without a connection the read fails at once, after the library set the
    // last field's name.
    GetFormatedQuentarFldVal(index);
    f.name = trim(from_device(GetLastQFieldName()));
    f.reg = GetQFieldModbusReg(index);
    f.writable = GetIsQFieldWrite(index) == 1;
    // Drained and thrown away, or the message would turn up in the detail of a later failure.
    if (index == kNameField)
        library_stderr();  // the device-name read says it failed
    return f;
}

namespace {

bool digits_only(const std::string &text)
{
    // The limit of nine digits keeps std::stoi in parse_target from throwing out_of_range.
    if (text.empty() || text.size() > 9)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

Target parse_target(const std::string &text)
{
    Target t;
    // Keys are tried before numbers. A derived entry also brings its block and item, which makes
    // Device::read go through the block instead of the field.
    if (const qmodel::Entry *e = qmodel::by_key(text); e != nullptr) {
        t.entry = e;
        t.field = e->field;
        if (e->derived) {
            t.block = e->block;
            t.item = e->item;
        }
        return t;
    }
    if (!digits_only(text))
        throw UsageError("bad field '" + printable(text) +
                         "': expected a key (see quentar fields), a field index 0-317 or a "
                         "register number");
    const int number = std::stoi(text);
    // Not connected: the library classifies the number and names the field
    // without asking the controller; an invalid number leaves no name.
    GetFormatedQuentarFldVal(number);
    const char *name = GetLastQFieldName();
    if (GetLastQFieldNumber() == kNameField)
        library_stderr();  // the device-name read says it failed
    if (name == nullptr || *name == '\0')
        throw UsageError("no field " + text +
                         ": a field is an index 0-317 or a register number 4101-4399, "
                         "16385-16390 or 20481-20493");
    // Takes the index the library found, so a register number such as 4115 becomes field 14. The
    // entry can be null for a field outside the model; Device::field handles that.
    t.field = GetLastQFieldNumber();
    t.entry = qmodel::by_field(t.field);
    return t;
}

Device::~Device() { disconnect(); }

bool Device::connect()
{
    // A negative result is a failure; otherwise it is the device type, which is kept in type_.
    const int32_t result = ConnectToQuentar(host_.c_str(), static_cast<int32_t>(port_));
    if (result < 0)
        library_stderr();  // repeats the error text
    if (result == -3) {
        // Connected, but the controller did not answer the detection read.
        error_ = "no answer to the detection read: " + library_error();
        // Called directly because disconnect() acts only when connected_ is set, which it is not
        // yet. The error text is fetched first, since disconnecting can change it.
        DisconnectQuentar();
        connected_ = false;
        return false;
    }
    if (result < 0) {
        error_ = library_error();
        connected_ = false;
        return false;
    }
    connected_ = true;
    type_ = result;
    const char *model = GetFormatedQuentarFldVal(0);
    // A failed model read does not undo the connection; the type stands in for the name, such as
    // "device type 251".
    model_ = std::strcmp(model, kProgramError) == 0 ? "device type " + std::to_string(type_)
                                                    : trim(from_device(model));
    return true;
}

void Device::disconnect()
{
    // The flag makes a repeated call harmless, for example the destructor after an explicit
    // disconnect.
    if (connected_)
        DisconnectQuentar();
    connected_ = false;
}

std::string Device::describe() const
{
    return model_ + " (type " + std::to_string(type_) + ") at " + host_ + ":" +
           std::to_string(port_);
}

namespace {

void finish(Reading &r, const char *value)
{
    // Has to run straight after the read, because these calls describe the last field read. Field,
    // register and name are filled in even when the read failed; text, unit and raw value are not.
    r.field = GetLastQFieldNumber();
    r.reg = GetLastQModbus();
    r.name = trim(from_device(GetLastQFieldName()));
    if (std::strcmp(value, kProgramError) == 0) {
        r.ok = false;
        return;
    }
    r.ok = true;
    r.text = from_device(value);
    r.unit = trim(from_device(GetLastQFieldSufx()));
    const int32_t raw = GetLastQrawDat();
    // 9999 can also be a real reading, so it counts as "no raw value" only for an entry whose
    // quantity is text. A numeric entry with 9999 keeps it.
    const bool no_raw =
        raw == kNoRaw && r.entry != nullptr && r.entry->quantity == qmodel::Quantity::text;
    if (!no_raw)
        r.raw = raw;
    if (r.entry != nullptr) {
        r.value = qmodel::interpret(*r.entry, value, raw);
        // A label outside the model's states still shows the library's text.
    }
}

std::string failure_detail(const std::string &what)
{
    // Reading the capture also empties it, so each message is attached to one failure only.
    const std::string detail = library_stderr();
    return detail.empty() ? what : what + ": " + detail;
}

}  // namespace

Reading Device::field(int index)
{
    Reading r;
    r.entry = qmodel::by_field(index);
    // The model has an entry for each field worth reading; without one no request is made and the
    // Reading carries just the register and the reason.
    if (r.entry == nullptr) {
        // A placeholder or a later register of a longer field: nothing to ask.
        r.field = index;
        r.reg = GetQFieldModbusReg(index);
        r.error = "no value: the field is not implemented or is a later register of a field";
        return r;
    }
    const char *value = GetFormatedQuentarFldVal(index);
    finish(r, value);
    // Puts the index asked for back over the one finish() took from the library.
    r.field = index;
    if (!r.ok)
        r.error = failure_detail("no value read");
    return r;
}

Reading Device::block_item(int block, int item)
{
    Reading r;
    r.block = block;
    r.item = item;
    r.entry = qmodel::by_block(block, item);
    const char *value = GetQFieldByBlock(block, item);
    finish(r, value);
    if (!r.ok)
        r.error = failure_detail(library_error());
    return r;
}

Reading Device::read(const Target &target)
{
    // Blocks count from 1, so a block of 0 means a plain field.
    return target.block > 0 ? block_item(target.block, target.item) : field(target.field);
}

bool Device::answers()
{
    if (!connected_)
        return false;
    // Sends a real read, which also replaces the library's last-field record; details of an
    // earlier read have to be fetched before this.
    return std::strcmp(GetFormatedQuentarFldVal(0), kProgramError) != 0;
}

bool Device::reconnect(const std::atomic<bool> &stop)
{
    std::fprintf(err(), "quentar: the controller at %s:%d does not answer; connecting again\n",
                 host_.c_str(), port_);
    double pause = 1;
    while (!stop) {
        // Drops the dead connection on the first round. Later rounds find connected_ false already
        // and skip it.
        disconnect();
        if (connect()) {
            std::fprintf(err(), "quentar: connected again: %s\n", printable(describe()).c_str());
            return true;
        }
        std::fprintf(err(), "quentar: connecting again failed: %s; next try in %.0f s\n",
                     printable(error_).c_str(), pause);
        if (!pause_for(pause, stop))
            break;
        // The first try comes at once; after failures the waits are 1, 2, 4, 8, 16, 32 and then 60
        // seconds each.
        pause = std::min(pause * 2, 60.0);
    }
    return false;
}

bool pause_for(double seconds, const std::atomic<bool> &stop)
{
    using namespace std::chrono;
    // The steady clock is not moved by changes of the system time. A negative length counts as 0
    // and returns true at once, unless stop is already set.
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(
                                               duration<double>(std::max(seconds, 0.0)));
    while (!stop) {
        const auto now = steady_clock::now();
        if (now >= end)
            return true;
        // Sleeps in slices of at most 50 ms, so that a stop request is noticed soon even during a
        // pause of a minute.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(50)));
    }
    return false;
}

}  // namespace qtool
