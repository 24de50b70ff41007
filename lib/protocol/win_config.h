#pragma once
// The configuration store of the whole system: sections of keys and values
// over an INI file (or in memory only, with an empty root), with an optional
// write-back cache, typed getters and setters, "%name%" references resolved
// on reading, scrambled values for keys that begin with "@", and a
// tab-separated text form of whole configurations.
//
// Not thread-safe: a store belongs to one owner at a time.

#include <string>
#include <unordered_map>
#include <vector>

namespace nim::protocol {

class CWinConfigEx {
 public:
  struct Item {
    std::string key;
    std::string value;
  };

  CWinConfigEx();
  // A null root is empty: the store then lives in memory only.
  CWinConfigEx(const char* root, int cacheMode);

  virtual ~CWinConfigEx();
  virtual int Load(const char* section, const char* key);
  virtual int Save(const char* section, int replace);
  virtual int SaveAs(const char* path);
  virtual int Import(CWinConfigEx& source, const char* section, const char* key);
  virtual int Import(const char* path, const char* section, const char* key);
  virtual int Exists() const;
  virtual std::string GetString(const char* section, int index, const char* keyFormat, const char* def);
  virtual std::string GetString(const char* section, const char* key, const char* def);
  virtual int GetInt(const char* section, int index, const char* keyFormat, int def);
  virtual int GetInt(const char* section, const char* key, int def);
  virtual int GetBoolean(const char* section, int index, const char* keyFormat, int def);
  virtual int GetBoolean(const char* section, const char* key, int def);
  virtual int IsDirty(const char* section, const char* key) const;
  virtual int GetPrefixedInt(const char* section, int index, const char* keyFormat, const char* prefix, int def);
  virtual int GetPrefixedInt(const char* section, const char* key, const char* prefix, int def);
  virtual int PutString(const char* section, int index, const char* keyFormat, const char* value);
  virtual int PutString(const char* section, const char* key, const char* value);
  virtual int PutInt(const char* section, int index, const char* keyFormat, int value);
  virtual int PutInt(const char* section, const char* key, int value);
  virtual int PutPrefixedInt(const char* section, int index, const char* keyFormat, const char* prefix, int value);
  virtual int PutPrefixedInt(const char* section, const char* key, const char* prefix, int value);
  virtual void Flush();
  virtual int Delete(const char* section, const char* key);
  virtual int ReadGroup(std::vector<Item>& items, const char* section);
  virtual const char* GetRoot() const;
  virtual void SetRoot(const char* path, int cacheMode);

  int ResolveParameters() const { return resolve_parameters_; }
  void ResolveParameters(int flag) { resolve_parameters_ = flag; }
  int AutoEncryption() const { return auto_encryption_; }
  void AutoEncryption(int flag) { auto_encryption_ = flag; }

  // Appends one "section\tkey\tvalue\n" line per value; see the source for
  // which values and in which form.
  int ExportData(std::string& text, const char* section, const char* key);
  int ImportData(const std::string& text, const char* section, const char* key);

 private:
  struct CacheEntry {
    std::string value;  // stored form
    bool dirty = false;
    // False for a key that a read found missing from the file: later reads
    // answer with their own default without asking the file again.
    bool present = true;
  };
  struct CaseInsensitiveHash {
    size_t operator()(const std::string& s) const;
  };
  struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using Cache = std::unordered_map<std::string, CacheEntry, CaseInsensitiveHash, CaseInsensitiveEqual>;
  struct ImportResult {
    int lines = 0;
    bool ok = true;
  };

  bool CacheMode() const { return cache_mode_ != 0; }
  bool ReadString(const std::string& section, const std::string& key, const char* def, std::string& out);
  int WriteString(const std::string& section, const std::string& key, const std::string& value, bool scramble);
  bool ReadStringDirect(const std::string& section, const std::string& key, std::string& out) const;
  int WriteStringDirect(const std::string& section, const std::string& key, const std::string& value);
  bool ReadStringFromCache(const std::string& cacheKey, std::string& out, bool& present) const;
  int WriteStringToCache(const std::string& cacheKey, const std::string& value);
  // The entries of one section of the file, values as stored; false when the
  // file or section could not be read.
  bool ReadSectionRaw(const std::string& section, std::vector<Item>& items) const;
  std::vector<std::string> FileSectionNames() const;
  void ResolveParameters(std::string& text);
  // Forgets cached entries (of one section, or all) and their dirty marks.
  void DropCache(const char* section);
  void DropCacheKey(const std::string& cacheKey);
  ImportResult ImportLines(const std::string& text, const char* section, const char* key, bool scramble);
  int ExportAll(std::string& text, const char* section) const;

  std::string root_;
  int cache_mode_ = 0;
  Cache cache_;
  std::vector<std::string> dirty_list_;
  int resolve_parameters_ = 0;
  int auto_encryption_ = 1;
  int resolution_depth_ = 0;
  // References one read may still resolve: values that refer to one
  // another several times over would otherwise cost exponential time.
  int resolution_budget_ = 0;
};

}  // namespace nim::protocol
