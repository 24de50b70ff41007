#pragma once
// The router's transaction ids: 1, 2, ... 2000000000, then 1 again. 0 is
// the answer that refuses a change, so it is never handed out, and two
// callers never receive the same id.

#include <atomic>
#include <cstdint>

namespace nim::lumbra {

class TransactionCounter {
 public:
  static constexpr int32_t kLast = 2000000000;

  int32_t Next() {
    int32_t current = value_.load();
    int32_t next;
    do {
      next = (current >= kLast || current < 0) ? 1 : current + 1;
    } while (!value_.compare_exchange_weak(current, next));
    return next;
  }
  // The last id handed out; the next one follows it.
  void Preset(int32_t last) { value_.store(last); }

 private:
  std::atomic<int32_t> value_{0};
};

}  // namespace nim::lumbra
