// ServerWindow: the window brevan. It owns the engine ftpd1 and everything that hosts it (the
// event loop, its Qt notifier, the session router and the engine's face), shows the user table
// in List2 and the engine's trace in List1, and lets the operator edit the table.
//
// Ownership: the user table and the message boxes (when given) belong to the caller and must
// outlive the window. The engine is destroyed before the router, the router before the loop.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <memory>
#include <string>

#include "code_page.h"
#include "control_face.h"
#include "event_loop.h"
#include "event_loop_host.h"
#include "ftpd.h"
#include "log_sink.h"
#include "message_boxes.h"
#include "options.h"
#include "session_router.h"
#include "user_table.h"

namespace brevan {

class ServerWindow : public QWidget, public LogSink {
 public:
  // The program's title, caption of its own messages.
  static constexpr const char* kProgramTitle = "brevan";
  static constexpr int kLogLimit = 2000;
  static constexpr int kLogTrim = 1000;

  // boxes null: the window shows real Qt message boxes. Throws brevand::RuntimeError when the
  // code page is unknown.
  ServerWindow(const ProgramOptions& options, UserTable& users, MessageBoxes* boxes = nullptr);
  ~ServerWindow() override;

  // Starts the engine on the configured port. On failure the window is shown with the reason,
  // and the program is to end with exitCode().
  bool start();
  bool startFailed() const { return startFailed_; }
  int exitCode() const { return startFailed_ ? 1 : 0; }
  brevand::ftpd& engine() { return *ftpd1_; }

  void AddLog(const std::string& Msg) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void createControls();
  void showCopyright(const QString& notice);
  void Command1_Click();
  void Command2_Click();
  void List2_Click();
  void appendUserRow(const UserRow& row);
  void removeUserRow(int row);

  std::string port_;
  UserTable& users_;
  std::unique_ptr<QtMessageBoxes> ownBoxes_;
  MessageBoxes& boxes_;
  bool startFailed_ = false;

  QListWidget* List1 = nullptr;
  QTreeWidget* List2 = nullptr;
  QLineEdit* Text1 = nullptr;
  QLineEdit* Text2 = nullptr;
  QLineEdit* Text3 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label7 = nullptr;
  QPushButton* Command1 = nullptr;
  QPushButton* Command2 = nullptr;

  brevand::EventLoop loop_;
  EventLoopHost loopHost_;
  brevand::CodePage codePage_;
  SessionRouter router_;
  QtControlFace face_;
  std::unique_ptr<brevand::ftpd> ftpd1_;
};

}  // namespace brevan
