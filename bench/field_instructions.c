/* Instructions a field read costs beyond its floor, counted by callgrind.
 *
 * The floor of a read is the bare libmodbus read of the same registers plus
 * one snprintf that writes the same text. For each case this program runs
 * both side by side against the simulator, in batches whose instructions
 * callgrind counts on their own (client requests: each batch is zeroed
 * before and dumped after, named "library CASE" or "floor CASE");
 * bench/field_instructions.sh runs it under callgrind and prints the
 * difference per call. Outside callgrind the requests do nothing and the
 * program only checks that each library call gives the text of its floor.
 *
 *   field_instructions HOST PORT [CALLS]
 */
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <valgrind/callgrind.h>

#include "quentardll.h"

enum { kTextSize = 32 };

/* One case: what the library is asked, the registers the floor reads and
 * the text it writes with one snprintf. */
struct Case {
    const char *name;
    int block; /* 0: GetFormatedQuentarFldVal(field) */
    int item;
    int field; /* the field whose registers are read */
    int reg;   /* its first holding register, 1-based */
    int count;
    void (*print)(const uint16_t *r, char *out, size_t n);
};

static unsigned hi(uint16_t v) { return (unsigned)v >> 8; }
static unsigned lo(uint16_t v) { return (unsigned)v & 0xFFu; }

static void print_tenths(const uint16_t *r, char *out, size_t n)
{
    snprintf(out, n, "%.1f", (int16_t)r[0] / 10.0);
}
static void print_whole32(const uint16_t *r, char *out, size_t n)
{
    snprintf(out, n, "%u", (unsigned)r[1] << 16 | r[0]);
}
static void print_mac(const uint16_t *r, char *out, size_t n)
{
    snprintf(out, n, "%02X:%02X:%02X:%02X:%02X:%02X", hi(r[2]), lo(r[2]), hi(r[1]), lo(r[1]),
             hi(r[0]), lo(r[0]));
}
static void print_ipv4(const uint16_t *r, char *out, size_t n)
{
    snprintf(out, n, "%u.%u.%u.%u", lo(r[0]), hi(r[0]), lo(r[1]), hi(r[1]));
}
static void print_bit14(const uint16_t *r, char *out, size_t n)
{
    snprintf(out, n, "%s", (r[0] & 0x4000u) != 0 ? "Active" : "Not Active");
}
static const char *const kAuxModes[] = {"Off", "Auto", "On", "?"};
static void print_aux1_mode(const uint16_t *r, char *out, size_t n)
{
    snprintf(out, n, "%s", kAuxModes[(r[0] >> 6) & 0x3u]);
}
static void print_aux1_function(const uint16_t *r, char *out, size_t n)
{
    snprintf(out, n, "%u", r[0] & 0x3Fu);
}

static const struct Case kCases[] = {
    {"field 14 volts",               0, 0, 14,  4115,  1, print_tenths       },
    {"field 25 kWh, two registers",  0, 0, 25,  4126,  2, print_whole32      },
    {"field 5 MAC address",          0, 0, 5,   4106,  3, print_mac          },
    {"field 306 IPv4 address",       0, 0, 306, 20482, 2, print_ipv4         },
    {"block 2 item 1 volts",         2, 1, 14,  4115,  1, print_tenths       },
    {"block 2 item 4 aux1 state",    2, 4, 29,  4130,  1, print_bit14        },
    {"block 3 item 7 aux1 mode",     3, 7, 64,  4165,  1, print_aux1_mode    },
    {"block 3 item 8 aux1 function", 3, 8, 64,  4165,  1, print_aux1_function},
};

static const char *library_read(const struct Case *c)
{
    return c->block == 0 ? GetFormatedQuentarFldVal(c->field) : GetQFieldByBlock(c->block, c->item);
}

static int floor_read(modbus_t *ctx, const struct Case *c, char *out)
{
    uint16_t r[4] = {0};
    if (modbus_read_registers(ctx, c->reg - 1, c->count, r) != c->count)
        return -1;
    c->print(r, out, kTextSize);
    return 0;
}

/* Warms both paths of a case (lazy binding, first-use set-up), checks that
 * they agree on the text, then counts them in alternating batches. Returns
 * -1 when the bare read fails, 1 when the texts differ, 0 otherwise. */
static int measure(modbus_t *ctx, const struct Case *c, int calls)
{
    char floor_text[kTextSize];
    for (int k = 0; k < 3; ++k) {
        if (floor_read(ctx, c, floor_text) != 0) {
            fprintf(stderr, "field_instructions: %s: bare read failed\n", c->name);
            return -1;
        }
        library_read(c);
    }
    const char *text = library_read(c);
    const int differ = strcmp(text, floor_text) != 0;
    if (differ)
        fprintf(stderr, "field_instructions: %s: library \"%s\", floor \"%s\"\n", c->name, text,
                floor_text);
    /* Two rounds, the order alternating, so that neither side always
     * follows the other. */
    char label[96];
    for (int batch = 0; batch < 4; ++batch) {
        const int library = batch == 0 || batch == 3;
        snprintf(label, sizeof label, "%s %d %s", library ? "library" : "floor", calls, c->name);
        CALLGRIND_ZERO_STATS;
        for (int k = 0; k < calls; ++k) {
            if (library)
                library_read(c);
            else
                floor_read(ctx, c, floor_text);
        }
        CALLGRIND_DUMP_STATS_AT(label);
    }
    return differ;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: field_instructions HOST PORT [CALLS]\n");
        return 2;
    }
    const int port = atoi(argv[2]);
    const int calls = argc == 4 ? atoi(argv[3]) : 200;
    if (ConnectToQuentar(argv[1], port) < 0) {
        fprintf(stderr, "field_instructions: no controller at %s:%d\n", argv[1], port);
        return 1;
    }
    modbus_t *ctx = modbus_new_tcp(argv[1], port);
    if (ctx == NULL || modbus_connect(ctx) == -1) {
        fprintf(stderr, "field_instructions: bare connect failed: %s\n", modbus_strerror(errno));
        return 1;
    }
    int failed = 0;
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0] && failed >= 0; ++i) {
        const int r = measure(ctx, &kCases[i], calls);
        failed = r < 0 ? r : failed | r;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    DisconnectQuentar();
    return failed == 0 ? 0 : 1;
}
