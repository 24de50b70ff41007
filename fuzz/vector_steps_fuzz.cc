// Packed call-vector steps as read from the directory: unpacking any bytes
// must not crash, and what it yields must pack and unpack to the same steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vectors/vector_store.h"

using namespace nim::ldap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZQMVectors::CallVector vector;
  vector.SetStepsBuffer(data, size);
  vector.RebuildSteps();
  try {
    vector.SerializeSteps();
  } catch (const ZQMVectors::ZQMVecException&) {
    return 0;  // steps that cannot be stored again are refused, never packed corrupted
  }
  ZQMVectors::CallVector again;
  again.SetStepsBuffer(vector.StepsBuffer().data(), vector.StepsBuffer().size());
  again.RebuildSteps();
  if (again.StepCount() != vector.StepCount()) abort();
  for (size_t i = 0; i < vector.StepCount(); ++i) {
    if (again.Steps()[i].Number() != vector.Steps()[i].Number() ||
        again.Steps()[i].Attributes() != vector.Steps()[i].Attributes()) {
      abort();
    }
  }
  return 0;
}
