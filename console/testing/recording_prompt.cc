/*
 * Answers prompts without a window: the call is logged first, then the oldest queued answer is
 * returned, whether or not it fits the buttons, with a default once the queue is empty.
 */
#include "recording_prompt.h"

namespace nim::varnel::testing {

PromptAnswer RecordingPrompt::Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                                   PromptIcon icon) {
  asked.push_back({text, caption, buttons, icon});
  if (!answers.empty()) {
    PromptAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  return buttons == PromptButtons::kYesNo || buttons == PromptButtons::kYesNoCancel ? PromptAnswer::kYes
                                                                                    : PromptAnswer::kOk;
}

}  // namespace nim::varnel::testing
