#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ports.h"

namespace nim::varnel::testing {

struct AskedPrompt {
  std::string text;
  std::string caption;
  PromptButtons buttons;
  PromptIcon icon;
};

// Records every box; answers from a queue, then OK (or yes).
class RecordingPrompt : public UserPrompt {
 public:
  PromptAnswer Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                    PromptIcon icon) override;
  std::vector<AskedPrompt> asked;
  std::deque<PromptAnswer> answers;
};

// Records each pause and runs a hook in place of sleeping.
class ScriptedClock : public Clock {
 public:
  void Pause(std::chrono::milliseconds duration) override {
    pauses.push_back(duration);
    if (onPause) onPause();
  }
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> onPause;
};

}  // namespace nim::varnel::testing
