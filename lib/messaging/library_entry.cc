// The shared library's load and unload, and the underscore names of its
// exports.
#include "messaging/codec/audio_formats.h"
#include "messaging/fennor.h"
#include "messaging/library_settings.h"

namespace {

// The loader runs this before main or before dlopen returns, possibly ahead of the library's own
// static constructors, so the load must not lean on such objects.
__attribute__((constructor)) void OnLoad() { nim::fennor::LoadLibrary(); }
__attribute__((destructor)) void OnUnload() { nim::fennor::UnloadLibrary(); }

}  // namespace

extern "C" {

// The underscore names forward their arguments unchanged; a changed signature has to be changed
// here too.
ThreadData* _mallocThreadData(void) { return mallocThreadData(); }
void _freeThreadData(ThreadData* context) { freeThreadData(context); }
unsigned char _T_vomax_set_last_error(ThreadData* context, int value) {
  return T_vomax_set_last_error(context, value);
}
unsigned char _vomax_set_last_error(int value) { return vomax_set_last_error(value); }
int _vomax_appendfile(const char* target, const char* source) { return vomax_appendfile(target, source); }
void* _FenlibStrAddr(void* pointer) { return FenlibStrAddr(pointer); }
void _vomax_xml_trace(void* file) { vomax_xml_trace(file); }
#ifndef FENLIB_XML_TRACE
// The trace build does not export this name.
float _set_mulaw_scale(float scale) { return nim::codec::set_mulaw_scale(scale); }
#endif

}  // extern "C"
