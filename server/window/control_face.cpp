/*
 * Puts the engine's control on the window as a hidden widget with one label, and passes its
 * messages to the non-blocking notify box with a warning icon.
 */
#include "control_face.h"

namespace brevan {

QtControlFace::QtControlFace(QWidget* window, MessageBoxes& boxes)
    : face_(new QWidget(window)), label_(new QLabel(face_)), boxes_(boxes) {
  face_->setObjectName("ftpd1");
  label_->setObjectName("Label1");
  face_->hide();
}

void QtControlFace::setLabelCaption(const std::string& caption) {
  label_->setText(QString::fromStdString(caption));
}

void QtControlFace::setLabelGeometry(int left, int top, int width, int height) {
  label_->setGeometry(left, top, width, height);
}

// notify returns at once, as engine events need.
void QtControlFace::showMessage(const std::string& text, const std::string& title) {
  boxes_.notify(QString::fromStdString(text), QString::fromStdString(title),
                MessageIcon::Exclamation);
}

}  // namespace brevan
