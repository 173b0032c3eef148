/*
 * Checks three conversions: ParseHostPort, which turns a six-field comma argument into dotted host
 * text and port text; FormatHostPort, which writes a packed address and port back as six decimal
 * fields; and HexByteToDecimal. The parser is pinned by table-driven suites, where success cases
 * give exact host and port text and failure cases must throw RuntimeError with a given number
 * while leaving both outputs untouched.
 */
#include "host_port.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime_error.h"

namespace brevand {
namespace {

// One argument and the exact host and port text the parser must give for it.
struct ParseCase {
  const char* argument;
  const char* host;
  const char* port;
};

class ParseHostPortTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseHostPortTest, GivesHostAndPortText) {
  const ParseCase& c = GetParam();
  std::string host;
  std::string port;
  ParseHostPort(c.argument, host, port);
  EXPECT_EQ(host, c.host);
  EXPECT_EQ(port, c.port);
}

// The port is the fifth field times 256 plus the sixth, so 4,1 gives 1025, written with a leading
// space where a minus sign would stand (-1,0 gives -256). Rounding applies to that sum, not to
// each field: 0.5,0 gives 128, and 8388607,255.4 gives 2147483647.4, which rounds to the 32-bit
// maximum.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseHostPortTest,
    testing::Values(
        ParseCase{"192,168,1,2,4,1", "192.168.1.2", " 1025"},
        ParseCase{"127,0,0,1,0,21", "127.0.0.1", " 21"},
        // Address fields pass exactly as received: zeros, spaces, any value.
        ParseCase{"010,000,000,005,1,2", "010.000.000.005", " 258"},
        ParseCase{"192, 168, 1, 2, 4, 1", "192. 168. 1. 2", " 1025"},
        ParseCase{"999,x,,-1,0,1", "999.x..-1", " 1"},
        // No range check on the port fields or the result.
        ParseCase{"1,2,3,4,0,300", "1.2.3.4", " 300"},
        ParseCase{"1,2,3,4,255,255", "1.2.3.4", " 65535"},
        ParseCase{"1,2,3,4,256,0", "1.2.3.4", " 65536"}, ParseCase{"1,2,3,4,0,0", "1.2.3.4", " 0"},
        ParseCase{"1,2,3,4,-1,0", "1.2.3.4", "-256"}, ParseCase{"1,2,3,4,0,-0", "1.2.3.4", " 0"},
        ParseCase{"1,2,3,4,+1,+2", "1.2.3.4", " 258"},
        ParseCase{"1,2,3,4,\t1 ,2\t", "1.2.3.4", " 258"},
        // Fractions round to the nearest integer, ties to the even one.
        ParseCase{"1,2,3,4,0,1.5", "1.2.3.4", " 2"}, ParseCase{"1,2,3,4,0,2.5", "1.2.3.4", " 2"},
        ParseCase{"1,2,3,4,0,2.51", "1.2.3.4", " 3"}, ParseCase{"1,2,3,4,0,.5", "1.2.3.4", " 0"},
        ParseCase{"1,2,3,4,0,1.", "1.2.3.4", " 1"}, ParseCase{"1,2,3,4,0,-1.5", "1.2.3.4", "-2"},
        ParseCase{"1,2,3,4,0,-0.4", "1.2.3.4", " 0"}, ParseCase{"1,2,3,4,0.5,0", "1.2.3.4", " 128"},
        // Text after a sixth comma is never looked at.
        ParseCase{"1,2,3,4,5,6,junk,7", "1.2.3.4", " 1286"},
        // The extremes of the 32-bit range.
        ParseCase{"1,2,3,4,8388607,255", "1.2.3.4", " 2147483647"},
        ParseCase{"1,2,3,4,-8388608,0", "1.2.3.4", "-2147483648"},
        ParseCase{"1,2,3,4,8388607,255.4", "1.2.3.4", " 2147483647"}));

// An argument that must fail, with the RuntimeError number it must carry.
struct ParseFailure {
  std::string argument;
  int number;
};

class ParseHostPortFailureTest : public testing::TestWithParam<ParseFailure> {};

TEST_P(ParseHostPortFailureTest, ThrowsAndLeavesOutputs) {
  const ParseFailure& c = GetParam();
  // Sentinel values show that a failing parse writes neither output.
  std::string host = "host";
  std::string port = "port";
  try {
    ParseHostPort(c.argument, host, port);
    FAIL() << "no error for " << c.argument;
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.number(), c.number) << c.argument;
  }
  EXPECT_EQ(host, "host");
  EXPECT_EQ(port, "port");
}

