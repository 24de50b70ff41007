#pragma once
// The administration interface module's stubs and skeletons, as the console
// includes them: glibc's <sys/sysmacros.h> defines major and minor as macros,
// and RefDat has members so named.
#include <omniORB4/CORBA.h>
#undef major
#undef minor
#include <admin.hh>
