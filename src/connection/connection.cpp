// Opening and closing the one connection, and detecting the controller.
#include "connection/connection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <modbus.h>

#include "catalogue/device_types.h"
#include "connection/link.h"
#include "core/codes.h"
#include "core/state.h"
#include "platform/platform.h"

namespace qd {
namespace {

constexpr uint32_t kDeviceTypeRegister = 4101;
constexpr int kMaxPort = 65535;

// Only a dotted-decimal IPv4 text of at most 15 characters is an address
// here. The Modbus library would otherwise take "127.1", hexadecimal and
// octal parts, or a null pointer as "0".
bool valid_address(const char *ip)
{
    if (ip == nullptr || ip[0] == '\0' || strnlen(ip, kIpTextSize) >= kIpTextSize)
        return false;
    return is_ipv4_text(ip);
}

void close_context()
{
    modbus_close(g.ctx);
    modbus_free(g.ctx);
    g.ctx = nullptr;
    g.flush_pending = false;
}

// Every setting of a new context, explicitly: the defaults differ between
// versions of the Modbus library.
void apply_settings(modbus_t *ctx)
{
    modbus_set_response_timeout(ctx, 10, 0);
    modbus_set_byte_timeout(ctx, 0, 500000);
    modbus_set_slave(ctx, MODBUS_TCP_SLAVE);
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
    modbus_set_debug(ctx, 0);
}

int32_t connection_failed(modbus_t *ctx)
{
    const char *why = library_error_text();
    std::fprintf(stderr, "Quentar Connection failed: %s", why);
    // The library text is cut so that the message keeps its line end.
    std::snprintf(g.error_text, sizeof g.error_text, "Quentar Connection failed:%.36s\n", why);
    if (ctx != nullptr)
        modbus_free(ctx);
    g.ctx = nullptr;
    return kConnectFailed;
}

}  // namespace

int32_t connect_controller(const char *ip, int32_t port)
{
    std::snprintf(g.ip_text, sizeof g.ip_text, "%s", ip != nullptr ? ip : "");
    g.port = port;

    if (g.ctx != nullptr)
        close_context();

    if (!valid_address(ip) || port < 0 || port > kMaxPort) {
        errno = EINVAL;
        return connection_failed(nullptr);
    }
    if (!socket_slot_available())
        return connection_failed(nullptr);

    modbus_t *ctx = modbus_new_tcp(g.ip_text, port);
    if (ctx == nullptr)
        return connection_failed(nullptr);
    apply_settings(ctx);
    g.ctx = ctx;
    g.flush_pending = false;

    clear_socket_error();
    if (modbus_connect(ctx) == -1) {
        // The Modbus library gives up on an attempt that is not answered
        // within the response timeout, leaving the error of the connect()
        // that started it: "in progress". The attempt timed out.
        if (errno == EINPROGRESS)
            errno = ETIMEDOUT;
        return connection_failed(ctx);
    }
    if (!socket_fits(modbus_get_socket(ctx))) {
        modbus_close(ctx);
        errno = EMFILE;
        return connection_failed(ctx);
    }

    uint16_t reg = 0;
    if (link_read(kDeviceTypeRegister, 1, &reg) == -1) {
        const char *why = library_error_text();
        std::fprintf(stderr, "%s\n", why);
        std::snprintf(g.error_text, sizeof g.error_text, "%.62s\n", why);
        return kDetectReadFailed;
    }

    const int code = reg & 0xFF;
    if (device_model(code) != nullptr)
        return code;
    set_error(kMsgNotDetected);
    close_context();
    return kNotDetected;
}

int32_t disconnect_controller()
{
    if (g.ctx == nullptr) {
        set_error(kMsgAlreadyDisconnected);
        return kAlreadyDisconnected;
    }
    close_context();
    return 1;
}

}  // namespace qd