// Type mismatches cover empty, blank, partial or non-decimal number fields and too few fields;
// overflow covers sums outside the 32-bit range, such as 8388607,255.5, whose 2147483647.5 rounds
// to the even 2147483648.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseHostPortFailureTest,
    testing::Values(ParseFailure{"1,2,3,4,0,x", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,,1", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,  ,1", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,2x", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,0x10", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,1e3", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,.", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,-", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,1 2", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,inf", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,1,nan", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,--1,1", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,１,1", kErrTypeMismatch},
                    // Fewer than six fields leave the last ones empty.
                    ParseFailure{"1,2,3,4,5", kErrTypeMismatch}, ParseFailure{"", kErrTypeMismatch},
                    ParseFailure{"1,2,3,4,8388608,0", kErrOverflow},
                    ParseFailure{"1,2,3,4,8388607,255.5", kErrOverflow},
                    ParseFailure{"1,2,3,4,-8388608,-1", kErrOverflow},
                    ParseFailure{"1,2,3,4,0,99999999999999999999", kErrOverflow},
                    ParseFailure{"1,2,3,4,0,1" + std::string(400, '0'), kErrOverflow}));

// A fraction far below one half, after 400 zeros, still parses and rounds to 0.
TEST(ParseHostPortTest, TinyFractionIsZero) {
  std::string host;
  std::string port;
  ParseHostPort("1,2,3,4,0,0." + std::string(400, '0') + "1", host, port);
  EXPECT_EQ(port, " 0");
}

// Odd inputs may throw or not; the test needs only that each call returns, and that a normal parse
// afterwards still gives 5 * 256 + 6 = 1286.
TEST(ParseHostPortTest, SurvivesArbitraryBytes) {
  std::string host;
  std::string port;
  const std::string odd[] = {
      std::string("1,2,3,4,\0,1", 11), "\xff\xfe,,,,,",   ",,,,,",
      std::string(10000, ',') + "1",   "1,2,3,4,5,6\r\n", "1,2,3,4,5,6" + std::string(100000, '9')};
  for (const std::string& argument : odd) {
    try {
      ParseHostPort(argument, host, port);
    } catch (const RuntimeError&) {
    }
  }
  EXPECT_NO_THROW(ParseHostPort("1,2,3,4,5,6", host, port));
  EXPECT_EQ(port, " 1286");
}

// A packed address with its first octet in the high byte, a port, and the expected six fields.
struct FormatCase {
  int32_t address;
  int16_t port;
  const char* text;
};

class FormatHostPortTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatHostPortTest, WritesSixDecimalFields) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(FormatHostPort(c.address, c.port), c.text);
}

// The port is read as 16 unsigned bits: -1 becomes 255,255 and INT16_MIN becomes 128,0, since
// 32768 = 128 * 256.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, FormatHostPortTest,
    testing::Values(FormatCase{static_cast<int32_t>(0xC0A80102u), 1025, "192,168,1,2,4,1"},
                    FormatCase{0, 0, "0,0,0,0,0,0"}, FormatCase{-1, -1, "255,255,255,255,255,255"},
                    FormatCase{0x0A000005, 258, "10,0,0,5,1,2"},
                    FormatCase{0x7F000001, 21, "127,0,0,1,0,21"},
                    FormatCase{INT32_MIN, INT16_MIN, "128,0,0,0,128,0"},
                    FormatCase{0x00000100, 255, "0,0,1,0,0,255"}));

TEST(FormatHostPortTest, ParsesBackToTheSameEndpoint) {
  std::string host;
  std::string port;
  // -15536 read as 16 unsigned bits is 50000, which formats as 195,80 and parses back to 195 * 256
  // + 80 = 50000.
  ParseHostPort(FormatHostPort(static_cast<int32_t>(0xC0A80102u), -15536), host, port);
  EXPECT_EQ(host, "192.168.1.2");
  EXPECT_EQ(port, " 50000");
}

TEST(HexByteToDecimalTest, ConvertsTwoHexDigits) {
  EXPECT_EQ(HexByteToDecimal("00"), "0");
  EXPECT_EQ(HexByteToDecimal("0A"), "10");
  // Lower-case hex digits are read like upper-case ones.
  EXPECT_EQ(HexByteToDecimal("0a"), "10");
  EXPECT_EQ(HexByteToDecimal("7F"), "127");
  EXPECT_EQ(HexByteToDecimal("FF"), "255");
}

// Only exactly two hex digits pass: a wrong length, a non-hex digit, a sign, a space or a 0x
// prefix each throw a type mismatch.
TEST(HexByteToDecimalTest, RejectsAnythingElse) {
  for (const char* text : {"", "F", "FFF", "G0", "-1", "+1", " 1", "1 ", "0x"}) {
    try {
      HexByteToDecimal(text);
      ADD_FAILURE() << "no error for '" << text << "'";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.number(), kErrTypeMismatch) << text;
    }
  }
}

}  // namespace
}  // namespace brevand
