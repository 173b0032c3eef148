// The host-port text of PORT and PASV: h1,h2,h3,h4,p1,p2 (RFC 959).
#pragma once

#include <cstdint>
#include <string>

namespace brevand {

// Splits a PORT argument into the dotted host text (fields 1-4 joined by ".", exactly as
// received) and the port text (" 1025", or "-5" for a negative value). Throws RuntimeError
// when field 5 or 6 is not a number or the port leaves the 32-bit range.
void ParseHostPort(const std::string& text, std::string& host, std::string& port);

// Formats a 32-bit address (first octet most significant) and a 16-bit port pattern.
std::string FormatHostPort(int32_t address, int16_t port);

// "0A" -> "10". Throws RuntimeError for text that is not two hexadecimal digits.
std::string HexByteToDecimal(const std::string& hexByte);

}  // namespace brevand
