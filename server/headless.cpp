#include "headless.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "code_page.h"
#include "event_loop.h"
#include "ftpd.h"
#include "log_sink.h"
#include "runtime_error.h"
#include "session_router.h"

namespace brevan {

namespace {

// Log lines collect during a loop turn and go out in one write at its end, so a busy server
// does not pay a system call per line, yet every line is out before the loop waits again.
class StdoutLog : public LogSink, private brevand::Deferrable {
 public:
  explicit StdoutLog(brevand::EventLoop& loop) : loop_(loop) {}
  ~StdoutLog() override { flush(); }

  void AddLog(const std::string& Msg) override {
    // Client text reaches the log: keep terminal control characters out of it.
    size_t start = pending_.size();
    pending_ += Msg;
    for (size_t i = start; i < pending_.size(); ++i) {
      unsigned char u = static_cast<unsigned char>(pending_[i]);
      if (u < 0x20 || u == 0x7f) pending_[i] = '?';
    }
    pending_ += '\n';
    defer(loop_);
  }

  void flush() {
    size_t done = 0;
    while (done < pending_.size()) {
      ssize_t n = ::write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    pending_.clear();
  }

 private:
  void runDeferred() override { flush(); }

  brevand::EventLoop& loop_;
  std::string pending_;
};

// The engine's face when there is no window: its message boxes become log lines.
class LogFace : public brevand::ControlFace {
 public:
  explicit LogFace(LogSink& log) : log_(log) {}
  void setLabelCaption(const std::string&) override {}
  void setLabelGeometry(int, int, int, int) override {}
  void showMessage(const std::string& text, const std::string& title) override {
    log_.AddLog(title + ": " + text);
  }

 private:
  LogSink& log_;
};

}  // namespace

int runHeadless(const ProgramOptions& options, const UserTable& users) {
  brevand::EventLoop loop;
  StdoutLog log(loop);
  LogFace face(log);
  try {
    brevand::CodePage codePage(options.codePage);
    SessionRouter router(users, log, codePage, options.contact);
    brevand::ftpd::Options engineOptions;
    engineOptions.codePage = options.codePage;
    brevand::ftpd engine(loop, router, &face, engineOptions);
    router.attach(engine);
    try {
      engine.StartFtpd(options.port);
    } catch (const brevand::RuntimeError& e) {
      log.flush();
      if (e.number() == 10048)
        std::cerr << "brevan: port " << options.port << " is already in use (another server?)\n";
      else
        std::cerr << "brevan: cannot listen on port " << options.port << ": " << e.what() << " ("
                  << e.number() << ")\n";
      return 1;
    }
    log.AddLog("listening on port " + std::to_string(engine.ListeningPort()));

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    loop.watch(signalFd, brevand::EventLoop::kReadable, [&](uint32_t) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) > 0) {
        log.AddLog("stopping on signal " + std::to_string(info.ssi_signo));
        loop.stop();
      }
    });
    loop.run();
    loop.unwatch(signalFd);
    ::close(signalFd);
    engine.StopFtpd();
  } catch (const brevand::RuntimeError& e) {
    log.flush();
    std::cerr << "brevan: " << e.what() << "\n";
    return 2;
  }
  log.flush();
  return 0;
}

}  // namespace brevan
