/*
 * Builds the connections a FakeConnector hands out, so document tests can run without a server.
 * Open records each session and creates a connection only for status kOk. Bind then answers with
 * the scripted code, while the other operations return 0 and do nothing.
 */
#include "doc_test_support.h"

namespace nim::ombrin::test {


namespace {
class FakeConnection : public LdapConnection {
 public:
  explicit FakeConnection(int bind_result) : bind_result_(bind_result) {}
  int Bind(const std::string&, const std::string&) override { return last_ = bind_result_; }
  int Search(const std::string&, SearchScope, const std::string&, const std::vector<std::string>&, bool,
             std::vector<LdapEntry>*) override {
    return 0;
  }
  int Add(const std::string&, const std::vector<LdapAttribute>&) override { return 0; }
  int Replace(const std::string&, const std::vector<LdapAttribute>&) override { return 0; }
  int Rename(const std::string&, const std::string&) override { return 0; }
  int Delete(const std::string&) override { return 0; }
  int LastResult(std::string* diagnostic, bool* has_diagnostic) const override {
    // Only Bind changes the result reported here, so it is 0 until the first bind, and there is no
    // diagnostic text.
    diagnostic->clear();
    *has_diagnostic = false;
    return last_;
  }

 private:
  int bind_result_;
  int last_ = 0;
};
}  // namespace

OpenResult FakeConnector::Open(const SessionSettings& session) {
  opened.push_back(session);
  OpenResult result;
  result.status = status;
  result.code = status == OpenStatus::kOk ? 0 : -1;
  if (status == OpenStatus::kOk) result.connection = std::make_unique<FakeConnection>(bind_result);
  return result;
}

}  // namespace nim::ombrin::test
