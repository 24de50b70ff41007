/*
 * Prints the broken condition with its place, flushes it and aborts; built only when
 * NIMBREL_ASSERTS is defined.
 */
#include "check/invariant.h"

#include <cstdio>
#include <cstdlib>

#ifdef NIMBREL_ASSERTS
namespace nim::check {

void AssertionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace nim::check
#endif
