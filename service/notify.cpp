#include "notify.h"

#include <systemd/sd-daemon.h>

namespace qd::notify {

void ready(const std::string &text)
{
    const std::string message = "READY=1\nSTATUS=" + text;
    sd_notify(0, message.c_str());
}

void status(const std::string &text)
{
    const std::string message = "STATUS=" + text;
    sd_notify(0, message.c_str());
}

void stopping() { sd_notify(0, "STOPPING=1"); }

void watchdog() { sd_notify(0, "WATCHDOG=1"); }

std::chrono::milliseconds watchdog_every()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(usec / 2000);
}

}  // namespace qd::notify
