#pragma once
#include <cstdarg>
#include <string>

namespace nim::server {

// Formats like vsnprintf into at most 1023 characters; longer results are
// cut.
std::string FormatLimited(const char* format, va_list args);

}  // namespace nim::server
