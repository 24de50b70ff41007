#pragma once
// What the library reads when it is loaded: "fenlib51.ini" in the
// installation root, and the XML trace file it names.
#include <string>

namespace nim::fennor {

#ifdef FENLIB_XML_TRACE
constexpr int kDefaultEndPort = 7999;  // the trace build's wider default range
#else
constexpr int kDefaultEndPort = 7199;
#endif

struct LibrarySettings {
  int start_port = 7000;
  int end_port = kDefaultEndPort;
  int port_count = kDefaultEndPort - 7000 + 1;
  int next_port = 7000;
  std::string logfile_prefix;
  std::string logfile_maxlines;
  std::string xmlfile;
};

constexpr const char* kSettingsFileName = "fenlib51.ini";
constexpr const char* kLogMailslotName = "fenlib432";

// Reads the settings file; a missing file gives the defaults. A reversed
// port range is swapped.
LibrarySettings ReadLibrarySettings(const std::string& path);

// The library's load: reads the settings from the installation root,
// prepares the API log (its mailslot in "<root>/mailslot") and opens the XML
// trace file when one is named; a trace file that cannot be made is
// reported on standard error and to the system log, and the load goes on.
void LoadLibrary();
// The library's unload: closes the XML trace file with its last line.
void UnloadLibrary();

// The settings the load read.
const LibrarySettings& CurrentSettings();

}  // namespace nim::fennor
