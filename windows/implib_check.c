/*
 * quentar-implib: linked through the import library libquentardll.dll.a and
 * the public header, as a C host that links the DLL at build time does.
 * Calls the two functions that need no controller.
 */
#include <stdio.h>

#include <quentardll.h>

int main(void)
{
    const int loaded = TestQuentarDll();
    const int reg = GetQFieldModbusReg(0);
    const int ok = loaded == 1 && reg == 4101;
    printf("%s import library: TestQuentarDll() = %d, GetQFieldModbusReg(0) = %d\n",
           ok ? "ok  " : "FAIL", loaded, reg);
    return ok ? 0 : 1;
}
