#pragma once
// A read-mostly text view that takes text at its end, or in place of its
// whole content, without moving the operator: the selection and the first
// visible line stay where they were while text arrives.

#include <QPlainTextEdit>
#include <QString>
#include <string>

namespace nim::varnel {

class CRichEditEx : public QPlainTextEdit {
 public:
  explicit CRichEditEx(QWidget* parent = nullptr);

  // Puts `text` at the end, or in place of everything with `replace`. The
  // selection and the first visible line are restored afterwards (after a
  // replace the caret goes to the start). `updateNow` repaints at once;
  // `rich` takes the text as rich text (HTML), otherwise as plain text.
  void StreamText(QString text, bool replace, bool updateNow, bool rich = false);
  void StreamText(const std::string& utf8, bool replace, bool updateNow, bool rich = false) {
    StreamText(QString::fromStdString(utf8), replace, updateNow, rich);
  }
};

}  // namespace nim::varnel
