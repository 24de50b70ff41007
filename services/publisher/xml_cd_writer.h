#pragma once
// The XML change descriptor: one change from the router written as a
// "changeDescriptor" document, one string per line, for subscribers that
// asked for XML. Only the first string ends with a line feed.

#include <change_flow.hh>

#include <string>
#include <vector>

#include "publisher/local_clock.h"

namespace nim::pastrel {

class XmlCDWriter {
 public:
  explicit XmlCDWriter(const Nim::ChangeDescriptor& cd, const LocalClock& clock = SystemLocalTime);

  // A copy of the document's lines.
  std::vector<std::string> GetLines() const { return lines_; }

  // Replaces "<", ">" and "&" by their entities; every other byte stays.
  static void Escape(std::string& text);

  // The change type the document carries: the text before the first "." of
  // the first value string, or "unknown" when there is none or it holds no
  // ".".
  static std::string ChangeType(const Nim::ChangeDescriptor& cd);

 private:
  void Write(const Nim::ChangeDescriptor& cd, const LocalClock& clock);

  std::vector<std::string> lines_;
  std::string trans_id_;
  std::string trans_context_;
  std::string source_dsm_id_;
  std::string source_name_;
  std::string user_id_;
  std::string type_;
};

}  // namespace nim::pastrel
