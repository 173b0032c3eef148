// The ftpd control: creation, its public surface, and the adapter that turns the socket
// component's notifications into the control's handlers.
#include "ftpd.h"

#include <exception>

#include "runtime_error.h"

namespace brevand {

namespace {

constexpr const char* kCopyright = "brevand 1.14 Copyright (C) 2026 brevan";

}  // namespace

// One instance per socket component of the control; each knows which handlers its notifications
// go to. An exception that escapes a handler (a host bug) is logged instead of ending the program.
class ftpd::SocketEvents : public NetletEvents {
 public:
  // Listener reports to the Netlet1 handlers, Control to Netlet2, Passive to Netlet3 and Data to
  // Netlet4; a notification that a role has no handler for is dropped.
  enum class Role { Listener, Control, Passive, Data };
  SocketEvents(ftpd& owner, Role role) : owner_(owner), role_(role) {}

  // The listener's handler gets the request id, address and port; a passive element's handler gets
  // its element index instead of the port.
  void ConnectionRequest(Netlet& e, int32_t requestId, int32_t remoteAddress, int16_t remotePort,
                         int32_t) override {
    guard([&] {
      if (role_ == Role::Listener)
        owner_.Netlet1_ConnectionRequest(requestId, remoteAddress, remotePort);
      else if (role_ == Role::Passive)
        owner_.Netlet3_ConnectionRequest(e.Index(), requestId, remoteAddress);
    });
  }
  void Connected(Netlet& e) override {
    guard([&] {
      if (role_ == Role::Control)
        owner_.Netlet2_Connected(e.Index());
      else if (role_ == Role::Data)
        owner_.Netlet4_Connected(e.Index());
    });
  }
  void Sent(Netlet& e) override {
    guard([&] {
      if (role_ == Role::Control)
        owner_.Netlet2_Sent(e.Index());
      else if (role_ == Role::Data)
        owner_.Netlet4_Sent(e.Index());
    });
  }
  // The buffer goes to the handler by reference, so the handler works on the socket component's
  // own vector.
  void Received(Netlet& e, std::vector<uint8_t>& data) override {
    guard([&] {
      if (role_ == Role::Control)
        owner_.Netlet2_Received(e.Index(), data);
      else if (role_ == Role::Data)
        owner_.Netlet4_Received(e.Index(), data);
    });
  }
  void OOBReceived(Netlet& e, std::vector<uint8_t>& data) override {
    guard([&] {
      if (role_ == Role::Control) owner_.Netlet2_OOBReceived(e.Index(), data);
    });
  }
  void Closed(Netlet& e) override {
    guard([&] {
      if (role_ == Role::Control)
        owner_.Netlet2_Closed(e.Index());
      else if (role_ == Role::Data)
        owner_.Netlet4_Closed(e.Index());
    });
  }
  // Only data connections act on a peer's half-close or on a socket error; control and listener
  // elements ignore both here.
  void PeerClosed(Netlet& e, int32_t) override {
    guard([&] {
      if (role_ == Role::Data) owner_.Netlet4_PeerClosed(e.Index());
    });
  }
  void Error(Netlet& e, int32_t, std::string&, std::string&, int32_t) override {
    guard([&] {
      if (role_ == Role::Data) owner_.Netlet4_Error(e.Index());
    });
  }

 private:
  // Only std::exception is caught and logged; anything else thrown still leaves the handler.
  template <typename F>
  void guard(F&& f) {
    try {
      f();
    } catch (const std::exception& ex) {
      owner_.addlog(std::string("internal error: ") + ex.what());
    }
  }

