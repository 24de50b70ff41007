#pragma once
// One additional attribute of a voice-mail object type, read from an
// "ExtraEntry<n>" line of the type's section:
//   <ignored>,<name>,<ignored>,<flags>,<default>[,<rest>]
// The name and the flags are fields as ParseCsvField reads them. The flags
// are blank-separated items: a decimal number replaces the flags byte with
// its low 8 bits; a word that is a leading part of REQUIRED, KEY or
// CANT_BE_EMPTY (tried in that order) adds that flag; $EMPTY_IF('text'),
// the word again any leading part, adds EMPTY_IF with the text (two single
// quotes stand for one).

#include <cstdint>
#include <string>

namespace nim::voicemail {

struct EntryDefinition {
  enum Flag : uint8_t { kKey = 1, kRequired = 2, kCantBeEmpty = 4, kEmptyIf = 0x40 };
  // Most characters kept of each part.
  static constexpr size_t kNameChars = 127;
  static constexpr size_t kFlagsChars = 59;
  static constexpr size_t kDefaultChars = 19;
  static constexpr size_t kEmptyIfChars = 19;
  static constexpr size_t kRestChars = 59;

  uint8_t flags = 0;
  std::string name;
  std::string default_value;
  std::string empty_if;
  std::string rest;

  bool Has(Flag flag) const { return (flags & flag) != 0; }
  // Whether an empty value must never be set (KEY or CANT_BE_EMPTY).
  bool RefusesEmpty() const { return (flags & (kKey | kCantBeEmpty)) != 0; }
};

// Parses a flags field into *flags and *emptyIf; false for a bad field
// (the outputs are then unspecified).
bool ParseEntryFlags(const std::string& field, uint8_t* flags, std::string* emptyIf);

// Parses an entry line; false for a bad line.
bool ParseEntryLine(const char* line, EntryDefinition* entry);

}  // namespace nim::voicemail
