#include "connection/link.h"

#include <cerrno>
#include <modbus.h>

#include "core/state.h"
#include "platform/platform.h"

namespace qd {
namespace {

// Runs before every transaction. Without a connection it fails. After a
// failed transaction, a reply that came too late (or stray bytes) may still
// wait on the socket and would be taken for the next reply: drop it first.
bool ready()
{
    if (g.ctx == nullptr) {
        errno = ENOTCONN;
        return false;
    }
    if (g.flush_pending) {
        const int saved = errno;
        modbus_flush(g.ctx);
        g.flush_pending = false;
        errno = saved;
    }
    clear_socket_error();
    return true;
}

int finish(int rc)
{
    if (rc < 0)
        g.flush_pending = true;
    return rc;
}

int pdu_address(uint32_t reg) { return static_cast<int>(reg) - 1; }

}  // namespace

int link_read(uint32_t reg, int count, uint16_t *dest)
{
    if (!ready())
        return -1;
    return finish(modbus_read_registers(g.ctx, pdu_address(reg), count, dest));
}

int link_write(uint32_t reg, uint16_t value)
{
    if (!ready())
        return -1;
    return finish(modbus_write_register(g.ctx, pdu_address(reg), value));
}

int link_write_many(uint32_t reg, int count, const uint16_t *values)
{
    if (!ready())
        return -1;
    return finish(modbus_write_registers(g.ctx, pdu_address(reg), count, values));
}

const char *library_error_text() { return last_error_text(); }

}  // namespace qd
