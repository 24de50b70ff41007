/*
 * Turns a left click into a selection of one two-character part of the time text. The press only
 * records its position; the release maps that stored point to a character, and the character to
 * its part. A drag therefore selects by where it began, not by where it ended.
 */
#include "time_edit.h"

#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>

namespace nim::varnel {

std::optional<std::pair<int, int>> TimePartAt(int index) {
  // "hh:mm:ss AM": two characters per part, one separator after each.
  if (index < 0 || index > 10 || index % 3 == 2) return std::nullopt;
  // Index 4 gives 4 - 1 = 3, so the part is [3, 5); index 10 gives [9, 11).
  const int start = index - index % 3;
  return std::make_pair(start, start + 2);
}

CTimeEdit::CTimeEdit(QWidget* parent) : CRichEditEx(parent) {}

int CTimeEdit::CharacterAt(const QPoint& point) const {
  const int length = document()->characterCount() - 1;  // without the closing paragraph mark
  const int near = cursorForPosition(point).position();
  // The nearest caret position can lie on either side of the character clicked, so both neighbours
  // are tried.
  for (int index : {near - 1, near}) {
    if (index < 0 || index >= length) continue;
    QTextCursor before(document());
    before.setPosition(index);
    QTextCursor after(document());
    after.setPosition(index + 1);
    const QRect left = cursorRect(before);
    const QRect right = cursorRect(after);
    // The character's cell: from the caret before it to the caret after it,
    // on one line.
    if (left.top() != right.top() || point.y() < left.top() || point.y() > left.bottom()) continue;
    if (document()->characterAt(index) == QChar::ParagraphSeparator) continue;
    if (point.x() >= left.left() && point.x() < right.left()) return index;
  }
  return -1;
}

void CTimeEdit::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressPoint_ = event->position().toPoint();
    pressed_ = true;
  }
  CRichEditEx::mousePressEvent(event);
}

void CTimeEdit::mouseReleaseEvent(QMouseEvent* event) {
  // The base class goes first, so the selection made below is the last one set.
  CRichEditEx::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  const auto part = TimePartAt(CharacterAt(pressPoint_));
  if (!part) return;
  QTextCursor cursor(document());
  cursor.setPosition(part->first);
  cursor.setPosition(part->second, QTextCursor::KeepAnchor);
  setTextCursor(cursor);
}

}  // namespace nim::varnel
