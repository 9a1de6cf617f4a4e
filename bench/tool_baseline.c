/* The smallest host that does what `quentar read 14` and `quentar status`
 * do on the wire: connect (the detection read), read the model (field 0),
 * then field 14 or the 23 items of block 2, and print them. The tool's
 * benchmark runs it side by side with the tool. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quentardll.h"

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "status") != 0)) {
        fprintf(stderr, "usage: tool_baseline read|status HOST PORT\n");
        return 2;
    }
    const int type = ConnectToQuentar(argv[2], atoi(argv[3]));
    if (type < 0)
        return 1;
    printf("%s (type %d)\n", GetFormatedQuentarFldVal(0), type);
    if (strcmp(argv[1], "read") == 0) {
        const char *value = GetFormatedQuentarFldVal(14);
        printf("%s %s %d\n", value, GetLastQFieldSufx(), GetLastQrawDat());
    } else {
        for (int item = 0; item < 23; ++item) {
            const char *value = GetQFieldByBlock(2, item);
            printf("%s  %s  %s\n", GetLastQFieldName(), value, GetLastQFieldSufx());
        }
    }
    DisconnectQuentar();
    return 0;
}
