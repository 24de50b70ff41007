#pragma once
#include <list>
#include <string>

#include "change_flow.hh"

namespace nim {

// The lines of a configuration text as they arrive in a SeqStr, copied out in
// order so that the sequence can be released.
class CSeqStrLines {
 public:
  explicit CSeqStrLines(const Nim::SeqStr& seq);
  virtual ~CSeqStrLines() = default;

  const std::list<std::string>& Lines() const { return lines_; }

 private:
  std::list<std::string> lines_;
};

}  // namespace nim
