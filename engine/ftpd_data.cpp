// Data connections: the passive accept, the first block, streaming in both directions and the
// end of a transfer. CloseFlag is the transfer's end mark:
//   0 nothing pending, 1 the peer ended its stream, 2 the engine ended it for the host (reply
//   already sent), 3 ABOR asked for, 4 the connection failed, 5 the session is closing.
#include <string>

#include "ftpd.h"
#include "runtime_error.h"

namespace brevand {

namespace {

constexpr const char* kComplete = "226 Transfer complete.";
constexpr const char* kAborted = "426 Connection closed; transfer aborted.";

}  // namespace

void ftpd::Netlet3_ConnectionRequest(int16_t Index, int32_t RequestID, int32_t RemoteAddress) {
  FtpConnection* conn = sessions_.Find(Index);
  // Only the session's own client may open its data connection; anyone else is left waiting
  // and the listener stays open for the client.
  if (conn == nullptr || dottedAddress(RemoteAddress) != conn->RemoteIP) return;
  (*Netlet3)(Index).Close();
  Netlet& data = (*Netlet4)(Index);
  if (data.SocketHandle() != -1) data.Close();
  data.Accept(RequestID);
}

void ftpd::Netlet4_Connected(int16_t Index) {
  FtpConnection* conn = sessions_.Find(Index);
  if (conn == nullptr) return;
  std::string reply = kComplete;
  int16_t close = kFalse;
  sendBytes_.clear();
  int16_t index = Index;
  events_.TransStart(index, sendBytes_, close, reply);
  Netlet& data = (*Netlet4)(Index);
  if (close == kTrue) {
    // Nothing to send: the reply goes first, then the connection closes.
    SendReply(Index, reply, false);
    conn->CloseFlag = 2;
    data.Close();
    return;
  }
  addlog(std::to_string(Index) + " Data line Connected");
  if (!sendBytes_.empty()) data.Send(sendBytes_);
}

FtpConnection* ftpd::dataStep(int16_t Index, const char* systemError) {
  FtpConnection* conn = sessions_.Find(Index);
  if (conn == nullptr) return nullptr;
  // Any traffic on the data connection counts as activity, whatever the mark says.
  conn->mRemainTime = conn->mTimeOut;
  switch (conn->CloseFlag) {
    case 0:
      return conn;
    case 1:
      showSystemError(systemError);
      return nullptr;
    case 3:
    case 4:
      (*Netlet4)(Index).Close();  // the Closed that follows gives the final reply
      return nullptr;
    default:
      return nullptr;
  }
}

void ftpd::Netlet4_Sent(int16_t Index) {
  FtpConnection* conn = dataStep(Index, "NETLET4_Sent()でシステムエラーを検出しました。");
  if (conn == nullptr) return;
  Netlet& data = (*Netlet4)(Index);
  std::string reply = kComplete;
  int16_t close = kFalse;
  sendBytes_.clear();
  int16_t index = Index;
  events_.TransSent(index, sendBytes_, close, reply);
  if (close == kTrue) {
    conn->CloseFlag = 2;
    data.Close();
    SendReply(Index, reply, false);
    return;
  }
  try {
    data.Send(sendBytes_);
  } catch (const RuntimeError&) {
    // The connection went away; its own notifications end the transfer.
  }
}

void ftpd::Netlet4_Received(int16_t Index, std::vector<uint8_t>& Data) {
  FtpConnection* conn = dataStep(Index, "NETLET4_Received()でシステムエラーを検出しました。");
  if (conn == nullptr) return;
  Netlet& data = (*Netlet4)(Index);
  std::string reply = kComplete;
  int16_t close = kFalse;
  int16_t index = Index;
  events_.TransRecv(index, Data, close, reply);
  if (close == kTrue) {
    conn->CloseFlag = 2;
    data.Close();
    SendReply(Index, reply, false);
  }
}

void ftpd::Netlet4_PeerClosed(int16_t Index) {
  if (FtpConnection* conn = sessions_.Find(Index)) conn->CloseFlag = 1;
}

void ftpd::Netlet4_Error(int16_t Index) {
  if (FtpConnection* conn = sessions_.Find(Index)) conn->CloseFlag = 4;
}

void ftpd::Netlet4_Closed(int16_t Index) {
  addlog(std::to_string(Index) + " Data line DisConnected");
  FtpConnection* conn = sessions_.Find(Index);
  if (conn == nullptr) return;
  int16_t reason = conn->CloseFlag;
  conn->CloseFlag = 0;
  std::string reply;
  switch (reason) {
    case 1:
      reply = kComplete;
      break;
    case 3:
      reply = std::string(kAborted) + "\r\n226 ABOR command successful.";
      break;
    case 4:
      reply = kAborted;
      break;
    default:
      return;
  }
  int16_t index = Index;
  events_.TransEnd(index, reason, reply);
  SendReply(Index, reply, false);
}

}  // namespace brevand
