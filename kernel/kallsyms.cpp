// TODO(interim): symbol texts without a symbol table: every address is an
// unknown symbol and is written as "0x%lx". The symbol service replaces this.
#include <orvek/kallsyms.h>
#include <orvek/sprintf.h>

namespace orvek {

namespace {

int unknown_symbol(char* buffer, unsigned long address)
{
    return sprintf(buffer, "0x%lx", address);
}

}  // namespace

int sprint_symbol(char* buffer, unsigned long address) { return unknown_symbol(buffer, address); }
int sprint_symbol_build_id(char* buffer, unsigned long address) { return unknown_symbol(buffer, address); }
int sprint_symbol_no_offset(char* buffer, unsigned long address) { return unknown_symbol(buffer, address); }
int sprint_backtrace(char* buffer, unsigned long address) { return unknown_symbol(buffer, address); }
int sprint_backtrace_build_id(char* buffer, unsigned long address) { return unknown_symbol(buffer, address); }

}  // namespace orvek
