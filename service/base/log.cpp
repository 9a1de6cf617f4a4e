/*
 * Formats printf-style messages into single lines on standard error. The functions stamped out by
 * the macro at the end pass a fixed level and their arguments to emit, which drops what is above
 * the threshold, formats into a stack buffer, blanks control characters and writes. The threshold
 * is atomic, so it can change while other threads log.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qd {

namespace {

// Larger numbers are chattier: at Info (6) a Warning (4) passes and a Debug (7) is dropped.
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::mutex g_mutex;

__attribute__((format(printf, 2, 0))) void emit(LogLevel level, const char *format, va_list args)
{
    if (static_cast<int>(level) > g_level.load())
        return;
    char line[1024];
    // Returns the length the whole text needed, not what fitted: a 3000-byte message gives 3000,
    // so the count is capped at 1023 below.
    const int length = std::vsnprintf(line, sizeof line, format, args);
    if (length < 0)
        line[0] = '\0';
    // One entry per line, whatever a device text holds; only the bytes
    // written count (the rest of the buffer was never set).
    const std::size_t used =
        length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof line - 1);
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could compare as negative and be blanked
    // too.
    for (std::size_t i = 0; i < used; ++i)
        if (line[i] != '\0' && static_cast<unsigned char>(line[i]) < 0x20)
            line[i] = ' ';
    // journald reads "<N>" at the start of a line as its priority.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    // Taken after formatting, so threads wait only for the write itself.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (journal)
        std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), line);
    else
        std::fprintf(stderr, "quentard: %s\n", line);
}

}  // namespace

void set_log_level(const std::string &level)
{
    if (level == "error")
        g_level = static_cast<int>(LogLevel::Error);
    else if (level == "warning")
        g_level = static_cast<int>(LogLevel::Warning);
    else if (level == "info")
        g_level = static_cast<int>(LogLevel::Info);
    else if (level == "debug")
        g_level = static_cast<int>(LogLevel::Debug);
}

#define QD_LOG_FUNCTION(name, level)                                                               \
    void name(const char *format, ...)                                                             \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        emit(level, format, args);                                                                 \
        va_end(args);                                                                              \
    }

QD_LOG_FUNCTION(log_error, LogLevel::Error)
QD_LOG_FUNCTION(log_warning, LogLevel::Warning)
QD_LOG_FUNCTION(log_info, LogLevel::Info)
QD_LOG_FUNCTION(log_debug, LogLevel::Debug)

}  // namespace qd
