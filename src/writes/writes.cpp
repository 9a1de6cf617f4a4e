// Writes to the controller: one verified register, the EEPROM save, the
// write-lock password and the timed clearing of a log.
#include "writes/writes.h"

#include <cstdio>
#include <cstring>

#include "catalogue/catalogue.h"
#include "connection/link.h"
#include "core/codes.h"
#include "core/state.h"
#include "platform/platform.h"
#include "writes/decimal.h"

namespace qd {
namespace {

constexpr uint32_t kMpptModeRegister = 4164;
// Wait between writing the register above and reading it back.
constexpr int kMpptModePauseMs = 2000;
constexpr uint32_t kEepromRegister = 4160;
constexpr uint16_t kEepromSave = 4;
constexpr uint32_t kPasswordRegister = 20492;  // upper half; 20493 the lower
constexpr uint32_t kClearLogsRegister = 4354;
constexpr int kFirstClearPauseMs = 1000;
constexpr int kSecondClearPauseMs = 6000;
constexpr int kHighestRegister = 65536;

// Adds `text` behind the error text, as far as the buffer allows.
void append_error(const char *text)
{
    // Stopping one byte short leaves room for the terminator: with 63 characters in use, the size
    // passed below is 1 and nothing is added.
    const std::size_t used = strnlen(g.error_text, sizeof g.error_text - 1);
    std::snprintf(g.error_text + used, sizeof g.error_text - used, "%s", text);
}

}  // namespace

// Writes one register and confirms it by reading it back. Success returns the value read, 0-65535,
// so a negative result is always an error code. Without a connection the error text stays
// unchanged.
int32_t write_register_text(int32_t number, const char *text)
{
    if (g.ctx == nullptr)
        return kWriteNoConnection;
    if (number < 0 || number > kHighestRegister) {
        set_error(kMsgInvalidRegister);
        return kWriteBadNumber;
    }
    if (text == nullptr) {
        set_error(kMsgWriteFailed);
        return kWriteFailed;
    }
    // The cast keeps the low 16 bits, so "-1" is written as 65535; text without digits writes 0.
    const uint16_t value = static_cast<uint16_t>(parse_decimal(text));
    // Numbers below kFieldCount are catalogue indexes and are translated to their register; the
    // others are registers already.
    const uint32_t reg =
        number < kFieldCount ? field_row(number).reg : static_cast<uint32_t>(number);

    if (link_write(reg, value) != 1) {
        set_error(kMsgWriteFailed);
        return kWriteFailed;
    }
    // Tests the translated register, so the pause also applies when the caller gave the field's
    // index.
    if (reg == kMpptModeRegister)
        sleep_ms(kMpptModePauseMs);

    uint16_t back = 0;
    if (link_read(reg, 1, &back) != 1 || back != value) {
        set_error(kMsgCheckFailed);
        return kWriteCheckFailed;
    }
    return back;
}

int32_t save_to_eeprom()
{
    if (link_write(kEepromRegister, kEepromSave) == -1) {
        set_error(kMsgEepromFailed);
        return kEepromFailed;
    }
    return 1;
}

// Failures are appended to the error text, so what an earlier step left there survives.
int32_t send_password(const char *text)
{
    if (text == nullptr) {
        append_error(kMsgPasswordFailed);
        return kPasswordFailed;
    }
    uint32_t password = static_cast<uint32_t>(parse_decimal(text));
    // Upper half first, to match the register order: 65538 is sent as 1, then 2.
    uint16_t words[2] = {static_cast<uint16_t>(password >> 16),
                         static_cast<uint16_t>(password & 0xFFFFu)};
    // The result is kept so that both copies are wiped before success or failure is decided.
    const int rc = link_write_many(kPasswordRegister, 2, words);
    // Keep no copy of the secret once it is sent.
    wipe(words, sizeof words);
    wipe(&password, sizeof password);
    if (rc != 2) {
        append_error(kMsgPasswordFailed);
        return kPasswordFailed;
    }
    return 1;
}

// Blocks the caller for at least seven seconds when all steps succeed; a failed step returns at
// once and skips the rest.
int32_t clear_log(int32_t log)
{
    if (log < 1 || log > 7) {
        std::snprintf(g.error_text, sizeof g.error_text,
                      "Error Invalid ClearLogsCat 4354 Log Number  %d ", log);
        return kClearBadLog;
    }
    // The log number sits in the low bits under a different high bit for each step: log 3 writes
    // 0x8003 here and 0x4003 after the first pause.
    if (link_write(kClearLogsRegister, static_cast<uint16_t>(0x8000 + log)) == -1) {
        std::snprintf(g.error_text, sizeof g.error_text, "Write 1 error, 4354  %d ", log);
        return kClearWrite1Failed;
    }
    sleep_ms(kFirstClearPauseMs);
    if (link_write(kClearLogsRegister, static_cast<uint16_t>(0x4000 + log)) == -1) {
        std::snprintf(g.error_text, sizeof g.error_text, "Write 2 error, 4354 Log Number  %d ",
                      log);
        return kClearWrite2Failed;
    }
    sleep_ms(kSecondClearPauseMs);
    uint16_t value = 0;
    if (link_read(kClearLogsRegister, 1, &value) == -1) {
        std::snprintf(g.error_text, sizeof g.error_text, "Verify READ error, 4354 Log Number  %d ",
                      log);
        return kClearReadFailed;
    }
    // Success fills the error text too, with the value read back, so a text there does not mean
    // failure; only a negative result does.
    std::snprintf(g.error_text, sizeof g.error_text, "Verify READ 4354 Returned  0x%X ",
                  static_cast<unsigned>(value));
    return value;
}

}  // namespace qd
