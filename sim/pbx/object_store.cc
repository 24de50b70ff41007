/*
 * Keeps objects of each type in memory and turns one command text into one reply text, changing
 * the objects on the way. Types are built from configuration keys and must be added before
 * commands can find them; Answer picks the type by the name after the verb, settles whether the
 * armed fault strikes, and only then lists, displays or changes. FailNext fills the single fault
 * slot that Answer uses up. The store's public methods hold the same mutex for their whole run, so
 * none may call another; Record and NotAssigned take no lock and are called with it held.
 */
#include "object_store.h"

#include <cstdio>
#include <cstdlib>

#include "framework/csv_field.h"

namespace nim::sim {
namespace {

std::string Hex8(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", id);
  return text;
}

// A field id as the switch reads it: short forms completed.
bool ReadFieldId(const std::string& token, uint32_t* id) {
  std::string text = token;
  // Up to four digits are the upper half, padded with zeros and completed by ff00: "2d" becomes
  // "002dff00". Six digits lack only the last byte: "002d01" becomes "002d0100". Other lengths,
  // the empty text included, are refused.
  if (text.size() >= 1 && text.size() <= 4) {
    text = std::string(4 - text.size(), '0') + text + "ff00";
  } else if (text.size() == 6) {
    text += "00";
  } else if (text.size() != 8) {
    return false;
  }
  // A character that is no hex digit stops strtoul before the end of the text, which makes the
  // result false. The id is written even then, so callers go by the result.
  char* end = nullptr;
  *id = static_cast<uint32_t>(std::strtoul(text.c_str(), &end, 16));
  return end != nullptr && *end == '\0';
}

// Empty parts are kept and there is at least one part, even for empty text. Answer needs both: it
// takes the first line unchecked and pairs values with ids by position.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

PbxObjectType PbxObjectType::FromSection(const std::map<std::string, std::string>& keys) {
  PbxObjectType type;
  auto value = [&](const std::string& key) {
    auto found = keys.find(key);
    return found == keys.end() ? std::string() : found->second;
  };
  type.zepl_name = value("ZEPLName");
  std::string keyName = value("Keys");
  // Only the first name counts, up to a blank or comma; without either the whole text stays.
  keyName = keyName.substr(0, keyName.find_first_of(" ,"));
  for (int n = 1; n < 200; ++n) {
    const std::string entry = value("Entry" + std::to_string(n));
    // Gaps in the numbering are skipped, so Entry1 and Entry3 are both read when Entry2 is
    // missing.
    if (entry.empty()) continue;
    std::string fields[7];
    const char* at = entry.c_str();
    for (int i = 0; i < 7 && at != nullptr; ++i) at = nim::dsdriver::ParseCsvField(at, fields[i], 300);
    uint32_t id = 0;
    // An upper half of zero is refused too, so no kept id can equal the 0 that key_field holds
    // while no entry matches the key's name.
    if (!ReadFieldId(fields[3], &id) || (id >> 16) == 0) continue;
    type.fields.push_back(id);
    type.field_names[fields[1]] = id;
    if (fields[1] == keyName) type.key_field = id;
    if (!fields[5].empty()) type.defaults[id] = fields[5];
  }
  // The key leads every record.
  for (size_t i = 0; i < type.fields.size(); ++i) {
    if (type.fields[i] == type.key_field) {
      // The other fields keep their order: B, key, C becomes key, B, C.
      type.fields.erase(type.fields.begin() + static_cast<long>(i));
      type.fields.insert(type.fields.begin(), type.key_field);
      break;
    }
  }
  return type;
}

void PbxObjectStore::AddType(const PbxObjectType& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A name already present is not looked for. With two types of one name, Put and Remove act on
  // both, while Count and Answer use the first.
  types_.push_back(Type{type, {}});
}

bool PbxObjectStore::HasTypes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !types_.empty();
}

void PbxObjectStore::Put(const std::string& zepl, const std::string& key, const std::map<uint32_t, std::string>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Type& type : types_) {
    if (type.definition.zepl_name != zepl) continue;
    auto& object = type.objects[key];
    object = values;
    // Set last, so the stored key field agrees with the map key whatever the values held. It also
    // means that a stored object is not empty, and an empty map from Get tells that nothing was
    // found.
    object[type.definition.key_field] = key;
  }
}

