#include "device.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "catalogue_view.h"
#include "quentardll.h"

namespace qtool {

namespace {

constexpr char kProgramError[] = "ProgramError";

// The library prints a line of its own on standard error when a connection
// attempt or a device-name read fails (one of them without a line end).
// Around those calls standard error goes to a file of the tool's, so that
// the tool says what happened in one line of its own; the text is kept as
// the detail of the failure.
int trap_file()
{
    static const int fd = [] {
        int f = memfd_create("quentar-stderr", MFD_CLOEXEC);
        if (f < 0) {
            std::FILE *tmp = std::tmpfile();
            f = tmp != nullptr ? dup(fileno(tmp)) : -1;
            if (tmp != nullptr)
                std::fclose(tmp);
        }
        return f;
    }();
    return fd;
}

template <typename Call> std::string trapped(Call &&call)
{
    const int file = trap_file();
    std::fflush(stderr);
    const int saved = file >= 0 ? dup(STDERR_FILENO) : -1;
    if (saved < 0 || ftruncate(file, 0) != 0 || dup2(file, STDERR_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        call();
        return {};
    }
    call();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buf[512];
    const ssize_t n = pread(file, buf, sizeof buf - 1, 0);
    buf[n > 0 ? n : 0] = '\0';
    std::string text = from_device(buf);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return trim(text);
}

}  // namespace

std::string library_error()
{
    std::string text = from_device(GetLastQProgramError());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

namespace {

void finish(Reading &r, const char *value)
{
    r.field = GetLastQFieldNumber();
    r.reg = GetLastQModbus();
    r.name = trim(from_device(GetLastQFieldName()));
    if (std::strcmp(value, kProgramError) == 0) {
        r.ok = false;
        return;
    }
    r.ok = true;
    r.value = from_device(value);
    r.unit = trim(from_device(GetLastQFieldSufx()));
    if (r.field >= 0 && r.field < kFields && has_raw(r.field)) {
        r.raw = GetLastQrawDat();  // as the library gives it: signed 32-bit
        r.numeric_code = is_label(r.field);
    }
}

}  // namespace

int block_items(int block)
{
    switch (block) {
    case 1:
        return 15;
    case 2:
        return 23;
    case 3:
        return 25;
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

void check_address(const std::string &host, int port)
{
    in_addr addr{};
    if (host.empty())
        throw UsageError("no controller address: give --host (or set QUENTAR_HOST)");
    if (host.size() > 15 || inet_pton(AF_INET, host.c_str(), &addr) != 1)
        throw UsageError("bad host '" + printable(host) +
                         "': expected a dotted-decimal IPv4 address such as 192.0.2.10");
    if (port < 1 || port > 65535)
        throw UsageError("bad port " + std::to_string(port) + ": expected 1-65535");
}

Device::~Device() { disconnect(); }

bool Device::connect()
{
    int32_t result = 0;
    // What the library prints here repeats its error text.
    trapped([&] { result = ConnectToQuentar(host_.c_str(), static_cast<int32_t>(port_)); });
    if (result == -3) {
        // Connected, but the controller did not answer the detection read.
        error_ = "no answer to the detection read: " + library_error();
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
    model_ = std::strcmp(model, kProgramError) == 0 ? "device type " + std::to_string(type_)
                                                    : trim(from_device(model));
    return true;
}

void Device::disconnect()
{
    if (connected_)
        DisconnectQuentar();
    connected_ = false;
}

std::string Device::describe() const
{
    return model_ + " (type " + std::to_string(type_) + ") at " + host_ + ":" +
           std::to_string(port_);
}

Reading Device::field(int index)
{
    Reading r;
    const char *value = nullptr;
    const std::string detail = trapped([&] { value = GetFormatedQuentarFldVal(index); });
    finish(r, value);
    r.field = index;
    if (!r.ok) {
        if (!readable(index))
            r.error = unreadable_reason(index);
        else
            r.error = detail.empty() ? "no value read" : "no value read: " + detail;
    }
    return r;
}

Reading Device::block_item(int block, int item)
{
    Reading r;
    r.block = block;
    r.item = item;
    const char *value = nullptr;
    const std::string detail = trapped([&] { value = GetQFieldByBlock(block, item); });
    finish(r, value);
    if (!r.ok)
        r.error = detail.empty() ? library_error() : library_error() + ": " + detail;
    return r;
}

bool Device::answers()
{
    if (!connected_)
        return false;
    return std::strcmp(GetFormatedQuentarFldVal(0), kProgramError) != 0;
}

bool Device::reconnect(const std::atomic<bool> &stop)
{
    std::fprintf(stderr, "quentar: the controller at %s:%d does not answer; connecting again\n",
                 host_.c_str(), port_);
    double pause = 1;
    while (!stop) {
        disconnect();
        if (connect()) {
            std::fprintf(stderr, "quentar: connected again: %s\n", printable(describe()).c_str());
            return true;
        }
        std::fprintf(stderr, "quentar: connecting again failed: %s; next try in %.0f s\n",
                     printable(error_).c_str(), pause);
        if (!pause_for(pause, stop))
            break;
        pause = std::min(pause * 2, 60.0);
    }
    return false;
}

bool pause_for(double seconds, const std::atomic<bool> &stop)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(
                                               duration<double>(std::max(seconds, 0.0)));
    while (!stop) {
        const auto now = steady_clock::now();
        if (now >= end)
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(50)));
    }
    return false;
}

}  // namespace qtool
