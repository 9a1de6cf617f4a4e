/*
 * quentar-wintest: a Windows host of quentardll.dll. It loads the DLL with
 * LoadLibrary, finds the 17 functions with GetProcAddress by their names and
 * declares their types itself, as a host program written in another language
 * would. It talks to a simulated controller on 127.0.0.1:
 *
 *   quentar-wintest.exe PORT PASSWORD
 *
 * PORT is a simulator started with --strict-bands and the write-lock
 * PASSWORD, serving its default image of device type 251. One line per
 * check on stdout, then "N passed, M failed"; the exit status is 0 only when
 * every check passed.
 */
#include <windows.h>
#include <winsock2.h>

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* The types a host has to declare for itself: 32-bit integers and zero-terminated texts, nothing
   else. Returned texts belong to the DLL; this program reads them and frees none. */
typedef int32_t (*fn_int)(void);
typedef int32_t (*fn_int_of_int)(int32_t);
typedef int32_t (*fn_int_of_text)(const char *);
typedef int32_t (*fn_connect)(const char *, int32_t);
typedef int32_t (*fn_write)(int32_t, const char *);
typedef const char *(*fn_text)(void);
typedef const char *(*fn_text_of_int)(int32_t);
typedef const char *(*fn_text_of_ints)(int32_t, int32_t);

/* The slots are null until load() fills them. The checks call through them without testing, so
   main runs the checks only when load() found every function. */
static struct {
    fn_int TestQuentarDll;
    fn_connect ConnectToQuentar;
    fn_int DisconnectQuentar;
    fn_text_of_int GetFormatedQuentarFldVal;
    fn_text_of_ints GetQFieldByBlock;
    fn_int_of_int GetIsQFieldWrite;
    fn_int_of_int GetQFieldModbusReg;
    fn_write writeQ16StringRegister;
    fn_int ForceEpromUpdateWrite;
    fn_int_of_text SetWriteLockPassword;
    fn_int_of_int writeQLrFlag4354;
    fn_text GetLastQFieldName;
    fn_int GetLastQFieldNumber;
    fn_int GetLastQModbus;
    fn_int GetLastQrawDat;
    fn_text GetLastQFieldSufx;
    fn_text GetLastQProgramError;
} q;

/* Changed only in result(), so a check counts only if it ends there. */
static int passed;
static int failed;

/* A text with its bytes outside printable ASCII as \xNN, for the report. */
static const char *shown(const char *text, char *buf, size_t size)
{
    /* `buf` must hold at least three bytes, for two quotes and the end. A text too long for it is
       cut without a mark; the comparison itself uses the full text. */
    size_t n = 0;
    if (text == NULL) {
        snprintf(buf, size, "(null)");
        return buf;
    }
    buf[n++] = '"';
    /* The 6 covers the longest step: four characters for an escape such as \xA0, then the closing
       quote and the zero byte. Quotes and backslashes are escaped too, so the printed form cannot
       be misread. */
    for (; *text != '\0' && n + 6 < size; ++text) {
        const unsigned char c = (unsigned char)*text;
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            buf[n++] = (char)c;
        else
            n += (size_t)snprintf(buf + n, size - n, "\\x%02X", c);
    }
    buf[n++] = '"';
    buf[n] = '\0';
    return buf;
}

/* Each check ends here. A failure is counted and the run goes on, so one run shows all the
   differences it can reach. */
static void result(int ok, const char *what, const char *got, const char *want)
{
    if (ok) {
        ++passed;
        printf("ok   %s\n", what);
    } else {
        ++failed;
        printf("FAIL %s: got %s, want %s\n", what, got, want);
    }
}

/* long long takes the DLL's 32-bit results and the tick differences alike, without loss. */
static void expect_int(const char *what, long long got, long long want)
{
    char g[32];
    char w[32];
    snprintf(g, sizeof g, "%lld", got);
    snprintf(w, sizeof w, "%lld", want);
    result(got == want, what, g, w);
}

