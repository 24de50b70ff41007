// Change-descriptor lines and context texts arrive from other processes:
// reading them must never crash or leak, and whatever is read must print
// back to lines that read and print the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/context.h"
#include "protocol/formatter.h"

using nim::protocol::CContext;
using nim::protocol::CNodeList;
using nim::protocol::GWProtocolFormatter;
using nim::protocol::kContextSeparator;

namespace {

using Lines = std::vector<std::string>;

// Reads lines into trees and prints them; false when the lines do not read.
bool ReadAndPrint(const Lines& lines, Lines& printed) {
  std::vector<CNodeList*> trees;
  std::string opText;
  GWProtocolFormatter* formatter = GWProtocolFormatter::GetFormatter();
  if (formatter->GWToProtocol(lines, trees, &opText) != 0) return false;
  for (CNodeList* tree : trees) {
    formatter->ProtocolToGW(tree, printed, nullptr, "", "", "", 0);
    delete tree;
  }
  return true;
}

void CheckContext(const std::string& text) {
  const CContext first(text, kContextSeparator);
  const CContext second(first.AsString(kContextSeparator), kContextSeparator);
  if (second != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Lines lines;
  size_t start = 0;
  for (size_t nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(input.substr(start, nl - start));
  }
  lines.push_back(input.substr(start));

  Lines first;
  if (ReadAndPrint(lines, first)) {
    // The first print turns QUERY into MODIFY and drops what a removal
    // hides; from then on the lines are a fixed point.
    Lines second;
    Lines third;
    if (!ReadAndPrint(first, second)) std::abort();
    if (!ReadAndPrint(second, third)) std::abort();
    if (third != second) std::abort();
  }
  CheckContext(input);
  return 0;
}
