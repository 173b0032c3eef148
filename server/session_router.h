// SessionRouter: the host's side of the engine's events. It keeps one FileIO per session in
// `Sessions` (keyed like the engine's table), checks logins against the user table and hands
// every command and every stage of a transfer to the session's FileIO.
//
// Ownership: the router owns the FileIO objects; the user table, the log sink and the code page
// belong to the caller and must outlive the router. attach() names the engine whose TimeOut the
// router sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "code_page.h"
#include "ftpd.h"
#include "ftpd_events.h"
#include "log_sink.h"

namespace brevan {

class FileIO;
class UserTable;

class SessionRouter : public brevand::FtpdEvents {
 public:
  static constexpr int32_t kIdleSeconds = 900;

  SessionRouter(const UserTable& users, LogSink& log, const brevand::CodePage& codePage,
                std::string contact);
  ~SessionRouter() override;
  void attach(brevand::ftpd& engine) { engine_ = &engine; }
  size_t sessionCount() const { return Sessions.size(); }

  void Trace(std::string& Msg) override;
  void Connected(int16_t& Index) override;
  void DisConnected(int16_t& Index) override;
  void CommandLOGIN(int16_t& Index, std::string& User, std::string& Passwd,
                    std::string& ReplyMsg) override;
  void Command(int16_t& Index, std::string& FtpCommand, std::string& Argument,
               std::string& ReplyMsg) override;
  void TransStart(int16_t& Index, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                  std::string& ReplyMsg) override;
  void TransRecv(int16_t& Index, std::vector<uint8_t>& Data, int16_t& CloseFlag,
                 std::string& ReplyMsg) override;
  void TransSent(int16_t& Index, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                 std::string& ReplyMsg) override;
  void TransEnd(int16_t& Index, int16_t& Reason, std::string& ReplyMsg) override;
  void IsTimeOut(int16_t& Index, int16_t& CloseFlag, std::string& ReplyMsg) override;

 private:
  FileIO* find(int16_t index);

  const UserTable& users_;
  LogSink& log_;
  const brevand::CodePage& codePage_;
  std::string contact_;
  brevand::ftpd* engine_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<FileIO>> Sessions;
};

}  // namespace brevan
