#pragma once
// NIM_ASSERT states an invariant: a condition that only a bug can break.
// The test build (NIMBREL_ASSERTS defined) stops at once with the file,
// line and condition, so that the fault shows where it happens instead of
// as a silent null further on. Other builds compile the check out; the
// condition is still type-checked but never evaluated.

#ifdef NIMBREL_ASSERTS

namespace nim::check {
[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line);
}  // namespace nim::check

#define NIM_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::nim::check::AssertionFailed(#cond, __FILE__, __LINE__))

#else

#define NIM_ASSERT(cond) static_cast<void>(sizeof(!(cond)))

#endif
