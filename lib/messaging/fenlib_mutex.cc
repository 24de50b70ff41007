#include <mutex>

#include "messaging/fennor.h"

namespace {

// The mutexes behind lock variables, made on first use of each variable;
// a variable holds its mutex's index, -1 before.
constexpr long kMaxLocks = 64;
std::mutex g_creation;
std::mutex g_locks[kMaxLocks];
long g_next_lock = 0;

}  // namespace

extern "C" {

int fenlib_mutex_lock(long* lock) {
  if (lock == nullptr) return 2;
  long index;
  {
    std::lock_guard<std::mutex> hold(g_creation);
    if (*lock < 0) {
      if (g_next_lock >= kMaxLocks) return 2;
      *lock = g_next_lock++;
    }
    index = *lock;
  }
  if (index >= kMaxLocks) return 2;
  g_locks[index].lock();
  return 0;
}

int fenlib_mutex_unlock(long* lock) {
  if (lock == nullptr || *lock < 0 || *lock >= kMaxLocks) return 0;
  g_locks[*lock].unlock();
  return 0;
}

}  // extern "C"
