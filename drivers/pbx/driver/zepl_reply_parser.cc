// The reader of ZEPL replies: lines introduced by one letter (echo, field
// ids, data, error, message, next record, terminator) become change nodes
// of the handler's type.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "driver/korv_messages.h"
#include "driver/korv_object_handler.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSProtocolException;
using nim::protocol::NODE_LEAF;
using nim::protocol::NodePosition;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

// A read-only view of the reply with a cursor; nothing is ever read at or
// beyond `length`.
struct Cursor {
  const char* text;
  size_t length;
  size_t pos = 0;

  bool AtEnd() const { return pos >= length; }
  // At the end this answers a null character, so the letter tests in the parser simply fail there
  // and need no bounds check of their own.
  char Peek() const { return AtEnd() ? '\0' : text[pos]; }
  // The end of the current line (its line feed, or the end of the text).
  size_t LineEnd() const {
    const void* found = AtEnd() ? nullptr : std::memchr(text + pos, '\n', length - pos);
    return found == nullptr ? length : static_cast<size_t>(static_cast<const char*>(found) - text);
  }
  // Past the current line and its line feed.
  void SkipLine() {
    const size_t end = LineEnd();
    pos = end < length ? end + 1 : length;
  }
  std::string Line() const { return std::string(text + pos, LineEnd() - pos); }
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Completes a field-id token to eight hexadecimal digits; false when it
// cannot be one.
bool CompleteFieldId(const std::string& token, std::string* completed, uint32_t* id) {
  *completed = token;
  // One to four digits are padded to four and completed with ff00, six digits get 00, and eight
  // are taken as they are: 12 becomes 0012ff00 and 010203 becomes 01020300. Other lengths,
  // including an empty token after a trailing tab, are refused. The completed text is set even on
  // refusal, because the error message shows it.
  if (token.size() >= 1 && token.size() <= 4) {
    *completed = std::string(4 - token.size(), '0') + token + "ff00";
  } else if (token.size() == 6) {
    *completed = token + "00";
  } else if (token.size() != 8) {
    return false;
  }
  for (char c : *completed) {
    if (!IsHex(c)) return false;
  }
  *id = static_cast<uint32_t>(std::strtoul(completed->c_str(), nullptr, 16));
  // A short id of zero completes to 0000ff00, which lies below this bound and is refused. Zero
  // therefore stays free to mark an unused position in the id list.
  return *id >= 0x10000;
}

// The number in double quotes after "korvEntryID:" in a path; false when
// there is none.
bool EntryIdIn(const std::string& path, long* id, size_t* begin, size_t* end) {
  static const char kTag[] = "korvEntryID:\"";
  const size_t at = path.find(kTag);
  if (at == std::string::npos) return false;
  *begin = at + sizeof kTag - 1;
  *end = path.find('"', *begin);
  // Empty quotes count as no number. On success the two positions enclose just the digits, so that
  // a caller can replace them in place.
  if (*end == std::string::npos || *end == *begin) return false;
  char* stop = nullptr;
  const std::string digits = path.substr(*begin, *end - *begin);
  *id = std::strtol(digits.c_str(), &stop, 10);
  // The whole quoted text must be a number: 12 is accepted, 12a is not.
  return stop != nullptr && *stop == '\0';
}

}  // namespace

long KorvObjectHandler::ParseStatusReply(const char* /*text*/, size_t /*length*/) { return 0; }

// Answers how many characters were consumed, or -1 for a null text or a reply that cannot be
// parsed. The failure text is cleared first, so that one left by an earlier reply is not taken for
// this one's.
long KorvObjectHandler::ParseReply(const char* text, size_t length, CNode** out, std::vector<uint32_t>& fieldIds,
                                   int* fieldCount, int entryNumber) {
  reply_.parse_failure.clear();
  if (text == nullptr) return -1;
  if (length == 0) return 0;
  // This must be tested before the record is parsed, since an echo line starts with the same
  // letter.
  if (length >= 7 && std::memcmp(text, "cstatus", 7) == 0) return ParseStatusReply(text, length);
  return ParseRecord(text, length, out, fieldIds, fieldCount, entryNumber);
}

