#pragma once
// Every message and question the browser puts to its operator goes through
// a Prompter: the program answers with message boxes and file dialogs,
// tests answer in code and record what they were asked.

#include <string>

namespace nim::ombrin {

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void Information(const std::string& text) = 0;
  virtual void Warning(const std::string& text) = 0;
  virtual void Error(const std::string& text) = 0;
  // An error in a box with a caption of its own.
  virtual void ErrorBox(const std::string& caption, const std::string& text) { Error(text); }
  // True for OK (yes).
  virtual bool Confirm(const std::string& text) = 0;
  // An existing file chosen through the system's file-open dialog with the
  // given filter; false when the operator cancelled.
  virtual bool ChooseFile(const std::string& filter, std::string* path) = 0;
};

}  // namespace nim::ombrin
