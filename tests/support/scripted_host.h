// A host for engine tests: records every event with its arguments, and answers as the test
// tells it through the optional hooks (by default it leaves every argument as the engine set it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ftpd_events.h"

namespace brevan::test {

// One event as recorded; records are built by aggregate initialisation in field order, so events
// that pass fewer arguments keep the defaults for the rest.
struct EventRecord {
  std::string name;  // "Connected", "Command", ...
  int16_t index = 0;
  std::string a{}, b{};  // FtpCommand/Argument, User/Passwd, Msg
  std::string reply{};   // ReplyMsg as the engine preset it
  int16_t number = 0;    // Reason, or the CloseFlag preset
  // Only TransRecv fills this, with a copy of the received bytes.
  std::vector<uint8_t> data{};
};

// Each override records a copy of its arguments first and only then calls its hook, so a record
// shows the values the engine passed in, not the hook's changes.
class ScriptedHost : public brevand::FtpdEvents {
 public:
  std::vector<EventRecord> events;
  std::vector<std::string> log;       // every Trace text
  std::vector<std::string> messages;  // SYSTEM ERROR boxes, when used as the face too

  // Hooks are empty by default; an unset hook leaves every argument as the engine set it, so its
  // preset reply and flag take effect.
  std::function<void(int16_t, std::string&, std::string&, std::string&)> onLogin;
  std::function<void(int16_t, std::string&, std::string&, std::string&)> onCommand;
  std::function<void(int16_t, std::vector<uint8_t>&, int16_t&, std::string&)> onTransStart;
  std::function<void(int16_t, std::vector<uint8_t>&, int16_t&, std::string&)> onTransSent;
  std::function<void(int16_t, std::vector<uint8_t>&, int16_t&, std::string&)> onTransRecv;
  std::function<void(int16_t, int16_t, std::string&)> onTransEnd;
  std::function<void(int16_t, int16_t&, std::string&)> onIsTimeOut;
  std::function<void(int16_t)> onConnected;

  // Trace adds to log only and never appears in events.
  void Trace(std::string& Msg) override { log.push_back(Msg); }
  void Connected(int16_t& Index) override {
    events.push_back({"Connected", Index});
    if (onConnected) onConnected(Index);
  }
  // DisConnected and CommandQUIT have no hook: they can be recorded but not answered.
  void DisConnected(int16_t& Index) override { events.push_back({"DisConnected", Index}); }
  void CommandLOGIN(int16_t& Index, std::string& User, std::string& Passwd,
                    std::string& ReplyMsg) override {
    events.push_back({"CommandLOGIN", Index, User, Passwd, ReplyMsg});
    if (onLogin) onLogin(Index, User, Passwd, ReplyMsg);
  }
  void Command(int16_t& Index, std::string& FtpCommand, std::string& Argument,
               std::string& ReplyMsg) override {
    events.push_back({"Command", Index, FtpCommand, Argument, ReplyMsg});
    if (onCommand) onCommand(Index, FtpCommand, Argument, ReplyMsg);
  }
  void CommandQUIT(int16_t& Index) override { events.push_back({"CommandQUIT", Index}); }
  void TransStart(int16_t& Index, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                  std::string& ReplyMsg) override {
    // DataToSend is not recorded; CloseFlag as it arrived goes into number.
    events.push_back({"TransStart", Index, "", "", ReplyMsg, CloseFlag});
    if (onTransStart) onTransStart(Index, DataToSend, CloseFlag, ReplyMsg);
  }
  void TransSent(int16_t& Index, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                 std::string& ReplyMsg) override {
    events.push_back({"TransSent", Index, "", "", ReplyMsg, CloseFlag});
    if (onTransSent) onTransSent(Index, DataToSend, CloseFlag, ReplyMsg);
  }
  void TransRecv(int16_t& Index, std::vector<uint8_t>& Data, int16_t& CloseFlag,
                 std::string& ReplyMsg) override {
    events.push_back({"TransRecv", Index, "", "", ReplyMsg, CloseFlag, Data});
    if (onTransRecv) onTransRecv(Index, Data, CloseFlag, ReplyMsg);
  }
  void TransEnd(int16_t& Index, int16_t& Reason, std::string& ReplyMsg) override {
    // Reason goes into number, the same field other events use for CloseFlag.
    events.push_back({"TransEnd", Index, "", "", ReplyMsg, Reason});
    if (onTransEnd) onTransEnd(Index, Reason, ReplyMsg);
  }
  void IsTimeOut(int16_t& Index, int16_t& CloseFlag, std::string& ReplyMsg) override {
    events.push_back({"IsTimeOut", Index, "", "", ReplyMsg, CloseFlag});
    if (onIsTimeOut) onIsTimeOut(Index, CloseFlag, ReplyMsg);
  }

  // Counts records by exact name; 0 when the event never came.
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
  // Scans from the end so the newest record wins; null when absent, and the pointer is invalidated
  // once events grows.
  const EventRecord* last(const std::string& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  // Compares whole trace texts only, not substrings.
  bool logged(const std::string& line) const {
    for (const auto& l : log)
      if (l == line) return true;
    return false;
  }
};

// A face that records the engine's message boxes and label instead of showing them.
class RecordingFace : public brevand::ControlFace {
 public:
  std::string caption;
  int left = -1, top = -1, width = -1, height = -1;
  std::vector<std::pair<std::string, std::string>> messages;  // text, title
  void setLabelCaption(const std::string& c) override { caption = c; }
  void setLabelGeometry(int l, int t, int w, int h) override {
    left = l;
    top = t;
    width = w;
    height = h;
  }
  void showMessage(const std::string& text, const std::string& title) override {
    messages.emplace_back(text, title);
  }
};

}  // namespace brevan::test
