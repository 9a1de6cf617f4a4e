/*
 * quentardll: talk to one Quentar solar charge controller over Modbus/TCP.
 *
 * The library holds one connection for the whole process and turns the
 * controller's holding registers into text. Every text it returns lives in a
 * buffer owned by the library: the pointer stays valid while the library is
 * loaded, and its contents are replaced by the next call that writes the same
 * buffer. Copy a text before the next call if you want to keep it.
 *
 * Integers are signed 32-bit. Failures are negative results; most of them also
 * leave a message in GetLastQProgramError(). There are no locks: a host that
 * calls from several threads serialises them.
 *
 * Calls that talk to the controller block the calling thread. Each Modbus
 * transaction waits up to 10 s for the start of the reply and then up to
 * 0.5 s for each further byte, however many bytes come: a controller that
 * sends a reply one byte at a time, just within 0.5 s each, holds a read
 * (whose reply may announce up to about 260 bytes) for about 140 s and a
 * write (12 bytes) for about 15.5 s. The worst case of each export is given
 * beside it. A host that needs a deadline calls the library from a thread
 * of its own.
 */
#ifndef QUENTARDLL_H
#define QUENTARDLL_H

#include <stdint.h>

#define QUENTARDLL_VERSION_MAJOR 1
#define QUENTARDLL_VERSION_MINOR 0
#define QUENTARDLL_VERSION_MICRO 0
#define QUENTARDLL_VERSION_HEX                                                                     \
    ((QUENTARDLL_VERSION_MAJOR << 16) | (QUENTARDLL_VERSION_MINOR << 8) | QUENTARDLL_VERSION_MICRO)

#if defined(_WIN32)
#if defined(QUENTARDLL_BUILD)
#define QUENTARDLL_API __declspec(dllexport)
#else
#define QUENTARDLL_API __declspec(dllimport)
#endif
#else
#define QUENTARDLL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Presence and connection ------------------------------------------ */

/* Always 1. Confirms that the library is loaded and callable. */
QUENTARDLL_API int32_t TestQuentarDll(void);

/* Closes any existing connection, connects to the controller at the dotted
 * IPv4 text `ip` and TCP `port`, and reads register 4101 to detect it.
 * Blocks up to about 150 s: 10 s for the TCP connection, one read.
 *   150, 200, 250, 251  connected; the device type code
 *   -1  bad address text or port, or the TCP connection failed or timed out
 *       (no connection)
 *   -2  connected, but no accepted device type code (connection closed)
 *   -3  connected, but the detection read failed (connection kept) */
QUENTARDLL_API int32_t ConnectToQuentar(const char *ip, int32_t port);

/* 1 after closing the connection; -1 when there was none. Does not wait. */
QUENTARDLL_API int32_t DisconnectQuentar(void);

/* ---- Reading ----------------------------------------------------------- */

/* Reads one field, named by field index (0-317) or register number, and
 * returns its value as text (at most 31 characters), or "ProgramError" when no
 * value was rendered. The unit, name and raw value are in the accessors.
 * Blocks up to about 140 s (one read) for a field that has a value. */
QUENTARDLL_API const char *GetFormatedQuentarFldVal(int32_t number);

/* Reads item `item` of block view `block` (1 identity and network, items
 * 0-14; 2 live status, 0-22; 3 charger settings, 0-24). Returns the value
 * text, or "ProgramError" with "InvalidBlockError" or "ReadBlockFieldError"
 * in the error text. Blocks up to about 140 s (one read). */
QUENTARDLL_API const char *GetQFieldByBlock(int32_t block, int32_t item);

/* ---- Catalogue (no device access) ------------------------------------- */

/* 1 when field index 0-317 is writable, else 0 (also for other numbers). */
QUENTARDLL_API int32_t GetIsQFieldWrite(int32_t field);

/* The register number of field index 0-317; -1 for any other number. */
QUENTARDLL_API int32_t GetQFieldModbusReg(int32_t field);

/* ---- Writing ----------------------------------------------------------- */

/* Writes the decimal text `value` (lower 16 bits) to one register, named by
 * field index (0-317) or register number (318-65536), and reads it back.
 *   0-65535  the verified value
 *   -1  the write failed or was refused ("Error While Writing to Quentar")
 *   -2  there is no connection (nothing sent, error text untouched)
 *   -3  the read-back failed or differs ("Bad Check Sum, Read Not = Write")
 *   -4  `number` outside 0-65536 ("Register_Invalid")
 * Writing register 4164 (MPPT mode) waits 2000 ms before the read-back.
 * Blocks up to about 158 s: a write, the pause, a read. */
QUENTARDLL_API int32_t writeQ16StringRegister(int32_t number, const char *value);

/* Asks the controller to save its settings to EEPROM: 1, or -1 on failure.
 * Blocks up to about 15.5 s (one write). */
QUENTARDLL_API int32_t ForceEpromUpdateWrite(void);

/* Sends the write-lock password (decimal text, signed 32-bit) to registers
 * 20492-20493: 1, or -1 with a failure text appended to the error text. The
 * library keeps no copy of the password. Blocks up to about 15.5 s (one
 * write). */
QUENTARDLL_API int32_t SetWriteLockPassword(const char *password);

/* Clears log `log` (1-7) through register 4354; takes at least 7 s (two
 * fixed pauses) and blocks up to about 178 s: two writes, the pauses, a read.
 *   0-65535  the value the register holds afterwards (status in error text)
 *   -4  log number outside 1-7;  -1, -2  first, second write failed;
 *   -3  the final read failed */
QUENTARDLL_API int32_t writeQLrFlag4354(int32_t log);

/* ---- The last field read, and the last message ------------------------- */

/* The name of the last field read (a block name after a block read), or a
 * null pointer before the first read. Bytes are the device's own: one name
 * ends in the byte 0xA0. */
QUENTARDLL_API const char *GetLastQFieldName(void);
/* Field index of the last field read, 0-65535. */
QUENTARDLL_API int32_t GetLastQFieldNumber(void);
/* Register number of the last field read, 0-65535. */
QUENTARDLL_API int32_t GetLastQModbus(void);
/* Raw value of the last field read; 9999 when it produced none. */
QUENTARDLL_API int32_t GetLastQrawDat(void);
/* Unit of the last field rendered; a single blank for none. */
QUENTARDLL_API const char *GetLastQFieldSufx(void);
/* The most recent error or status message; never cleared. */
QUENTARDLL_API const char *GetLastQProgramError(void);

#ifdef __cplusplus
}
#endif

#endif /* QUENTARDLL_H */
