// Every result code and message of the exports, by operation.
#pragma once

namespace qd {

// ConnectToQuentar
inline constexpr int kConnectFailed = -1;
inline constexpr int kNotDetected = -2;
inline constexpr int kDetectReadFailed = -3;
// DisconnectQuentar
inline constexpr int kAlreadyDisconnected = -1;

// Field reader
inline constexpr int kNoValue = 0;
// read_field returns this when classify rejects the number as a field index, and kInvalidRegister
// for its other rejections.
inline constexpr int kInvalidField = -1;
// read_field picks among these four by the count of registers it asked for: 1 gives -3, 2 gives
// -4, 3 (the MAC address) gives -5 and 4 (the device name) gives -6.
inline constexpr int kRead1Failed = -3;
inline constexpr int kRead2Failed = -4;
inline constexpr int kReadMacFailed = -5;
inline constexpr int kReadNameFailed = -6;
inline constexpr int kInvalidRegister = -7;

// Block readers
inline constexpr int kItemOutOfRange = -3;

// writeQ16StringRegister
inline constexpr int kWriteFailed = -1;
inline constexpr int kWriteNoConnection = -2;
// The read-back failed or brought another value; the write itself had already been accepted.
inline constexpr int kWriteCheckFailed = -3;
inline constexpr int kWriteBadNumber = -4;
// ForceEpromUpdateWrite, SetWriteLockPassword
inline constexpr int kEepromFailed = -1;
inline constexpr int kPasswordFailed = -1;
// writeQLrFlag4354
inline constexpr int kClearWrite1Failed = -1;
inline constexpr int kClearWrite2Failed = -2;
inline constexpr int kClearReadFailed = -3;
// The log number is outside 1-7, and nothing was written.
inline constexpr int kClearBadLog = -4;

// Goes into the value text, while the error text gets the specific message.
inline constexpr char kProgramError[] = "ProgramError";
inline constexpr char kMsgInvalidField[] = "Feild_Invalid";
inline constexpr char kMsgInvalidRegister[] = "Register_Invalid";
inline constexpr char kMsgNotDetected[] = "Quentar NOT Detected";
inline constexpr char kMsgAlreadyDisconnected[] = "CloseQuentar- Quentar Already Disconected";
inline constexpr char kMsgInvalidBlock[] = "InvalidBlockError";
inline constexpr char kMsgReadBlockField[] = "ReadBlockFieldError";
inline constexpr char kMsgWriteFailed[] = "Error While Writing to Quentar";
inline constexpr char kMsgCheckFailed[] = "Bad Check Sum, Read Not = Write";
inline constexpr char kMsgEepromFailed[] = "Failed To Save Update(s) To EEprom";
// The leading blanks part it from earlier error text, because send_password appends it.
inline constexpr char kMsgPasswordFailed[] = "  Writing Password To Reg 20492 Failed ";

}  // namespace qd
