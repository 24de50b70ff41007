#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/event_notification.h"
#include "messaging/fennor.h"
#include "net/tcp.h"

namespace nim::fennor {

namespace {

// Frees the thread's context when the thread ends.
struct ContextHolder {
  ThreadData* context = nullptr;
  ~ContextHolder() { freeThreadData(context); }
};

thread_local ContextHolder t_context;

std::once_flag g_tables_ready;

}  // namespace

ThreadData* CurrentContext() {
  if (t_context.context != nullptr) return t_context.context;
  // The first context of the process readies the process-wide tables.
  std::call_once(g_tables_ready, [] { init_access_key_table(); });
  t_context.context = mallocThreadData();
  return t_context.context;
}

}  // namespace nim::fennor

extern "C" {

ThreadData* mallocThreadData(void) {
  ThreadData* context = new (std::nothrow) ThreadData;
  if (context == nullptr) return nullptr;
  std::memset(context, 0, sizeof *context);
  context->event_socket = -1;
  return context;
}

void freeThreadData(ThreadData* context) {
  if (context == nullptr) return;
  if (context->event_socket != -1) nim::net::CloseDescriptor(context->event_socket);
  nim::fennor::ForgetEventServer(context);
  delete context;
}

unsigned char T_vomax_set_last_error(ThreadData* context, int value) {
  if (context == nullptr) return 0;
  context->last_error = value;
  return 1;
}

unsigned char vomax_set_last_error(int value) {
  return T_vomax_set_last_error(nim::fennor::CurrentContext(), value);
}

void* FenlibStrAddr(void* pointer) { return pointer; }

#ifndef FENLIB_XML_TRACE
// This build keeps no XML trace; the trace build defines it with its trace.
void vomax_xml_trace(void*) {}
#endif

int vomax_appendfile(const char* target, const char* source) {
  if (target == nullptr || source == nullptr) return -1;
  std::FILE* in = std::fopen(source, "rb");
  if (in == nullptr) return -1;
  std::FILE* out = std::fopen(target, "ab");
  if (out == nullptr) {
    std::fclose(in);
    return -1;
  }
  std::vector<char> buffer(16384);
  int result = 0;
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, got, out) != got) {
      result = -1;
      break;
    }
  }
  std::fclose(in);
  // A write the system only reports when the file is closed is short too.
  if (std::fclose(out) != 0) result = -1;
  return result;
}

}  // extern "C"
