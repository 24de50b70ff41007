#pragma once
// The administration module's generated header. Its record RefDat has
// members named major and minor, which glibc defines as macros.
#undef major
#undef minor
#include <admin.hh>
