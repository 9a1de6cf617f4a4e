// The 17 exports: thin shells over the subsystems. Nothing here throws.
#include "quentardll.h"

#include "blocks/blocks.h"
#include "catalogue/catalogue.h"
#include "connection/connection.h"
#include "core/codes.h"
#include "core/state.h"
#include "core/text.h"
#include "reader/reader.h"
#include "writes/writes.h"

using qd::g;

extern "C" {

// Answers a constant without touching the controller or the shared state.
int32_t TestQuentarDll(void) { return 1; }

int32_t ConnectToQuentar(const char *ip, int32_t port) { return qd::connect_controller(ip, port); }

int32_t DisconnectQuentar(void) { return qd::disconnect_controller(); }

// The returned pointer is to the shared value text, which a later field or block read overwrites,
// so a caller copies the text first.
const char *GetFormatedQuentarFldVal(int32_t number)
{
    // A result of 0 or below is a failure. The text then becomes kProgramError, so a failed read
    // does not leave an earlier value on show.
    if (qd::read_field(g.value_text, sizeof g.value_text, number, g.last) <= 0)
        qd::copy_text(g.value_text, sizeof g.value_text, qd::kProgramError);
    return g.value_text;
}

const char *GetQFieldByBlock(int32_t block, int32_t item)
{
    return qd::read_block_item(block, item);
}

int32_t GetIsQFieldWrite(int32_t field) { return qd::field_writable(field); }

int32_t GetQFieldModbusReg(int32_t field) { return qd::field_register(field); }

int32_t writeQ16StringRegister(int32_t number, const char *value)
{
    return qd::write_register_text(number, value);
}

int32_t ForceEpromUpdateWrite(void) { return qd::save_to_eeprom(); }

int32_t SetWriteLockPassword(const char *password) { return qd::send_password(password); }

int32_t writeQLrFlag4354(int32_t log) { return qd::clear_log(log); }

// This getter and those after it that use g.last only report what an earlier call, such as a field
// or block read, left there.
const char *GetLastQFieldName(void) { return g.last.name; }

int32_t GetLastQFieldNumber(void) { return g.last.index; }

int32_t GetLastQModbus(void) { return g.last.reg; }

int32_t GetLastQrawDat(void) { return g.last.raw; }

const char *GetLastQFieldSufx(void) { return g.last.unit.text; }

const char *GetLastQProgramError(void) { return g.error_text; }

}  // extern "C"
