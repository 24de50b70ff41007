// A program linked to the shared library: its load and unload run around main.
#include <cstdio>

#include "messaging/fennor.h"

int main() {
  std::printf("loaded %d\n", vomax_set_last_error(3) ? 1 : 0);
  return 0;
}