bool PbxObjectStore::Has(const std::string& zepl, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Type& type : types_) {
    if (type.definition.zepl_name == zepl && type.objects.count(key) != 0) return true;
  }
  return false;
}

std::map<uint32_t, std::string> PbxObjectStore::Get(const std::string& zepl, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Type& type : types_) {
    if (type.definition.zepl_name != zepl) continue;
    auto found = type.objects.find(key);
    if (found != type.objects.end()) return found->second;
  }
  return {};
}

size_t PbxObjectStore::Count(const std::string& zepl) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Type& type : types_) {
    if (type.definition.zepl_name == zepl) return type.objects.size();
  }
  return 0;
}

void PbxObjectStore::Remove(const std::string& zepl, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Type& type : types_) {
    if (type.definition.zepl_name == zepl) type.objects.erase(key);
  }
}

bool PbxObjectStore::FieldOf(const std::string& zepl, const std::string& name, uint32_t* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Type& type : types_) {
    if (type.definition.zepl_name != zepl) continue;
    auto named = type.definition.field_names.find(name);
    if (named != type.definition.field_names.end()) {
      *id = named->second;
      return true;
    }
    // Names go first, so an attribute whose name also reads as hex is found by name. Short forms
    // work here as well: "2d" finds the field 002dff00.
    uint32_t hex = 0;
    if (ReadFieldId(name, &hex)) {
      for (uint32_t field : type.definition.fields) {
        if (field == hex) {
          *id = hex;
          return true;
        }
      }
    }
  }
  return false;
}

std::map<uint32_t, std::string> PbxObjectStore::WithDefaults(const std::string& zepl,
                                                             const std::map<uint32_t, std::string>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint32_t, std::string> all = values;
  for (const Type& type : types_) {
    // Inserting a range leaves ids already present alone, so given values win: A=x with the
    // defaults A=y and B=z yields A=x and B=z.
    if (type.definition.zepl_name == zepl) all.insert(type.definition.defaults.begin(), type.definition.defaults.end());
  }
  return all;
}

// Each call replaces the whole slot, including what was left of an earlier skip or wait; kNone
// therefore disarms it.
void PbxObjectStore::FailNext(PbxFault fault, const std::string& errorLine, int records,
                              const std::string& commandStart, bool repeat, int skip, const std::string& after) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_after_ = after;
  fault_skip_ = skip;
  fault_repeat_ = repeat;
  fault_ = fault;
  fault_line_ = errorLine;
  fault_records_ = records;
  fault_command_ = commandStart;
}

std::string PbxObjectStore::Record(const Type& type, const std::map<uint32_t, std::string>& values) {
  std::string line = "d";
  for (size_t i = 0; i < type.definition.fields.size(); ++i) {
    if (i > 0) line += "\t";
    auto found = values.find(type.definition.fields[i]);
    // A missing value still takes its place between the tabs, since the reader matches values to
    // the field line by position.
    if (found != values.end()) line += found->second;
  }
  return line + "\r\n";
}

std::string PbxObjectStore::NotAssigned(const Type& type) {
  return "e0 " + Hex8(type.definition.key_field) + " edd8 Extension not assigned please press HELP\r\n";
}

