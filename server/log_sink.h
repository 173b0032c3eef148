// Where the program's log lines go: the window's log list, or standard output when headless.
#pragma once

#include <string>

namespace brevan {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void AddLog(const std::string& Msg) = 0;
};

}  // namespace brevan
