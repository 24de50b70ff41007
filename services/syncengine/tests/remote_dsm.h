#pragma once
// The DSM stand-in program, for tests that need a DSM in another process.

#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dsm_stand_in.h"
#include "support/test_orb.h"

namespace nim::lumbra::testing {

using namespace std::chrono_literals;

// The stand-in program, answering Updates as its arguments say.
class RemoteDsm {
 public:
  explicit RemoteDsm(std::vector<std::string> answers)
      : process_([&] {
          std::vector<std::string> argv{DSM_STAND_IN};
          argv.insert(argv.end(), answers.begin(), answers.end());
          return argv;
        }()) {
    process_.WaitForOutput("READY ", 20s);
    const std::string out = process_.Output();
    const size_t at = out.find("READY ") + 6;
    CORBA::Object_var obj = nim::test::Resolve(out.substr(at, out.find('\n', at) - at));
    ref_ = Nim::DSMCallback::_narrow(obj.in());
  }
  Nim::DSMCallback_ptr ref() { return ref_.in(); }
  void Signal(int sig) { process_.Signal(sig); }
  // "<operation> <transID> <first line>" of each call whose context said an
  // earlier try may have made its change.
  std::vector<std::string> Earlier() {
    std::vector<std::string> calls;
    std::istringstream in(process_.Output());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("EARLIER ", 0) == 0) calls.push_back(line.substr(8));
    }
    return calls;
  }
  // "<operation> <transID> <result or state> <first line>" of each call.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::istringstream in(process_.Output());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("CALL ", 0) == 0) calls.push_back(line.substr(5));
    }
    return calls;
  }

 private:
  nim::test::ChildProcess process_;
  Nim::DSMCallback_var ref_;
};

}  // namespace nim::lumbra::testing
