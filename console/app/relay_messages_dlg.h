#pragma once
// The service's relayed failure texts, in one box that is not modal: the
// first text opens it, every later one joins its list while it stays open,
// so a burst of texts never stacks boxes and the window stays usable.

#include <QDialog>
#include <string>

class QListWidget;

namespace nim::varnel {

class CRelayMessagesDlg : public QDialog {
 public:
  static constexpr const char* kCaption = "Remote Failure!";
  // The most texts the list keeps; older ones leave first.
  static constexpr int kMaxTexts = 1000;

  explicit CRelayMessagesDlg(QWidget* parent);
  void Add(const std::string& text);
  QListWidget* list() const { return list_; }

 private:
  QListWidget* list_;
};

}  // namespace nim::varnel
