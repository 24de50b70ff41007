#pragma once
// A prompter that answers in code and records every message it was shown.

#include <string>
#include <vector>

#include "prompter.h"

namespace nim::ombrin::test {

class RecordingPrompter : public Prompter {
 public:
  void Information(const std::string& text) override { messages.push_back("I:" + text); }
  void Warning(const std::string& text) override { messages.push_back("W:" + text); }
  void Error(const std::string& text) override { messages.push_back("E:" + text); }
  void ErrorBox(const std::string& caption, const std::string& text) override {
    messages.push_back("E[" + caption + "]:" + text);
  }
  bool Confirm(const std::string& text) override;
  bool ChooseFile(const std::string& filter, std::string* path) override;

  std::vector<std::string> messages;  // kind letter, ":", text
  bool confirm_answer = true;
  std::string chosen_file;             // empty: the file dialog is cancelled
  std::vector<std::string> file_filters;
};

}  // namespace nim::ombrin::test