// Answers the name under which a value of one numbered entry is stored, and marks the node with
// that number. It may also replace the value, so the caller passes a copy. With neither
// ConfigAllFormat nor an entry class name the attribute name comes back unchanged.
std::string KorvObjectHandler::EntryAttribute(CNode* node, const std::string& name, std::string& value, int entryNumber) {
  std::lock_guard<std::recursive_mutex> lock(RunStateLock());
  const std::string number = std::to_string(entryNumber);
  if (settings_.ConfigAllFormat) {
    // The entry part of the name takes the number of the entry read.
    long ignored = 0;
    size_t begin = 0, end = 0;
    std::string renamed = name;
    // Only the digits between the quotes change: for entry 3 a name containing korvEntryID:"1"
    // gets korvEntryID:"3". A name without such a part stays as it is.
    if (EntryIdIn(name, &ignored, &begin, &end)) renamed.replace(begin, end - begin, number);
    node->SetValue("korvEntryID", number.c_str());
    return renamed;
  }
  if (settings_.EntryClassName.empty()) return name;
  if (settings_.AarArsFormat) {
    // The rows of a key in the kept listing give the entry's values; the
    // first complete row has ordinal 2.
    const std::string key =
        !family_.entries.last_key.empty() ? family_.entries.last_key : node->GetValue(GetKeyName(1));
    const std::string kept = FindEntryValue(entryNumber + 1, key, name);
    // An empty result or the single character 1 leaves the value from the reply in place.
    if (!kept.empty() && kept != std::string(1, '\x01')) value = kept;
  }
  if (settings_.LocationFormat && operation_.current_operation == nim::protocol::NODE_OP_QUERY)
    node->SetValue("opTypeX", family_.location_state == 2 ? "SYNC_END" : "SYNC_IN_PROGRESS");
  const std::string prefix = settings_.EntryClassName + "<korvEntryID:\"" + number + "\">.";
  node->SetValue("korvEntryID", number.c_str());
  if (settings_.RepeatEntry || settings_.AarArsFormat) node->SetValue((prefix + "korvRepeatCounter").c_str(), number.c_str());
  return prefix + name;
}

