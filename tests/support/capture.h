// Captures what the code under test writes to a standard stream.
#pragma once

#include <cstdio>
#include <string>

namespace qtest {

// While alive, everything written to `stream` (stdout or stderr) goes to a
// temporary file; text() stops the capture and returns it.
class Capture {
  public:
    explicit Capture(std::FILE *stream);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    std::string text();

  private:
    std::FILE *stream_;
    std::FILE *file_;
    int saved_fd_;
    bool done_ = false;
    std::string text_;
};

}  // namespace qtest
