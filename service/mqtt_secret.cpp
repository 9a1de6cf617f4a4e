/*
 * Turns a configured file path or systemd credential name into a secret held in memory.
 * read_secret clears the output, chooses the source, with the file winning over the credential,
 * and passes one path to read_first_line, which opens, checks and parses it. The output is filled
 * as the last step, so a false return comes with an error text instead of a partial secret.
 */
#include "mqtt_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "mqtt.h"

namespace qd {

namespace {

constexpr std::size_t kMaxSecret = 256;

// A regular file, opened without blocking (a FIFO would hang us), its first
// line; a NUL byte is refused rather than cutting the secret short.
bool read_first_line(const std::string &path, const char *what, std::string &secret,
                     std::string &error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::string(what) + ": cannot open the file: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file tested is the one read even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = std::string(what) + ": not a regular file";
        return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        log_warning("%s: the file can be read by group or others; chmod 600 it", what);
    // The two extra bytes hold a "\r\n": a 256-byte secret with that ending fills all 258 bytes
    // and still shows its newline.
    char buf[kMaxSecret + 2];
    std::size_t n = 0;
    while (n < sizeof buf) {
        const ssize_t got = read(fd, buf + n, sizeof buf - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<std::size_t>(got);
    }
    close(fd);
    std::string text(buf, n);
    // A plain memset on an array about to go out of scope could be optimised away.
    explicit_bzero(buf, sizeof buf);
    const std::size_t end = text.find('\n');
    // No newline in a full buffer means the line goes on; in a shorter file the last line just
    // lacks its end.
    if (end == std::string::npos && n == sizeof buf) {
        wipe(text);
        error = std::string(what) + ": the first line is too long";
        return false;
    }
    if (end != std::string::npos)
        text.resize(end);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.find('\0') != std::string::npos) {
        wipe(text);
        error = std::string(what) + ": the file holds a NUL byte";
        return false;
    }
    if (text.empty()) {
        error = std::string(what) + ": the file's first line is empty";
        return false;
    }
    secret.swap(text);
    return true;
}

}  // namespace

bool read_secret(const std::string &file, const std::string &credential, const char *what,
                 std::string &secret, std::string &error)
{
    wipe(secret);
    if (!file.empty())
        return read_first_line(file, what, secret, error);
    // Neither source configured means no secret is wanted, which is a success.
    if (credential.empty())
        return true;
    const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
        error = std::string(what) + ": no systemd credentials (CREDENTIALS_DIRECTORY unset)";
        return false;
    }
    return read_first_line(std::string(dir) + "/" + credential, what, secret, error);
}

}  // namespace qd
