#include "server_window.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <exception>

#include "netlet_errors.h"
#include "password_hash.h"
#include "runtime_error.h"

namespace brevan {

namespace {

// The window is laid out in twips, at 15 twips to a pixel.
constexpr int px(int twips) {
  return (twips * 2 + 15) / 30;
}
QRect twipsRect(int left, int top, int width, int height) {
  return QRect(px(left), px(top), px(width), px(height));
}

// The list box's tab stop for the directory column, in dialog units: a quarter of the average
// width of the letters A to Z and a to z, as the dialog units of the original toolkit were.
constexpr int kDirectoryTabStop = 50;
int dialogUnitsToPixels(const QFont& font, int units) {
  static const QString kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  int average = QFontMetrics(font).horizontalAdvance(kLetters) / 52;
  return units * average / 4;
}

// Pixels kept between a label and its neighbour.
constexpr int kLabelGap = 8;

// Shows "*" for each password character, whatever the platform style would draw.
class StarPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// A label that sizes itself to its text, keeping the edge its alignment names where the
// designer put it.
void fitLabel(QLabel* label, const QRect& design) {
  QSize size = label->sizeHint();
  int left = design.left();
  Qt::Alignment align = label->alignment();
  if (align & Qt::AlignRight)
    left = design.left() + design.width() - size.width();
  else if (align & Qt::AlignHCenter)
    left = design.left() + (design.width() - size.width()) / 2;
  label->setGeometry(left, design.top(), size.width(), size.height());
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, Qt::Alignment align,
                  const QRect& design) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setAlignment(align | Qt::AlignVCenter);
  label->setProperty("designRect", design);
  fitLabel(label, design);
  return label;
}

QLineEdit* makeTextBox(QWidget* parent, const char* name, const QRect& geometry) {
  auto* text = new QLineEdit(parent);
  text->setObjectName(name);
  text->setGeometry(geometry);
  return text;
}

QString operatorHome() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') return QString::fromLocal8Bit(home);
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return QString::fromLocal8Bit(entry->pw_dir);
  }
  return "/";
}

QIcon makeWindowIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(1, 1, 30, 30, 6, 6);
  painter.setPen(QPen(Qt::white, 3));
  painter.drawLine(11, 7, 11, 25);
  painter.drawLine(6, 12, 11, 7);
  painter.drawLine(16, 12, 11, 7);
  painter.drawLine(21, 7, 21, 25);
  painter.drawLine(16, 20, 21, 25);
  painter.drawLine(26, 20, 21, 25);
  return QIcon(pixmap);
}

// One log row per line: a multi-line reply is shown on one row.
QString logRowText(const std::string& msg) {
  QString text = QString::fromStdString(msg);
  text.replace("\r\n", " ");
  text.replace('\r', ' ');
  text.replace('\n', ' ');
  return text;
}

brevand::ftpd::Options engineOptions(const ProgramOptions& options) {
  brevand::ftpd::Options engine;
  engine.codePage = options.codePage;
  return engine;
}

}  // namespace

ServerWindow::ServerWindow(const ProgramOptions& options, UserTable& users, MessageBoxes* boxes)
    : port_(options.port),
      users_(users),
      ownBoxes_(boxes != nullptr ? nullptr : std::make_unique<QtMessageBoxes>(this)),
      boxes_(boxes != nullptr ? *boxes : *ownBoxes_),
      loopHost_(loop_),
      codePage_(options.codePage),
      router_(users_, *this, codePage_, options.contact),
      face_(this, boxes_) {
  setObjectName("brevan");
  setWindowTitle("FTP SERVER 1.14 (C) brevan developers");
  setWindowIcon(makeWindowIcon());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  QFont font = this->font();
  font.setPixelSize(12);
  setFont(font);
  QRect frame = twipsRect(2490, 2160, 8820, 5235);
  move(frame.topLeft());
  setFixedSize(frame.size());

  createControls();

  ftpd1_ = std::make_unique<brevand::ftpd>(loop_, router_, &face_, engineOptions(options));
  router_.attach(*ftpd1_);
  QWidget* faceWidget = face_.widget();
  faceWidget->setGeometry(QRect(QPoint(px(4800), px(2520)), faceWidget->sizeHint()));
  ftpd1_->Resize(faceWidget->width(), faceWidget->height());

  showCopyright(QString::fromStdString(ftpd1_->Copyright()));

  for (const UserRow& row : users_.rows()) appendUserRow(row);
}