// Reads one record: an optional echo line, field id lines, then data lines matched to the ids by
// position. The field ids and their count belong to the caller and carry over, because later
// records of a list may bring data only. A finished node goes either to the iteration or to the
// out parameter; when the record is dropped, out is left untouched, so the caller must set it
// beforehand.
long KorvObjectHandler::ParseRecord(const char* text, size_t length, CNode** out, std::vector<uint32_t>& fieldIds,
                                    int* fieldCount, int entryNumber) {
  const std::string type = GetName(0);
  const std::string keyName = GetKeyName(1);
  nim::dsdriver::DSDriverIterator* iteration = IterationSlot();
  const int mode = ModeSlot();
  const bool listMode = mode == kModeList;
  auto newNode = [&]() { return std::make_unique<CNodeList>(nullptr, type, this, 0); };

  Cursor c{text, length};
  while (!c.AtEnd() && (c.Peek() == '\n' || c.Peek() == '\r')) ++c.pos;
  std::unique_ptr<CNode> node;
  bool echoed = false;
  bool isList = false;
  if (c.Peek() == 'c') {
    const size_t end = c.LineEnd();
    if (end >= length) Refuse(messages::FormatText(messages::IDS_ECHO_ONLY, type.c_str()));
    echoed = true;
    isList = end - c.pos >= 5 && nim::text::IEquals(std::string(text + c.pos + 1, 4), "list");
    // Outside a list the last word of the echo is the object's key: an echo ending in "station
    // 1234" gives 1234. Trailing blanks are stepped over first, or the word found would be empty.
    if (!isList && !settings_.SingleObject) {
      node = newNode();
      size_t last = end;
      while (last > c.pos && IsBlank(text[last - 1])) --last;
      size_t first = last;
      while (first > c.pos && !IsBlank(text[first - 1])) --first;
      if (last > first && !keyName.empty()) node->SetValue(keyName, std::string(text + first, last - first));
    }
    c.pos = end + 1;
  }
  // The records after the first of a list carry no echo line.
  if (!echoed && fieldCount != nullptr) isList = true;
  const bool keyOnly = isList && settings_.ListKeyDataOnly;

  // Starts from the previous record's count, which is what lets a record without id lines be read.
  int n = fieldCount != nullptr ? *fieldCount : 0;
  int j = 0;
  bool dataSeen = false;
  bool idsReplaced = false;
  bool excluded = false;

  try {
    for (;;) {
      const char kind = c.Peek();
      if (c.AtEnd() || (kind != 'f' && kind != 'd' && kind != 'e' && kind != 'm')) break;
      if (kind == 'm') {
        c.SkipLine();
        while (!c.AtEnd() && c.Peek() == '\n') ++c.pos;
        continue;
      }
      const size_t lineStart = c.pos + 1;
      const size_t lineEnd = c.LineEnd();
      if (kind == 'f') {
        if (dataSeen) {
          node.reset();
          Refuse(messages::FormatText(messages::IDS_FIDS_AFTER_DATA, type.c_str()));
        }
        // The first id line of a record discards the ids carried over; further id lines are
        // appended to it.
        if (!idsReplaced) {
          fieldIds.clear();
          n = 0;
          idsReplaced = true;
        }
        int m = 0;
        size_t at = lineStart;
        for (;;) {
          size_t stop = at;
          while (stop < lineEnd && text[stop] != '\t') ++stop;
          std::string completed;
          uint32_t id = 0;
          if (!CompleteFieldId(std::string(text + at, stop - at), &completed, &id)) {
            // Nothing of the record is kept: the node is destroyed on return, while the count
            // reached so far is still handed back.
            reply_.parse_failure = messages::FormatText(messages::IDS_INVALID_FID, type.c_str(), completed.c_str());
            Report(msg::MSG_ERROR, reply_.parse_failure);
            if (fieldCount != nullptr) *fieldCount = n;
            return -1;
          }
          fieldIds.push_back(id);
          ++m;
          if (stop >= lineEnd) break;
          at = stop + 1;
        }
        if (n == 0) {
          n = m;
        } else if (m < n) {
          // The first id line sets the row width, and shorter ones are filled with zeros to keep
          // the rows aligned. With three ids in the first line and two in the second, the list
          // holds six entries, the last of them 0.
          fieldIds.insert(fieldIds.end(), static_cast<size_t>(n - m), 0u);
        }
        c.SkipLine();
        continue;
      }
      if (kind == 'd') {
        if (n == 0) {
          node.reset();
          reply_.parse_failure = messages::FormatText(messages::IDS_NO_FID_LINES, type.c_str());
          Report(msg::MSG_ERROR, reply_.parse_failure);
          return -1;
        }
        if (!dataSeen) {
          // A list or single object has no node from the echo line, so it gets one with its first
          // data line.
          if (!keyOnly && !node) node = newNode();
          dataSeen = true;
          j = 0;
        } else {
          ++j;
        }
        size_t at = lineStart;
        for (int i = 0; i < n; ++i) {
          size_t stop = at;
          while (stop < lineEnd && text[stop] != '\t') ++stop;
          const std::string value(text + at, stop - at);
          // Once the line is used up, the remaining fields read as empty strings, so a short data
          // line still yields a value for every id.
          at = stop < lineEnd ? stop + 1 : lineEnd;
          if (keyOnly) {
            if (value.empty() || nim::text::IEquals(value, "d")) continue;
            // In a listing with an iteration every key becomes an object of its own: the fields
            // 101, empty and 102 add two nodes. The record's own node then stays null, which keeps
            // the end of this method from adding anything more. Without an iteration only the
            // first key is kept.
            if (fieldCount != nullptr && iteration != nullptr && !excluded) {
              auto keyed = newNode();
              keyed->SetValue(keyName, value);
              iteration->AddNode(keyed.release());
              ++listing_.objects_read;
            } else if (!node) {
              node = newNode();
              node->SetValue(keyName, value);
            }
            continue;
          }
          // Data line j belongs to id line j. With three fields per line, the third field of the
          // second data line uses index 1 * 3 + 2 = 5. Data beyond the known ids gets id 0 and is
          // skipped.
          const size_t index = static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(i);
          const uint32_t id = index < fieldIds.size() ? fieldIds[index] : 0;
          if (id == 0) continue;
          const KorvAttributeDef* def = nullptr;
          std::string name = FindAttributeByFid(id, &def);
          if (name.empty() || def == nullptr) continue;
          if (listMode && settings_.ListSelective && nim::text::IEquals(name, settings_.ListSelectiveAttrName) &&
              settings_.ListSelectiveValues.find(value) == std::string::npos) {
            // The rest of the record is still read, so that the cursor ends up behind it and its
            // key can still be noted below.
            excluded = true;
          }
          if (settings_.SyncEntryNumbering && !name.empty()) {
            const char last = name.back();
            long entry = 0;
            size_t begin = 0, end = 0;
            const size_t group = static_cast<size_t>(last - '0');
            if (last >= '1' && last <= '9' && group <= settings_.SyncEntryNumberingGroupEnd.size() &&
                EntryIdIn(name, &entry, &begin, &end)) {
              // Turns a number counted within a group into one counted over the whole object. If
              // the second group end is "8", entry 3 of an attribute whose name ends in 2 becomes
              // entry 11.
              entry += std::strtol(settings_.SyncEntryNumberingGroupEnd[group - 1].c_str(), nullptr, 10);
              name.replace(begin, end - begin, std::to_string(entry));
            }
          }
          const bool isKey = nim::text::IEquals(name, keyName);
          if (listMode && isKey && settings_.ModSwitchListAllStaticIDs) listing_.listed_keys.push_back(value);
          if (listMode && isKey && settings_.WriteSyncList) WriteFullSyncLine(name + "=" + value);
          if (!node) continue;
          // The entries of a reply that shows several are named by their
          // number; the key stays the object's own.
          std::string stored = value;
          if (entryNumber != 0 && !isKey) name = EntryAttribute(node.get(), name, stored, entryNumber);
          int status = nim::protocol::kNodeStatusOk;
          node->SetValue(name.c_str(), stored.c_str(), &status);
          // Only attributes with an empty-if value take part in the count that decides whether
          // their group is dropped.
          if (status != nim::protocol::kNodeStatusOk || !def->Has(KorvAttributeDef::kEmptyIf)) continue;
          CNode* leaf = node->GetChildPtr(name.c_str(), &status);
          CNode* group = leaf != nullptr ? leaf->GetParent() : nullptr;
          if (group == nullptr) continue;
          // The result's groups start their count at the first empty-if
          // attribute they receive.
          status = nim::protocol::kNodeStatusOk;
          const std::string counter = group->GetValue(kCollapseMarker, &status);
          const long count = status == nim::protocol::kNodeStatusOk ? std::strtol(counter.c_str(), nullptr, 10) : 0;
          if (count < 0) continue;
          // Counts the empty values until one differs, which sets -1 for good: two empty values
          // give 1 and then 2, while empty, filled, empty gives 1, then -1, and stays there. The
          // comparison uses the value as read, not the one EntryAttribute may have put in its
          // place.
          const long next = nim::text::IEquals(value, def->EmptyIfValue()) ? count + 1 : -1;
          group->SetValue(kCollapseMarker, std::to_string(next).c_str());
        }
        c.SkipLine();
        continue;
      }
      // An error line: the switch refused the command.
      return ErrorLine(c.text, c.length, c.pos, lineEnd, iteration);
    }
  } catch (const DSProtocolException&) {
    // Protocol exceptions reach the caller as they are; other standard exceptions become a failure
    // text and -1.
    throw;
  } catch (const std::exception& e) {
    reply_.parse_failure = std::string("Error parsing object '") + type + "': " + e.what();
    Report(msg::MSG_ERROR, reply_.parse_failure);
    return -1;
  }

  // Finish the record: past its "t" or "n" line, and one more directly
  // behind it.
  if (c.Peek() == 't' || c.Peek() == 'n') {
    c.SkipLine();
    if (c.Peek() == 't' || c.Peek() == 'n') c.SkipLine();
  }
  const long consumed = static_cast<long>(c.pos);
  if (fieldCount != nullptr) *fieldCount = n;
  // There is no node when the record had no data or when its keys were already added one by one.
  if (!node) return consumed;
  if (!keyOnly) {
    if (mode == kModeDisplay) {
      // This must run before the node is handed on, as it also removes the count markers. A record
      // that proves empty is dropped, but its length is still answered so that reading can go on
      // behind it.
      if (CollapseEmptyEntries(node.get())) return consumed;
      if (!settings_.TestByDisplay.empty() && node->GetValue(test_instance_path_).empty()) return consumed;
    }
    if (!settings_.SingleObject && node->GetValue(keyName).empty()) return consumed;
  }
  // An excluded record is not added to the listing but still goes to the out parameter. Whoever
  // receives it there owns it; without an out parameter it is destroyed here.
  if (fieldCount == nullptr || excluded || iteration == nullptr) {
    if (out != nullptr) *out = node.release();
    return consumed;
  }
  iteration->AddNode(node.release());
  ++listing_.objects_read;
  return consumed;
}

