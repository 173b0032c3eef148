// The command interpreter: command lines from the control connection, the login state, the
// commands the engine answers itself (USER, PASS, QUIT, NOOP, SYST, HELP, PORT, PASV, ABOR) and
// the Command event for everything else, with the transfer start that a "150" reply triggers.
#include <algorithm>
#include <string>
#include <string_view>

#include "ftpd.h"
#include "host_port.h"
#include "runtime_error.h"

namespace brevand {

namespace {

// Longest command line kept; the bytes of a longer one are dropped up to its line feed.
constexpr size_t kMaxLine = 32767;

std::string notUnderstood(const std::string& word) {
  return "500 '" + word + "': command not understood.";
}

void toUpperAscii(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

}  // namespace

void ftpd::Netlet2_Received(int16_t Index, const std::vector<uint8_t>& Data) {
  FtpConnection* found = sessions_.Find(Index);
  if (found == nullptr) return;
  FtpConnection& conn = *found;
  std::string_view incoming(reinterpret_cast<const char*>(Data.data()), Data.size());

  if (conn.discarding) {
    size_t lf = incoming.find('\n');
    if (lf == std::string_view::npos) return;
    incoming.remove_prefix(lf + 1);
    conn.discarding = false;
    conn.mRemainTime = conn.mTimeOut;
    SendReply(Index, "500 Command line too long.", false);
  }

  // Most arrivals hold whole lines: work on them in place and keep only an unfinished tail.
  std::string work;
  std::string_view buffer = incoming;
  if (!conn.RecvBuf.empty()) {
    work = std::move(conn.RecvBuf);
    work.append(incoming);
    buffer = work;
  }
  conn.RecvBuf.clear();

  size_t lf;
  while ((lf = buffer.find('\n')) != std::string_view::npos) {
    conn.mRemainTime = conn.mTimeOut;
    if (lf > kMaxLine) {
      SendReply(Index, "500 Command line too long.", false);
    } else {
      // The byte before the line feed is taken for the carriage return and dropped.
      handleLine(Index, conn, buffer.substr(0, lf == 0 ? 0 : lf - 1));
    }
    buffer.remove_prefix(lf + 1);
  }
  if (buffer.size() > kMaxLine) {
    conn.discarding = true;
  } else {
    conn.RecvBuf.assign(buffer);
  }
}

void ftpd::handleLine(int16_t Index, FtpConnection& conn, std::string_view lineBytes) {
  std::string line = codePage_.fromWire(lineBytes);
  size_t space = line.find(' ');
  std::string word = line.substr(0, space);
  std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  toUpperAscii(word);
  if (word.find("BOR") != std::string::npos) word = "ABOR";

  std::string prefix = std::to_string(Index) + " ";
  if (word == "PASS")
    addlog(prefix + "PASS : *****");
  else
    addlog(prefix + word + " : " + arg);
  dispatch(Index, conn, word, arg);
}

void ftpd::dispatch(int16_t Index, FtpConnection& conn, std::string& word, std::string& arg) {
  if (word == "USER") {
    if (arg.empty()) {
      SendReply(Index, notUnderstood(word), false);
      return;
    }
    conn.User = arg;
    conn.Stat = 2;
    SendReply(Index, "331 Password required for " + arg + ".", false);
  } else if (word == "PASS") {
    if (conn.Stat != 2) {
      SendReply(Index, "503 Login with USER first.", false);
      return;
    }
    conn.Stat = 1;
    int16_t index = Index;
    std::string user = conn.User;
    std::string reply = "530 Login incorrect.";
    events_.CommandLOGIN(index, user, arg, reply);
    if (!reply.empty() && reply[0] == '2') conn.Stat = 3;
    SendReply(Index, reply, false);
  } else if (word == "QUIT") {
    int16_t index = Index;
    events_.CommandQUIT(index);
    SendReply(Index, "221 Goodbye.", true);
  } else if (word == "NOOP") {
    SendReply(Index, "200 NOOP command successful.", false);
  } else if (word == "SYST") {
    SendReply(Index, "215 " + osName_, false);
  } else if (word == "HELP") {
    int16_t index = Index;
    std::string reply = "502 command not implemented.";
    events_.Command(index, word, arg, reply);
    SendReply(Index, reply, false);
  } else if (conn.Stat != 3) {
    SendReply(Index, "530 Please login with USER and PASS.", false);
  } else if (word == "PORT") {
    CommandPORT(Index, conn, arg);
  } else if (word == "PASV") {
    CommandPASV(Index, conn);
  } else if (word == "ABOR") {
    CommandABOR(Index, conn);
  } else {
    dispatchToHost(Index, conn, word, arg);
  }
}

void ftpd::dispatchToHost(int16_t Index, FtpConnection& conn, std::string& word, std::string& arg) {
  int16_t index = Index;
  std::string reply = "502 command not implemented.";
  events_.Command(index, word, arg, reply);
  if (reply.compare(0, 3, "150") == 0) {
    if (TransferStart(Index, conn, word)) SendReply(Index, reply, false);
  } else if (reply.empty()) {
    SendReply(Index, "221 Goodbye.", true);
  } else {
    SendReply(Index, reply, false);
  }
}

void ftpd::CommandPORT(int16_t Index, FtpConnection& conn, const std::string& arg) {
  std::string word = "PORT";
  size_t commas[5];
  size_t from = 0;
  for (size_t& comma : commas) {
    comma = arg.empty() ? std::string::npos : arg.find(',', from);
    if (comma == std::string::npos) {
      SendReply(Index, notUnderstood(word), false);
      return;
    }
    from = comma + 1;
  }
  if (arg.find(',', from) != std::string::npos) {
    SendReply(Index, notUnderstood(word), false);
    return;
  }
  // Data connections go only to the client's own address: no third-party transfers.
  std::string host = arg.substr(0, commas[3]);
  std::replace(host.begin(), host.end(), ',', '.');
  if (host != conn.RemoteIP) {
    SendReply(Index, notUnderstood(word), false);
    return;
  }
  conn.Peer = arg;
  conn.DataPort = 1;
  (*Netlet4)(Index).SetHoldEvents(false);
  SendReply(Index, "200 PORT command successful.", false);
}

void ftpd::CommandPASV(int16_t Index, FtpConnection& conn) {
  conn.Peer.clear();
  conn.DataPort = 2;
  (*Netlet4)(Index).SetHoldEvents(true);
  Netlet& passive = (*Netlet3)(Index);
  if (passive.SocketHandle() == -1) {
    try {
      passive.Listen("0");
    } catch (const RuntimeError&) {
      // Out of descriptors or ports: the client learns it now instead of at the transfer.
      SendReply(Index, "425 Can't open data connection.", false);
      return;
    }
  }
  int32_t address = (*Netlet2)(Index).LocalAddress();
  int16_t port = passive.LocalPort();
  SendReply(Index, "227 Entering Pasive mode (" + FormatHostPort(address, port) + ")", false);
}

void ftpd::CommandABOR(int16_t Index, FtpConnection& conn) {
  if ((*Netlet4)(Index).SocketHandle() == -1) {
    SendReply(Index, "226 ABOR command successful.", false);
    return;
  }
  conn.CloseFlag = 3;
}

bool ftpd::TransferStart(int16_t Index, FtpConnection& conn, const std::string& command) {
  conn.TransCmd = command;
  Netlet& data = (*Netlet4)(Index);
  data.SetHoldEvents(false);
  if (conn.DataPort != 1) return true;

  std::string host, port;
  bool valid = true;
  try {
    ParseHostPort(conn.Peer, host, port);
    long number = std::stol(port);
    valid = number >= 1 && number <= 65535;
  } catch (const std::exception&) {
    valid = false;
  }
  if (!valid) {
    failTransferStart(Index);
    return false;
  }
  if (data.SocketHandle() != -1) data.Close();
  data.ReuseAddress = true;
  data.Connect(host, port, "20");
  return true;
}

void ftpd::failTransferStart(int16_t Index) {
  // No connection can be made to what PORT named: the host releases what it prepared for the
  // transfer, and the client hears why instead of a "150" that nothing follows.
  int16_t index = Index;
  int16_t reason = 4;
  std::string reply = "425 Can't open data connection.";
  events_.TransEnd(index, reason, reply);
  SendReply(Index, reply, false);
}

}  // namespace brevand
