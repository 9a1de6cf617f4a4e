#include "password.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace qtool {

namespace {

volatile sig_atomic_t g_prompt_interrupted = 0;
void on_prompt_signal(int) { g_prompt_interrupted = 1; }

// A decimal number within the signed 32-bit range, as the controller takes it.
bool decimal_int32(const char *text)
{
    const char *p = text;
    if (*p == '-' || *p == '+')
        ++p;
    if (*p == '\0')
        return false;
    long long value = 0;
    for (; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        value = value * 10 + (*p - '0');
        if (value > 2147483648LL)
            return false;
    }
    return text[0] == '-' || value <= 2147483647LL;
}

}  // namespace

Password::~Password() { wipe(); }

void Password::wipe() { explicit_bzero(text_, sizeof text_); }

// Keeps the first line of `data`, without surrounding blanks.
void Password::take(const char *data, std::size_t size, const char *source)
{
    std::size_t begin = 0;
    std::size_t end = 0;
    while (end < size && data[end] != '\n' && data[end] != '\r' && data[end] != '\0')
        ++end;
    while (begin < end && std::isspace(static_cast<unsigned char>(data[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(data[end - 1])))
        --end;
    wipe();
    if (end - begin >= sizeof text_)
        throw UsageError(std::string("the password in ") + source +
                         " is not a decimal number in -2147483648..2147483647");
    std::memcpy(text_, data + begin, end - begin);
    text_[end - begin] = '\0';
    if (text_[0] == '\0')
        throw UsageError(std::string("the password in ") + source + " is empty");
    if (!decimal_int32(text_)) {
        wipe();
        throw UsageError(std::string("the password in ") + source +
                         " is not a decimal number in -2147483648..2147483647");
    }
}

void Password::prompt()
{
    termios saved{};
    const bool echo_off = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (echo_off) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    struct sigaction action {};
    struct sigaction old_int {};
    struct sigaction old_term {};
    action.sa_handler = on_prompt_signal;  // no SA_RESTART: read() returns
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);

    char line[sizeof text_ + 2] = {};
    std::size_t size = 0;
    bool done = false;
    while (!done && !g_prompt_interrupted) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n') {
            done = true;
        } else if (size < sizeof line - 1) {
            line[size++] = c;
        }
    }
    if (echo_off)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (g_prompt_interrupted) {
        explicit_bzero(line, sizeof line);
        std::fputs("\n", stderr);
        throw UsageError("no password given: the prompt was interrupted");
    }
    try {
        take(line, size, "the prompt");
    } catch (...) {
        explicit_bzero(line, sizeof line);
        throw;
    }
    explicit_bzero(line, sizeof line);
}

void Password::obtain(const std::string &file)
{
    if (!file.empty()) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw UsageError("cannot read the password file " + printable(file) + ": " +
                             std::strerror(errno));
        char data[256];
        std::size_t size = 0;
        while (size < sizeof data) {
            const ssize_t n = read(fd, data + size, sizeof data - size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            size += static_cast<std::size_t>(n);
        }
        close(fd);
        try {
            take(data, size, "the password file");
        } catch (...) {
            explicit_bzero(data, sizeof data);
            throw;
        }
        explicit_bzero(data, sizeof data);
        return;
    }
    if (const char *env = std::getenv("QUENTAR_PASSWORD"); env != nullptr && *env != '\0') {
        take(env, std::strlen(env), "QUENTAR_PASSWORD");
        return;
    }
    if (isatty(STDIN_FILENO)) {
        prompt();
        return;
    }
    throw UsageError("no password: set QUENTAR_PASSWORD, give --password-file FILE, "
                     "or run on a terminal to be asked");
}

}  // namespace qtool