// Turns an error line into a message and a result status. It answers the position behind the line
// and one terminator, not -1, so the failure is visible only through the iteration's status and
// the reports.
long KorvObjectHandler::ErrorLine(const char* text, size_t length, size_t lineStart, size_t lineEnd,
                                  nim::dsdriver::DSDriverIterator* iteration) {
  const std::string line(text + lineStart, lineEnd - lineStart);
  Report(msg::MSG_TRACE, messages::IDS_ZEPL_ERROR, line.c_str());
  // "e" + a word, the offending field id, the error code and free text.
  auto word = [&](size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t begin = at;
    while (at < line.size() && line[at] != ' ') ++at;
    return line.substr(begin, at - begin);
  };
  size_t at = 1;
  word(at);
  const std::string fid = word(at);
  const std::string code = word(at);
  while (at < line.size() && line[at] == ' ') ++at;
  std::string message = line.substr(at);
  // Either of two codes or the wording itself marks a missing object, which ExecCommand answers as
  // DS_NOT_FOUND and not as a failure.
  const bool notFound = nim::text::IEquals(code, "edd8") || nim::text::IEquals(code, "ccd8") ||
                        message.find("Identifier not assigned") != std::string::npos;
  const size_t help = message.find("please press HELP");
  if (help != std::string::npos) {
    // Punctuation and blanks before the hint go with it: "Not valid; please press HELP" becomes
    // "Not valid".
    size_t cut = help;
    while (cut > 0 && !std::isalnum(static_cast<unsigned char>(message[cut - 1]))) --cut;
    message.erase(cut);
  }
  char* stop = nullptr;
  const uint32_t id = static_cast<uint32_t>(std::strtoul(fid.c_str(), &stop, 16));
  // An empty, zero or non-hexadecimal id adds nothing to the message.
  if (id != 0 && stop != nullptr && *stop == '\0') {
    const KorvAttributeDef* def = nullptr;
    const std::string name = FindAttributeByFid(id, &def);
    message += name.empty() ? messages::FormatText(messages::IDS_PROBLEM_FID, static_cast<int>(id))
                            : messages::FormatText(messages::IDS_PROBLEM_ATTRIBUTE, name.c_str());
  }
  if (iteration != nullptr) {
    iteration->SetResult(notFound ? nim::dsdriver::kStatusNotFound : nim::dsdriver::kStatusFailed, message);
  }
  Report(msg::MSG_INFO, message);
  Cursor c{text, length, lineEnd < length ? lineEnd + 1 : length};
  if (c.Peek() == 't' || c.Peek() == 'n') c.SkipLine();
  return static_cast<long>(c.pos);
}

