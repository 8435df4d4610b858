// Symbol texts of code addresses, for "%pS", "%ps", "%pB" and stack dumps.
//
// TODO(interim): the symbol table does not exist yet; every address is
// written in its unknown-symbol form ("0x%lx").
#pragma once

#include <orvek/compiler.h>

namespace orvek {

constexpr int KSYM_NAME_LEN = 512;
// The longest text a sprint_* call writes: name, "+0x.../0x...", and
// " [module build-id]".
constexpr int KSYM_SYMBOL_LEN = KSYM_NAME_LEN + 2 * 19 + 56 + 64 + 4;

ORVEK_C_BEGIN
int sprint_symbol(char* buffer, unsigned long address);
int sprint_symbol_build_id(char* buffer, unsigned long address);
int sprint_symbol_no_offset(char* buffer, unsigned long address);
int sprint_backtrace(char* buffer, unsigned long address);
int sprint_backtrace_build_id(char* buffer, unsigned long address);
ORVEK_C_END

}  // namespace orvek
