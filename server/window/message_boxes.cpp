/*
 * Shows message boxes with Qt: show waits in exec until the box is closed, while notify leaves a
 * non-modal box open and returns.
 */
#include "message_boxes.h"

#include <QMessageBox>

namespace brevan {

namespace {

QMessageBox::Icon qtIcon(MessageIcon icon) {
  return icon == MessageIcon::Exclamation ? QMessageBox::Warning : QMessageBox::NoIcon;
}

}  // namespace

void QtMessageBoxes::show(const QString& text, const QString& caption, MessageIcon icon) {
  QMessageBox box(qtIcon(icon), caption, text, QMessageBox::Ok, parent_);
  box.exec();
}

void QtMessageBoxes::notify(const QString& text, const QString& caption, MessageIcon icon) {
  auto* box = new QMessageBox(qtIcon(icon), caption, text, QMessageBox::Ok, parent_);
  // The box deletes itself when closed, since nothing else holds it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

}  // namespace brevan
