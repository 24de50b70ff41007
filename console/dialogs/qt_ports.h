/*
 * Lets code that knows only the UserPrompt and FileChooser interfaces question the operator
 * through Qt windows.
 */
#pragma once
// The console's prompts and file dialogs as Qt shows them.

#include <QWidget>
#include <QPointer>

#include "ports.h"

namespace nim::varnel {

class QtUserPrompt : public UserPrompt {
 public:
  explicit QtUserPrompt(QWidget* parent = nullptr) : parent_(parent) {}
  PromptAnswer Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                    PromptIcon icon) override;

 private:
  // Becomes null by itself when the widget is destroyed, so a later box opens without a parent
  // instead of using a dangling pointer.
  QPointer<QWidget> parent_;
};

class QtFileChooser : public FileChooser {
 public:
  explicit QtFileChooser(QWidget* parent = nullptr) : parent_(parent) {}
  bool ChooseOpen(const std::string& filter, std::string* path) override;
  bool ChooseSave(const std::string& filter, std::string* path) override;
  bool ChooseFolder(const std::string& start, std::string* path) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace nim::varnel
