#pragma once
// Shared libraries loaded at run time: the driver plug-ins.

#include <string>

namespace nim::plugin {

// Opens the library with every symbol bound at once, so that a plug-in with
// an unresolved symbol fails here and not on first use; its symbols stay
// local to it. Null on failure, with the system error number (0 when the
// loader set none) and the loader's reason.
void* OpenSharedLibrary(const std::string& file, int* error_number, std::string* reason);

// The address of an exported symbol; null when the library has none.
void* FindSymbol(void* library, const char* name);

// False, with the loader's reason, when the library could not be closed.
bool CloseSharedLibrary(void* library, std::string* reason);

// True when the library is loaded in this process; loads nothing.
bool IsSharedLibraryLoaded(const std::string& file);

}  // namespace nim::plugin
