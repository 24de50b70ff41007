/*
 * Paints a borrowed bitmap over the widget's current size, with the bitmap's own size as the
 * minimum; a null pointer paints nothing.
 */
#include "dib_view.h"

#include <QPainter>

namespace nim::varnel {

DibView::DibView(const CDib* dib, QWidget* parent) : QWidget(parent), dib_(dib) {
  if (dib_ && !dib_->IsEmpty()) setMinimumSize(dib_->width(), dib_->height());
}

void DibView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (dib_) {
    dib_->RealizePalette(true);
    dib_->Draw(painter, 0, 0, width(), height());
  }
}

}  // namespace nim::varnel
