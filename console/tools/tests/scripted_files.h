#pragma once
// The file dialogs answered from a script: each answer in turn (an empty one
// cancels, as does an empty script), with the path each dialog started at.

#include <deque>
#include <string>
#include <vector>

#include "ports.h"

namespace nim::varnel::testing {

class ScriptedFiles : public FileChooser {
 public:
  bool ChooseOpen(const std::string&, std::string* path) override { return Answer(path); }
  bool ChooseSave(const std::string&, std::string* path) override { return Answer(path); }
  bool ChooseFolder(const std::string&, std::string*) override { return false; }
  std::deque<std::string> answers;
  std::vector<std::string> startedAt;

 private:
  bool Answer(std::string* path) {
    startedAt.push_back(*path);
    if (answers.empty()) return false;
    const std::string answer = answers.front();
    answers.pop_front();
    if (answer.empty()) return false;
    *path = answer;
    return true;
  }
};

}  // namespace nim::varnel::testing
