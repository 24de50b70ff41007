#include "trigger/reference_count.h"

#include <new>

#include "trigger/exceptions.h"

namespace nim::trigger {

ReferenceCount::ReferenceCount() { alloc_count(); }

ReferenceCount::ReferenceCount(const ReferenceCount&) { alloc_count(); }

ReferenceCount& ReferenceCount::operator=(const ReferenceCount&) { return *this; }

// The derived destructor has already released; this only covers a derived
// class that did not, so the counter never leaks.
ReferenceCount::~ReferenceCount() { dealloc_count(); }

void ReferenceCount::release() {
  if (count_ == nullptr) return;
  if (--*count_ > 0) return;
  dealloc_count();
  dealloc();
}

void ReferenceCount::alloc_count() {
  count_ = new (std::nothrow) int(1);
  if (count_ == nullptr) throw MemoryException(kwep_source::kObjects, __LINE__);
}

void ReferenceCount::dealloc_count() {
  delete count_;
  count_ = nullptr;
}

}  // namespace nim::trigger
