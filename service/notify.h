// The service manager's notification socket: READY once HTTP listens,
// the watchdog kept alive by the poll loop, STOPPING on the way out. Does
// nothing when not started by systemd.
#pragma once

#include <chrono>
#include <string>

namespace qd::notify {

void ready(const std::string &status);
void status(const std::string &status);
void stopping();
void watchdog();
// Half the watchdog period systemd asked for, or zero when there is none.
std::chrono::milliseconds watchdog_every();

}  // namespace qd::notify
