#pragma once
// The system's registry: keys named by backslash-separated paths, each with
// named, typed values, in place of the Windows registry. Key and value names
// match without regard to letter case, as there. Two stores: one file in the
// installation root, and one in memory for tests.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ini/ini_document.h"

namespace nim::registry {

// The value types the system writes and tells apart. A string is stored
// with its terminating NUL, as the registry counts it.
enum class ValueType { kString, kExpandString, kNumber, kBinary };

struct Value {
  ValueType type = ValueType::kString;
  std::string data;
};

enum class QueryStatus {
  kOk,
  kNoKey,
  kNoValue,
  kMoreData,  // the value does not fit the size given
  kError,     // the store could not be read
};

// The bytes a value takes when read: strings with their NUL.
std::size_t StoredSize(const Value& value);

class Registry {
 public:
  virtual ~Registry() = default;

  // Creates the key and every key above it that is missing; true when the
  // key exists afterwards. `key_class` is accepted for the callers' sake and
  // not kept: nothing reads it back.
  virtual bool CreateKey(const std::string& path, const std::string& key_class) = 0;
  virtual bool KeyExists(const std::string& path) = 0;
  // Writes one value of an existing key; false when the key is missing or
  // the value could not be stored.
  virtual bool SetValue(const std::string& path, const std::string& name, const Value& value) = 0;
  // Reads one value when it takes at most `max_bytes`; `value` is changed
  // only on kOk.
  virtual QueryStatus QueryValue(const std::string& path, const std::string& name, std::size_t max_bytes,
                                 Value* value) = 0;
  // Deletes a key with its values. As on Windows, a key that has sub-keys
  // is not deleted; false then, and when it is missing.
  virtual bool DeleteKey(const std::string& path) = 0;
  // The names of the key's direct sub-keys, in the order of their names.
  virtual std::vector<std::string> SubKeys(const std::string& path) = 0;

  bool SetString(const std::string& path, const std::string& name, const std::string& text) {
    return SetValue(path, name, Value{ValueType::kString, text});
  }
};

// The registry kept in one file. Every call reads the file; every change
// rewrites it aside and renames it over the old one under the writers' lock
// of platform/ini (never the folder's), so writers in several processes
// never lose each other's changes and readers never see half a file. A
// change whose lock a hung writer holds past platform/ini's bound fails
// (false), the file as it was. Thread-safe without state.
class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string file_path) : path_(std::move(file_path)) {}

  bool CreateKey(const std::string& path, const std::string& key_class) override;
  bool KeyExists(const std::string& path) override;
  bool SetValue(const std::string& path, const std::string& name, const Value& value) override;
  QueryStatus QueryValue(const std::string& path, const std::string& name, std::size_t max_bytes,
                         Value* value) override;
  bool DeleteKey(const std::string& path) override;
  std::vector<std::string> SubKeys(const std::string& path) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "<installation root>/registry.ini": the machine's registry.
std::string DefaultRegistryPath();

// The registry of the running installation.
Registry& MachineRegistry();

// The registry in memory, for tests: it can be told to refuse writes.
// lock_ guards every member.
class MemoryRegistry : public Registry {
 public:
  bool CreateKey(const std::string& path, const std::string& key_class) override;
  bool KeyExists(const std::string& path) override;
  bool SetValue(const std::string& path, const std::string& name, const Value& value) override;
  QueryStatus QueryValue(const std::string& path, const std::string& name, std::size_t max_bytes,
                         Value* value) override;
  bool DeleteKey(const std::string& path) override;
  std::vector<std::string> SubKeys(const std::string& path) override;

  // Writes of values with this name (any case) fail from now on.
  void FailValueWrites(const std::string& name);
  // Creating keys fails from now on.
  void FailKeyCreation(bool fail);

 private:
  mutable std::mutex lock_;
  ini::IniDocument doc_;
  std::set<std::string> failing_values_;
  bool fail_keys_ = false;
};

namespace detail {
// The store's text forms, shared by the file and the memory stores: a key
// is a section named by its normalised path; a value an entry "v:<name>"
// with "<type>:<data>"; the entry "k" marks that the key exists. Bytes the
// INI line could not hold are written as %XX.
std::string NormalisePath(const std::string& path);
std::string ValueEntryName(const std::string& name);
std::string EncodeValue(const Value& value);
bool DecodeValue(const std::string& stored, Value* value);
bool CreateKeyIn(ini::IniDocument& doc, const std::string& path);
bool SetValueIn(ini::IniDocument& doc, const std::string& path, const std::string& name, const Value& value);
QueryStatus QueryValueIn(const ini::IniDocument& doc, const std::string& path, const std::string& name,
                         std::size_t max_bytes, Value* value);
bool DeleteKeyIn(ini::IniDocument& doc, const std::string& path);
std::vector<std::string> SubKeysIn(const ini::IniDocument& doc, const std::string& path);
}  // namespace detail

}  // namespace nim::registry
