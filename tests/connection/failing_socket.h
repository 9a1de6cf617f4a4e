// The test program's own socket(), which the library and the Modbus library
// call in place of the C library's: while qtest_fail_socket is set it fails
// with EAFNOSUPPORT, as on a system without IPv4 sockets.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern volatile int qtest_fail_socket;

#ifdef __cplusplus
}
#endif
