#pragma once
// Conversion between change-node trees and change-descriptor text: lines of
// the form path "=" value, the system's main data format between processes.

#include <string>
#include <vector>

#include "protocol/change_node.h"

namespace nim::protocol {

// A path deeper than this is refused by GWToProtocol: text from other
// processes must not be able to exhaust the stack of the reader.
constexpr int kMaxChangePathSteps = kNodeMaxPathSteps;

class GWProtocolFormatter {
 public:
  // The process's one formatter, made on first use. It holds no state, so
  // any number of threads may use it at once.
  static GWProtocolFormatter* GetFormatter();

  GWProtocolFormatter(const GWProtocolFormatter&) = delete;
  GWProtocolFormatter& operator=(const GWProtocolFormatter&) = delete;

  // Appends the lines of the tree below top to lines. opText (may be null)
  // receives the token of top's own operation. With a login id the
  // login and announcement lines follow. syncMode 1 starts the lines with
  // the SYNC_BEGIN marker, 2 with SYNC_IN_PROGRESS. Answers 0.
  int ProtocolToGW(const CNode* top, std::vector<std::string>& lines, std::string* opText, const std::string& annQual,
                   const std::string& annOp, const std::string& loginId, int syncMode) const;

  // Builds one tree per top-level name, in case-insensitive name order, and
  // appends them to trees (the caller owns them). opText (may be null)
  // receives the operation of the first tree: the value of its own
  // "<name>.opType" line, else of a bare "opType" line, else the token of
  // its operation. Answers 0, or -1 for text that cannot be read; then
  // trees and opText are left as they were.
  int GWToProtocol(const std::vector<std::string>& lines, std::vector<CNodeList*>& trees, std::string* opText) const;

  // Splits a change line into path and value at its first "=" outside a
  // keyed step such as <dn:"cn=A">; false when the line has none.
  static bool SplitLine(const std::string& line, std::string& path, std::string& value);

 private:
  GWProtocolFormatter() = default;
  int ProcessNode(const CNode* node, std::vector<std::string>& lines, int inheritedOp, const std::string& annQual,
                  const std::string& annOp, const std::string& loginId, int syncMode) const;
};

}  // namespace nim::protocol
