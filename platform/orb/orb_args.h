#pragma once
// Preparation of a program's command line for ORB_init.
//
// Command lines written for other ORBs name references as
// "iioploc://host:port/Key" and carry options this ORB refuses
// ("-ORBUseIMR 1"); every program of the system passes its arguments through
// PrepareOrbArgs before initialising its ORB.

#include <string>
#include <vector>

namespace nim::orb {

// Rewrites "iioploc://addr[,addr...]/Key" to the equivalent corbaloc form;
// any other text is returned unchanged.
std::string RewriteIiopLoc(const std::string& text);

// Returns the argument vector (program name first) ready for ORB_init:
// iioploc references rewritten, options this ORB rejects removed with their
// values, per-thread call time-outs enabled and a connect time-out set
// unless the caller gave one.
std::vector<std::string> PrepareOrbArgs(const std::vector<std::string>& args);

// The value of "-ORBUseIMR <n>" in a command line (the last one given): 1
// asks the program to work through the activator. 0 when absent or not a
// number.
int UseImrValue(const std::vector<std::string>& args);

// Owns a prepared argument vector in the argc/argv form ORB_init takes.
// ORB_init removes the options it consumed, so argc()/argv() afterwards hold
// the program's own options.
class OrbArgs {
 public:
  OrbArgs(int argc, char** argv);
  explicit OrbArgs(const std::vector<std::string>& args);

  int& argc() { return argc_; }
  char** argv() { return ptrs_.data(); }
  // What ORB_init left of the arguments, program name first.
  std::vector<std::string> Remaining() const;
  // The "-ORBUseIMR" value of the original command line, which ORB_init
  // never sees.
  int use_imr() const { return use_imr_; }

 private:
  void Build();
  std::vector<std::string> storage_;
  std::vector<char*> ptrs_;
  int argc_ = 0;
  int use_imr_ = 0;
};

}  // namespace nim::orb
