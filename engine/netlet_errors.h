// Socket failures in the Winsock numbering that the engine's callers know (10048 for a taken
// port), mapped from errno by name.
#pragma once

#include <string>

namespace brevand {

inline constexpr int kWsaAddressInUse = 10048;
inline constexpr int kWsaNotSocket = 10038;
inline constexpr int kWsaNotConnected = 10057;

int winsockNumber(int err);
std::string winsockDescription(int err);
// Throws RuntimeError with the mapped number and a description naming what failed.
[[noreturn]] void throwSocketError(int err, const char* what);

}  // namespace brevand
