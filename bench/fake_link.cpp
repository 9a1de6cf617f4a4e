/*
 * Stands in for the link layer: the transactions copy to and from one global register array
 * instead of a socket. The array and its counter are plain globals without locking, and
 * load_fake_image() has to run first, or reads return zeros.
 */
#include <cerrno>
#include <cstring>

#include "connection/link.h"
#include "fake_device.h"
#include "quentar_sim.h"

namespace qbench {

uint16_t fake_registers[65536 + 1 + 4];
unsigned long fake_transactions = 0;

void load_fake_image()
{
    std::memset(fake_registers, 0, sizeof fake_registers);
    for (const auto &[reg, value] : qsim::default_image(251))
        fake_registers[reg] = value;
}

}  // namespace qbench

namespace qd {

using qbench::fake_registers;

int link_read(uint32_t reg, int count, uint16_t *dest)
{
    // Counted before the range check, so a refused call raises the count too.
    ++qbench::fake_transactions;
    // Register 65536 with count 1 sums to 65537 and passes; count 2 is refused.
    if (reg < 1 || reg + static_cast<uint32_t>(count) > 65537 || count < 1) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(dest, fake_registers + reg, static_cast<std::size_t>(count) * sizeof *dest);
    return count;
}

int link_write(uint32_t reg, uint16_t value)
{
    ++qbench::fake_transactions;
    if (reg < 1 || reg > 65536) {
        errno = EINVAL;
        return -1;
    }
    fake_registers[reg] = value;
    return 1;
}

int link_write_many(uint32_t reg, int count, const uint16_t *values)
{
    ++qbench::fake_transactions;
    if (reg < 1 || reg + static_cast<uint32_t>(count) > 65537 || count < 1) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(fake_registers + reg, values, static_cast<std::size_t>(count) * sizeof *values);
    return count;
}

// Reads errno as it stands, so call it before anything else can change it.
const char *library_error_text() { return std::strerror(errno); }

}  // namespace qd
