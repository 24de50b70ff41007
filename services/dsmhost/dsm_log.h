#pragma once
// Logging of the DSM host: the category mask set by -v, printf-style lines,
// lines by text id, and the dump of a change descriptor.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>

#include <cstdint>
#include <functional>
#include <string>

#include "log/level.h"

namespace nim::dsmhost {

// Bits of the category mask: which optional dumps and result lines are
// written.
enum LogCategory : int32_t {
  kLogCommandResults = 1,
  kLogUpdates = 2,
  kLogDispatch = 4,
  kLogWriteback = 8,
};

// The mask starts with every category on (-1).
void SetLogCategoryMask(int32_t mask);
int32_t LogCategoryMask();
// Nonzero when one of the bits is on.
bool IsLogCategoryOn(int32_t bits);

// Formats into at most strlen(format) + 511 characters (longer results are
// cut there) and logs the text. Nothing happens, and nothing is formatted,
// for a null format or a level that is not enabled (nim::log::IsEnabled).
void LogMessage(nim::log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As LogMessage, with the text of a host id as the format.
void LogId(nim::log::Level level, int id, ...);
// As LogId with one "%s" argument, which `argument` builds only when the
// level is enabled: for arguments that cost work (a context printed).
void LogIdWith(nim::log::Level level, int id, const std::function<std::string()>& argument);
// Logs the text as it stands; a "%" in it is never interpreted.
void LogText(nim::log::Level level, const std::string& text);
// The text of a host id formatted with the arguments, with the same length
// limit as LogMessage.
std::string FormatId(int id, ...);

// One trace entry describing the descriptor under the title.
void WriteCDToLog(const Nim::ChangeDescriptor& cd, const char* title);

// The exception's name, with minor code and completion for system
// exceptions.
std::string DescribeException(const CORBA::Exception& ex);

// Where the host's lines go: by default the server's log (nowhere while no
// server exists). A null sink restores the default. The sink is called from
// any thread.
using LogSink = std::function<void(nim::log::Level level, const std::string& text)>;
void SetLogSink(LogSink sink);

}  // namespace nim::dsmhost
