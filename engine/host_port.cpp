#include "host_port.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "runtime_error.h"

namespace brevand {
namespace {

constexpr int kFieldCount = 6;

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A PORT field as a number: surrounding blanks, an optional sign, decimal digits and an optional
// fraction ("5", " -2 ", "1.5", ".5", "1."). Exponents and anything else are refused, so the
// fields of a client's PORT argument never mean more than they plainly say.
double fieldToNumber(std::string_view field) {
  size_t begin = 0;
  size_t end = field.size();
  while (begin < end && isSpace(field[begin])) ++begin;
  while (end > begin && isSpace(field[end - 1])) --end;
  std::string_view text = field.substr(begin, end - begin);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t digits = 0;
  size_t pos = 0;
  while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0 || pos != text.size()) {
    throw RuntimeError(kErrTypeMismatch, "Type mismatch: '" + std::string(field) + "'");
  }

  double value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either too large (a non-zero digit before the point) or too small to be
    // anything but zero.
    std::string_view whole = text.substr(0, text.find('.'));
    if (whole.find_first_not_of('0') != std::string_view::npos) {
      throw RuntimeError(kErrOverflow, "Overflow: '" + std::string(field) + "'");
    }
    return 0.0;
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    throw RuntimeError(kErrTypeMismatch, "Type mismatch: '" + std::string(field) + "'");
  }
  return negative ? -value : value;
}

// Double to 32-bit integer, rounding half to even, independent of the FPU's rounding mode.
int32_t roundToInt32(double value) {
  double floor = std::floor(value);
  double rest = value - floor;
  double rounded = floor;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1;
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
    throw RuntimeError(kErrOverflow, "Overflow");
  }
  return static_cast<int32_t>(rounded);
}

}  // namespace

void ParseHostPort(const std::string& text, std::string& host, std::string& port) {
  const std::string withEnd = text + ",";
  std::array<std::string_view, kFieldCount> fields;
  const std::string_view all(withEnd);
  size_t start = 0;
  for (auto& field : fields) {
    size_t comma = all.find(',', start);
    if (comma == std::string_view::npos) break;
    field = all.substr(start, comma - start);
    start = comma + 1;
  }

  // Both numbers are converted before anything is written, so a failure leaves the outputs as
  // the caller had them.
  double number = fieldToNumber(fields[4]) * 256 + fieldToNumber(fields[5]);
  int32_t portNumber = roundToInt32(number);

  std::string hostText;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) hostText += '.';
    hostText += fields[i];
  }
  host = std::move(hostText);
  std::string portText = std::to_string(portNumber);
  if (portNumber >= 0) portText.insert(portText.begin(), ' ');
  port = std::move(portText);
}

std::string FormatHostPort(int32_t address, int16_t port) {
  char addressHex[9];
  char portHex[5];
  std::snprintf(addressHex, sizeof addressHex, "%08X", static_cast<unsigned>(address));
  std::snprintf(portHex, sizeof portHex, "%04X",
                static_cast<unsigned>(static_cast<uint16_t>(port)));
  std::string result;
  for (int i = 0; i < 8; i += 2) {
    result += HexByteToDecimal(std::string(addressHex + i, 2));
    result += ',';
  }
  result += HexByteToDecimal(std::string(portHex, 2));
  result += ',';
  result += HexByteToDecimal(std::string(portHex + 2, 2));
  return result;
}

std::string HexByteToDecimal(const std::string& hexByte) {
  unsigned value = 0;
  const char* begin = hexByte.data();
  const char* end = begin + hexByte.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, 16);
  if (hexByte.size() != 2 || ec != std::errc() || ptr != end) {
    throw RuntimeError(kErrTypeMismatch, "Type mismatch: '" + hexByte + "' is not a hex byte");
  }
  return std::to_string(value);
}

}  // namespace brevand
