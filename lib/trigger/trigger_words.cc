/*
 * Translates the trigger enumerations to words and back by table position. The public functions
 * only pick a table and a failure text; wordOf and valueOf do the lookup and throw when nothing
 * fits.
 */
#include "trigger/trigger_words.h"

#include <iterator>

#include "trigger/exceptions.h"

namespace nim::trigger {

namespace {

// The position of a word is its enumeration value, so the order must match trigger_types.h:
// OP_MODRDN is 3 and finds "modrdn" at index 3.
const char* const kEventWords[] = {"before", "after", "failed"};
const char* const kOperationWords[] = {"add", "delete", "modify", "modrdn", "search"};
const char* const kScopeWords[] = {"subtree", "one_level", "base", "type"};

// N is deduced from the table, so the range check follows when a word is added. With five
// operation words, 4 gives "search" and 5 throws.
template <size_t N>
const char* wordOf(const char* const (&words)[N], int value, const char* failure, int line) {
  if (value < 0 || static_cast<size_t>(value) >= N) {
    throw IOException(kwep_source::kCodec, line, 0, failure);
  }
  return words[value];
}

template <size_t N>
int valueOf(const char* const (&words)[N], std::string_view word, const char* failure, int line) {
  for (size_t i = 0; i < N; ++i) {
    if (word == words[i]) return static_cast<int>(i);
  }
  throw IOException(kwep_source::kCodec, line, 0, failure);
}

}  // namespace

const char* eventTypeName(EventType event) {
  // The line is taken here, not in the shared template, so that the exception tells which
  // translation failed.
  return wordOf(kEventWords, event, "when translation", __LINE__);
}

const char* operationName(OperationType operation) {
  return wordOf(kOperationWords, operation, "op translation", __LINE__);
}

const char* scopeName(Scope scope) { return wordOf(kScopeWords, scope, "scope translation", __LINE__); }

EventType eventTypeFromName(std::string_view word) {
  return static_cast<EventType>(valueOf(kEventWords, word, "when translation", __LINE__));
}

OperationType operationFromName(std::string_view word) {
  return static_cast<OperationType>(valueOf(kOperationWords, word, "op translation", __LINE__));
}

Scope scopeFromName(std::string_view word) {
  return static_cast<Scope>(valueOf(kScopeWords, word, "scope translation", __LINE__));
}

}  // namespace nim::trigger