static void expect_text(const char *what, const char *got, const char *want)
{
    char g[160];
    char w[160];
    /* NULL matches only NULL, never an empty text, and strcmp is not called with NULL.
       state_at_load needs the difference: the field name starts as NULL, the unit as "". */
    const int same = got != NULL && want != NULL ? strcmp(got, want) == 0 : got == want;
    result(same, what, shown(got, g, sizeof g), shown(want, w, sizeof w));
}

/* For the pauses: a slow machine can only make them longer, so there is a lower limit and no upper
   one. */
static void expect_at_least(const char *what, long long got, long long floor)
{
    char g[32];
    char w[40];
    snprintf(g, sizeof g, "%lld", got);
    snprintf(w, sizeof w, "at least %lld", floor);
    result(got >= floor, what, g, w);
}

/* ---- What the DLL prints on the process's standard error -------------- */

static char capture_path[MAX_PATH];
/* A copy of the real standard error while a capture runs, and -1 otherwise. There is one copy and
   one path, so captures cannot be nested. */
static int capture_saved = -1;

/* Points descriptor 2 at a temporary file. This catches the DLL's output only where the DLL shares
   this program's C runtime. On 0 nothing was redirected, and the callers skip their checks of the
   printed line. */
static int capture_begin(void)
{
    char dir[MAX_PATH];
    if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "qwt", 0, capture_path) == 0)
        return 0;
    /* Binary mode keeps "\n" as one byte; text mode would store "\r\n" and the expected lines
       would not match. */
    const int fd =
        _open(capture_path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return 0;
    /* Sends out what is still buffered, so it goes to the real standard error and not into the
       file. */
    fflush(stderr);
    capture_saved = _dup(2);
    _dup2(fd, 2);
    /* Descriptor 2 now keeps the file open, so this one is no longer needed. */
    _close(fd);
    return 1;
}

/* Ends the capture and leaves what was printed in `out`. */
static void capture_end(char *out, size_t size)
{
    out[0] = '\0';
    /* Descriptor 2 must still point at the file here, or buffered text would miss it. */
    fflush(stderr);
    /* Skipped when capture_begin failed before the redirection, so calling this after a failed
       start is allowed; `out` is then empty. */
    if (capture_saved >= 0) {
        _dup2(capture_saved, 2);
        _close(capture_saved);
        capture_saved = -1;
    }
    /* Opened only after descriptor 2 has left the file, which also lets the file be deleted below.
       One byte of `out` is kept for the end, and longer output is cut. */
    FILE *f = fopen(capture_path, "rb");
    if (f != NULL) {
        const size_t n = fread(out, 1, size - 1, f);
        out[n] = '\0';
        fclose(f);
    }
    DeleteFileA(capture_path);
}

/* ---- Loading ------------------------------------------------------------ */

static int load(HMODULE *dll)
{
    *dll = LoadLibraryA("quentardll.dll");
    /* A missing DLL counts as one failed check, and main then skips the rest. */
    result(*dll != NULL, "LoadLibraryA(\"quentardll.dll\")", "NULL", "a module");
    if (*dll == NULL)
        return 0;

    /* Pairs each name with its slot in `q`. The macro makes both from one word, so they cannot
       drift apart. The slots are seen as plain function pointers only for storing; calls go
       through the real types. A new function needs a member in `q` and a line here. */
    static const struct {
        const char *name;
        void (**slot)(void);
    } exports[] = {
#define EXPORT(name) {#name, (void (**)(void)) & q.name}
        EXPORT(TestQuentarDll),        EXPORT(ConnectToQuentar),
        EXPORT(DisconnectQuentar),     EXPORT(GetFormatedQuentarFldVal),
        EXPORT(GetQFieldByBlock),      EXPORT(GetIsQFieldWrite),
        EXPORT(GetQFieldModbusReg),    EXPORT(writeQ16StringRegister),
        EXPORT(ForceEpromUpdateWrite), EXPORT(SetWriteLockPassword),
        EXPORT(writeQLrFlag4354),      EXPORT(GetLastQFieldName),
        EXPORT(GetLastQFieldNumber),   EXPORT(GetLastQModbus),
        EXPORT(GetLastQrawDat),        EXPORT(GetLastQFieldSufx),
        EXPORT(GetLastQProgramError),
#undef EXPORT
    };
    int found = 0;
    /* Goes on after a miss, so every missing name gets its own line. */
    for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        char what[80];
        *exports[i].slot = (void (*)(void))GetProcAddress(*dll, exports[i].name);
        snprintf(what, sizeof what, "GetProcAddress(\"%s\")", exports[i].name);
        result(*exports[i].slot != NULL, what, "NULL", "the function");
        found += *exports[i].slot != NULL;
    }
    /* Names are looked up letter for letter. */
    result(GetProcAddress(*dll, "testquentardll") == NULL, "GetProcAddress(\"testquentardll\")",
           "a function", "NULL");
    /* One missing function is enough to return 0, since later checks would call through a null
       pointer. */
    return found == (int)(sizeof exports / sizeof exports[0]);
}

