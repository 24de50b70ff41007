/*
 * Inserts text into the view through a cursor of its own, then puts the operator's selection and
 * scroll position back. Painting is off in between, so the intermediate states don't flicker.
 */
#include "rich_edit_ex.h"

#include <QScrollBar>
#include <QTextCursor>

namespace nim::varnel {

CRichEditEx::CRichEditEx(QWidget* parent) : QPlainTextEdit(parent) {}

void CRichEditEx::StreamText(QString text, bool replace, bool updateNow, bool rich) {
  const int firstLine = verticalScrollBar()->value();
  const int firstColumn = horizontalScrollBar()->value();
  const QTextCursor kept = textCursor();
  const int anchor = kept.anchor();
  const int position = kept.position();
  const bool updates = updatesEnabled();
  setUpdatesEnabled(false);

  QTextCursor cursor(document());
  if (replace)
    cursor.select(QTextCursor::Document);
  else
    cursor.movePosition(QTextCursor::End);
  if (rich)
    cursor.insertHtml(text);
  else
    cursor.insertText(text);
  text.clear();

  // Appending leaves every earlier position where it was, so the numbers
  // remembered above still name the operator's selection.
  QTextCursor restored(document());
  if (!replace) {
    // Anchor first, then position, keeps the direction of the selection: anchor 12 with position 5
    // still extends backwards.
    restored.setPosition(anchor);
    restored.setPosition(position, QTextCursor::KeepAnchor);
  }
  setTextCursor(restored);
  // Set after setTextCursor, which may scroll to the caret. A value beyond the range of a shorter
  // replacement text is clamped by the scroll bar.
  verticalScrollBar()->setValue(firstLine);
  horizontalScrollBar()->setValue(replace ? 0 : firstColumn);
  setUpdatesEnabled(updates);
  if (updateNow) viewport()->repaint();
}

}  // namespace nim::varnel
