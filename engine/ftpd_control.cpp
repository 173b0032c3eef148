// Accepting control connections and the control channel: greeting, replies and their queue,
// close after a final reply, and the session's teardown.
#include <string>

#include "ftpd.h"
#include "host_port.h"
#include "runtime_error.h"
#include "session_index.h"

namespace brevand {

namespace {

constexpr const char* kGreetingNotice = "brevand FTP engine 1.14 (C) 2026 the brevan developers";
constexpr int kMaxIndex = NetletArray::kMaxIndex;

}  // namespace

int16_t chooseSessionIndex(int32_t requestId, const NetletArray& controls) {
  // Each index is visited at most once, so a full table ends the search instead of looping.
  int32_t candidate = (requestId >= 1 && requestId <= kMaxIndex) ? requestId : 1;
  for (int tries = 0; tries < kMaxIndex; ++tries) {
    if (controls.Find(candidate) == nullptr) return static_cast<int16_t>(candidate);
    candidate = candidate > kMaxIndex - 1 ? 1 : candidate + 1;
  }
  return 0;
}

void ftpd::Netlet1_ConnectionRequest(int32_t RequestID, int32_t RemoteAddress, int16_t RemotePort) {
  int16_t i = chooseSessionIndex(RequestID, *Netlet2);
  if (i != 0) {
    acceptSession(i, RequestID, RemoteAddress, RemotePort);
    return;
  }
  // Not accepted: the listener closes the connection when this handler returns.
  addlog("connection refused: all " + std::to_string(kMaxIndex) + " session indexes are in use");
}

void ftpd::acceptSession(int16_t i, int32_t RequestID, int32_t RemoteAddress, int16_t RemotePort) {
  try {
    Netlet2->Load(i);
    Netlet3->Load(i);
    Netlet& data = Netlet4->Load(i);
    data.SendBufferSize = 4096;
    data.ReceiveBufferSize = 4096;
    // Bulk data: let the kernel pack full segments; Close still pushes the last piece out.
    data.NoDelay = false;
    FtpConnection& conn = sessions_.Add(i);
    conn.Stat = 1;
    conn.DataPort = 1;
    conn.Peer = FormatHostPort(RemoteAddress, RemotePort);
    conn.CloseFlag = 0;
    conn.SendBuf.clear();
    conn.RecvBuf.clear();
    conn.RemoteIP = dottedAddress(RemoteAddress);
    conn.LocalIP = dottedAddress(Netlet1->LocalAddress());
    (*Netlet2)(i).Accept(RequestID);
  } catch (const std::exception& ex) {
    // Leave nothing half made: the other handlers expect elements and record to exist together.
    sessions_.Remove(i);
    Netlet4->Unload(i);
    Netlet3->Unload(i);
    Netlet2->Unload(i);
    addlog(std::to_string(i) + " connection refused: " + ex.what());
  }
}

void ftpd::Netlet2_Connected(int16_t Index) {
  addlog(std::to_string(Index) + " Control Line Conneced");
  int16_t index = Index;
  events_.Connected(index);
  SendReply(Index, "220-" + Netlet1->LocalHostName() + " FTP server (" + osName_ + ") ready.",
            false);
  SendReply(Index, std::string("220 ") + kGreetingNotice, false);
}

void ftpd::SendReply(int16_t Index, const std::string& Msg, bool CloseAfterSend) {
  addlog(std::to_string(Index) + " " + Msg);
  FtpConnection* conn = sessions_.Find(Index);
  Netlet* control = Netlet2->Find(Index);
  if (conn == nullptr || control == nullptr || Index == 0) return;
  if (CloseAfterSend) conn->CloseFlag = 5;
  if (control->CanSend()) {
    std::string text = std::move(conn->SendBuf);
    conn->SendBuf.clear();
    text += Msg;
    text += "\r\n";
    try {
      control->Send(codePage_.toWire(text));
    } catch (const RuntimeError&) {
      // The connection is gone; its Closed notification ends the session.
    }
  } else {
    conn->SendBuf += Msg;
    conn->SendBuf += "\r\n";
  }
}

void ftpd::Netlet2_Sent(int16_t Index) {
  FtpConnection* conn = sessions_.Find(Index);
  if (conn == nullptr) return;
  std::string bytes = conn->SendBuf.empty() ? std::string() : codePage_.toWire(conn->SendBuf);
  conn->SendBuf.clear();
  Netlet& control = (*Netlet2)(Index);
  if (!bytes.empty()) {
    try {
      control.Send(bytes);
    } catch (const RuntimeError&) {
    }
  } else if (conn->CloseFlag == 5) {
    control.Close();
  }
}

void ftpd::Netlet2_Closed(int16_t Index) {
  addlog(std::to_string(Index) + " Control Line DisConnected");
  if (FtpConnection* conn = sessions_.Find(Index)) conn->CloseFlag = 5;
  if (Netlet* passive = Netlet3->Find(Index)) passive->Close();
  if (Netlet* data = Netlet4->Find(Index)) data->Close();
  Netlet4->Unload(Index);
  Netlet3->Unload(Index);
  Netlet2->Unload(Index);
  sessions_.Remove(Index);
  int16_t index = Index;
  events_.DisConnected(index);
}

void ftpd::Netlet2_OOBReceived(int16_t Index, const std::vector<uint8_t>& Data) {
  addlog(std::to_string(Index) + " RECV OOB " + std::to_string(Data.size()));
}

void ftpd::Timer1_Timer() {
  for (int16_t i : Netlet2->Indexes()) {
    if (i == 0) continue;
    FtpConnection* conn = sessions_.Find(i);
    if (conn == nullptr) continue;
    if (conn->mRemainTime > 0) --conn->mRemainTime;
    if (conn->mRemainTime != 0) continue;
    std::string reply = "421 Timeout: closing control connection.";
    int16_t close = kFalse;
    int16_t index = i;
    events_.IsTimeOut(index, close, reply);
    if (close == kTrue) {
      SendReply(i, reply, true);
    } else if (FtpConnection* again = sessions_.Find(i)) {
      again->mRemainTime = again->mTimeOut;
    }
  }
}

}  // namespace brevand
