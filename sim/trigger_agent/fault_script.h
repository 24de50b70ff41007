#pragma once
// The faults the trigger-agent stand-in can be told to inject, one rule per
// line of a script:
//
//   on CODE[#N] ACTION [ARGUMENTS]
//
// CODE is a request code or "*" for any; "#N" limits the rule to the N-th
// request with that code the agent receives (with "*": the N-th request of
// any code), counted from 1; without it the rule applies to every one. The first rule that matches decides. Actions:
//
//   status N [TEXT]   answer status N with TEXT (the rest of the line)
//   raw BYTES         send BYTES as they are, in place of the reply; escapes
//                     \0, \xHH, \n, \t and \\ are understood
//   truncate K        send the first K bytes of the reply, then close
//   delay MS          wait MS milliseconds, then answer normally
//   silence           never answer; the connection stays open
//   drop              close the connection without an answer
//
// Blank lines and lines starting with '#' are ignored. A request that meets
// a rule is recorded; only delay and truncate carry it out as well.

#include <string>
#include <vector>

namespace sim {

enum class FaultKind { kStatus, kRaw, kTruncate, kDelay, kSilence, kDrop };

struct FaultRule {
  int code = -1;        // -1: any request
  int occurrence = 0;   // 0: every request with the code
  FaultKind kind = FaultKind::kStatus;
  int number = 0;       // status, byte count or milliseconds
  std::string bytes;    // status text or raw bytes
};

// Parses a script; a line that is not a rule raises std::invalid_argument
// naming its line number.
std::vector<FaultRule> parseFaultScript(const std::string& text);

// The first rule that applies to a request: the code_count-th with its code
// and the total_count-th of all.
const FaultRule* findFault(const std::vector<FaultRule>& rules, int code, int code_count,
                           int total_count);

}  // namespace sim