bool PbxObjectStore::Answer(const std::string& command, std::string* reply, bool* silent, PbxChange* change,
                            bool* drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  *silent = false;
  if (drop != nullptr) *drop = false;
  const std::vector<std::string> lines = Split(command, '\r');
  const std::string& head = lines[0];
  if (head.size() < 2 || head[0] != 'c') return false;
  const size_t blank = head.find(' ');
  if (blank == std::string::npos) return false;
  // For "cdisplay station 2001" the verb is "display" and the rest "station 2001"; with a type
  // named "station" the key is "2001".
  const std::string verb = head.substr(1, blank - 1);
  const std::string rest = head.substr(blank + 1);
  Type* type = nullptr;
  std::string key;
  for (Type& t : types_) {
    const std::string& name = t.definition.zepl_name;
    // The name must end at a blank or at the end of the line, otherwise a type "stat" would take
    // commands meant for "station".
    if (rest.compare(0, name.size(), name) == 0 && (rest.size() == name.size() || rest[name.size()] == ' ')) {
      type = &t;
      key = rest.size() > name.size() ? rest.substr(name.size() + 1) : std::string();
      break;
    }
  }
  // Leaving before the fault is examined means that commands for unknown types use up neither the
  // fault nor its skip count.
  if (type == nullptr) return false;
  PbxFault fault = PbxFault::kNone;
  const bool named = fault_command_.empty() || command.rfind(fault_command_, 0) == 0;
  // While this text is set, no command gets the fault; the one that clears it is still answered
  // normally.
  if (!fault_after_.empty()) {
    // Armed by the command named, for the commands after it.
    if (command.rfind(fault_after_, 0) == 0) fault_after_.clear();
  } else if (named && fault_ != PbxFault::kNone && fault_skip_ > 0) {
    // With a skip of 2, the first two matching commands are answered normally and the third gets
    // the fault.
    --fault_skip_;
  } else if (named) {
    fault = fault_;
    // A fault that does not repeat is spent on the first matching command whatever its verb, so a
    // kCutList that meets a display is gone without effect.
    if (!fault_repeat_) {
      fault_ = PbxFault::kNone;
      fault_command_.clear();
    }
  }
  const std::string echo = head + "\r\n";
  // The result is true and the reply stays untouched, so the caller has to look at *silent before
  // sending.
  if (fault == PbxFault::kSilent) {
    *silent = true;
    return true;
  }
  // This returns before the verb is acted on, so an add or remove cut here leaves the objects as
  // they were.
  if (fault == PbxFault::kDrop) {
    *reply = echo;
    if (drop != nullptr) *drop = true;
    return true;
  }
  if (fault == PbxFault::kErrorLine) {
    *reply = echo + fault_line_ + "\r\nt\r\n";
    return true;
  }
  // The second field line holds five hex digits, a length that ReadFieldId refuses.
  if (fault == PbxFault::kMalformed) {
    *reply = echo + "f" + Hex8(type->definition.key_field) + "\r\nd" + key + "\r\nf80030\r\ndx\r\nt\r\n";
    return true;
  }
  // The suffix is eight characters long and is taken off for every verb: "2001 count 1" becomes
  // "2001". Faults were matched against the full text before this.
  const bool counted = key.size() > 8 && key.compare(key.size() - 8, 8, " count 1") == 0;
  if (counted) key.erase(key.size() - 8);
  std::string fieldLine = "f";
  for (size_t i = 0; i < type->definition.fields.size(); ++i) fieldLine += (i > 0 ? "\t" : "") + Hex8(type->definition.fields[i]);
  fieldLine += "\r\n";

  if (verb == "list") {
    std::string records;
    int count = 0;
    bool cut = false;
    if (fault != PbxFault::kEmptyList) {
      for (const auto& [objectKey, values] : type->objects) {
        // Objects come in text order of their keys, "10" before "9". A key that matches none gives
        // an empty listing, not an error line.
        if (!key.empty() && objectKey != key) continue;
        // With the number 1 the first record goes out whole and the session ends where the second
        // would start. A listing with no more records than the number ends normally.
        if (count == fault_records_ && fault == PbxFault::kCutList) {
          cut = true;
          break;
        }
        if (!records.empty()) records += "n\r\n";
        records += count == fault_records_ && fault == PbxFault::kDamagedRecord ? "fzz\r\nd" + objectKey + "\r\n"
                                                                               : Record(*type, values);
        ++count;
      }
    }
    if (cut) {
      // The session ends in the middle of the listing.
      *reply = echo + fieldLine + records + "n\r\n";
      if (drop != nullptr) *drop = true;
      return true;
    }
    *reply = echo + (records.empty() ? std::string() : fieldLine + records) + "t\r\n";
    return true;
  }
  if (verb == "display" || verb == "disp") {
    auto found = type->objects.find(key);
    *reply = echo + (found == type->objects.end() ? NotAssigned(*type) : fieldLine + Record(*type, found->second)) + "t\r\n";
    return true;
  }
  // Changes: the f and d lines pair up line by line.
  std::map<uint32_t, std::string> given;
  std::vector<uint32_t> ids;
  size_t dataLine = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    if (line[0] == 'f') {
      for (const std::string& token : Split(line.substr(1), '\t')) {
        uint32_t id = 0;
        // An unreadable id still takes a place as 0; leaving it out would shift the later values
        // onto the wrong fields.
        ids.push_back(ReadFieldId(token, &id) ? id : 0);
      }
    } else if (line[0] == 'd') {
      // Seven ids come as lines of five and two, so the first value of the second data line has
      // index 5, the sixth id. A field-id line shorter than five before the last would break this
      // pairing.
      const std::vector<std::string> values = Split(line.substr(1), '\t');
      for (size_t v = 0; v < values.size(); ++v) {
        // Data line j belongs to the j-th field-id line of five ids.
        const size_t index = dataLine * 5 + v;
        // Values beyond the ids are dropped. An empty value is kept and so blanks a default or an
        // old value, while an id without a value leaves it alone.
        if (index < ids.size() && ids[index] != 0) given[ids[index]] = values[v];
      }
      ++dataLine;
    }
  }
  auto found = type->objects.find(key);
  if (verb == "add") {
    if (found != type->objects.end()) {
      *reply = echo + "e0 0 c8e1 Object already exists\r\nt\r\n";
      return true;
    }
    const bool next = key == "next";
    if (next) {
      for (long n = 1;; ++n) {
        // Taken numbers are found by exact text: with "1", "2" and "4" stored the result is "3",
        // and a key "003" would not block it.
        if (type->objects.count(std::to_string(n)) == 0) {
          key = std::to_string(n);
          break;
        }
      }
    }
    if (!IsNumber(key) && key.empty()) {
      *reply = echo + "e0 0 c8e2 Key required\r\nt\r\n";
      return true;
    }
    auto& object = type->objects[key];
    // The order matters: defaults first, given values over them, and the key last, so that a key
    // field in the request cannot differ from the key stored under.
    object = type->definition.defaults;
    for (const auto& [id, value] : given) object[id] = value;
    object[type->definition.key_field] = key;
    if (change != nullptr) *change = {"add", type->definition.zepl_name, key, next};
    *reply = echo + "t\r\n";
    // The object is already stored here, and the reply is filled as it would be without the fault.
    if (fault == PbxFault::kDropAfterChange && drop != nullptr) *drop = true;
    return true;
  }
  if (found == type->objects.end()) {
    *reply = echo + NotAssigned(*type) + "t\r\n";
    return true;
  }
  if (verb == "remove") {
    type->objects.erase(found);
    // The iterator is invalid after the erase, so the change is described from the key text.
    if (change != nullptr) *change = {"remove", type->definition.zepl_name, key, false};
  } else if (verb == "ch" || verb == "change") {
    for (const auto& [id, value] : given) {
      // The key field is passed over because the object stays under its old map key, and a new
      // value would make listings show a key that lookups do not find. Fields not given keep their
      // values.
      if (id != type->definition.key_field) found->second[id] = value;
    }
    if (change != nullptr) *change = {"change", type->definition.zepl_name, key, false};
  } else {
    return false;
  }
  *reply = echo + "t\r\n";
  if (fault == PbxFault::kDropAfterChange && drop != nullptr) *drop = true;
  return true;
}

}  // namespace nim::sim
