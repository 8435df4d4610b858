// What the kernel printed while a test's capture console was registered:
// the console's write hook appends every message to log_text.
#pragma once

#include <string>

#include <orvek/console.h>

namespace ethtest {

inline std::string log_text;
inline void capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }

}  // namespace ethtest
