/*
 * Reads the library's settings at load time and keeps them for the life of the process. The load
 * finds the installation root, parses the settings file, configures the API log from the result
 * and opens the XML trace file if one is named; the unload closes that file again. The settings
 * and the trace stream are shared without a lock, so they must not be changed between load and
 * unload.
 */
#include "messaging/library_settings.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "eventlog/event_log.h"
#include "ini/ini_file.h"
#include "layout/layout.h"
#include "messaging/api_log.h"
#include "messaging/fennor.h"
#ifdef FENLIB_XML_TRACE
#include "messaging/trace/traced_call.h"
#endif

namespace nim::fennor {

namespace {

// Written only by the load and the unload, which the loader runs before and
// after every other use of the library. Made on first use: the load runs
// before the library's own static objects are constructed.
LibrarySettings& Settings() {
  static LibrarySettings settings;
  return settings;
}
std::FILE* g_xml_file = nullptr;

// A missing key gives the fallback, but a key without leading digits gives 0: "70x" reads as 70
// and "abc" as 0.
int IntegerOr(const ini::IniDocument& doc, const char* section, const char* key, int fallback) {
  std::string text;
  if (!doc.GetValue(section, key, &text)) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // As the profile functions read integers: leading digits, else 0.
  return end == text.c_str() ? 0 : static_cast<int>(value);
}

std::string TextOr(const ini::IniDocument& doc, const char* section, const char* key) {
  std::string text;
  return doc.GetValue(section, key, &text) ? text : std::string();
}

// An empty folder yields the bare name, which is then relative to the working directory.
std::string JoinPath(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

LibrarySettings ReadLibrarySettings(const std::string& path) {
  LibrarySettings s;
  ini::IniDocument doc;
  if (ini::LoadDocument(path, &doc) != ini::ReadStatus::kOk) return s;
  s.start_port = IntegerOr(doc, "ports", "start_port", 7000);
  s.end_port = IntegerOr(doc, "ports", "end_port", kDefaultEndPort);
  // The swap must come before the count. With start_port 8000 set and the end left at 7199, the
  // range becomes 7199 to 8000, which is 802 ports.
  if (s.start_port > s.end_port) std::swap(s.start_port, s.end_port);
  s.port_count = s.end_port - s.start_port + 1;
  s.next_port = s.start_port;
  s.logfile_prefix = TextOr(doc, "main", "logfile_prefix");
  s.logfile_maxlines = TextOr(doc, "main", "logfile_maxlines");
  s.xmlfile = TextOr(doc, "main", "xmlfile");
  return s;
}

void LoadLibrary() {
  const std::string root = layout::InstallationRoot();
  LibrarySettings& g_settings = Settings();
  g_settings = ReadLibrarySettings(JoinPath(root, kSettingsFileName));
  ApiLogSettings log;
  log.logfile_prefix = g_settings.logfile_prefix;
  log.logfile_maxlines = g_settings.logfile_maxlines;
  log.mailslot_path = JoinPath(JoinPath(root, "mailslot"), kLogMailslotName);
  ConfigureApiLog(log);
  if (!g_settings.xmlfile.empty()) {
    g_xml_file = std::fopen(g_settings.xmlfile.c_str(), "w");
    if (g_xml_file != nullptr) {
      vomax_xml_trace(g_xml_file);
      std::fputs("<FENLIB51_DLL_PROCESS_ATTACH>\n", g_xml_file);
      // Flushed at once, so the opening line is on file even if the process ends without an
      // unload.
      std::fflush(g_xml_file);
    } else {
      std::fprintf(stderr, "Cannot Create XML Log: %s\n", g_settings.xmlfile.c_str());
      eventlog::Report(eventlog::Severity::kWarning, "fennor", "Cannot Create XML Log: " + g_settings.xmlfile);
    }
  }
  // Makes the loading thread's context now instead of at its first operation.
  CurrentContext();
}

void UnloadLibrary() {
  if (g_xml_file != nullptr) {
#ifdef FENLIB_XML_TRACE
    // No call may write into the stream once it is closed.
    dravik::CloseLoadTimeTrace(g_xml_file);
#else
    std::fputs("</FENLIB51_DLL_PROCESS_ATTACH>\n", g_xml_file);
    std::fclose(g_xml_file);
#endif
    // Cleared so that a second unload finds nothing to close.
    g_xml_file = nullptr;
  }
}

const LibrarySettings& CurrentSettings() { return Settings(); }

}  // namespace nim::fennor
