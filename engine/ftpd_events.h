// The engine's event interface and the small face that its host lends it. Events are raised
// synchronously on the loop's thread; every argument is by reference and the host answers by
// writing to them before it returns. Booleans travel as int16_t and count as True only when
// exactly kTrue (-1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevand {

inline constexpr int16_t kTrue = -1;
inline constexpr int16_t kFalse = 0;

class FtpdEvents {
 public:
  virtual ~FtpdEvents() = default;
  virtual void Trace(std::string& /*Msg*/) {}
  virtual void Connected(int16_t& /*Index*/) {}
  virtual void DisConnected(int16_t& /*Index*/) {}
  virtual void CommandLOGIN(int16_t& /*Index*/, std::string& /*User*/, std::string& /*Passwd*/,
                            std::string& /*ReplyMsg*/) {}
  virtual void Command(int16_t& /*Index*/, std::string& /*FtpCommand*/, std::string& /*Argument*/,
                       std::string& /*ReplyMsg*/) {}
  virtual void CommandQUIT(int16_t& /*Index*/) {}
  virtual void TransStart(int16_t& /*Index*/, std::vector<uint8_t>& /*DataToSend*/,
                          int16_t& /*CloseFlag*/, std::string& /*ReplyMsg*/) {}
  virtual void TransRecv(int16_t& /*Index*/, std::vector<uint8_t>& /*Data*/, int16_t& /*CloseFlag*/,
                         std::string& /*ReplyMsg*/) {}
  virtual void TransSent(int16_t& /*Index*/, std::vector<uint8_t>& /*DataToSend*/,
                         int16_t& /*CloseFlag*/, std::string& /*ReplyMsg*/) {}
  virtual void TransEnd(int16_t& /*Index*/, int16_t& /*Reason*/, std::string& /*ReplyMsg*/) {}
  virtual void IsTimeOut(int16_t& /*Index*/, int16_t& /*CloseFlag*/, std::string& /*ReplyMsg*/) {}
};

// What the engine shows of itself: its label and its "SYSTEM ERROR" box. The host supplies a
// window-toolkit implementation; the engine never includes one. showMessage must not block the
// loop (no nested event loop).
class ControlFace {
 public:
  virtual ~ControlFace() = default;
  virtual void setLabelCaption(const std::string& caption) = 0;
  virtual void setLabelGeometry(int left, int top, int width, int height) = 0;
  virtual void showMessage(const std::string& text, const std::string& title) = 0;
};

}  // namespace brevand
