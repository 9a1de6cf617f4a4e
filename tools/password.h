// The controller's write-lock password, taken from QUENTAR_PASSWORD, from a
// file (--password-file), or from a prompt without echo; never from the
// command line. It lives in one fixed buffer that is wiped afterwards.
#pragma once

#include <string>

namespace qtool {

// Run first thing in main: moves QUENTAR_PASSWORD out of the environment
// block (wiping it there) into the tool's own buffer.
void take_environment_password();
// For commands that send no password: wipes that buffer at once.
void forget_environment_password();

class Password {
  public:
    Password() = default;
    ~Password();
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;

    // From `file` when given, else QUENTAR_PASSWORD, else a prompt on the
    // terminal. Throws UsageError when there is none or it is not a decimal
    // 32-bit number; the message never shows the password or the file name.
    void obtain(const std::string &file, bool file_given);
    const char *text() const { return text_; }
    void wipe();

  private:
    void check(const char *source);
    void prompt();
    char text_[64] = {};
};

}  // namespace qtool
