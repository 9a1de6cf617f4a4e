// The library's transactions, replaced for the render target: every read
// takes its register values (or its failure) from the fuzz input, so that
// each rendering sees arbitrary registers without a socket in between.
#include <cerrno>
#include <cstring>
#include <modbus.h>

#include "connection/link.h"
#include "link_fuzz.h"

namespace qfuzz {
namespace {

const uint8_t *g_data = nullptr;
std::size_t g_size = 0;
std::size_t g_pos = 0;
unsigned long g_reads = 0;

uint8_t next_byte()
{
    if (g_size == 0)
        return 0;
    const uint8_t b = g_data[g_pos];
    g_pos = (g_pos + 1) % g_size;  // a short input is used over and over
    return b;
}

// What a failed transaction leaves in errno.
constexpr int kErrors[] = {ETIMEDOUT, ECONNRESET, EPIPE,     EMBBADDATA, EMBXILFUN,
                           EMBXILADD, EMBXILVAL,  EMBXSFAIL, EMBXSBUSY,  ENOTCONN};

}  // namespace

void set_registers(const uint8_t *data, std::size_t size)
{
    g_data = data;
    g_size = size;
    g_pos = 0;
}

unsigned long reads() { return g_reads; }

}  // namespace qfuzz

namespace qd {

// Each read takes a control byte: 0xF0 and above fail the read (but for the
// four-register name read, whose failure prints a line each time), anything
// else is followed by the register values, high byte first.
int link_read(uint32_t reg, int count, uint16_t *dest)
{
    ++qfuzz::g_reads;
    if (reg < 1 || reg > 65536 || count < 1 || count > 125 || dest == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t control = qfuzz::next_byte();
    if (control >= 0xF0 && count != 4) {
        errno = qfuzz::kErrors[control % (sizeof qfuzz::kErrors / sizeof qfuzz::kErrors[0])];
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const unsigned high = qfuzz::next_byte();
        dest[i] = static_cast<uint16_t>(high << 8 | qfuzz::next_byte());
    }
    return count;
}

int link_write(uint32_t, uint16_t)
{
    errno = ENOTCONN;
    return -1;
}

int link_write_many(uint32_t, int, const uint16_t *)
{
    errno = ENOTCONN;
    return -1;
}

const char *library_error_text() { return modbus_strerror(errno); }

}  // namespace qd
