// A program built against Fennor that imports one thing the trace build
// lacks: the mu-law scale (IMPORT_MULAW_SCALE) or the one-mailbox
// registration. It is linked for binding at load, so a missing import ends
// the load, not a later call.
#include <cstdio>

#include "messaging/event_notification.h"

extern "C" float set_mulaw_scale(float scale);

int main(int argc, char**) {
  // Called only on request: loading alone is what is tried.
  if (argc > 5) {
#ifdef IMPORT_MULAW_SCALE
    std::printf("%f\n", set_mulaw_scale(2.0f));
#else
    std::printf("%d\n", VB_mailbox_event_notification(1, "4711", 1, nullptr));
#endif
  }
  std::printf("loaded\n");
  return 0;
}
