"""The library's binary interface as hosts see it: the 17 export names, in
the version node QUENTARDLL_1, in a shared object named libquentardll.so.1."""

EXPORTS = frozenset((
    "TestQuentarDll",
    "ConnectToQuentar",
    "DisconnectQuentar",
    "GetFormatedQuentarFldVal",
    "GetQFieldByBlock",
    "GetIsQFieldWrite",
    "GetQFieldModbusReg",
    "writeQ16StringRegister",
    "ForceEpromUpdateWrite",
    "SetWriteLockPassword",
    "writeQLrFlag4354",
    "GetLastQFieldName",
    "GetLastQFieldNumber",
    "GetLastQModbus",
    "GetLastQrawDat",
    "GetLastQFieldSufx",
    "GetLastQProgramError",
))
VERSION_NODE = "QUENTARDLL_1"
SONAME = "libquentardll.so.1"
