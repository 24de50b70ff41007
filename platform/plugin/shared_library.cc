/*
 * Wraps the dlopen family so that loader failures come back as return values and reason strings.
 */
#include "plugin/shared_library.h"

#include <dlfcn.h>

#include <cerrno>

namespace nim::plugin {

void* OpenSharedLibrary(const std::string& file, int* error_number, std::string* reason) {
  // Cleared first so that a failure does not report an error number left by an earlier call.
  errno = 0;
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error_number = errno;
    const char* text = ::dlerror();
    *reason = text != nullptr ? text : "";
  }
  return library;
}

void* FindSymbol(void* library, const char* name) {
  ::dlerror();
  return ::dlsym(library, name);
}

bool CloseSharedLibrary(void* library, std::string* reason) {
  if (::dlclose(library) == 0) return true;
  const char* text = ::dlerror();
  *reason = text != nullptr ? text : "";
  return false;
}

bool IsSharedLibraryLoaded(const std::string& file) {
  // With RTLD_NOLOAD a handle still adds a reference to the library, so it is closed again below.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  ::dlclose(library);
  return true;
}

}  // namespace nim::plugin
