/*
 * Builds the four-tab sheet, routes F1 to onHelp and fits the sheet over a placeholder control.
 * CreateChildSheet comes first, since PlaceSheetInRect sets a geometry relative to the sheet's
 * parent; PlaceSheetOnControl finds the placeholder and passes its rectangle on.
 */
#include "admin_sheet.h"

#include <QKeyEvent>

namespace nim::varnel {

CAdminSheet::CAdminSheet(QWidget* parent, int firstPage, std::array<QWidget*, 4> pages) : QTabWidget(parent) {
  setWindowTitle(kCaption);
  setObjectName("adminSheet");
  for (size_t i = 0; i < pages.size(); ++i) {
    QWidget* page = pages[i] ? pages[i] : new QWidget;
    addTab(page, kPageCaptions[i]);
  }
  if (firstPage >= 0 && firstPage < count()) setCurrentIndex(firstPage);
}

bool CAdminSheet::event(QEvent* event) {
  // Claim F1 before any window shortcut takes it, so the key reaches the
  // sheet from whichever control has the focus.
  if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
    event->accept();
    return true;
  }
  return QTabWidget::event(event);
}

void CAdminSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    if (onHelp) onHelp();
    // Accepted even when onHelp is empty, so F1 does not travel on to the parent.
    event->accept();
    return;
  }
  QTabWidget::keyPressEvent(event);
}

bool CreateChildSheet(QWidget* parent, QTabWidget* sheet) {
  if (!parent || !sheet) return false;
  sheet->setParent(parent);
  sheet->setFocusPolicy(Qt::TabFocus);
  // setParent hides a widget, so it has to be shown again.
  sheet->show();
  return true;
}

bool PlaceSheetInRect(QWidget* parent, QTabWidget* sheet, int left, int top, int right, int bottom) {
  if (!parent || !sheet || sheet->count() == 0) return false;
  sheet->setGeometry(left, top, right - left, bottom - top);
  sheet->update();
  const int active = sheet->currentIndex();
  for (int i = 0; i < sheet->count(); ++i) {
    sheet->setCurrentIndex(i);
    sheet->widget(i)->ensurePolished();
  }
  sheet->setCurrentIndex(active);
  return sheet->currentIndex() == active;
}

void PlaceSheetOnControl(QWidget* parent, QTabWidget* sheet, int controlId) {
  if (!parent) return;
  for (QWidget* child : parent->findChildren<QWidget*>()) {
    // Once embedded, the sheet is among the parent's children; its own controls are skipped so
    // that an equal id inside a page can't match.
    if (child == sheet || sheet->isAncestorOf(child) || !child->property("controlId").isValid() || child->property("controlId").toInt() != controlId)
      continue;
    const QRect r(child->mapTo(parent, QPoint(0, 0)), child->size());
    // QRect::right() is one less than left plus width, so the edges are added up: left 10 and
    // width 100 give 110, not 109.
    PlaceSheetInRect(parent, sheet, r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
    return;
  }
}

}  // namespace nim::varnel
