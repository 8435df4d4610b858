// Shell-style wildcard matching: "?", "*", "[...]" classes with ranges and
// "!" inversion, and "\" for a literal next character.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
bool glob_match(const char* pat, const char* str);
// The same over at most the first len characters of str.
bool glob_match_len(const char* pat, const char* str, size_t len);
ORVEK_C_END

}  // namespace orvek
