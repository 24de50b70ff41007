// A program linked to the shared library that opens and closes sessions to
// a server one after another, as a client process of its own: its port
// range and API log come from the settings file the load reads. Prints a
// line for each session that fails (its error, how long the open took and
// what the library noted beside the error) and at the end how many opened.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "messaging/connect.h"
#include "messaging/fennor.h"
#include "messaging/logout.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s host sessions\n", argv[0]);
    return 2;
  }
  const int sessions = std::atoi(argv[2]);
  ThreadData* context = mallocThreadData();
  int opened = 0;
  for (int i = 0; i < sessions; ++i) {
    API_VERSION version{};
    const auto start = std::chrono::steady_clock::now();
    const int rc = T_vomax_connect(context, argv[1], &version);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (rc == 0) {
      ++opened;
      T_vomax_disconnect(context);
    } else {
      int error = 0;
      T_vomax_get_last_error(context, &error);
      char detail[128] = {};
      vomax_get_error_detail(detail, sizeof detail);
      std::printf("session %d failed error %d after %ld ms%s%s\n", i + 1, error, ms, *detail != '\0' ? ": " : "",
                  detail);
    }
  }
  freeThreadData(context);
  std::printf("opened %d of %d\n", opened, sessions);
  std::fflush(stdout);
  return 0;
}
