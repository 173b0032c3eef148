// The one way the engine reports a failure to its caller: a numbered run-time error.
#pragma once

#include <stdexcept>
#include <string>

namespace brevand {

// Numbers that the engine itself raises (socket failures carry the Winsock-style numbers of
// netlet_errors.h instead).
inline constexpr int kErrInvalidArgument = 5;  // invalid procedure call or argument
inline constexpr int kErrOverflow = 6;
inline constexpr int kErrTypeMismatch = 13;

class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(int number, const std::string& description)
      : std::runtime_error(description), number_(number) {}
  int number() const { return number_; }

 private:
  int number_;
};

}  // namespace brevand
