// QtControlFace: what the engine shows of itself on the window, the control ftpd1. Its face is a
// hidden widget with one label (Label7 already shows the engine's notice); its "SYSTEM ERROR"
// reports go to the message boxes without blocking.
//
// Ownership: the face widget is a child of the window given at construction; the message boxes
// belong to the caller and must outlive the face.
#pragma once

#include <QLabel>
#include <QWidget>

#include "ftpd_events.h"
#include "message_boxes.h"

namespace brevan {

class QtControlFace : public brevand::ControlFace {
 public:
  QtControlFace(QWidget* window, MessageBoxes& boxes);
  QWidget* widget() const { return face_; }

  void setLabelCaption(const std::string& caption) override;
  void setLabelGeometry(int left, int top, int width, int height) override;
  void showMessage(const std::string& text, const std::string& title) override;

 private:
  QWidget* face_;
  QLabel* label_;
  MessageBoxes& boxes_;
};

}  // namespace brevan
