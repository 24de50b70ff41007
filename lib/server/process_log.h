#pragma once
// Logging for code that does not hold the server object: it goes through
// the log of the process's server (see ServerMain).

#include <string>

namespace nim::server {

// The two context strings every line carries; a program sets them once
// during start-up (the administration service sets both to its name).
void SetLogContext(const std::string& context1, const std::string& context2);
std::string LogContext1();
std::string LogContext2();

// printf-style; the result is cut at 1023 characters. Does nothing before a
// server exists or with a null format.
void LogServerMessage(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Logs the text verbatim (never read as a format), from any thread. This is
// the process's message handler: (message type 0-3, text).
void LogServerText(int level, const char* text);

}  // namespace nim::server