ServerWindow::~ServerWindow() = default;

void ServerWindow::createControls() {
  // Created in focus order, so the tab chain runs List1, Text1, Text2, Text3, Command1,
  // Command2, List2.
  List1 = new QListWidget(this);
  List1->setObjectName("List1");
  List1->setGeometry(twipsRect(240, 2880, 8340, 2220));
  List1->setUniformItemSizes(true);
  List1->setSelectionMode(QAbstractItemView::SingleSelection);

  Text1 = makeTextBox(this, "Text1", twipsRect(6300, 540, 2000, 350));
  Text1->setText("anonymous");
  Text1->setMaxLength(10);

  Text2 = makeTextBox(this, "Text2", twipsRect(6300, 1020, 2000, 350));
  Text2->setMaxLength(10);
  auto* starStyle = new StarPasswordStyle;
  starStyle->setParent(Text2);
  Text2->setStyle(starStyle);
  Text2->setEchoMode(QLineEdit::Password);

  Text3 = makeTextBox(this, "Text3", twipsRect(6300, 1500, 2000, 350));
  Text3->setText(operatorHome());

  Command1 = new QPushButton("Add/Update", this);
  Command1->setObjectName("Command1");
  Command1->setGeometry(twipsRect(5040, 2040, 1500, 360));
  Command1->setDefault(true);

  Command2 = new QPushButton("Delete", this);
  Command2->setObjectName("Command2");
  Command2->setGeometry(twipsRect(6840, 2040, 1500, 360));

  List2 = new QTreeWidget(this);
  List2->setObjectName("List2");
  List2->setGeometry(twipsRect(240, 420, 4395, 2220));
  List2->setColumnCount(2);
  List2->setHeaderHidden(true);
  List2->setRootIsDecorated(false);
  List2->setIndentation(0);
  List2->setUniformRowHeights(true);
  List2->setAllColumnsShowFocus(true);
  List2->setSelectionMode(QAbstractItemView::SingleSelection);
  List2->setColumnWidth(0, dialogUnitsToPixels(font(), kDirectoryTabStop));

  QWidget::setTabOrder(List1, Text1);
  QWidget::setTabOrder(Text1, Text2);
  QWidget::setTabOrder(Text2, Text3);
  QWidget::setTabOrder(Text3, Command1);
  QWidget::setTabOrder(Command1, Command2);
  QWidget::setTabOrder(Command2, List2);
  List1->setFocus();

  Label1 = makeLabel(this, "Label1", "ユーザー名", Qt::AlignLeft, twipsRect(360, 120, 900, 180));
  Label2 =
      makeLabel(this, "Label2", "ディレクトリ", Qt::AlignHCenter, twipsRect(1590, 120, 885, 180));
  Label3 = makeLabel(this, "Label3", "ユーザー名", Qt::AlignRight, twipsRect(5100, 600, 900, 180));
  Label4 = makeLabel(this, "Label4", "パスワード", Qt::AlignRight, twipsRect(5190, 1080, 810, 180));
  Label5 =
      makeLabel(this, "Label5", "ディレクトリ", Qt::AlignRight, twipsRect(5145, 1560, 855, 180));
  Label7 = makeLabel(this, "Label7", "Label7", Qt::AlignRight, twipsRect(7920, 120, 495, 180));

  connect(Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
  connect(Command2, &QPushButton::clicked, this, [this] { Command2_Click(); });
  connect(List2, &QTreeWidget::itemSelectionChanged, this, [this] { List2_Click(); });
}

void ServerWindow::showCopyright(const QString& notice) {
  // Label7 grows leftwards from its right edge; a notice longer than the room beside the
  // "ディレクトリ" heading is cut short, and the whole notice stays in its tool tip.
  QRect design = Label7->property("designRect").toRect();
  int room = design.left() + design.width() - (px(1590 + 885) + kLabelGap);
  QString shown = QFontMetrics(Label7->font()).elidedText(notice, Qt::ElideRight, room);
  Label7->setText(shown);
  Label7->setToolTip(shown == notice ? QString() : notice);
  fitLabel(Label7, design);
}

bool ServerWindow::start() {
  try {
    ftpd1_->StartFtpd(port_);
    return true;
  } catch (const brevand::RuntimeError& error) {
    startFailed_ = true;
    show();
    if (error.number() == brevand::kWsaAddressInUse) {
      boxes_.show("FTPサーバーがすでに立ち上がっていませんか？", "ADDRESS IN USED",
                  MessageIcon::Exclamation);
    } else {
      boxes_.show("TELVOXでエラーが発生しました。", QString::number(error.number()),
                  MessageIcon::Exclamation);
    }
    return false;
  }
}

void ServerWindow::AddLog(const std::string& Msg) {
  List1->addItem(logRowText(Msg));
  List1->setCurrentRow(List1->count() - 1);
  // Trimmed in blocks, so a busy server does not pay for one removal per line.
  while (List1->count() > kLogLimit) List1->model()->removeRows(0, kLogTrim);
}

void ServerWindow::keyPressEvent(QKeyEvent* event) {
  // Enter presses the focused button, or else the default button Command1: the boxes and lists
  // pass Enter on to the window.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    (focused != nullptr ? focused : Command1)->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ServerWindow::Command1_Click() {
  QString typed = Text3->text();
  std::optional<std::string> directory = canonicalDirectory(typed.toStdString());
  if (!directory) {
    boxes_.show("このディレクトリは指定できません。" + typed, kProgramTitle, MessageIcon::None);
    return;
  }
  Text3->setText(QString::fromStdString(*directory));

  // Only the hash is kept: the table never holds the password itself.
  std::string hash;
  if (!Text2->text().isEmpty()) {
    try {
      hash = hashPassword(Text2->text().toStdString());
    } catch (const std::exception&) {
      boxes_.show("The password could not be stored.", kProgramTitle, MessageIcon::Exclamation);
      return;
    }
  }
  UserRow row{Text1->text().toStdString(), *directory, std::move(hash)};
  int old = users_.Find(row.name);
  if (old >= 0) removeUserRow(old);
  users_.AddOrUpdate(row);
  appendUserRow(row);
}

void ServerWindow::Command2_Click() {
  QList<QTreeWidgetItem*> selected = List2->selectedItems();
  if (selected.isEmpty()) {
    boxes_.show("削除するユーザーを選択してください", "DELTE USER", MessageIcon::Exclamation);
    return;
  }
  removeUserRow(List2->indexOfTopLevelItem(selected.front()));
}

void ServerWindow::List2_Click() {
  QList<QTreeWidgetItem*> selected = List2->selectedItems();
  if (selected.isEmpty()) return;
  int row = List2->indexOfTopLevelItem(selected.front());
  if (row < 0 || static_cast<size_t>(row) >= users_.rows().size()) return;
  const UserRow& user = users_.rows()[static_cast<size_t>(row)];
  Text1->setText(QString::fromStdString(user.name));
  Text3->setText(QString::fromStdString(user.directory));
  // The password cannot be shown back: only its hash is kept.
  Text2->clear();
}

void ServerWindow::appendUserRow(const UserRow& row) {
  auto* item = new QTreeWidgetItem(
      QStringList{QString::fromStdString(row.name), QString::fromStdString(row.directory)});
  List2->addTopLevelItem(item);
}

void ServerWindow::removeUserRow(int row) {
  // List2's rows mirror the table's one for one. A removed row leaves nothing selected, and the
  // text boxes keep what they show.
  {
    const QSignalBlocker blocker(List2);
    delete List2->takeTopLevelItem(row);
    List2->clearSelection();
  }
  users_.Remove(row);
}

}  // namespace brevan
