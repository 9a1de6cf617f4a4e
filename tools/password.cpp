/*
 * Gets a password into one fixed buffer from the first source present: a given file, the
 * environment copy, or a terminal prompt. The environment copy sits in statics filled by
 * take_environment_password(), which must run before obtain() for that source to be seen. Text
 * from any of the three goes through check(), and the destructor wipes the buffer.
 */
#include "password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/secret_file.h"
#include "output.h"

namespace qtool {

namespace {

volatile sig_atomic_t g_prompt_interrupted = 0;
// Sets a flag and nothing else, which is allowed in a signal handler; prompt() does the cleanup.
void on_prompt_signal(int) { g_prompt_interrupted = 1; }

char g_env_password[64];
bool g_env_given = false;

}  // namespace

void take_environment_password()
{
    g_env_given =
        qsecret::take_secret_env("QUENTAR_PASSWORD", g_env_password, sizeof g_env_password);
}

void forget_environment_password()
{
    qsecret::wipe(g_env_password, sizeof g_env_password);
    g_env_given = false;
}

Password::~Password() { wipe(); }

void Password::wipe() { qsecret::wipe(text_, sizeof text_); }

void Password::check(const char *source)
{
    if (text_[0] == '\0')
        throw UsageError(std::string("the password from ") + source + " is empty");
    if (!qsecret::decimal_int32(text_)) {
        // Wiped before the throw, so a rejected text does not stay in the object while the
        // exception travels.
        wipe();
        throw UsageError(std::string("the password from ") + source + " is " +
                         qsecret::kNotAPassword);
    }
}

void Password::prompt()
{
    termios saved{};
    const bool echo_off = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (echo_off) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // ECHONL still echoes the newline with ECHO off, so the cursor moves on after Enter.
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
    std::fputs("Password: ", err());
    std::fflush(err());

    // Two bytes longer than text_, so up to 65 characters are kept: enough to notice an overlong
    // line, or to take 63 characters and a '\r'. Characters beyond that are read and dropped.
    char line[sizeof text_ + 2] = {};
    std::size_t size = 0;
    bool done = false;
    while (!done && !g_prompt_interrupted) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        // A signal ends up here; the loop condition then looks at the flag.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            done = true;
        else if (size < sizeof line - 1)
            line[size++] = c;
    }
    // The terminal is restored before the old signal handlers, so a Ctrl-C in between can't end
    // the process with echo still off.
    if (echo_off)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (g_prompt_interrupted) {
        qsecret::wipe(line, sizeof line);
        std::fputs("\n", err());
        throw UsageError("no password given: the prompt was interrupted");
    }
    while (size > 0 && (line[size - 1] == '\r' || line[size - 1] == ' '))
        --size;
    const bool too_long = size >= sizeof text_;
    // No terminator is copied: the zeros already in text_ supply it, which is why a size equal to
    // the buffer counts as too long.
    if (!too_long)
        std::memcpy(text_, line, size);
    qsecret::wipe(line, sizeof line);
    if (too_long)
        throw UsageError(std::string("the password from the prompt is ") + qsecret::kNotAPassword);
    check("the prompt");
}

void Password::obtain(const std::string &file, bool file_given)
{
    if (file_given) {
        const qsecret::FileResult r =
            qsecret::read_secret_file(file, "--password-file", text_, sizeof text_);
        if (!r.warning.empty())
            std::fprintf(err(), "quentar: warning: %s\n", r.warning.c_str());
        if (!r.ok)
            throw UsageError(r.error);
        check("--password-file");
        return;
    }
    if (g_env_given) {
        std::memcpy(text_, g_env_password, sizeof text_);
        // The copy is used once; a later obtain() no longer finds it.
        forget_environment_password();
        check("QUENTAR_PASSWORD");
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
