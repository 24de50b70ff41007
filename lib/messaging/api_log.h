#pragma once
// The API log: every operation's entry, arguments, outcome and error, to two
// optional channels at once: a pair of text files that take turns, and the
// mailslot "fenlib432" that an outside monitor may have made. With neither
// open nothing is formatted.
#include <string>

namespace nim::fennor {

struct ApiLogSettings {
  std::string logfile_prefix;    // the files are <prefix>1.txt and <prefix>2.txt
  std::string logfile_maxlines;  // decimal; empty, not above 0 or not a number: 5000
  std::string mailslot_path;     // empty: no mailslot channel
};

// Takes the settings read at load; closes any open channel.
void ConfigureApiLog(const ApiLogSettings& settings);

// Opens the file channel (connect calls it): with a prefix, file 1 is
// emptied and opened unless a file is already open.
void api_log_open();
// Opens the mailslot when it is not open and its reader exists.
void api_log_open_mailslot();
// True while the file or the mailslot is open.
bool api_log_is_active();

// One line each, in the line forms "%8u %3d %s:\t%s ... TID=0x%x\n".
void api_log_text(int line, const char* source, const char* text);
void api_log_int(int line, const char* source, const char* text, int value);
void api_log_int2(int line, const char* source, const char* text, int first, int second);
void api_log_str(int line, const char* source, const char* text, const char* value);
void api_log_ulong(int line, const char* source, const char* text, unsigned long value);
// Formats at most 1024 characters, puts two blanks before them and writes a
// text line under the last part of the source file's name, without its
// extension.
void api_log_printf(int line, const char* source_file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// When the open file has reached the line limit, the other file is emptied
// and opened. Ends every logging operation.
void api_log_rotate();

// Lines formatted since the process started (to show that an inactive log
// formats nothing).
long ApiLogFormattedLines();

}  // namespace nim::fennor
