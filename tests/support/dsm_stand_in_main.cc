// A DSM callback in a process of its own, for tests that need a DSM across
// the network (time-outs, a DSM that dies).
//
//   dsm_stand_in [ORB options] [--default ANSWER] [ANSWER...]
//
// Each ANSWER (see ParseDsmAnswer) answers one Update, in order; later
// Updates get the default (success). Prints "READY <IOR>" once it serves,
// then one line per call: "CALL <operation> <transID> <result or state>
// <first value line>", followed by "EARLIER <operation> <transID> <first
// value line>" when its context says an earlier try may have made it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orb/orb_args.h"
#include "support/dsm_stand_in.h"
#include "support/test_orb.h"

int main(int argc, char** argv) {
  std::vector<std::string> orb_args;
  std::vector<std::string> own;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-ORB", 4) == 0 && i + 1 < argc) {
      orb_args.push_back(argv[i]);
      orb_args.push_back(argv[++i]);
    } else {
      own.push_back(argv[i]);
    }
  }
  CORBA::ORB_ptr orb = nim::test::TestOrb(orb_args);
  auto* dsm = new nim::test::DsmStandIn;
  std::vector<nim::test::DsmAnswer> script;
  for (size_t i = 0; i < own.size(); ++i) {
    nim::test::DsmAnswer answer;
    const bool is_default = own[i] == "--default" && i + 1 < own.size();
    const std::string& text = is_default ? own[++i] : own[i];
    if (!nim::test::ParseDsmAnswer(text, &answer)) {
      std::fprintf(stderr, "unknown answer: %s\n", text.c_str());
      return 2;
    }
    if (is_default) {
      dsm->SetDefault(answer);
    } else {
      script.push_back(answer);
    }
  }
  dsm->Script(script);
  dsm->OnCall([](const nim::test::DsmCall& call) {
    const long detail = call.operation == "NotifySEState" ? static_cast<long>(call.state)
                                                          : static_cast<long>(call.result);
    const char* first = call.cd.valStrings.length() > 0 ? call.cd.valStrings[0].in() : "";
    std::printf("CALL %s %d %ld %s\n", call.operation.c_str(), static_cast<int>(call.cd.transID), detail, first);
    // A try that says an earlier one may have made the change.
    const std::string context = call.cd.trans_context.in();
    if (context.find("_mayHaveBeenMade=1") != std::string::npos) {
      std::printf("EARLIER %s %d %s\n", call.operation.c_str(), static_cast<int>(call.cd.transID), first);
    }
    std::fflush(stdout);
  });
  Nim::DSMCallback_var ref = dsm->Reference();
  CORBA::String_var ior = orb->object_to_string(ref.in());
  std::printf("READY %s\n", ior.in());
  std::fflush(stdout);
  orb->run();
  return 0;
}