  ftpd& owner_;
  Role role_;
};

ftpd::ftpd(EventLoop& loop, FtpdEvents& events, ControlFace* face)
    : ftpd(loop, events, face, Options{}) {}

ftpd::ftpd(EventLoop& loop, FtpdEvents& events, ControlFace* face, const Options& options)
    : loop_(loop), events_(events), face_(face), codePage_(options.codePage) {
  using Role = SocketEvents::Role;
  // Each sink is created before the component that holds a reference to it, so no component is
  // ever built with a sink that does not exist yet.
  listenerEvents_ = std::make_unique<SocketEvents>(*this, Role::Listener);
  controlEvents_ = std::make_unique<SocketEvents>(*this, Role::Control);
  passiveEvents_ = std::make_unique<SocketEvents>(*this, Role::Passive);
  dataEvents_ = std::make_unique<SocketEvents>(*this, Role::Data);
  Netlet1 = std::make_unique<Netlet>(loop_, *listenerEvents_);
  Netlet2 = std::make_unique<NetletArray>(loop_, *controlEvents_);
  Netlet3 = std::make_unique<NetletArray>(loop_, *passiveEvents_);
  Netlet4 = std::make_unique<NetletArray>(loop_, *dataEvents_);

  copyright_ = kCopyright;
  if (face_ != nullptr) face_->setLabelCaption(copyright_);
  // Linux has no platform identifier of that kind: the generic name stands in.
  osName_ = "Windows";
  // The tick's count is the repeating interval in milliseconds; addTimer turns zero or a negative
  // count into 1 ms.
  Timer1 = loop_.addTimer(static_cast<int>(options.tick.count()), [this] { Timer1_Timer(); });
}

ftpd::~ftpd() {
  // The timer goes first, so Timer1_Timer cannot run while the socket components are being torn
  // down.
  loop_.cancelTimer(Timer1);
  // Elements go before the sinks they report to.
  Netlet4.reset();
  Netlet3.reset();
  Netlet2.reset();
  Netlet1.reset();
}

std::string ftpd::RemoteIP(int16_t Index) {
  // No session under the index gives an empty string, as in LocalIP below.
  FtpConnection* conn = sessions_.Find(Index);
  return conn != nullptr ? conn->RemoteIP : std::string();
}

void ftpd::RemoteIP(int16_t, const std::string&) {}

std::string ftpd::LocalIP(int16_t Index) {
  FtpConnection* conn = sessions_.Find(Index);
  return conn != nullptr ? conn->LocalIP : std::string();
}

void ftpd::LocalIP(int16_t, const std::string&) {}

std::string ftpd::Copyright() const {
  return copyright_;
}

void ftpd::Copyright(const std::string&) {}

int32_t ftpd::TimeOut(int16_t Index) {
  FtpConnection* conn = sessions_.Find(Index);
  // No session under the index gives -1, the same as a session with no idle limit.
  return conn != nullptr ? conn->mTimeOut : -1;
}

// Setting both fields restarts the idle countdown from the new limit; an index with no session is
// an error.
void ftpd::TimeOut(int16_t Index, int32_t value) {
  FtpConnection* conn = sessions_.Find(Index);
  if (conn == nullptr)
    throw RuntimeError(kErrInvalidArgument, "Invalid procedure call or argument");
  conn->mTimeOut = value;
  conn->mRemainTime = value;
}

void ftpd::addlog(std::string Msg) {
  events_.Trace(Msg);
}

void ftpd::StartFtpd(const std::string& FtpPort) {
  Netlet1->Listen(FtpPort);
}

void ftpd::StopFtpd() {
  Netlet1->Close();
  // Every control element except index 0 is closed; the listener is already closed, so no new
  // session can appear meanwhile.
  for (int16_t i : Netlet2->Indexes()) {
    if (i != 0) (*Netlet2)(i).Close();
  }
}

void ftpd::Resize(int width, int height) {
  // A zero or negative size leaves the label as it is.
  if (width > 0 && height > 0 && face_ != nullptr) face_->setLabelGeometry(0, 0, width, height);
}

int ftpd::ListeningPort() const {
  // A negative socket handle means the listener is not open, so the port reads 0; going through
  // uint16_t keeps the result within 0 to 65535.
  if (Netlet1->SocketHandle() < 0) return 0;
  return static_cast<uint16_t>(Netlet1->LocalPort());
}

std::string ftpd::dottedAddress(int32_t address) {
  // The listener element does the formatting: the address is set, formatted and read back as text,
  // so this overwrites its NumericAddress.
  Netlet1->NumericAddress = address;
  Netlet1->FormatAddress();
  return Netlet1->AddressText();
}

void ftpd::showSystemError(const std::string& text) {
  if (face_ != nullptr) face_->showMessage(text, "SYSTEM ERROR");
}

}  // namespace brevand
