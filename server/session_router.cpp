/*
 * Routes each engine event to the FileIO kept for its session index: Connected creates it,
 * DisConnected drops it, and logins, commands and transfer stages are passed to it when found.
 * Commands are matched against a fixed table of FTP words, each naming a FileIO member that takes
 * the argument and returns the reply line. Events for an index with no session are ignored, except
 * a login, which is refused.
 */
#include "session_router.h"

#include "file_io.h"
#include "ftp_connection.h"
#include "user_table.h"

namespace brevan {

namespace {

using Method = std::string (FileIO::*)(std::string&);

// One command word: whether an empty argument makes it fail with the 500 reply, and the FileIO
// member that answers it.
struct Route {
  const char* word;
  bool needsArgument;
  Method method;
};

// Compared with letter case, in this order; the engine delivers command words upper-cased.
constexpr Route kRoutes[] = {
    {"TYPE", false, &FileIO::FileType}, {"HELP", false, &FileIO::HelpMsg},
    {"PWD", false, &FileIO::Pwd},       {"CWD", false, &FileIO::Cwd},
    {"CDUP", false, &FileIO::Cwd},      {"LIST", false, &FileIO::List},
    {"NLST", false, &FileIO::Nlst},     {"RETR", true, &FileIO::Retr},
    {"APPE", true, &FileIO::Append},    {"STOR", true, &FileIO::Stor},
    {"DELE", true, &FileIO::Dele},      {"SIZE", true, &FileIO::Size},
    {"MKD", true, &FileIO::Mkd},        {"RMD", true, &FileIO::Rmd},
    {"RNFR", true, &FileIO::Rnfr},      {"RNTO", true, &FileIO::Rnto},
};

}  // namespace

SessionRouter::SessionRouter(const UserTable& users, LogSink& log,
                             const brevand::CodePage& codePage, std::string contact)
    : users_(users), log_(log), codePage_(codePage), contact_(std::move(contact)) {}

SessionRouter::~SessionRouter() = default;

FileIO* SessionRouter::find(int16_t index) {
  auto it = Sessions.find(brevand::sessionKey(index));
  return it == Sessions.end() ? nullptr : it->second.get();
}

void SessionRouter::Trace(std::string& Msg) {
  log_.AddLog(Msg);
}

void SessionRouter::Connected(int16_t& Index) {
  // A reconnect under the same key replaces the old session; the idle timeout is set only once
  // attach has named the engine.
  Sessions[brevand::sessionKey(Index)] = std::make_unique<FileIO>(codePage_, contact_);
  if (engine_ != nullptr) engine_->TimeOut(Index, kIdleSeconds);
}

void SessionRouter::DisConnected(int16_t& Index) {
  Sessions.erase(brevand::sessionKey(Index));
}

void SessionRouter::CommandLOGIN(int16_t& Index, std::string& User, std::string& Passwd,
                                 std::string& ReplyMsg) {
  FileIO* session = find(Index);
  std::string home;
  // A missing session and a failed check get the same 530 reply.
  if (session == nullptr || !users_.CheckLogin(User, Passwd, home)) {
    ReplyMsg = "530 Login incorrect.";
    return;
  }
  session->Login(User, Passwd, home);
  ReplyMsg = "230 User " + User + " logged in.";
}

void SessionRouter::Command(int16_t& Index, std::string& FtpCommand, std::string& Argument,
                            std::string& ReplyMsg) {
  FileIO* session = find(Index);
  if (session == nullptr) return;
  // Every command, matched or not, reaches the session first.
  session->Command(FtpCommand);
  for (const Route& route : kRoutes) {
    if (FtpCommand != route.word) continue;
    // CDUP is served by Cwd with "..", whatever argument came with it.
    if (FtpCommand == "CDUP") Argument = "..";
    // A required argument that is missing, as in a bare "RETR", leaves the loop and gets the 500
    // reply.
    if (route.needsArgument && Argument.empty()) break;
    ReplyMsg = (session->*route.method)(Argument);
    return;
  }
  ReplyMsg = "500 '" + FtpCommand + "': command not understood.";
}

void SessionRouter::TransStart(int16_t& Index, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                               std::string& ReplyMsg) {
  if (FileIO* session = find(Index)) session->TransStart(DataToSend, CloseFlag, ReplyMsg);
}

void SessionRouter::TransRecv(int16_t& Index, std::vector<uint8_t>& Data, int16_t& CloseFlag,
                              std::string& ReplyMsg) {
  if (FileIO* session = find(Index)) session->TransRecv(Data, CloseFlag, ReplyMsg);
}

void SessionRouter::TransSent(int16_t& Index, std::vector<uint8_t>& DataToSend, int16_t& CloseFlag,
                              std::string& ReplyMsg) {
  if (FileIO* session = find(Index)) session->TransSent(DataToSend, CloseFlag, ReplyMsg);
}

void SessionRouter::TransEnd(int16_t& Index, int16_t& Reason, std::string& ReplyMsg) {
  if (FileIO* session = find(Index)) session->TransEnd(Reason, ReplyMsg);
}

void SessionRouter::IsTimeOut(int16_t&, int16_t& CloseFlag, std::string&) {
  // Every idle timeout closes the connection.
  CloseFlag = brevand::kTrue;
}

}  // namespace brevan
