#pragma once
// The console's string table: message-box texts and captions by number.

#include <map>
#include <string>

namespace nim::varnel {

// Adds texts to the table (a later text for a number replaces the earlier).
void RegisterConsoleStrings(const std::map<int, std::string>& texts);

// `text` becomes the table's text for `id`, or empty when the table has
// none; the answer is true either way.
bool LoadResString(std::string* text, int id);

}  // namespace nim::varnel