/* A loopback port on which nothing listens: bound once, then released. */
static int refused_port(void)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return -1;
    struct sockaddr_in addr;
    /* The zeroed port asks the system to choose a free one; getsockname then tells which it was. */
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    int port = -1;
    /* The socket is bound but never listens. Should either call fail, the port stays -1 and the
       caller skips its connection attempt. */
    if (bind(s, (struct sockaddr *)&addr, sizeof addr) == 0 &&
        getsockname(s, (struct sockaddr *)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    closesocket(s);
    return port;
}

/* ---- The checks ---------------------------------------------------------- */

static void state_at_load(void)
{
    /* These checks have to come before the other groups: later reads and errors overwrite the
       DLL's last-field values and its error text. */
    expect_int("TestQuentarDll", q.TestQuentarDll(), 1);
    expect_text("field name at load", q.GetLastQFieldName(), NULL);
    expect_int("field number at load", q.GetLastQFieldNumber(), 0);
    expect_int("register at load", q.GetLastQModbus(), 0);
    expect_int("raw value at load", q.GetLastQrawDat(), 0);
    expect_text("unit at load", q.GetLastQFieldSufx(), "");
    expect_text("error text at load", q.GetLastQProgramError(), "");
    /* Compares pointers, not texts: two calls in a row must return the same address. */
    result(q.GetLastQProgramError() == q.GetLastQProgramError() &&
               q.GetLastQFieldSufx() == q.GetLastQFieldSufx(),
           "error text and unit keep their addresses", "new addresses", "the same");
}

static void catalogue(void)
{
    /* Fields 0 to 298 sit at 4101 plus the field number in these rows, so 253 gives 4354. From 299
       the registers lie elsewhere. The last field is 317: 318 and -1 give -1 as register but 0 as
       writable. */
    static const struct {
        int32_t field, reg, writable;
    } rows[] = {
        {0,   4101,  0},
        {14,  4115,  0},
        {49,  4150,  1},
        {63,  4164,  1},
        {253, 4354,  1},
        {298, 4399,  0},
        {299, 16385, 0},
        {317, 20493, 0},
        {318, -1,    0},
        {-1,  -1,    0},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        char what[64];
        snprintf(what, sizeof what, "GetQFieldModbusReg(%d)", (int)rows[i].field);
        expect_int(what, q.GetQFieldModbusReg(rows[i].field), rows[i].reg);
        snprintf(what, sizeof what, "GetIsQFieldWrite(%d)", (int)rows[i].field);
        expect_int(what, q.GetIsQFieldWrite(rows[i].field), rows[i].writable);
    }
}

/* Needs a DLL that has not connected yet. The order counts, because some checks expect the error
   text left by an earlier step. */
static void without_connection(void)
{
    char err[512];
    expect_int("DisconnectQuentar without connection", q.DisconnectQuentar(), -1);
    expect_text("  its error text", q.GetLastQProgramError(),
                "CloseQuentar- Quentar Already Disconected");
    /* A failed read of a field does not set the error text, so the one from the disconnect is
       still there. It does set the raw value to 9999. */
    expect_text("read without connection", q.GetFormatedQuentarFldVal(14), "ProgramError");
    expect_text("  leaves the error text", q.GetLastQProgramError(),
                "CloseQuentar- Quentar Already Disconected");
    expect_int("  raw value", q.GetLastQrawDat(), 9999);
    /* -2 means no connection; a write the controller refuses gives -1, as writes() checks. */
    expect_int("write without connection", q.writeQ16StringRegister(49, "280"), -2);
    expect_int("EEPROM save without connection", q.ForceEpromUpdateWrite(), -1);
    expect_text("  its error text", q.GetLastQProgramError(), "Failed To Save Update(s) To EEprom");
    /* Unlike a plain read, a block read sets an error text of its own, and the name of the item is
       set although nothing was read. */
    expect_text("block read without connection", q.GetQFieldByBlock(2, 1), "ProgramError");
    expect_text("  its error text", q.GetLastQProgramError(), "ReadBlockFieldError");
    expect_text("  its field name", q.GetLastQFieldName(), "Battery Volts         ");

    /* Field 109 spans several registers, and its failed read also prints a line. The capture
       encloses just this one call. */
    const int capturing = capture_begin();
    const char *name = q.GetFormatedQuentarFldVal(109);
    capture_end(err, sizeof err);
    expect_text("device name without connection", name, "ProgramError");
    if (capturing)
        expect_text("  its line on stderr", err, "Transport endpoint is not connected\n");
}

/* Tries one connection that must fail and checks the result, the error text and the printed line. */
static void connect_fails(const char *what, const char *ip, int32_t port, const char *why)
{
    char err[512];
    char want_err[128];
    char want_line[128];
    const int capturing = capture_begin();
    const int32_t rc = q.ConnectToQuentar(ip, port);
    capture_end(err, sizeof err);
    expect_int(what, rc, -1);
    /* The two texts differ on purpose in this check: the error text has no blank after the colon
       and ends in a newline, while the printed line has the blank and no newline. */
    snprintf(want_err, sizeof want_err, "Quentar Connection failed:%s\n", why);
    expect_text("  its error text", q.GetLastQProgramError(), want_err);
    if (capturing) {
        snprintf(want_line, sizeof want_line, "Quentar Connection failed: %s", why);
        expect_text("  its line on stderr", err, want_line);
    }
}

static void connection_failures(void)
{
    /* Only four plain decimal numbers count as an address. The list holds short, hexadecimal and
       zero-padded forms that a lenient parser would take, a host name, a number above 255, and
       texts with something left over. */
    static const char *const bad[] = {
        "",           "127.1",     "0x7f.0.0.1", "010.0.0.1",       "127.0.0.1 x", "localhost",
        "127.0.0.1.", "256.0.0.1", "1.2.3",      "127.000.000.001", "127.0.0.1.5"};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        char what[64];
        char text[40];
        snprintf(what, sizeof what, "ConnectToQuentar(%s)", shown(bad[i], text, sizeof text));
        /* The text is refused as an argument, so it does not matter whether anything listens on
           port 502. */
        connect_fails(what, bad[i], 502, "Invalid argument");
    }
    connect_fails("ConnectToQuentar(NULL)", NULL, 502, "Invalid argument");

    /* libmodbus waits for the attempt until its response timeout (10 s): on
     * Windows a refused attempt never shows in the set it waits on. */
    const int port = refused_port();
    result(port > 0, "a loopback port with nothing listening", "none", "a port");
    if (port > 0)
        connect_fails("ConnectToQuentar on a port with nothing listening", "127.0.0.1", port,
                      "Connection timed out");
    /* None of the failed attempts may leave a connection behind, so there is nothing to
       disconnect. */
    expect_int("  no connection afterwards", q.DisconnectQuentar(), -1);
}

