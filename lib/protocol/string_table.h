#pragma once
// String tables of the process's modules. Every module (this library, the
// DSM host, each driver, each service) registers its own table of texts
// under its own id range while it is loaded, and a lookup by id finds the
// text of any registered module, whichever module asks.
//
// A module registers with a static object, so its table joins when the
// module is loaded and leaves when it is unloaded:
//
//   const StringTableEntry kTexts[] = {{20000, "..."}, ...};
//   const StringTableRegistration kRegistration("dsmhost", kTexts);

#include <cstddef>
#include <string>

namespace nim::protocol {

struct StringTableEntry {
  int id;
  const char* text;
};

class StringTableRegistration {
 public:
  // The texts are copied. When ids overlap another module's, the table
  // registered first answers for them.
  StringTableRegistration(const char* module, const StringTableEntry* entries, size_t count);
  template <size_t N>
  StringTableRegistration(const char* module, const StringTableEntry (&entries)[N])
      : StringTableRegistration(module, entries, N) {}
  ~StringTableRegistration();
  StringTableRegistration(const StringTableRegistration&) = delete;
  StringTableRegistration& operator=(const StringTableRegistration&) = delete;

 private:
  unsigned long handle_;
};

// The text of a string id; false (and `text` empty) when no module has it.
bool LookupString(int id, std::string* text);

// The text of a string id, empty when there is none.
std::string _LS(int id);

}  // namespace nim::protocol
