// Reading a secret (a password) from a file named on the command line or in
// a configuration, for the tool and the monitoring service alike.
//
// The file is opened without blocking (a FIFO or a device never holds the
// program), must be a regular file, and its first line is the secret: blanks
// around it are dropped, a NUL byte is refused. A file that group or others
// may read is taken with a warning, as ssh warns. Messages name the option or
// setting that gave the path, never the path itself, which might be the
// secret typed in the wrong place.
#pragma once

#include <cstddef>
#include <string>

namespace qsecret {

struct FileResult {
    bool ok = false;
    std::size_t size = 0;  // characters put into the buffer (not counting the NUL)
    std::string
        error;  // when !ok: what is wrong, e.g. "the file given by --password-file is empty"
    std::string warning;  // when the file is readable by group or others
};

// Reads the first line of `path` into `out` (capacity `cap`, NUL-terminated).
// `source` names where the path came from ("--password-file",
// "mqtt.password_file"). Nothing of the file stays in memory except `out`.
FileResult read_secret_file(const std::string &path, const char *source, char *out,
                            std::size_t cap);

// Takes the value of environment variable `name` into `out` (as above, first
// line, blanks dropped), then overwrites the variable's bytes in place and
// removes it, so that the process's environment no longer shows it. Gives
// false when the variable is unset or empty (it is removed all the same).
bool take_secret_env(const char *name, char *out, std::size_t cap);

// Whether `text` is what the controller takes as its write-lock password: a
// decimal number in the signed 32-bit range, -2147483648..2147483647.
bool decimal_int32(const char *text);
inline constexpr const char *kNotAPassword = "not a decimal number in -2147483648..2147483647";

// Overwrites a buffer in a way the compiler keeps.
void wipe(void *data, std::size_t size);

}  // namespace qsecret