/* What one read must return, and what the GetLast functions must report after it. `number` may be
   a field or a register; `field` and `reg` are what it resolves to. */
struct field_case {
    int32_t number;
    const char *value;
    const char *unit;
    const char *name;
    int32_t field, reg, raw;
};

static void reads(void)
{
    /* Examples of the decoding: 272 is in tenths, so 27.2; 5400 seconds give 90 minutes; 0x03FB is
       revision 3 and type 0xFB = 251. Two registers join as high * 65536 + low. For the IP address
       12801 is 0x3201 and 43200 is 0xA8C0; read from the lowest byte up they give 192, 168, 1, 50.
       The longer fields, and those with nothing to read, leave 9999 as raw value. */
    static const struct field_case cases[] = {
  /* one register, by field index and by register number */
        {14,   "27.2",                     "Volts",   "Battery Volts",            14,  4115,  272                  },
        {4115, "27.2",                     "Volts",   "Battery Volts",            14,  4115,  272                  },
        {31,   "25.1",                     "deg C",   "BATT Temperature",         31,  4132,  251                  },
        {37,   "90",                       "Minutes", "Float Time Today Seconds", 37,  4138,  5400                 },
        {23,   "14",                       " ",       "Match Point Shadow",       23,  4124,  14                   },
 /* one register, labelled */
        {0,    "Quentar 250 TR, (Rev 3 )", " ",       "Device Type PCB Revision", 0,   4101,  0x03FB               },
        {19,   "Float",                    " ",       "Charge Stage",             19,  4120,  5 << 8               },
        {63,   "ON - SOLAR",               " ",       "Mppt Mode",                63,  4164,  11                   },
        {271,  "25",                       "deg C",   "DorvikJrRawCrcAndtemp",    271, 4372,  75                   },
 /* a name with the byte 0xA0 */
        {101,  "0.0",                      "Volts",   "Vorrel Cmd Volts\xA0",     101, 4202,  0                    },
 /* two registers */
        {25,   "98765",                    " kWh",    "Lifetime kW-Hours",        25,  4126,  98765                },
        {306,  "192.168.1.50",             " ",       "IP Address",               306, 20482, 12801 * 65536 + 43200},
        {266,  "-567",                     " Ah",     "Negative DV-Jr A Hours",   266, 4367,  -567                 },
        {1,    "Jun  14  2023 ",           " ",       "UNIT SW DATE RO",          1,   4102,  1294 * 65536 + 2023  },
 /* three and four registers */
        {5,    "00:1A:2B:3C:4D:5E",        " ",       "UNIT MAC Address",         5,   4106,  9999                 },
        {109,  "QNTR-250",                 " ",       "ID Name",                  109, 4210,  9999                 },
 /* nothing to read: not implemented, continuation */
        {3,    "ProgramError",             " ",       "R",                        3,   4104,  9999                 },
        {2,    "ProgramError",             " ",       "X",                        2,   4103,  9999                 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct field_case *c = &cases[i];
        char what[64];
        snprintf(what, sizeof what, "GetFormatedQuentarFldVal(%d)", (int)c->number);
        /* The five checks after this one ask about the latest read, so no other read may come
           between them. */
        expect_text(what, q.GetFormatedQuentarFldVal(c->number), c->value);
        expect_text("  unit", q.GetLastQFieldSufx(), c->unit);
        expect_text("  name", q.GetLastQFieldName(), c->name);
        expect_int("  field", q.GetLastQFieldNumber(), c->field);
        expect_int("  register", q.GetLastQModbus(), c->reg);
        expect_int("  raw value", q.GetLastQrawDat(), c->raw);
    }
    /* Both reads return the same buffer, so `first` now shows the text of field 15. A host must
       use or copy a value before its next read. */
    const char *first = q.GetFormatedQuentarFldVal(14);
    const char *second = q.GetFormatedQuentarFldVal(15);
    result(first == second && strcmp(second, "73.4") == 0, "two reads share the value text",
           "another buffer or text", "the same buffer holding 73.4");

    /* 318 and 20494 are each one past the last valid number, 317 and 20493. The error text tells
       whether the number was taken as a field or as a register. Its spelling is part of what hosts
       see and is compared exactly. */
    expect_text("GetFormatedQuentarFldVal(318)", q.GetFormatedQuentarFldVal(318), "ProgramError");
    expect_text("  its error text", q.GetLastQProgramError(), "Feild_Invalid");
    expect_text("GetFormatedQuentarFldVal(20494)", q.GetFormatedQuentarFldVal(20494),
                "ProgramError");
    expect_text("  its error text", q.GetLastQProgramError(), "Register_Invalid");
}

static void blocks(void)
{
    /* Several items can come from one raw value: 0x4000 in field 29 gives Aux1 as active and Aux2
       as not active. Field 64 holds 73 = 64 + 9, and the Aux1 function reads 9. The names end in
       blanks, unlike those of plain reads, and the blanks are compared too. */
    static const struct {
        int32_t block, item;
        const char *value;
        const char *name;
        int32_t field, raw;
    } cases[] = {
        {1, 8, "192.168.1.50", "IP Address           ",  306, 12801 * 65536 + 43200},
        {2, 1, "27.2",         "Battery Volts         ", 14,  272                  },
        {2, 4, "Active",       "Aux1 State            ", 29,  0x4000               },
        {2, 5, "Not Active",   "Aux2 State            ", 29,  0x4000               },
        {3, 7, "Auto",         "Aux1 Mode             ", 64,  73                   },
        {3, 8, "9",            "Aux1 Function         ", 64,  73                   },
        {3, 9, "Off",          "Aux2 Mode             ", 64,  73                   },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char what[64];
        snprintf(what, sizeof what, "GetQFieldByBlock(%d, %d)", (int)cases[i].block,
                 (int)cases[i].item);
        expect_text(what, q.GetQFieldByBlock(cases[i].block, cases[i].item), cases[i].value);
        expect_text("  name", q.GetLastQFieldName(), cases[i].name);
        expect_int("  field", q.GetLastQFieldNumber(), cases[i].field);
        expect_int("  raw value", q.GetLastQrawDat(), cases[i].raw);
    }
    /* Block 4 does not exist, while block 2 does but has no item 23; the two cases have different
       error texts. */
    expect_text("GetQFieldByBlock(4, 0)", q.GetQFieldByBlock(4, 0), "ProgramError");
    expect_text("  its error text", q.GetLastQProgramError(), "InvalidBlockError");
    expect_text("GetQFieldByBlock(2, 23)", q.GetQFieldByBlock(2, 23), "ProgramError");
    expect_text("  its error text", q.GetLastQProgramError(), "ReadBlockFieldError");
}

/* Needs an open connection to a controller that is still locked. The refused writes therefore come
   first, and the password is sent once, before the writes that must succeed. */
static void writes(const char *password)
{
    /* Locked: the controller refuses writes with exception 4. */
    expect_int("write while locked", q.writeQ16StringRegister(49, "280"), -1);
    expect_text("  its error text", q.GetLastQProgramError(), "Error While Writing to Quentar");
    expect_int("EEPROM save while locked", q.ForceEpromUpdateWrite(), -1);
    expect_text("  its error text", q.GetLastQProgramError(), "Failed To Save Update(s) To EEprom");
    expect_int("log clearing while locked", q.writeQLrFlag4354(3), -1);
    expect_text("  its error text", q.GetLastQProgramError(), "Write 1 error, 4354  3 ");
    /* Still 27.2: the refused 280 did not reach the register. */
    expect_text("  the value stays", q.GetFormatedQuentarFldVal(49), "27.2");

    expect_int("SetWriteLockPassword", q.SetWriteLockPassword(password), 1);
    /* Sending the password does not touch the error text, so the refusal from before remains and
       says nothing about this call. */
    expect_text("  leaves the error text", q.GetLastQProgramError(), "Write 1 error, 4354  3 ");

    /* The result of a write is the register's value read back: 280 in tenths, shown as 28.0. */
    expect_int("writeQ16StringRegister(49, \"280\")", q.writeQ16StringRegister(49, "280"), 280);
    expect_text("  reads back", q.GetFormatedQuentarFldVal(49), "28.0");
    /* Register 4151 is field 50, since 4101 + 50 = 4151. The number is parsed leniently: the
       leading blank and the plus sign are accepted and the text after the digits is ignored, which
       leaves 301. */
    expect_int("writeQ16StringRegister(4151, \" +301x\")", q.writeQ16StringRegister(4151, " +301x"),
               301);
    expect_text("  reads back", q.GetFormatedQuentarFldVal(50), "30.1");

    /* Writing this field makes the DLL wait about 2 s before it reads back. The limit of 1990 ms
       allows for the coarse steps of the tick counter. */
    ULONGLONG start = GetTickCount64();
    expect_int("writeQ16StringRegister(63, \"9\") (MPPT mode)", q.writeQ16StringRegister(63, "9"),
               9);
    expect_at_least("  pauses before the read-back (ms)", (long long)(GetTickCount64() - start),
                    1990);
    expect_text("  reads back", q.GetFormatedQuentarFldVal(63), "ON - Legacy P&O");

    expect_int("ForceEpromUpdateWrite", q.ForceEpromUpdateWrite(), 1);
    /* Register 4160 is field 59. It must read 0 once the save is over. */
    expect_text("  register 4160 reads 0 again", q.GetFormatedQuentarFldVal(59), "0");

    /* Outside the controller's bands: exception 2. */
    expect_int("write to register 65000", q.writeQ16StringRegister(65000, "1"), -1);
    expect_text("  its error text", q.GetLastQProgramError(), "Error While Writing to Quentar");
    expect_int("write to register 70000", q.writeQ16StringRegister(70000, "1"), -4);
    expect_text("  its error text", q.GetLastQProgramError(), "Register_Invalid");

    /* Log numbers run from 1 to 7, so 8 is rejected as an argument and the sequence is not
       started. */
    expect_int("writeQLrFlag4354(8)", q.writeQLrFlag4354(8), -4);
    expect_text("  its error text", q.GetLastQProgramError(),
                "Error Invalid ClearLogsCat 4354 Log Number  8 ");
    /* Restarted here, so the earlier calls do not count. The two pauses add up to about 7 s, again
       with 10 ms allowed for the tick counter. */
    start = GetTickCount64();
    expect_int("writeQLrFlag4354(3)", q.writeQLrFlag4354(3), 0);
    expect_at_least("  takes its two pauses (ms)", (long long)(GetTickCount64() - start), 6990);
    /* The error text is also used for success: it holds the value register 4354 returned at the
       end. */
    expect_text("  its status text", q.GetLastQProgramError(), "Verify READ 4354 Returned  0x0 ");
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT PASSWORD\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const char *password = argv[2];
    /* Without buffering, the lines printed so far survive if a call into the DLL crashes. */
    setvbuf(stdout, NULL, _IONBF, 0);

    WSADATA wsa;
    /* Needed for the socket that refused_port opens in this program itself. */
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fprintf(stderr, "WSAStartup failed\n");
        return 2;
    }

    HMODULE dll = NULL;
    /* The order of the groups matters: the untouched state first, then what works or fails without
       a connection, then the connected checks, with the writes last because they change values
       that reads() expects. */
    if (load(&dll)) {
        state_at_load();
        catalogue();
        without_connection();
        connection_failures();

        /* A successful connection returns the device type, 251 for this image. */
        expect_int("ConnectToQuentar(127.0.0.1)", q.ConnectToQuentar("127.0.0.1", port), 251);
        reads();
        blocks();
        writes(password);
        /* Connects while the first connection is still open. The single disconnect below must then
           be enough, so the one after it returns -1. */
        expect_int("ConnectToQuentar again, replacing the connection",
                   q.ConnectToQuentar("127.0.0.1", port), 251);
        expect_text("  reads", q.GetFormatedQuentarFldVal(109), "QNTR-250");
        expect_int("DisconnectQuentar", q.DisconnectQuentar(), 1);
        expect_int("DisconnectQuentar again", q.DisconnectQuentar(), -1);
        expect_text("read after disconnecting", q.GetFormatedQuentarFldVal(14), "ProgramError");
    }
    /* Also done when some function was missing. From here on the pointers in `q` must not be used. */
    if (dll != NULL)
        result(FreeLibrary(dll) != 0, "FreeLibrary", "FALSE", "TRUE");
    WSACleanup();

    printf("%d passed, %d failed\n", passed, failed);
    /* A run in which nothing passed counts as a failure, too. */
    return failed == 0 && passed > 0 ? 0 : 1;
}
