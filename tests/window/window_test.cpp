/*
 * Drives the server window through its own widgets with QtTest: each test builds a Harness that
 * owns the options, a user table, recording message boxes and the window, declared in that order
 * so the window is destroyed before the objects it was handed. Controls are found by object name,
 * filled by typing or setText, and pressed with simulated clicks and keys, and what List2 shows is
 * compared row by row with the user table. Directory paths come from a Dirs tree whose base is
 * canonical so they match what the window reports. The last tests start the engine and talk to it
 * over loopback with TestClient, waiting through QTRY macros so Qt's loop keeps running in the
 * same thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <string>

#include "control_face.h"
#include "password_hash.h"
#include "recording_message_boxes.h"
#include "server_window.h"
#include "test_client.h"

namespace brevan {
namespace {

// One window over its own user table, with message boxes that only record.
struct Harness {
  // The port is passed as text in the options before the window is built; the default "0" is what
  // the started-engine test runs with.
  explicit Harness(const std::string& port = "0") {
    options.port = port;
    window = std::make_unique<ServerWindow>(options, users, &boxes);
    window->show();
  }

  template <typename T>
  T* control(const char* name) const {
    // qFatal aborts the whole run instead of returning null, so a renamed control stops the tests
    // with its name.
    T* found = window->findChild<T*>(name);
    if (found == nullptr) qFatal("no control %s", name);
    return found;
  }
  QLineEdit* text(const char* name) const { return control<QLineEdit>(name); }
  QTreeWidget* list2() const { return control<QTreeWidget>("List2"); }
  QListWidget* list1() const { return control<QListWidget>("List1"); }

  // Fills the three boxes and presses Add/Update.
  void addUser(const QString& name, const QString& directory, const QString& password = {}) {
    text("Text1")->setText(name);
    text("Text2")->setText(password);
    text("Text3")->setText(directory);
    QTest::mouseClick(control<QPushButton>("Command1"), Qt::LeftButton);
  }
  // Clicks the centre of the row's visual rectangle on the viewport, so selection goes through the
  // same mouse handling as a user's click.
  void clickRow(int row) const {
    QTreeWidgetItem* item = list2()->topLevelItem(row);
    QVERIFY(item != nullptr);
    QTest::mouseClick(list2()->viewport(), Qt::LeftButton, {},
                      list2()->visualItemRect(item).center());
  }
  // What List2 shows, one "name|directory" per row.
  QStringList shownRows() const {
    QStringList rows;
    for (int i = 0; i < list2()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = list2()->topLevelItem(i);
      rows << item->text(0) + "|" + item->text(1);
    }
    return rows;
  }
  // Uses the same "name|directory" form as shownRows so the two lists compare directly.
  QStringList tableRows() const {
    QStringList rows;
    for (const UserRow& row : users.rows()) {
      rows << QString::fromStdString(row.name + "|" + row.directory);
    }
    return rows;
  }

  ProgramOptions options;
  UserTable users;
  test::RecordingMessageBoxes boxes;
  std::unique_ptr<ServerWindow> window;
};

// A directory tree for one test; paths are canonical, as the window reports them.
struct Dirs {
  // Creates a and b but never "missing"; canonicalFilePath resolves any links in the temporary
  // path so expected strings match the window's canonical output.
  Dirs() {
    QDir root(tmp.path());
    root.mkpath("a");
    root.mkpath("b");
    base = QFileInfo(tmp.path()).canonicalFilePath();
  }
  QString operator()(const char* sub) const { return base + "/" + sub; }
  QTemporaryDir tmp;
  QString base;
};

}  // namespace

// Each private slot runs as one test case, in declaration order, with its own Harness.
class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void controlsFollowTheDesign();
  void addUpdateReplacesWholeNamesIgnoringCaseAndMovesTheRowToTheEnd();
  void addUpdateRefusesAMissingDirectory();
  void passwordIsStoredOnlyAsAHashAndRowClickFillsTheBoxes();
  void deleteNeedsASelectionAndKeepsTheBoxes();
  void logDropsTo1001RowsAfterThe2001stLine();
  void takenPortShowsAddressInUse();
  void startedEngineServesAUserAddedInTheWindow();
  void engineSystemErrorDoesNotBlock();
};

void WindowTest::controlsFollowTheDesign() {
  Harness h;
  ServerWindow& w = *h.window;
  QCOMPARE(w.objectName(), QString("brevan"));
  QVERIFY(w.windowTitle().startsWith("FTP SERVER 1.14 "));
  QCOMPARE(w.minimumSize(), QSize(588, 349));
  QCOMPARE(w.maximumSize(), QSize(588, 349));
  QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));

  // Twips at 15 to a pixel.
  const std::pair<const char*, QRect> geometry[] = {
      {"List2", QRect(16, 28, 293, 148)},     {"Text1", QRect(420, 36, 133, 23)},
      {"Text2", QRect(420, 68, 133, 23)},     {"Text3", QRect(420, 100, 133, 23)},
      {"Command1", QRect(336, 136, 100, 24)}, {"Command2", QRect(456, 136, 100, 24)},
      {"List1", QRect(16, 192, 556, 148)},
  };
  // Every control must sit at exactly this rectangle; the window size is fixed at 588 by 349.
  for (const auto& [name, rect] : geometry) {
    QCOMPARE(h.control<QWidget>(name)->geometry(), rect);
  }

  // Labels size themselves to their text, keeping the edge their alignment names.
  const std::tuple<const char*, const char*, int, int> labels[] = {
      {"Label1", "ユーザー名", 24, -1},    {"Label2", "ディレクトリ", -1, -1},
      {"Label3", "ユーザー名", -1, 400},   {"Label4", "パスワード", -1, 400},
      {"Label5", "ディレクトリ", -1, 400},
  };
  // -1 means that edge is not checked: left-aligned labels check x, right-aligned ones check x +
  // width.
  for (const auto& [name, caption, left, right] : labels) {
    QLabel* label = h.control<QLabel>(name);
    QCOMPARE(label->text(), QString(caption));
    if (left >= 0) QCOMPARE(label->x(), left);
    if (right >= 0) QCOMPARE(label->x() + label->width(), right);
  }
  // The engine's notice, whole or cut short beside the directory heading with the whole in
  // its tool tip.
  QLabel* label7 = h.control<QLabel>("Label7");
  const QString notice = QString::fromStdString(w.engine().Copyright());
  QVERIFY(!notice.isEmpty());
  // Label7 is either the whole notice or shortened with the whole text in its tool tip; either way
  // its right edge ends at 561.
  QCOMPARE(label7->toolTip().isEmpty() ? label7->text() : label7->toolTip(), notice);
  QCOMPARE(label7->x() + label7->width(), 561);
  QVERIFY(label7->x() > h.control<QLabel>("Label2")->geometry().right());

  QCOMPARE(h.text("Text1")->text(), QString("anonymous"));
  QCOMPARE(h.text("Text2")->text(), QString());
  QCOMPARE(h.text("Text3")->text(), QDir::homePath());
  // Typing 13 letters keeps 10, so Text2 is limited to 10 characters like Text1.
  QTest::keyClicks(h.text("Text2"), "abcdefghijklm");
  QCOMPARE(h.text("Text2")->text(), QString("abcdefghij"));
  QCOMPARE(h.text("Text1")->maxLength(), 10);
  QCOMPARE(h.text("Text2")->echoMode(), QLineEdit::Password);
  QCOMPARE(h.text("Text2")->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                               h.text("Text2")),
           int('*'));
  QVERIFY(h.control<QPushButton>("Command1")->isDefault());
  QCOMPARE(h.list2()->columnCount(), 2);

  const QStringList focusable{"List1", "Text1", "Text2", "Text3", "List2", "Command1", "Command2"};
  QStringList chain;
  QWidget* at = h.list1();
  // Walks the focus chain from List1 for at most 100 steps, keeping the first visit of each named
  // control, so unnamed inner widgets do not affect the tab order checked below.
  for (int i = 0; i < 100 && chain.size() < 7; ++i) {
    at = at->nextInFocusChain();
    if (focusable.contains(at->objectName()) && !chain.contains(at->objectName())) {
      chain << at->objectName();
    }
  }
  QCOMPARE(chain,
           QStringList({"Text1", "Text2", "Text3", "Command1", "Command2", "List2", "List1"}));
}

// "Anonymous" replaces the "anonymous" row because names match ignoring case, and the row moves to
// the end.
void WindowTest::addUpdateReplacesWholeNamesIgnoringCaseAndMovesTheRowToTheEnd() {
  Dirs dirs;
  Harness h;
  h.addUser("anonymous", dirs("a"));
  h.addUser("bob", dirs("a"));
  h.addUser("Anonymous", dirs("b") + "/");
  QCOMPARE(h.text("Text3")->text(), dirs("b"));  // the trailing separator is dropped
  QCOMPARE(h.shownRows(), QStringList({"bob|" + dirs("a"), "Anonymous|" + dirs("b")}));

  // Only whole names match: ann goes beside anna. Enter in a box presses Add/Update.
  h.addUser("anna", dirs("a") + "/../a/.");
  h.text("Text1")->setText("ann");
  QTest::keyClick(h.text("Text1"), Qt::Key_Return);
  QCOMPARE(h.shownRows(), QStringList({"bob|" + dirs("a"), "Anonymous|" + dirs("b"),
                                       "anna|" + dirs("a"), "ann|" + dirs("a")}));
  QCOMPARE(h.tableRows(), h.shownRows());
  QVERIFY(h.boxes.boxes.empty());
}

void WindowTest::addUpdateRefusesAMissingDirectory() {
  Dirs dirs;
  Harness h;
  h.addUser("anonymous", dirs("a"));
  // The typed text keeps its trailing slash, and the box repeats it exactly as typed.
  const QString typed = dirs("missing") + "/";
  h.addUser("anonymous", typed);
  QCOMPARE(h.boxes.boxes.size(), size_t(1));
  const test::RecordedBox& box = h.boxes.boxes.front();
  QCOMPARE(box.text, "このディレクトリは指定できません。" + typed);
  QCOMPARE(box.caption, QString("brevan"));
  QCOMPARE(box.icon, MessageIcon::None);
  // After the refusal Text3 keeps the typed path and the table keeps its one earlier row.
  QCOMPARE(h.text("Text3")->text(), typed);
  QCOMPARE(h.shownRows(), QStringList({"anonymous|" + dirs("a")}));
  QCOMPARE(h.tableRows(), h.shownRows());
}

void WindowTest::passwordIsStoredOnlyAsAHashAndRowClickFillsTheBoxes() {
  Dirs dirs;
  Harness h;
  h.addUser("alice", dirs("a"), "Secret9");
  h.addUser("anonymous", dirs("b"));
  const UserRow& alice = h.users.rows()[0];
  // The stored value is a "$6$" crypt string that verifyPassword accepts for the typed password;
  // neither List2 column shows the password or the hash.
  QVERIFY(QString::fromStdString(alice.passwordHash).startsWith("$6$"));
  QVERIFY(verifyPassword(alice.passwordHash, "Secret9"));
  for (int col = 0; col < h.list2()->columnCount(); ++col) {
    QVERIFY(!h.list2()->topLevelItem(0)->text(col).contains("Secret9"));
    QVERIFY(!h.list2()->topLevelItem(0)->text(col).contains("$6$"));
  }

  // Text2 is filled first so the check proves a row click clears it.
  h.text("Text2")->setText("typed");
  h.clickRow(0);
  QCOMPARE(h.text("Text1")->text(), QString("alice"));
  QCOMPARE(h.text("Text3")->text(), dirs("a"));
  QCOMPARE(h.text("Text2")->text(), QString());  // the password cannot be shown back
  h.clickRow(1);
  QCOMPARE(h.text("Text1")->text(), QString("anonymous"));
  QCOMPARE(h.text("Text3")->text(), dirs("b"));
  QCOMPARE(h.text("Text2")->text(), QString());
}

void WindowTest::deleteNeedsASelectionAndKeepsTheBoxes() {
  Dirs dirs;
  Harness h;
  h.addUser("alice", dirs("a"));
  h.addUser("bob", dirs("b"));
  // Delete with nothing selected shows an exclamation box and removes no row.
  QTest::mouseClick(h.control<QPushButton>("Command2"), Qt::LeftButton);
  QCOMPARE(h.boxes.boxes.size(), size_t(1));
  QCOMPARE(h.boxes.boxes[0].text, QString("削除するユーザーを選択してください"));
  QCOMPARE(h.boxes.boxes[0].caption, QString("DELTE USER"));
  QCOMPARE(h.boxes.boxes[0].icon, MessageIcon::Exclamation);
  QCOMPARE(h.users.rows().size(), size_t(2));

  h.clickRow(0);
  QTest::mouseClick(h.control<QPushButton>("Command2"), Qt::LeftButton);
  QCOMPARE(h.shownRows(), QStringList({"bob|" + dirs("b")}));
  QCOMPARE(h.tableRows(), h.shownRows());
  // The removed user's name and directory stay in the boxes, so Add/Update can put the row back.
  QCOMPARE(h.text("Text1")->text(), QString("alice"));
  QCOMPARE(h.text("Text3")->text(), dirs("a"));
  QVERIFY(h.list2()->selectedItems().isEmpty());

  // Nothing is selected after the removal, so a second Delete asks again.
  QTest::mouseClick(h.control<QPushButton>("Command2"), Qt::LeftButton);
  QCOMPARE(h.boxes.boxes.size(), size_t(2));
  QCOMPARE(h.users.rows().size(), size_t(1));
}

void WindowTest::logDropsTo1001RowsAfterThe2001stLine() {
  Harness h;
  QListWidget* log = h.list1();
  const int before = log->count();  // the engine may already have said something
  for (int i = before; i < 2000; ++i) h.window->AddLog("line " + std::to_string(i));
  QCOMPARE(log->count(), 2000);
  QCOMPARE(log->currentRow(), 1999);
  h.window->AddLog("line 2000");
  QCOMPARE(log->count(), 1001);
  QCOMPARE(log->item(0)->text(), QString("line 1000"));
  QCOMPARE(log->item(1000)->text(), QString("line 2000"));
  QCOMPARE(log->currentRow(), 1000);
  QVERIFY(log->item(1000)->isSelected());
}

void WindowTest::takenPortShowsAddressInUse() {
  // Holds a loopback port in LISTEN so the window's start fails on it.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  QVERIFY(taken >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  QCOMPARE(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  QCOMPARE(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);

  Harness h(std::to_string(ntohs(addr.sin_port)));
  // The window is hidden first so the check below shows the failed start makes it visible again.
  h.window->hide();
  QVERIFY(!h.window->start());
  ::close(taken);
  QVERIFY(h.window->startFailed());
  // A failed start leaves exit code 1 and one exclamation box.
  QCOMPARE(h.window->exitCode(), 1);
  QVERIFY(h.window->isVisible());
  QCOMPARE(h.boxes.boxes.size(), size_t(1));
  QCOMPARE(h.boxes.boxes[0].text, QString("FTPサーバーがすでに立ち上がっていませんか？"));
  QCOMPARE(h.boxes.boxes[0].caption, QString("ADDRESS IN USED"));
  QCOMPARE(h.boxes.boxes[0].icon, MessageIcon::Exclamation);
}

void WindowTest::startedEngineServesAUserAddedInTheWindow() {
  Dirs dirs;
  Harness h;
  QVERIFY(h.window->start());
  QCOMPARE(h.window->exitCode(), 0);
  const int port = h.window->engine().ListeningPort();
  QVERIFY(port > 0);
  h.addUser("alice", dirs("a"), "Secret9");

  // Only Qt's own loop runs here: every reply proves that the window hosts the engine's loop.
  auto lastLine = [](test::TestClient& client) {
    std::vector<std::string> lines = client.lines();
    return lines.empty() ? std::string() : lines.back();
  };
  test::TestClient client;
  QVERIFY(client.connect(port));
  QTRY_VERIFY_WITH_TIMEOUT(lastLine(client).rfind("220 ", 0) == 0, 5000);
  client.clear();
  QVERIFY(client.sendLine("USER ALICE"));
  QTRY_VERIFY_WITH_TIMEOUT(lastLine(client).rfind("331", 0) == 0, 5000);
  client.clear();
  // USER in upper case gets 331 for the user added as alice, but a password differing only in case
  // is refused with 530.
  QVERIFY(client.sendLine("PASS secret9"));
  QTRY_COMPARE_WITH_TIMEOUT(lastLine(client), std::string("530 Login incorrect."), 5000);
  client.clear();
  // Both lines go out at once; the wait is for the 230 reply, which names the user as typed.
  QVERIFY(client.sendLine("USER ALICE"));
  QVERIFY(client.sendLine("PASS Secret9"));
  QTRY_COMPARE_WITH_TIMEOUT(lastLine(client), std::string("230 User ALICE logged in."), 5000);
  client.clear();
  QVERIFY(client.sendLine("PWD"));
  QTRY_VERIFY_WITH_TIMEOUT(lastLine(client).rfind("257 ", 0) == 0, 5000);

  // The trace reached the log list, without the password.
  QListWidget* log = h.list1();
  // Waits until the PWD reply reaches the last log row, then checks no row carries the password.
  QTRY_VERIFY_WITH_TIMEOUT(log->count() > 0 && log->item(log->count() - 1)->text().contains("257"),
                           5000);
  for (int i = 0; i < log->count(); ++i) {
    QVERIFY2(!log->item(i)->text().contains("Secret9"), qPrintable(log->item(i)->text()));
  }
}

void WindowTest::engineSystemErrorDoesNotBlock() {
  // The engine reports from inside its own events: its box goes through notify, never a
  // nested event loop.
  QWidget window;
  test::RecordingMessageBoxes recorded;
  // A face built over recording boxes shows the engine's message through notify with the
  // exclamation icon, never as a blocking box.
  QtControlFace face(&window, recorded);
  face.showMessage("NETLET4_Sent()でシステムエラーを検出しました。", "SYSTEM ERROR");
  QCOMPARE(recorded.boxes.size(), size_t(1));
  QCOMPARE(recorded.boxes[0].text, QString("NETLET4_Sent()でシステムエラーを検出しました。"));
  QCOMPARE(recorded.boxes[0].caption, QString("SYSTEM ERROR"));
  QCOMPARE(recorded.boxes[0].icon, MessageIcon::Exclamation);
  QVERIFY(!recorded.boxes[0].blocking);

  // The real box returns at once (a blocking one would hang here) and stays on screen.
  window.show();
  QtMessageBoxes real(&window);
  // notify returns at once with a non-modal box parented to the window, so the test can find it,
  // check it and close it.
  real.notify("text", "SYSTEM ERROR", MessageIcon::Exclamation);
  auto* box = window.findChild<QMessageBox*>();
  QVERIFY(box != nullptr);
  QVERIFY(box->isVisible());
  QVERIFY(!box->isModal());
  QCOMPARE(box->windowTitle(), QString("SYSTEM ERROR"));
  QCOMPARE(box->text(), QString("text"));
  QCOMPARE(box->icon(), QMessageBox::Warning);
  box->close();
}

}  // namespace brevan

// QTEST_MAIN creates the application and runs every private slot; the moc include is needed
// because the Q_OBJECT class lives in this file.
QTEST_MAIN(brevan::WindowTest)
#include "window_test.moc"
