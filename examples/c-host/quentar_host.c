/*
 * A minimal C host: connect to a controller, show what it is and a few live
 * values, disconnect.
 *
 *   quentar-host IP PORT
 *
 * Build it against an installed quentardll, either way:
 *   cc -std=c99 quentar_host.c $(pkg-config --cflags --libs quentardll) -o quentar-host
 *   cmake -S . -B build && cmake --build build      (find_package, see CMakeLists.txt)
 */
#include <quentardll.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One block item, printed as "name: value unit"; -1 when it failed. The
 * texts belong to the library and change with the next call, so they are
 * printed right away (as data, never as a format). */
static int show(int32_t block, int32_t item)
{
    const char *value = GetQFieldByBlock(block, item);
    const char *name = GetLastQFieldName();
    const char *unit = GetLastQFieldSufx();
    int width = 0;

    if (name == NULL)
        name = "";
    width = (int)strlen(name); /* block names are padded with blanks */
    while (width > 0 && name[width - 1] == ' ')
        --width;
    if (strcmp(value, "ProgramError") == 0) {
        printf("%.*s: (failed: %s)\n", width, name, GetLastQProgramError());
        return -1;
    }
    while (*unit == ' ')
        ++unit;
    printf("%.*s: %s%s%s\n", width, name, value, *unit ? " " : "", unit);
    return 0;
}

int main(int argc, char **argv)
{
    char *end = NULL;
    long port;
    int32_t type;
    int failures = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s IP PORT\n", argv[0]);
        return 2;
    }
    errno = 0;
    port = strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "%s: bad port %s\n", argv[0], argv[2]);
        return 2;
    }
    if (TestQuentarDll() != 1) {
        fprintf(stderr, "%s: quentardll does not answer\n", argv[0]);
        return 1;
    }

    type = ConnectToQuentar(argv[1], (int32_t)port);
    if (type < 0) {
        const char *why = GetLastQProgramError();
        size_t n = strlen(why);
        /* after the library's own stderr line, which has no line end */
        fprintf(stderr, "\n%s: cannot connect (%d): %s%s", argv[0], (int)type, why,
                n > 0 && why[n - 1] == '\n' ? "" : "\n");
        return 1;
    }
    printf("device type code: %d\n", (int)type);
    failures += show(1, 0) < 0; /* model and revision */
    failures += show(1, 5) < 0; /* device name */
    failures += show(2, 0) < 0; /* charge stage */
    failures += show(2, 1) < 0; /* battery volts */
    failures += show(2, 3) < 0; /* watts out */
    DisconnectQuentar();
    if (failures > 0) {
        fprintf(stderr, "%s: %d reads failed: %s\n", argv[0], failures, GetLastQProgramError());
        return 1;
    }
    return 0;
}
