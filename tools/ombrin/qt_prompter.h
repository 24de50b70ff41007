#pragma once
// The operator's answers through message boxes and the file-open dialog.

#include <QWidget>

#include "prompter.h"

namespace nim::ombrin {

class QtPrompter : public Prompter {
 public:
  explicit QtPrompter(QWidget* parent = nullptr) : parent_(parent) {}
  void set_parent(QWidget* parent) { parent_ = parent; }

  void Information(const std::string& text) override;
  void Warning(const std::string& text) override;
  void Error(const std::string& text) override;
  void ErrorBox(const std::string& caption, const std::string& text) override;
  bool Confirm(const std::string& text) override;
  bool ChooseFile(const std::string& filter, std::string* path) override;

 private:
  QWidget* parent_;
};

}  // namespace nim::ombrin
