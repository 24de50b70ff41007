/*
 * Keeps one process-wide registry of text tables and looks ids up across them. A
 * StringTableRegistration adds its table on construction and removes it on destruction by the
 * handle it was given. Lookups share the lock, while adding and removing hold it alone.
 */
#include "protocol/string_table.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace nim::protocol {

namespace {

struct Table {
  unsigned long handle;
  std::string module;
  std::map<int, std::string> texts;
};

// The registered tables in registration order. Guarded by mutex_: modules
// load and unload while other threads look texts up.
class StringTableRegistry {
 public:
  unsigned long Add(const char* module, const StringTableEntry* entries, size_t count) {
    // Filled before the lock is taken, so copying the texts holds up no lookup.
    Table table{0, module ? module : "", {}};
    for (size_t i = 0; i < count; ++i) {
      // emplace keeps the first text when an id occurs twice in one table.
      table.texts.emplace(entries[i].id, entries[i].text ? entries[i].text : "");
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Handles count up from 1 and are not reused after a removal, so Remove takes out just the one
    // table.
    table.handle = ++last_handle_;
    tables_.push_back(std::move(table));
    return last_handle_;
  }

  void Remove(unsigned long handle) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    tables_.erase(std::remove_if(tables_.begin(), tables_.end(), [&](const Table& t) { return t.handle == handle; }),
                  tables_.end());
  }

  bool Find(int id, std::string* text) const {
    // Held until the text is copied out, since a removal would free the stored string.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const Table& table : tables_) {
      const auto it = table.texts.find(id);
      if (it != table.texts.end()) {
        *text = it->second;
        return true;
      }
    }
    text->clear();
    return false;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Table> tables_;
  unsigned long last_handle_ = 0;
};

StringTableRegistry& Registry() {
  // Never destroyed: modules unregister from static destructors that may
  // run after this file's own.
  static StringTableRegistry* const registry = new StringTableRegistry();
  return *registry;
}

}  // namespace

StringTableRegistration::StringTableRegistration(const char* module, const StringTableEntry* entries, size_t count)
    : handle_(Registry().Add(module, entries, count)) {}

StringTableRegistration::~StringTableRegistration() { Registry().Remove(handle_); }

bool LookupString(int id, std::string* text) { return Registry().Find(id, text); }

std::string _LS(int id) {
  std::string text;
  LookupString(id, &text);
  return text;
}

}  // namespace nim::protocol
