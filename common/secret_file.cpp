/*
 * Brings a password from a file or an environment variable into the caller's buffer, and tests
 * whether a text is a signed 32-bit decimal number. Both readers empty the buffer first, let
 * first_line() find where the secret begins and ends, and copy it only when it fits with its NUL.
 * They then wipe the bytes they took it from.
 */
#include "common/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qsecret {

namespace {

constexpr std::size_t kMaxFile = 4096;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first line of data[0, size) without surrounding blanks.
void first_line(const char *data, std::size_t size, std::size_t &begin, std::size_t &end)
{
    // The line's end is found before blanks are cut, so later lines play no part: " a b \nx" gives
    // begin 1 and end 4. A blank line gives begin == end, which the callers take as empty.
    end = 0;
    while (end < size && data[end] != '\n')
        ++end;
    begin = 0;
    while (begin < end && blank(data[begin]))
        ++begin;
    while (end > begin && blank(data[end - 1]))
        --end;
}

std::string about(const char *source) { return std::string("the file given by ") + source; }

FileResult failure(std::string text)
{
    FileResult r;
    r.error = std::move(text);
    return r;
}

}  // namespace

void wipe(void *data, std::size_t size) { explicit_bzero(data, size); }

FileResult read_secret_file(const std::string &path, const char *source, char *out, std::size_t cap)
{
    if (cap > 0)
        out[0] = '\0';
    if (path.empty())
        return failure(std::string(source) + " is empty");
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failure("cannot open " + about(source) + ": " + std::strerror(errno));
    struct stat st {};
    // Asked of the descriptor, not the path, so the answer holds for the very file read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failure(about(source) + " is not a regular file");
    }
    FileResult result;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        result.warning = about(source) + " is readable by others than its owner (chmod 600 it)";

    char data[kMaxFile];
    std::size_t size = 0;
    // Kept aside because close() may change errno before the message is made.
    int read_errno = 0;
    // One read() may give less than asked, so this goes on until end of file, an error or a full
    // buffer.
    while (size < sizeof data) {
        const ssize_t n = read(fd, data + size, sizeof data - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            read_errno = errno;
        if (n <= 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    close(fd);
    std::size_t begin = 0;
    std::size_t end = 0;
    first_line(data, size, begin, end);
    // The last test counts the NUL: with a cap of 8, seven characters pass and eight are refused.
    if (read_errno != 0)
        result.error = "cannot read " + about(source) + ": " + std::strerror(read_errno);
    else if (std::memchr(data + begin, '\0', end - begin) != nullptr)
        result.error = about(source) + " holds a NUL byte";
    else if (end == begin)
        result.error = about(source) + " is empty";
    else if (end - begin >= cap)
        result.error = about(source) + " holds a line too long for a password";
    if (result.error.empty()) {
        std::memcpy(out, data + begin, end - begin);
        out[end - begin] = '\0';
        result.size = end - begin;
        result.ok = true;
    }
    wipe(data, sizeof data);
    return result;
}

bool take_secret_env(const char *name, char *out, std::size_t cap)
{
    if (cap > 0)
        out[0] = '\0';
    char *value = std::getenv(name);
    if (value == nullptr)
        return false;
    const std::size_t size = std::strlen(value);
    std::size_t begin = 0;
    std::size_t end = 0;
    first_line(value, size, begin, end);
    const bool ok = end > begin && end - begin < cap;
    if (ok) {
        std::memcpy(out, value + begin, end - begin);
        out[end - begin] = '\0';
    }
    // The whole "NAME=value" text, where the process's environment block holds it.
    char *entry = value - std::strlen(name) - 1;
    // Removed before the wipe, because unsetenv() finds the entry by its name, which the wipe
    // overwrites too.
    unsetenv(name);
    wipe(entry, std::strlen(name) + 1 + size);
    return ok;
}

bool decimal_int32(const char *text)
{
    const char *p = text;
    if (*p == '-' || *p == '+')
        ++p;
    if (*p == '\0')
        return false;
    long long value = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        // Tested after each digit, so a text of any length cannot overflow value. 2147483648
        // passes here because it is valid after a minus; the return below refuses it without one.
        if (value > 2147483648LL)
            return false;
    }
    return text[0] == '-' || value <= 2147483647LL;
}

}  // namespace qsecret
