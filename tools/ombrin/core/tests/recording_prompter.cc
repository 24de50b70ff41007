/*
 * Answers the two prompts that return something from preset fields, logging the question or filter
 * first.
 */
#include "recording_prompter.h"

namespace nim::ombrin::test {

bool RecordingPrompter::Confirm(const std::string& text) {
  messages.push_back("Q:" + text);
  return confirm_answer;
}

bool RecordingPrompter::ChooseFile(const std::string& filter, std::string* path) {
  file_filters.push_back(filter);
  // The filter is already logged, so a cancelled dialog leaves a trace, and *path stays as it was.
  if (chosen_file.empty()) return false;
  *path = chosen_file;
  return true;
}

}  // namespace nim::ombrin::test
