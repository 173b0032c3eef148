// The host-port codec on arbitrary text: every failure is a RuntimeError that leaves the outputs
// untouched, and whatever parses as a plain address and port formats back to the same text.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_port.h"
#include "runtime_error.h"

namespace {

// Prints the check that failed and the offending text, then aborts so the fuzzer records the input
// as a crash.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "host_port_fuzz: %s: [%s]\n", what, detail.c_str());
  std::abort();
}

// Splits at every ",", keeping empty fields.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // When no comma is left, comma is npos and comma - start wraps to a huge count, so substr
    // takes the rest of the text; "a,,b" gives "a", "", "b", and "" gives one empty field.
    fields.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// A field that is a plain byte value ("0".."255", no sign, blank or leading zero): -1 otherwise.
int plainByte(const std::string& field) {
  if (field.empty() || field.size() > 3) return -1;
  // Rejects a leading zero, so "07" is not plain while "0" alone passes.
  if (field.size() > 1 && field.front() == '0') return -1;
  int value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  // Three digits can reach 999, so "256" is refused here.
  return value <= 255 ? value : -1;
}

void checkHexByte(const std::string& text) {
  std::string decimal;
  try {
    decimal = brevand::HexByteToDecimal(text);
  } catch (const brevand::RuntimeError&) {
    // A refusal only counts as a fault when the text is exactly two hex digits; any other refused
    // text is expected.
    bool twoHexDigits = text.size() == 2 && std::isxdigit(static_cast<unsigned char>(text[0])) &&
                        std::isxdigit(static_cast<unsigned char>(text[1]));
    if (twoHexDigits) fail("two hex digits refused", text);
    return;
  }
  if (text.size() != 2) fail("accepted something other than two characters", text);
  // Base 16 on two hex digits gives 0 to 255, so "ff" must come back as "255".
  unsigned long expected = std::strtoul(text.c_str(), nullptr, 16);
  if (decimal != std::to_string(expected)) fail("wrong decimal", text + " -> " + decimal);
}

// Formatting any address and port gives six plain bytes that parse back to the same numbers.
void checkFormat(int32_t address, int16_t port) {
  std::string text = brevand::FormatHostPort(address, port);
  std::vector<std::string> fields = splitFields(text);
  if (fields.size() != 6) fail("formatted text without six fields", text);
  // Bytes are taken most significant first: address 0x7F000001 must format as fields 127, 0, 0, 1.
  uint32_t pattern = static_cast<uint32_t>(address);
  for (int i = 0; i < 4; ++i) {
    int expected = static_cast<int>((pattern >> (24 - 8 * i)) & 0xFF);
    if (plainByte(fields[i]) != expected) fail("address byte", text);
  }
  // A negative port is read as its unsigned pattern: -1 becomes 65535, so the last two fields must
  // be 255 and 255.
  uint16_t portPattern = static_cast<uint16_t>(port);
  if (plainByte(fields[4]) != portPattern >> 8 || plainByte(fields[5]) != (portPattern & 0xFF)) {
    fail("port bytes", text);
  }
  std::string host, portText;
  brevand::ParseHostPort(text, host, portText);
  // The expected port text is a space followed by the unsigned decimal, such as " 65535".
  if (portText != " " + std::to_string(portPattern)) fail("port does not round-trip", text);
}

void checkParse(const std::string& text) {
  // Sentinel values reveal whether a parse that throws wrote either output.
  std::string host = "\x01unchanged";
  std::string port = "\x02unchanged";
  try {
    brevand::ParseHostPort(text, host, port);
  } catch (const brevand::RuntimeError&) {
    if (host != "\x01unchanged" || port != "\x02unchanged") fail("failure wrote outputs", text);
    return;
  }

  std::vector<std::string> fields = splitFields(text);
  // Pads missing fields with empty strings so the join below never indexes past the end; "1,2"
  // must give the host "1.2..".
  fields.resize(std::max<size_t>(fields.size(), 6));
  if (host != fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3]) {
    fail("host text is not fields 1-4 joined", text + " -> " + host);
  }
  if (port.empty()) fail("empty port text", text);
  // Port text must be a sign character, either '-' or a space, followed by digits; any other first
  // character leaves digits empty and fails the form check.
  const std::string digits = port.front() == '-' || port.front() == ' ' ? port.substr(1) : "";
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits.front() == '0') || (port.front() == '-' && digits == "0")) {
    fail("port text form", text + " -> [" + port + "]");
  }
  // std::stoll skips the leading space and reads the minus sign, so both forms convert.
  long long number = std::stoll(port);
  if (number < INT32_MIN || number > INT32_MAX) fail("port outside 32 bits", text);

  // Where the text is exactly a plain address and port, formatting its numbers gives it back.
  int bytes[6];
  // Counts the fields of the original text, since fields was padded to at least six above.
  bool plain = splitFields(text).size() == 6;
  // Stores each byte and stops at the first field that is not a plain byte.
  for (int i = 0; plain && i < 6; ++i) plain = (bytes[i] = plainByte(fields[i])) >= 0;
  if (!plain) return;
  // The port is the high byte times 256 plus the low byte: fields 1 and 2 give 258.
  if (number != bytes[4] * 256 + bytes[5]) fail("port number", text);
  uint32_t address = (static_cast<uint32_t>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) |
                     static_cast<uint32_t>(bytes[3]);
  std::string again = brevand::FormatHostPort(static_cast<int32_t>(address),
                                              static_cast<int16_t>(static_cast<uint16_t>(number)));
  if (again != text) fail("does not round-trip", text + " -> " + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkParse(text);
  checkHexByte(text);
  // On text shorter than two characters substr returns the whole text.
  checkHexByte(text.substr(0, 2));
  if (size >= 6) {
    uint32_t address =
        (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    // The first six bytes form the address and port, so every address and port pattern is
    // reachable.
    uint16_t port = static_cast<uint16_t>((data[4] << 8) | data[5]);
    checkFormat(static_cast<int32_t>(address), static_cast<int16_t>(port));
  }
  return 0;
}
