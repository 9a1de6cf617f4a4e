// Reading a fuzz input as a stream of small values. Past its end every read
// gives zeros, so any input, the empty one included, is a complete run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qfuzz {

class Input {
  public:
    Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16()
    {
        const unsigned high = byte();
        return static_cast<uint16_t>(high << 8 | byte());
    }
    int32_t i32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return static_cast<int32_t>(v);
    }
    // A text of up to `max` bytes: a length byte, then the bytes (no zero
    // byte inside; a zero ends the text early).
    std::string text(std::size_t max)
    {
        std::size_t n = byte();
        if (n > max)
            n = max;
        std::string out;
        for (std::size_t i = 0; i < n && !empty(); ++i) {
            const char c = static_cast<char>(byte());
            if (c == '\0')
                break;
            out.push_back(c);
        }
        return out;
    }

  private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A broken invariant: say which, and stop the run as a crash.
[[noreturn]] inline void fail(const char *what, const char *detail = "")
{
    std::fprintf(stderr, "invariant broken: %s %s\n", what, detail);
    std::abort();
}

inline void check(bool holds, const char *what, const char *detail = "")
{
    if (!holds)
        fail(what, detail);
}

}  // namespace qfuzz
