#pragma once
// Doubles for the document's tests: a session dialog answered in code, views
// that record what the document told them, and a connector that records
// what it was asked to open.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ldap_doc.h"

namespace nim::ombrin::test {

class ScriptedSessionDialog : public SessionDialogRunner {
 public:
  explicit ScriptedSessionDialog(std::function<bool(SessionForm*)> answer) : answer_(std::move(answer)) {}
  bool Run(SessionForm* form) override {
    shown.push_back(form->session());
    return answer_(form);
  }
  std::vector<SessionSettings> shown;  // the fields as each dialog opened

 private:
  std::function<bool(SessionForm*)> answer_;
};

class RecordingViews : public DocumentViews {
 public:
  void TitleChanged(const std::string& title) override { titles.push_back(title); }
  void ConnectionChanged() override { ++connection_changes; }
  void BusyChanged(bool busy) override { busy_now = busy; }
  void Connected() override { ++connected; }
  std::vector<std::string> titles;
  int connection_changes = 0;
  int connected = 0;
  bool busy_now = false;
};

// Opens connections that bind with a scripted result and do nothing else.
class FakeConnector : public LdapConnector {
 public:
  OpenResult Open(const SessionSettings& session) override;
  std::vector<SessionSettings> opened;
  OpenStatus status = OpenStatus::kOk;
  int bind_result = 0;
};

}  // namespace nim::ombrin::test
