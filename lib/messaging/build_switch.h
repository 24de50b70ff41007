#pragma once
// The one build switch of the library: FENLIB_XML_TRACE makes the trace
// build Dravik from these sources (its XML trace and its older behaviour).
namespace nim::fennor {

#ifdef FENLIB_XML_TRACE
constexpr bool kTraceBuild = true;
#else
constexpr bool kTraceBuild = false;
#endif

}  // namespace nim::fennor
