/*
 * Ends the process with a message once operator new runs out of memory.
 */
#include "server/out_of_memory.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace nim::server {
namespace {

char* g_reserve = nullptr;
const char* g_text = "";

void OnOutOfMemory() {
  // Frees heap that the output below may need.
  delete[] g_reserve;
  g_reserve = nullptr;
  std::fputs(g_text, stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void InstallOutOfMemoryHandler(const char* text) {
  // Only the pointer is kept, so the text must stay valid.
  g_text = text;
  if (g_reserve == nullptr) g_reserve = new char[2048];
  std::set_new_handler(OnOutOfMemory);
}

}  // namespace nim::server
