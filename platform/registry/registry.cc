/*
 * Puts the two stores behind the Registry interface, while the rules for keys and values stay in
 * the detail functions, which work on an INI document. The file store keeps no document between
 * calls: a query loads the file into a local one, and a change runs inside ini::UpdateDocument.
 * The memory store keeps one document and holds its mutex for the whole of each call, so its
 * methods must not call one another: the mutex is not recursive.
 */
#include "registry/registry.h"

#include "ini/ini_file.h"
#include "text/ascii_case.h"
#include "layout/layout.h"

namespace nim::registry {

namespace {

// Any status but kError lets the caller go on with what `doc` then holds.
bool Load(const std::string& file, ini::IniDocument* doc) {
  return ini::LoadDocument(file, doc) != ini::ReadStatus::kError;
}

}  // namespace

bool FileRegistry::CreateKey(const std::string& path, const std::string&) {
  return ini::UpdateDocument(path_, [&](ini::IniDocument& doc) { return detail::CreateKeyIn(doc, path); });
}

bool FileRegistry::KeyExists(const std::string& path) {
  ini::IniDocument doc;
  if (!Load(path_, &doc)) return false;
  Value ignored;
  // With a limit of 0 bytes the unnamed value mostly answers kNoValue or kMoreData; whatever the
  // answer, only kNoKey means that the key is missing.
  return detail::QueryValueIn(doc, path, "", 0, &ignored) != QueryStatus::kNoKey;
}

bool FileRegistry::SetValue(const std::string& path, const std::string& name, const Value& value) {
  return ini::UpdateDocument(path_,
                             [&](ini::IniDocument& doc) { return detail::SetValueIn(doc, path, name, value); });
}

QueryStatus FileRegistry::QueryValue(const std::string& path, const std::string& name, std::size_t max_bytes,
                                     Value* value) {
  ini::IniDocument doc;
  if (!Load(path_, &doc)) return QueryStatus::kError;
  return detail::QueryValueIn(doc, path, name, max_bytes, value);
}

bool FileRegistry::DeleteKey(const std::string& path) {
  // The check for sub-keys and the removal happen in one update, on the same document.
  return ini::UpdateDocument(path_, [&](ini::IniDocument& doc) { return detail::DeleteKeyIn(doc, path); });
}

std::vector<std::string> FileRegistry::SubKeys(const std::string& path) {
  ini::IniDocument doc;
  // An unreadable file gives the same empty list as a key without sub-keys.
  if (!Load(path_, &doc)) return {};
  return detail::SubKeysIn(doc, path);
}

std::string DefaultRegistryPath() { return layout::SettingsFolder() + "/registry.ini"; }

Registry& MachineRegistry() {
  // Built on the first call and shared from then on, so the path is settled at that moment.
  static FileRegistry registry(DefaultRegistryPath());
  return registry;
}

bool MemoryRegistry::CreateKey(const std::string& path, const std::string&) {
  std::lock_guard<std::mutex> hold(lock_);
  // Refuses even a key that exists already, for which CreateKeyIn would answer true.
  if (fail_keys_) return false;
  return detail::CreateKeyIn(doc_, path);
}

bool MemoryRegistry::KeyExists(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  Value ignored;
  return detail::QueryValueIn(doc_, path, "", 0, &ignored) != QueryStatus::kNoKey;
}

bool MemoryRegistry::SetValue(const std::string& path, const std::string& name, const Value& value) {
  std::lock_guard<std::mutex> hold(lock_);
  // Checked before the key is looked up; the name fails under every key.
  for (const std::string& failing : failing_values_) {
    if (nim::text::IEquals(failing, name)) return false;
  }
  return detail::SetValueIn(doc_, path, name, value);
}

QueryStatus MemoryRegistry::QueryValue(const std::string& path, const std::string& name, std::size_t max_bytes,
                                       Value* value) {
  std::lock_guard<std::mutex> hold(lock_);
  return detail::QueryValueIn(doc_, path, name, max_bytes, value);
}

bool MemoryRegistry::DeleteKey(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  return detail::DeleteKeyIn(doc_, path);
}

std::vector<std::string> MemoryRegistry::SubKeys(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  return detail::SubKeysIn(doc_, path);
}

void MemoryRegistry::FailValueWrites(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  failing_values_.insert(name);
}

// Unlike the refused value names, which only add up, this can be switched back with false.
void MemoryRegistry::FailKeyCreation(bool fail) {
  std::lock_guard<std::mutex> hold(lock_);
  fail_keys_ = fail;
}

}  // namespace nim::registry
