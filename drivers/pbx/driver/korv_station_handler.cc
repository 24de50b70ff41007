#include "driver/korv_station_handler.h"

#include <vector>

namespace nim::pbx {
namespace {

// The items of a line split at TABs; an empty one is `empty`.
void SplitTabs(const std::string& line, const char* empty, std::vector<std::string>& out) {
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    const std::string item = line.substr(start, (tab == std::string::npos ? line.size() : tab) - start);
    out.push_back(item.empty() ? empty : item);
    if (tab == std::string::npos) return;
    start = tab + 1;
  }
}

}  // namespace

long KorvStationHandler::ParseStatusReply(const char* text, size_t length) {
  ip_value_ = " ";
  mac_value_ = " ";
  if (text == nullptr) return 1;
  const std::string reply(text, length);
  // From after the echo line to the terminator line.
  size_t begin = reply.find('\n');
  if (begin == std::string::npos) return 1;
  ++begin;
  size_t end = reply.find("\nt", begin - 1);
  if (end == std::string::npos) end = reply.size();

  std::vector<std::string> ids;
  std::vector<std::string> values;
  size_t at = begin;
  while (at < end) {
    size_t stop = at;
    while (stop < end && reply[stop] != '\r' && reply[stop] != '\n') ++stop;
    const std::string line = reply.substr(at, stop - at);
    at = stop + 1;
    if (line.empty()) continue;
    if (line[0] == 'f') {
      SplitTabs(line.substr(1), "NOFID", ids);
    } else {
      SplitTabs(line[0] == 'd' ? line.substr(1) : line, "NODATA", values);
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == kIpFieldId) {
      if (i < values.size() && values[i] != "NODATA") ip_value_ = values[i];
      break;
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != kMacFieldId) continue;
    for (size_t j = i; j < values.size(); ++j) {
      if (values[j].size() >= 17 && values[j].find(':') != std::string::npos) {
        mac_value_ = values[j];
        break;
      }
    }
    break;
  }
  return 1;
}

}  // namespace nim::pbx
