// ftpd: the FTP protocol engine control. It owns the control-port listener (Netlet1), one set
// of socket elements per session (Netlet2 control, Netlet3 passive listener, Netlet4 data), the
// session table and the one-second supervision timer (Timer1). It knows no users or files:
// everything else is raised as an FtpdEvents event on its host.
//
// Ownership: the host owns the ftpd, the EventLoop, the FtpdEvents sink and the ControlFace,
// and keeps all of them alive for the ftpd's lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "code_page.h"
#include "event_loop.h"
#include "ftp_connection.h"
#include "ftpd_events.h"
#include "netlet.h"

namespace brevand {

class ftpd {
 public:
  struct Options {
    std::string codePage = "CP932";
    std::chrono::milliseconds tick{1000};  // Timer1's interval; shorter only in tests
  };

  ftpd(EventLoop& loop, FtpdEvents& events, ControlFace* face = nullptr);
  ftpd(EventLoop& loop, FtpdEvents& events, ControlFace* face, const Options& options);
  ~ftpd();
  ftpd(const ftpd&) = delete;
  ftpd& operator=(const ftpd&) = delete;

  // Public surface, in its declared order.
  std::string RemoteIP(int16_t Index);
  void RemoteIP(int16_t Index, const std::string& value);
  std::string LocalIP(int16_t Index);
  void LocalIP(int16_t Index, const std::string& value);
  std::string Copyright() const;
  void Copyright(const std::string& value);
  int32_t TimeOut(int16_t Index);
  void TimeOut(int16_t Index, int32_t value);  // RuntimeError 5 for an index without session
  void addlog(std::string Msg);
  void StartFtpd(const std::string& FtpPort = "21");  // RuntimeError with the socket's number
  void StopFtpd();

  // The control's face was resized: the label fills it when both sides are positive.
  void Resize(int width, int height);
  // The port the control listener is bound to (useful after StartFtpd("0")); 0 when none.
  int ListeningPort() const;
  const std::string& OperatingSystemName() const { return osName_; }
  const CodePage& codePage() const { return codePage_; }
  size_t SessionCount() const { return sessions_.size(); }

 private:
  class SocketEvents;
  friend class SocketEvents;
  friend class FtpdProbe;  // fuzzing feeds the interpreter directly

  // Control channel.
  void SendReply(int16_t Index, const std::string& Msg, bool CloseAfterSend);
  void Netlet1_ConnectionRequest(int32_t RequestID, int32_t RemoteAddress, int16_t RemotePort);
  void Netlet2_Connected(int16_t Index);
  void Netlet2_Sent(int16_t Index);
  void Netlet2_Closed(int16_t Index);
  void Netlet2_OOBReceived(int16_t Index, const std::vector<uint8_t>& Data);
  // Command interpreter.
  void Netlet2_Received(int16_t Index, const std::vector<uint8_t>& Data);
  void handleLine(int16_t Index, FtpConnection& conn, std::string_view lineBytes);
  void dispatch(int16_t Index, FtpConnection& conn, std::string& word, std::string& arg);
  void dispatchToHost(int16_t Index, FtpConnection& conn, std::string& word, std::string& arg);
  // Data-connection commands.
  void CommandPORT(int16_t Index, FtpConnection& conn, const std::string& arg);
  void CommandPASV(int16_t Index, FtpConnection& conn);
  void CommandABOR(int16_t Index, FtpConnection& conn);
  bool TransferStart(int16_t Index, FtpConnection& conn, const std::string& command);
  // Data connection.
  void Netlet3_ConnectionRequest(int16_t Index, int32_t RequestID, int32_t RemoteAddress);
  void Netlet4_Connected(int16_t Index);
  void Netlet4_Sent(int16_t Index);
  void Netlet4_Received(int16_t Index, std::vector<uint8_t>& Data);
  void Netlet4_PeerClosed(int16_t Index);
  void Netlet4_Error(int16_t Index);
  void Netlet4_Closed(int16_t Index);
  // The shared start of a data Sent or Received: the session's record when the transfer goes on,
  // nullptr when the end mark says otherwise (and has been acted on).
  FtpConnection* dataStep(int16_t Index, const char* systemError);
  // Idle supervision.
  void Timer1_Timer();

  std::string dottedAddress(int32_t address);
  void acceptSession(int16_t index, int32_t RequestID, int32_t RemoteAddress, int16_t RemotePort);
  void failTransferStart(int16_t Index);
  void showSystemError(const std::string& text);

  EventLoop& loop_;
  FtpdEvents& events_;
  ControlFace* face_;
  CodePage codePage_;
  std::string copyright_;
  std::string osName_;
  SessionTable sessions_;
  std::unique_ptr<SocketEvents> listenerEvents_, controlEvents_, passiveEvents_, dataEvents_;
  std::unique_ptr<Netlet> Netlet1;
  std::unique_ptr<NetletArray> Netlet2, Netlet3, Netlet4;
  EventLoop::TimerId Timer1 = 0;
  std::vector<uint8_t> sendBytes_;  // reused for every data block handed to the host
};

}  // namespace brevand
