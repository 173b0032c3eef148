// FtpConnection: everything the engine remembers about one FTP session, and the session table
// that holds the records keyed by the decimal text of the session index. Plain data: the
// behaviour belongs to the ftpd handlers. Only the engine creates or reads records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace brevand {

class FtpConnection {
 public:
  std::string Peer;          // active-mode target, host-port text
  int16_t Stat = 0;          // login state: 1 none, 2 USER given, 3 logged in
  int16_t CloseFlag = 0;     // pending end of a transfer or of the session (see ftpd_data.cpp)
  std::string SendBuf;       // replies waiting for the control socket, each with CR LF
  std::string RecvBuf;       // raw bytes of a command line not ended yet
  std::string User;          // argument of the last USER
  int16_t DataPort = 0;      // 1 active, 2 passive
  std::string TransCmd;      // command word of the transfer being started
  std::string Pasv;          // declared only
  std::string RemoteIP;      // the client's dotted address
  std::string LocalIP;       // the server's dotted address as noted at accept
  int32_t mTimeOut = -1;     // idle limit in seconds; negative: none
  int32_t mRemainTime = -1;  // seconds left before the session counts as idle
  bool discarding = false;   // dropping an over-long command line up to its line feed
};

// Key of a session in the table: decimal text without sign, spaces or leading zeros.
std::string sessionKey(int32_t index);

class SessionTable {
 public:
  // Adds a fresh record under the index's key; the key must not be in use.
  FtpConnection& Add(int32_t index);
  FtpConnection* Find(int32_t index);
  void Remove(int32_t index);
  size_t size() const { return records_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<FtpConnection>> records_;
};

}  // namespace brevand
