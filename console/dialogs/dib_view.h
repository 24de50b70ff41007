#pragma once
// A placeholder control that paints a bitmap over its whole rectangle.

#include <QWidget>

#include "dib.h"

namespace nim::varnel {

class DibView : public QWidget {
 public:
  // The bitmap must outlive the view.
  explicit DibView(const CDib* dib, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const CDib* dib_;
};

}  // namespace nim::varnel
