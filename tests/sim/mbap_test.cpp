// Framing on hand-built MBAP bytes, one commented byte per line.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device.h"
#include "mbap.h"

namespace {

using qsim::mbap::Frame;
using qsim::mbap::Framing;
using State = qsim::mbap::Framing::State;

Framing frame(const std::vector<uint8_t> &bytes)
{
    return qsim::mbap::frame_request(bytes.data(), bytes.size());
}

std::vector<uint8_t> bytes_of(const Frame &f) { return {f.bytes, f.bytes + f.size}; }

// A read of register 4115, one register, as libmodbus sends it.
const std::vector<uint8_t> kRead = {
    0x12,  // transaction identifier, high
    0x34,  // transaction identifier, low
    0x00,  // protocol identifier, high
    0x00,  // protocol identifier, low
    0x00,  // length, high
    0x06,  // length = unit + function + 4 data bytes
    0xFF,  // unit identifier
    0x03,  // function: read holding registers
    0x10,  // address, high
    0x12,  // address, low: 0x1012 = 4114 = register 4115
    0x00,  // quantity, high
    0x01,  // quantity, low
};

TEST(Mbap, AHeaderFragmentAsksForTheWholeHeader)
{
    for (std::size_t have = 0; have < 7; ++have) {
        SCOPED_TRACE(have);
        const Framing f = frame({kRead.begin(), kRead.begin() + static_cast<long>(have)});
        EXPECT_EQ(f.state, State::Incomplete);
        EXPECT_EQ(f.size, 7u);
    }
}

TEST(Mbap, APartialMessageAsksForWhatItsLengthDeclares)
{
    const Framing f = frame({kRead.begin(), kRead.begin() + 9});
    EXPECT_EQ(f.state, State::Incomplete);
    EXPECT_EQ(f.size, 12u);  // 6 header bytes before the length + 6 it counts
}

TEST(Mbap, AWholeRequestEndsWhereItsLengthSaysAndNotLater)
{
    EXPECT_EQ(frame(kRead).state, State::Complete);
    EXPECT_EQ(frame(kRead).size, 12u);
    std::vector<uint8_t> two = kRead;
    two.insert(two.end(), kRead.begin(), kRead.end());
    const Framing f = frame(two);
    EXPECT_EQ(f.state, State::Complete);
    EXPECT_EQ(f.size, 12u);  // the second request stays for the next turn
}

TEST(Mbap, HeadersThatCannotStartARequest)
{
    const std::vector<uint8_t> bad_protocol = {
        0x00,  // transaction identifier, high
        0x01,  // transaction identifier, low
        0x00,  // protocol identifier, high
        0x01,  // protocol identifier, low: 1 is not Modbus
        0x00,  // length, high
        0x06,  // length, low
        0xFF,  // unit identifier
    };
    const std::vector<uint8_t> no_function = {
        0x00,  // transaction identifier, high
        0x01,  // transaction identifier, low
        0x00,  // protocol identifier, high
        0x00,  // protocol identifier, low
        0x00,  // length, high
        0x01,  // length = the unit alone, no function code
        0xFF,  // unit identifier
    };
    const std::vector<uint8_t> too_long = {
        0x00,  // transaction identifier, high
        0x01,  // transaction identifier, low
        0x00,  // protocol identifier, high
        0x00,  // protocol identifier, low
        0x00,  // length, high
        0xFF,  // length = 255: 6 + 255 = 261 bytes, one past the largest ADU
        0xFF,  // unit identifier
    };
    const std::vector<uint8_t> longest = {
        0x00,  // transaction identifier, high
        0x01,  // transaction identifier, low
        0x00,  // protocol identifier, high
        0x00,  // protocol identifier, low
        0x00,  // length, high
        0xFE,  // length = 254: 260 bytes, the largest ADU
        0xFF,  // unit identifier
    };
    EXPECT_EQ(frame(bad_protocol).state, State::Invalid);
    EXPECT_EQ(frame(no_function).state, State::Invalid);
    EXPECT_EQ(frame(too_long).state, State::Invalid);
    EXPECT_EQ(frame(longest).state, State::Incomplete);
    EXPECT_EQ(frame(longest).size, 260u);
}

TEST(Mbap, ExceptionReplyEchoesTransactionAndUnit)
{
    Frame reply;
    qsim::mbap::exception_reply(reply, kRead.data(), 2);
    const std::vector<uint8_t> expected = {
        0x12,  // transaction identifier, high (echoed)
        0x34,  // transaction identifier, low (echoed)
        0x00,  // protocol identifier, high
        0x00,  // protocol identifier, low
        0x00,  // length, high
        0x03,  // length = unit + function + exception code
        0xFF,  // unit identifier (echoed)
        0x83,  // function = 0x80 + 0x03
        0x02,  // exception 2: illegal data address
    };
    EXPECT_EQ(bytes_of(reply), expected);
}

TEST(Mbap, DeviceAnswersARequestInTheExceptionRangeAsAnUnknownFunction)
{
    const std::vector<uint8_t> request = {
        0x00,  // transaction identifier, high
        0x07,  // transaction identifier, low
        0x00,  // protocol identifier, high
        0x00,  // protocol identifier, low
        0x00,  // length, high
        0x03,  // length, low
        0x01,  // unit identifier
        0x83,  // function 0x83: an exception code, not a request
        0x02,  // data
    };
    ASSERT_EQ(frame(request).state, State::Complete);
    qsim::Device device(251, false, std::nullopt);
    Frame reply;
    device.reply(request.data(), request.size(), reply);
    const std::vector<uint8_t> expected = {
        0x00,  // transaction identifier, high
        0x07,  // transaction identifier, low
        0x00,  // protocol identifier, high
        0x00,  // protocol identifier, low
        0x00,  // length, high
        0x03,  // length, low
        0x01,  // unit identifier
        0x83,  // function = 0x80 | 0x83
        0x01,  // exception 1: illegal function
    };
    EXPECT_EQ(bytes_of(reply), expected);
}

TEST(Mbap, ReadReplyCarriesTheRegistersHighByteFirst)
{
    qsim::Device device(251, false, std::nullopt);
    device.set(4115, 0x0110);
    Frame reply;
    device.reply(kRead.data(), kRead.size(), reply);
    const std::vector<uint8_t> expected = {
        0x12,  // transaction identifier, high
        0x34,  // transaction identifier, low
        0x00,  // protocol identifier, high
        0x00,  // protocol identifier, low
        0x00,  // length, high
        0x05,  // length = unit + function + byte count + 2 bytes
        0xFF,  // unit identifier
        0x03,  // function
        0x02,  // byte count
        0x01,  // register 4115, high
        0x10,  // register 4115, low
    };
    EXPECT_EQ(bytes_of(reply), expected);
}

}  // namespace
