#pragma once
// The switch stand-in's objects: one store per ZEPL object type, answering
// display, disp, list, add, ch and remove as the switch does (echo, field-id
// lines, data lines, "n" between records, "t" at the end; an error line
// with code edd8 for an unknown key). Additions get the type's defaults
// (so a read-back differs from the request) and "next" takes the lowest
// free number.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nim::sim {

struct PbxObjectType {
  std::string zepl_name;
  // The field id of the key, and every field in reply order (the key
  // first).
  uint32_t key_field = 0;
  std::vector<uint32_t> fields;
  // Values an addition gets when it does not give them.
  std::map<uint32_t, std::string> defaults;
  // The field ids of the attributes by name ("korvName").
  std::map<std::string, uint32_t> field_names;

  // A type from the driver's section keys: "ZEPLName", "Keys" and the
  // "Entry%d" lines (field id in the fourth field, default in the sixth).
  // Entries with instance placeholders are left out.
  static PbxObjectType FromSection(const std::map<std::string, std::string>& keys);
};

// What the next command gets instead of its normal answer. kDamagedRecord
// and kCutList act on a list: the record after the number given is one
// the switch could not have sent (an invalid field id), or the session is
// dropped there. kDropAfterChange applies an addition, change or removal
// and drops the session before its reply. kDrop drops the session after the
// command's echo, doing nothing (a display cut before its answer).
enum class PbxFault {
  kNone,
  kErrorLine,
  kEmptyList,
  kMalformed,
  kSilent,
  kDamagedRecord,
  kCutList,
  kDropAfterChange,
  kDrop
};

// A change the store made, as the switch's history records it.
struct PbxChange {
  std::string verb;  // "add", "change" or "remove"; empty: no change
  std::string zepl_name;
  std::string key;
  // The addition asked for "next"; key is the number it got.
  bool next = false;
};

// Guarded by mutex_; used from the stand-in's session thread and the test.
class PbxObjectStore {
 public:
  void AddType(const PbxObjectType& type);
  bool HasTypes();
  // Values by field id.
  void Put(const std::string& zepl, const std::string& key, const std::map<uint32_t, std::string>& values);
  bool Has(const std::string& zepl, const std::string& key);
  std::map<uint32_t, std::string> Get(const std::string& zepl, const std::string& key);
  size_t Count(const std::string& zepl);
  void Remove(const std::string& zepl, const std::string& key);
  // The field id of an attribute name or of a field id written in hex;
  // false when the type has no such field.
  bool FieldOf(const std::string& zepl, const std::string& name, uint32_t* id);
  // The type's defaults under the values given.
  std::map<uint32_t, std::string> WithDefaults(const std::string& zepl, const std::map<uint32_t, std::string>& values);
  // The next command gets the fault (the error line text for kErrorLine,
  // the number of whole records for kDamagedRecord and kCutList). With a
  // command start, the fault waits for the first command that begins so;
  // with repeat it stays for every such command. With skip, that many such
  // commands are answered normally first; with after, only commands after
  // the first one that begins so count.
  void FailNext(PbxFault fault, const std::string& errorLine = std::string(), int records = 0,
                const std::string& commandStart = std::string(), bool repeat = false, int skip = 0,
                const std::string& after = std::string());

  // The reply (lines ended by "\r\n") for a command whose lines are
  // separated by "\r"; false when no type knows the command, or when the
  // reply is to be withheld (*silent).
  // A change made is described in *change when it is given. *drop is set
  // when the session is to end after the reply.
  bool Answer(const std::string& command, std::string* reply, bool* silent, PbxChange* change = nullptr,
              bool* drop = nullptr);

 private:
  struct Type {
    PbxObjectType definition;
    std::map<std::string, std::map<uint32_t, std::string>> objects;
  };
  static std::string Record(const Type& type, const std::map<uint32_t, std::string>& values);
  static std::string NotAssigned(const Type& type);

  std::mutex mutex_;
  std::vector<Type> types_;
  PbxFault fault_ = PbxFault::kNone;
  std::string fault_line_;
  int fault_records_ = 0;
  std::string fault_command_;
  bool fault_repeat_ = false;
  int fault_skip_ = 0;
  std::string fault_after_;
};

}  // namespace nim::sim
