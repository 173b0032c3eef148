// Netlet: the engine's socket component. One element holds at most one IPv4 TCP socket: a
// listener or a connection. Elements live alone (the control-port listener) or in a NetletArray
// indexed 0..32767 whose element 0 always exists.
//
// Every notification is delivered from the event loop, never inside a call into the element:
// Connected after Accept/Connect, Sent after Send, Closed after Close are deferred. While
// HoldEvents is True an element's notifications wait (and it reads nothing); they follow in
// order once it is False.
//
// Ownership: an element owns its socket descriptor and closes it on Close or destruction. A
// graceful Close hands the descriptor to a lingering closer that finishes sending, shuts down
// and drains the peer before it really closes, so no queued byte is lost to a reset. The
// NetletEvents sink must outlive the element; the EventLoop must outlive every element.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"

namespace brevand {

class Netlet;

// Receiver of an element's notifications. Element.Index() tells which element of an array.
class NetletEvents {
 public:
  virtual ~NetletEvents() = default;
  // A listener took a connection from the kernel. Accept(requestId) on any element adopts it;
  // a request that no handler accepts is closed when the handler returns.
  virtual void ConnectionRequest(Netlet& element, int32_t requestId, int32_t remoteAddress,
                                 int16_t remotePort, int32_t reserved) = 0;
  virtual void Connected(Netlet& element) = 0;
  virtual void Sent(Netlet& element) = 0;
  virtual void Received(Netlet& element, std::vector<uint8_t>& data) = 0;
  // The urgent byte, told when reading reaches it. It stays in the stream as well and arrives
  // in order by the next Received, so that no byte of a command line goes missing.
  virtual void OOBReceived(Netlet& element, std::vector<uint8_t>& data) = 0;
  virtual void Closed(Netlet& element) = 0;
  virtual void PeerClosed(Netlet& element, int32_t reserved) = 0;
  virtual void Error(Netlet& element, int32_t number, std::string& description, std::string& source,
                     int32_t reserved) = 0;
};

class Netlet : private Deferrable {
 public:
  Netlet(EventLoop& loop, NetletEvents& events, int16_t index = 0);
  ~Netlet() override;

  int16_t Index() const { return index_; }

  // Listens on all IPv4 addresses; port as decimal text, "0" for any free port. Throws
  // RuntimeError (10048 when the port is taken).
  void Listen(const std::string& port);
  // Adopts a connection announced by ConnectionRequest. Throws RuntimeError for an unknown id.
  void Accept(int32_t requestId);
  // Connects to a dotted IPv4 host; the port text may carry leading spaces. localPort "20" binds
  // that port when the process may, and any free port otherwise. A failure to connect is
  // reported by Error, then Closed.
  void Connect(const std::string& host, const std::string& port, const std::string& localPort);
  // Queues the bytes, unchanged, and owes one Sent once every one of them is in the kernel.
  // An empty send still earns its Sent. Throws RuntimeError when no connection is held.
  void Send(const std::vector<uint8_t>& data);
  void Send(const std::string& data);
  // Graceful; followed by Closed. Does nothing on an element without a socket.
  void Close();

  int32_t SocketHandle() const { return fd_; }
  bool CanSend() const { return fd_ >= 0 && !listening_ && owedSents_ == 0; }

  std::string LocalHostName() const;
  // The local IPv4 address, first octet in the most significant byte. For a listener inside
  // ConnectionRequest it is the local address of the connection being requested.
  int32_t LocalAddress() const;
  int16_t LocalPort() const;  // 16-bit pattern: ports above 32767 read negative

  // Address formatter: put a number in NumericAddress, call FormatAddress, read AddressText.
  int32_t NumericAddress = 0;
  void FormatAddress();
  const std::string& AddressText() const { return addressText_; }

  // The element's own settings; the kernel's socket buffers are left as the system sizes them.
  int32_t SendBufferSize = 8192;
  int32_t ReceiveBufferSize = 8192;
  bool ReuseAddress = false;
  // Read at Accept and Connect. True sends each piece at once, as replies on a control
  // connection need (no wait for the peer's delayed acknowledgement). A bulk data element may
  // turn it off so that the kernel packs its stream into full segments (about a third more
  // throughput on loopback); its last piece still leaves at once on Close.
  bool NoDelay = true;

  bool HoldEvents() const { return hold_; }
  void SetHoldEvents(bool hold);

 private:
  class AliveGuard;
  enum class Note : uint8_t { Connected, Sent, Received, OOBReceived, PeerClosed, Closed, Error };
  struct Pending {
    Note note;
    int32_t number = 0;         // Error only
    std::vector<uint8_t> data;  // Received and OOBReceived only
  };

  void runDeferred() override;
  void queue(Note note, int32_t number = 0, std::vector<uint8_t> data = {});
  void deliver(Note note, int32_t number, std::vector<uint8_t>& data);
  void sendBytes(const uint8_t* data, size_t size);
  static void descriptorFreed();  // a descriptor closed: paused listeners may accept again
  bool canDeliverNow() const { return notes_.empty() && !hold_; }
  void adopt(int fd, bool connecting);
  void onReady(uint32_t events);
  void onListenerReady();
  void onConnectDone();
  void readAvailable(bool urgent);
  bool reportUrgentByte();
  void flush();
  void fail(int err);
  void endOfStream();
  void releaseSocket(bool graceful);
  void updateInterest();
  void pauseAccepting();
  void resumeAccepting();

  EventLoop& loop_;
  NetletEvents& events_;
  int16_t index_;
  int fd_ = -1;
  bool listening_ = false;
  bool connecting_ = false;
  bool hold_ = false;
  bool acceptPaused_ = false;    // listener waiting for descriptors to free up
  bool urgentReported_ = false;  // OOBReceived told of the urgent byte not yet read
  uint32_t interest_ = 0;
  uint32_t owedSents_ = 0;
  int requestFd_ = -1;     // connection being offered in ConnectionRequest (listener only)
  bool* alive_ = nullptr;  // cleared by the destructor while a handler runs
  std::string addressText_;
  std::vector<uint8_t> out_;  // bytes not yet in the kernel, from outHead_ on
  size_t outHead_ = 0;
  std::vector<size_t> sendEnds_;  // end offset in out_ of each send still owed a Sent
  std::vector<Pending> notes_;    // waiting for delivery (or held)
  EventLoop::TimerId retryTimer_ = 0;
  friend class NetletLinger;
};

// An array of elements indexed 0..32767, element 0 always present.
class NetletArray {
 public:
  static constexpr int kMaxIndex = 32767;
  NetletArray(EventLoop& loop, NetletEvents& events);
  ~NetletArray();

  // Creates (loads) the element at index. Throws RuntimeError when it exists already or the
  // index lies outside 0..32767.
  Netlet& Load(int32_t index);
  // Destroys the element at index (not element 0); nothing happens for an empty slot.
  void Unload(int32_t index);
  Netlet* Find(int32_t index) const;
  Netlet& operator()(int32_t index) const;  // throws RuntimeError 340 for a missing element

  // Elements in index order, element 0 first; stable while the caller does not load or unload.
  std::vector<int16_t> Indexes() const;
  size_t Count() const { return count_; }

 private:
  EventLoop& loop_;
  NetletEvents& events_;
  std::vector<std::unique_ptr<Netlet>> slots_;
  size_t count_ = 0;
};

}  // namespace brevand
