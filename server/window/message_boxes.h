// Every message box of the window goes through MessageBoxes, so the tests can read the text and
// caption of a box without a dialog that waits for a click.
#pragma once

#include <QString>

class QWidget;

namespace brevan {

enum class MessageIcon { None, Exclamation };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // A modal box with an OK button; returns when the operator has closed it.
  virtual void show(const QString& text, const QString& caption, MessageIcon icon) = 0;
  // The same box, but returns at once: for reports raised from inside engine events, which must
  // not run a nested event loop.
  virtual void notify(const QString& text, const QString& caption, MessageIcon icon) = 0;
};

// Qt message boxes over a parent window. The parent is not owned and must outlive the boxes.
class QtMessageBoxes : public MessageBoxes {
 public:
  explicit QtMessageBoxes(QWidget* parent = nullptr) : parent_(parent) {}
  void setParent(QWidget* parent) { parent_ = parent; }
  void show(const QString& text, const QString& caption, MessageIcon icon) override;
  void notify(const QString& text, const QString& caption, MessageIcon icon) override;

 private:
  QWidget* parent_;
};

}  // namespace brevan
