#include "client_view.h"

#include <QFrame>
#include <QVBoxLayout>

#include "admin_sheet.h"

namespace nim::varnel {

CGWClientView::CGWClientView(QWidget* parent) : QWidget(parent) {
  placeholder_ = new QFrame(this);
  placeholder_->setProperty("controlId", kSheetPlaceholder);
  placeholder_->setMinimumSize(640, 420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addWidget(placeholder_);
}

void CGWClientView::OnFrameCommand(int command) {
  // 101 comes from a command no menu item sends; it is ignored.
  if (command == 101) return;
  commands_.push_back(command);
}

void CGWClientView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  OnInitialUpdate();
}

void CGWClientView::OnInitialUpdate() {
  if (!sheet_) {
    sheet_ = new CAdminSheet(nullptr, 0);
    sheet_->onHelp = [this] {
      if (onHelp) onHelp();
    };
    CreateChildSheet(this, sheet_);
    layout()->activate();
    PlaceSheetOnControl(this, sheet_, kSheetPlaceholder);
  }
  if (onLoaded) onLoaded();
}

}  // namespace nim::varnel
