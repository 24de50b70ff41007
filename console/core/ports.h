#pragma once
// What the console asks of its surroundings: message boxes, file dialogs and
// pauses. The program answers with Qt boxes and dialogs and real sleeps;
// tests answer in code and record what they were asked.

#include <chrono>
#include <string>

namespace nim::varnel {

// The application's title: the caption of a box that names none.
constexpr const char* kAppTitle = "VarnelClient";

enum class PromptButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class PromptIcon { kNone, kInformation, kWarning, kError, kQuestion };
enum class PromptAnswer { kOk, kCancel, kYes, kNo };

class UserPrompt {
 public:
  virtual ~UserPrompt() = default;
  virtual PromptAnswer Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                            PromptIcon icon) = 0;
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // False when the operator cancelled.
  virtual bool ChooseOpen(const std::string& filter, std::string* path) = 0;
  virtual bool ChooseSave(const std::string& filter, std::string* path) = 0;
  virtual bool ChooseFolder(const std::string& start, std::string* path) = 0;
};

// The console's pauses (the session's retry wait and the like), so that
// tests do not sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Pause(std::chrono::milliseconds duration) = 0;
};

// A prompt that shows nothing and answers OK (or yes): for programs and
// tests that run without a display.
class SilentPrompt : public UserPrompt {
 public:
  PromptAnswer Show(const std::string&, const std::string&, PromptButtons buttons, PromptIcon) override {
    return buttons == PromptButtons::kYesNo || buttons == PromptButtons::kYesNoCancel ? PromptAnswer::kYes
                                                                                      : PromptAnswer::kOk;
  }
};

class SleepingClock : public Clock {
 public:
  void Pause(std::chrono::milliseconds duration) override;
};

}  // namespace nim::varnel
