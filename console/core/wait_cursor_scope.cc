/*
 * Stacks and unstacks Qt's application override cursor, and makes that pair the default port of a
 * WaitCursorScope.
 */
#include "wait_cursor_scope.h"

#include <QCursor>
#include <QGuiApplication>

namespace nim::varnel {

void ShowAppWaitCursor(bool on) {
  if (on) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QGuiApplication::restoreOverrideCursor();
  }
}

WaitCursorScope::WaitCursorScope() : WaitCursorScope(ShowAppWaitCursor) {}

}  // namespace nim::varnel
