#include "exception_id.h"

namespace nim::varnel {

std::string GetExceptionId(const CORBA::Exception& ex) {
  const char* id = ex._rep_id();
  return id ? std::string(id) : std::string();
}

}  // namespace nim::varnel
