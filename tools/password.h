// The controller's write-lock password, taken from the environment variable
// QUENTAR_PASSWORD, from a file, or from a prompt without echo; never from
// the command line. It lives in one fixed buffer that is wiped afterwards.
#pragma once

#include <cstddef>
#include <string>

namespace qtool {

class Password {
  public:
    Password() = default;
    ~Password();
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;

    // From `file` when given, else QUENTAR_PASSWORD, else a prompt on the
    // terminal. Throws UsageError when there is none or it is not a decimal
    // 32-bit number; the message never shows the password.
    void obtain(const std::string &file);
    const char *text() const { return text_; }
    void wipe();

  private:
    void take(const char *data, std::size_t size, const char *source);
    void prompt();
    char text_[64] = {};
};

}  // namespace qtool
