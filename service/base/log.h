// Log lines on standard error (the journal under systemd). Templates are
// always literals here; device texts and settings go in as arguments.
#pragma once

#include <string>

namespace qd {

enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// "error", "warning", "info" or "debug"; anything else leaves the level as is.
void set_log_level(const std::string &level);

void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qd
