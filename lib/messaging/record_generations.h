#pragma once
// Moving a record between the generations of its layout: every field the
// source carries goes into the field of the same name in the target, nested
// records by name as well, texts cut to the target's width. Fields the
// target lacks are dropped; fields the source lacks keep what the target
// held, so a caller sets its defaults first.
#include "messaging/protocol/record_descriptors.h"

namespace nim::fennor {

template <typename T>
const vomax::RecordDescriptor& DescriptorOf();
#define NIM_EACH_RECORD(T) \
  template <>              \
  inline const vomax::RecordDescriptor& DescriptorOf<T>() { return vomax::T##_descriptor; }
#include "messaging/protocol/each_record.h"

void CopyByName(const vomax::RecordDescriptor& from, const void* source, const vomax::RecordDescriptor& to,
                void* target);

template <typename From, typename To>
void CopyByName(const From& source, To& target) {
  CopyByName(DescriptorOf<From>(), &source, DescriptorOf<To>(), &target);
}

}  // namespace nim::fennor
