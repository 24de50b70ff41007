#pragma once
// The activation command line of a registration, given as one text (the
// "-c" value of nimbrel-imr), split into an argument vector without a shell:
// blanks separate arguments, double quotes group, and nothing else is
// expanded.

#include <string>
#include <vector>

namespace nim::activator {

// Splits `text` at blanks (space, tab); a double-quoted stretch is part of
// its argument, quotes removed, so "" is an empty argument. False and a
// reason for an unbalanced quote.
bool SplitCommandLine(const std::string& text, std::vector<std::string>* args, std::string* error);

// The vector as one line, arguments that hold blanks or are empty in
// double quotes: what SplitCommandLine reads back for arguments without a
// double quote.
std::string JoinCommandLine(const std::vector<std::string>& args);

}  // namespace nim::activator
