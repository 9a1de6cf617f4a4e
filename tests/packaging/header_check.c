/*
 * The public header as a host compiles it: as C99 (this file) and as C++
 * (a copy named header_check_cxx.cpp), each with -pedantic and warnings as
 * errors. Each export is taken into a pointer of its exact function type,
 * so a changed argument or result type fails to compile.
 */
#include <quentardll.h>

#include <stdio.h>

typedef struct {
    int32_t (*test)(void);
    int32_t (*connect)(const char *, int32_t);
    int32_t (*disconnect)(void);
    const char *(*read_field)(int32_t);
    const char *(*read_block)(int32_t, int32_t);
    int32_t (*is_writable)(int32_t);
    int32_t (*register_of)(int32_t);
    int32_t (*write_register)(int32_t, const char *);
    int32_t (*save_eeprom)(void);
    int32_t (*password)(const char *);
    int32_t (*clear_log)(int32_t);
    const char *(*last_name)(void);
    int32_t (*last_number)(void);
    int32_t (*last_register)(void);
    int32_t (*last_raw)(void);
    const char *(*last_unit)(void);
    const char *(*last_error)(void);
} exports_t;

static const exports_t exports = {
    TestQuentarDll,        ConnectToQuentar,     DisconnectQuentar,  GetFormatedQuentarFldVal,
    GetQFieldByBlock,      GetIsQFieldWrite,     GetQFieldModbusReg, writeQ16StringRegister,
    ForceEpromUpdateWrite, SetWriteLockPassword, writeQLrFlag4354,   GetLastQFieldName,
    GetLastQFieldNumber,   GetLastQModbus,       GetLastQrawDat,     GetLastQFieldSufx,
    GetLastQProgramError,
};

#if QUENTARDLL_VERSION_HEX != EXPECTED_VERSION_HEX
#error "the header's version differs from the project's"
#endif

int main(void)
{
    /* Linked and callable: the presence test and a catalogue lookup, which
     * need no controller (field 0 is register 4101). */
    if (exports.test() != 1 || exports.register_of(0) != 4101 || exports.last_name() != NULL) {
        fprintf(stderr, "quentardll did not answer as expected\n");
        return 1;
    }
    return 0;
}
