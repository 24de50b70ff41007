// Loads the library's settings as the shared library's load does, prints
// them and unloads.
#include <cstdio>

#include "messaging/library_settings.h"

int main() {
  nim::fennor::LoadLibrary();
  const nim::fennor::LibrarySettings& s = nim::fennor::CurrentSettings();
  std::printf("ports %d %d %d %d\n", s.start_port, s.end_port, s.port_count, s.next_port);
  std::printf("log [%s] [%s]\n", s.logfile_prefix.c_str(), s.logfile_maxlines.c_str());
  std::printf("xml [%s]\n", s.xmlfile.c_str());
  std::fflush(stdout);
  nim::fennor::UnloadLibrary();
  return 0;
}
