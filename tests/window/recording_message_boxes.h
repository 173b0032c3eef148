// Message boxes that only remember what they were asked to show, so a test reads the text and
// caption without a dialog waiting for a click.
#pragma once

#include <vector>

#include "message_boxes.h"

namespace brevan::test {

struct RecordedBox {
  QString text;
  QString caption;
  MessageIcon icon;
  bool blocking;
};

class RecordingMessageBoxes : public MessageBoxes {
 public:
  void show(const QString& text, const QString& caption, MessageIcon icon) override {
    boxes.push_back({text, caption, icon, true});
  }
  void notify(const QString& text, const QString& caption, MessageIcon icon) override {
    boxes.push_back({text, caption, icon, false});
  }

  std::vector<RecordedBox> boxes;
};

}  // namespace brevan::test