// Answers true when the node itself is to be dropped, and leaves deleting it to the caller.
// Otherwise it removes the groups below it whose empty-if attributes were all empty. A group that
// merely loses its children this way is kept.
bool KorvObjectHandler::CollapseEmptyEntries(CNode* node) {
  if (!has_collapsible_groups_ || node == nullptr) return false;
  int status = nim::protocol::kNodeStatusOk;
  CNode* counter = node->GetChildPtr(kCollapseMarker, &status);
  // The marker must be the node's own: one found in a deeper group is left for the recursion to
  // judge.
  if (counter != nullptr && counter->GetParent() == node) {
    const long value = std::strtol(node->GetValue(kCollapseMarker).c_str(), nullptr, 10);
    delete node->DetachChild(counter);
    if (value > 0) return true;
  }
  for (bool again = true; again;) {
    again = false;
    NodePosition position = 0;
    for (CNode* child = node->Get1stChildPtr(&position); child != nullptr; child = node->GetNextChildPtr(&position)) {
      if (child->GetType() == NODE_LEAF || !CollapseEmptyEntries(child)) continue;
      // Removing a child invalidates the walk, so it is ended and started again. This terminates,
      // because each new round follows the removal of one child and the groups that were kept have
      // already lost their markers.
      node->AbortIterator(&position);
      delete node->DetachChild(child);
      again = true;
      break;
    }
  }
  return false;
}

}  // namespace nim::pbx
