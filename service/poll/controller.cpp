/*
 * Wraps the controller library's calls so that a result carries its text, unit and failure reason
 * with it. The library describes its last call through errno and the GetLastQ functions, so the
 * wrappers collect those details straight after the call, before another one can replace them.
 * Block and field reads share timed_read, which classifies failures; connection_lost and
 * failure_text then judge the finished Read. Writes return the library's result code, with its
 * error text on failure.
 */
#include "poll/controller.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/resolve.h"
#include "common/text.h"
#include "quentardll.h"

namespace qd::controller {

namespace {

// libmodbus reports protocol faults as errno values from this base on: the
// controller's exception code added to it (0-11), a code beyond 11 as its
// own value, then malformed replies.
constexpr int kModbusErrnoBase = 112345678;
constexpr int kModbusLastException = kModbusErrnoBase + 11;
constexpr int kModbusBadException = kModbusErrnoBase + 14;
constexpr int kModbusLastError = kModbusErrnoBase + 17;
constexpr char kProgramError[] = "ProgramError";

// Tests the libmodbus range first, then system errno values, and the elapsed time last. Base + 2
// (112345680) is an exception the controller sent. Base + 14 is one too, though it lies among the
// protocol errors, so it has to be tested before that range.
Reason classify(int error, std::chrono::steady_clock::duration took)
{
    if ((error >= kModbusErrnoBase && error <= kModbusLastException) ||
        error == kModbusBadException)
        return Reason::Exception;
    if (error > kModbusLastException && error <= kModbusLastError)
        return Reason::Protocol;
    switch (error) {
    case ETIMEDOUT:
    case EAGAIN:
        return Reason::Timeout;
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    // A descriptor that is no longer open means the connection is already gone, so it counts as
    // lost like a reset.
    case EBADF:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Reason::Connection;
    default:
        break;
    }
    // The library waits 10 s for the start of a reply; a failure that long
    // in coming was a stall whatever errno says.
    return took >= std::chrono::seconds(5) ? Reason::Timeout : Reason::Other;
}

// The exception code behind an errno of the exception range, -1 for a code
// beyond the defined ones.
int exception_code(int error)
{
    return error >= kModbusErrnoBase && error <= kModbusLastException ? error - kModbusErrnoBase
                                                                      : -1;
}

// Runs one library read and gathers everything known about it. The call is passed in unevaluated
// so that the clock and errno cover it alone.
template <typename Call> Read timed_read(Call &&call)
{
    Read r;
    const auto start = std::chrono::steady_clock::now();
    // Successful calls need not reset errno, so an old value could otherwise be taken for this
    // call's failure.
    errno = 0;
    const char *value = call();
    // Saved at once, because the calls that follow may change errno.
    const int error = errno;
    const auto took = std::chrono::steady_clock::now() - start;
    if (value != nullptr) {
        // Keeps the library's own bytes beside the UTF-8 text, cut if needed to leave room for the
        // terminator.
        const std::size_t n = strnlen(value, sizeof r.library_text - 1);
        std::memcpy(r.library_text, value, n);
        r.library_text[n] = '\0';
    }
    qcommon::latin1_to_utf8(value, r.text, sizeof r.text);
    // The library signals failure in the value itself, by this exact text or by null; any other
    // string counts as a reading.
    r.ok = value != nullptr && std::strcmp(value, kProgramError) != 0;
    qcommon::latin1_to_utf8(GetLastQFieldSufx(), r.unit, sizeof r.unit);
    r.name_text = GetLastQFieldName();
    r.raw = GetLastQrawDat();
    r.field = GetLastQFieldNumber();
    r.reg = GetLastQModbus();
    if (!r.ok) {
        r.reason = classify(error, took);
        if (r.reason == Reason::Exception)
            r.exception = exception_code(error);
    }
    return r;
}

}  // namespace

std::string utf8(const char *text) { return qcommon::latin1_to_utf8(text); }

std::string trim(const std::string &text) { return std::string(qcommon::trim(text)); }

// Returns the address, or an empty string with the reason in `error`. A short form is refused with
// its own message rather than reported as a failed lookup.
std::string resolve_ipv4(const std::string &host, std::string &error)
{
    const qcommon::Resolved r = qcommon::resolve_ipv4(host);
    switch (r.status) {
    case qcommon::Resolve::ok:
        return r.address;
    case qcommon::Resolve::short_form:
        error = "cannot resolve " + host + ": not a dotted-decimal IPv4 address";
        return {};
    case qcommon::Resolve::failed:
        break;
    }
    error = "cannot resolve " + host + ": " + r.reason;
    return {};
}

Connection connect(const std::string &ip, int port)
{
    Connection c;
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    const int32_t rc = ConnectToQuentar(ip.c_str(), port);
    const int error = errno;
    // A positive result is the device type; zero and negative values are failures.
    if (rc > 0) {
        c.ok = true;
        c.device_type = rc;
        return c;
    }
    if (rc == -1)
        std::fputc('\n', stderr);  // ends the library's own line, which has no line end
    // -2 is reported as a detection failure whatever errno holds; the other codes go by errno and
    // time, so a refused connection (ECONNREFUSED) becomes Reason::Connection.
    c.reason =
        rc == -2 ? Reason::Detect : classify(error, std::chrono::steady_clock::now() - start);
    // Fetched before the disconnect below, which is another library call and could replace the
    // text.
    c.error = trim(utf8(GetLastQProgramError()));
    if (c.error.empty())
        c.error = "connection failed";
    if (rc == -3)
        DisconnectQuentar();  // the TCP connection stands, the controller did not answer
    return c;
}

void disconnect() { DisconnectQuentar(); }

Read read_block_item(int block, int item)
{
    return timed_read([&] { return GetQFieldByBlock(block, item); });
}

Read read_field(int field)
{
    return timed_read([&] { return GetFormatedQuentarFldVal(field); });
}

// Meant for failed reads, since it does not look at `ok`. Exception 2 returns false, so the
// connection can stay in use; a timeout, or exception 10 or 11, returns true. A code out of range
// is stored as -1 and also returns false.
bool connection_lost(const Read &read)
{
    // A gateway that lost its path or its target (10, 11) stands for a
    // controller that is not there, not for one refusing a register.
    return read.reason != Reason::Exception || read.exception == 10 || read.exception == 11;
}

std::string failure_text(const Read &read)
{
    switch (read.reason) {
    case Reason::Timeout:
        return "controller stopped answering";
    case Reason::Connection:
        return "connection to the controller lost";
    case Reason::Protocol:
        return "controller sent a malformed reply";
    case Reason::Exception:
        if (read.exception == 10)
            return "gateway path unavailable (exception 10)";
        if (read.exception == 11)
            return "gateway target failed to respond (exception 11)";
        // -1 is exception_code's mark for an undefined code, so it is put into words rather than
        // printed as a number.
        return read.exception < 0 ? std::string("controller refused the read (exception code "
                                                "out of range)")
                                  : "controller refused the read (exception " +
                                        std::to_string(read.exception) + ")";
    case Reason::Implausible:
        return "implausible value";
    // timed_read sets neither Resolve nor Detect, which belong to connecting, so they share the
    // general text with Other.
    case Reason::Resolve:
    case Reason::Detect:
    case Reason::Other:
        break;
    }
    return "read failed";
}

Write write_register(int field_or_register, const std::string &decimal)
{
    Write w;
    w.result = writeQ16StringRegister(field_or_register, decimal.c_str());
    // Zero is a success here, unlike in save_settings and send_password, where the result must be
    // positive.
    w.ok = w.result >= 0;
    if (!w.ok)
        w.error = trim(utf8(GetLastQProgramError()));
    return w;
}

Write save_settings()
{
    Write w;
    w.result = ForceEpromUpdateWrite();
    // Zero counts as a failure, and the library's error text is then fetched before another call
    // can replace it.
    w.ok = w.result > 0;
    if (!w.ok)
        w.error = trim(utf8(GetLastQProgramError()));
    return w;
}

Write send_password(const std::string &decimal)
{
    Write w;
    w.result = SetWriteLockPassword(decimal.c_str());
    // The same rule as for saving: only a positive result means the password was accepted.
    w.ok = w.result > 0;
    if (!w.ok)
        w.error = trim(utf8(GetLastQProgramError()));
    return w;
}

}  // namespace qd::controller
