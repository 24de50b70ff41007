#pragma once

namespace nim::trigger {

// Base of the library's heap objects: a reference count kept on the heap.
// When the count drops to 0 the counter is freed and the derived object's
// dealloc releases what it owns.

class ReferenceCount {
 public:
  // The count starts at 1.
  ReferenceCount();
  // A copy is a separate object with its own count of 1: derived objects
  // copy what they own, so nothing is shared between copies.
  ReferenceCount(const ReferenceCount& other);
  ReferenceCount& operator=(const ReferenceCount& other);
  virtual ~ReferenceCount();

  // Drops one reference; at 0 frees the counter and calls dealloc. A second
  // release after that does nothing.
  void release();

 private:
  virtual void dealloc() = 0;
  void alloc_count();
  void dealloc_count();

  int* count_ = nullptr;
};

}  // namespace nim::trigger
