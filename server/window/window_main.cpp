/*
 * Runs the window mode. It builds a Qt application with a fixed one-entry argv, constructs the
 * ServerWindow, starts its engine and then enters the Qt event loop. A construction error goes to
 * stderr and gives status 1. A failed start returns the window's exit code without entering
 * exec(). When BREVAN_SCREENSHOT names a file, a zero-delay timer starts a bounded poll that saves
 * the window's picture once it is exposed and then ends the application.
 */
#include "window_main.h"

#include <QApplication>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "server_window.h"

namespace brevan {

namespace {

// 200 polls of 50 ms bound the wait at about 10 seconds; after that the picture is grabbed whether
// or not the window is exposed.
constexpr int kScreenshotPollMs = 50;
constexpr int kScreenshotPolls = 200;

// Polls, bounded, until the window is on screen, then saves its picture and ends the program.
void screenshotWhenExposed(ServerWindow& window, const QString& path, int pollsLeft) {
  QWindow* handle = window.windowHandle();
  // Reschedules only while the window is not yet exposed and polls remain; when the polls run out,
  // control falls through to the grab.
  if ((handle == nullptr || !handle->isExposed()) && pollsLeft > 0) {
    QTimer::singleShot(kScreenshotPollMs, &window, [&window, path, pollsLeft] {
      screenshotWhenExposed(window, path, pollsLeft - 1);
    });
    return;
  }
  bool saved = window.grab().save(path, "PNG");
  if (!saved) std::fprintf(stderr, "brevan: cannot save the screenshot\n");
  QApplication::exit(saved ? 0 : 1);
}

}  // namespace

int runWindow(const ProgramOptions& options, UserTable& users) {
  // QApplication keeps references to argc and argv, so both must live in this frame for as long as
  // app does.
  int argc = 1;
  char name[] = "brevan";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName(ServerWindow::kProgramTitle);

  std::unique_ptr<ServerWindow> window;
  try {
    window = std::make_unique<ServerWindow>(options, users);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brevan: %s\n", error.what());
    return 1;
  }
  if (!window->start()) return window->exitCode();
  window->show();

  if (const char* path = std::getenv("BREVAN_SCREENSHOT"); path != nullptr && path[0] != '\0') {
    // From inside the running loop: an exit asked for before exec() would be lost.
    QString file = QString::fromLocal8Bit(path);
    ServerWindow& shown = *window;
    QTimer::singleShot(0, &shown,
                       [&shown, file] { screenshotWhenExposed(shown, file, kScreenshotPolls); });
  }
  return app.exec();
}

}  // namespace brevan
