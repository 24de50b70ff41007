// A program linked to libdravik.so: connects to 127.0.0.1 through the
// library and disconnects; with a path, traces the disconnect into that file
// through vomax_xml_trace. Load and unload run around main.
#include <cstdio>

#include "messaging/connect.h"
#include "messaging/fennor.h"

int main(int argc, char** argv) {
  API_VERSION version{};
  const int connected = vomax_connect("127.0.0.1", &version);
  std::printf("connect %d\n", connected);
  std::FILE* trace = argc > 1 ? std::fopen(argv[1], "w") : nullptr;
  if (trace != nullptr) vomax_xml_trace(trace);
  std::printf("disconnect %d\n", vomax_disconnect());
  if (trace != nullptr) {
    vomax_xml_trace(nullptr);
    std::fclose(trace);
  }
  return connected == 0 ? 0 : 1;
}
