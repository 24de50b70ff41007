#pragma once
// Splitting of texts at a one-character delimiter.

#include <string>
#include <vector>

namespace nim::protocol {

class CDelimitedList {
 public:
  // A null text is the empty text.
  CDelimitedList(const char* text, char delimiter);
  CDelimitedList(const std::string& text, char delimiter) : text_(text), delimiter_(delimiter) {}

  // 0 when the text is not empty, -1 when it is.
  int GetStartPosition() const { return text_.empty() ? -1 : 0; }

  // Reads the item at position: the text up to the next delimiter or the
  // end. Moves position past the delimiter, or to -1 when the item ran to the
  // end. Answers 0 (item untouched) for a negative position, else 1.
  int GetNextItem(std::string& item, int& position, bool trim) const;

  // Every item of the text, trimmed, empty items included; an empty text
  // gives an empty array.
  static void List2Array(std::vector<std::string>& out, const std::string& text, char delimiter);
  static std::string Array2List(const std::vector<std::string>& items, char delimiter);

 private:
  std::string text_;
  char delimiter_;
};

// White space removed from both ends.
std::string TrimWhite(const std::string& s);

}  // namespace nim::protocol
