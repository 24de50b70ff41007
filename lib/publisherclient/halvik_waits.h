#pragma once
// The waits of the connect. The test build of the library shortens them so
// that the failure paths run in a fraction of a second.

#include <chrono>

namespace nim::halvik {

#ifdef HALVIK_SHORT_WAITS
constexpr std::chrono::milliseconds kNamingWait{20};
constexpr std::chrono::milliseconds kNamingRetryWait{50};
constexpr std::chrono::milliseconds kAdapterWait{30};
#else
// After the naming service's reference is resolved, before it is narrowed.
constexpr std::chrono::milliseconds kNamingWait{2000};
// Before the naming service is tried a second time.
constexpr std::chrono::milliseconds kNamingRetryWait{5000};
// Around each resolve of "XRZAdapter" and before its narrowing.
constexpr std::chrono::milliseconds kAdapterWait{3000};
#endif
// The first attempt and this many retries at most.
constexpr int kAdapterRetries = 11;
// The naming service's port unless NIMBREL_NAMING_PORT names another.
constexpr const char* kNamingPort = "10013";

}  // namespace nim::halvik
