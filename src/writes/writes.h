/*
 * Declarations only: four qd entry points, each reporting back through an int32_t.
 */
#pragma once

#include <cstdint>

namespace qd {

int32_t write_register_text(int32_t number, const char *text);
int32_t save_to_eeprom();
int32_t send_password(const char *text);
int32_t clear_log(int32_t log);

}  // namespace qd
