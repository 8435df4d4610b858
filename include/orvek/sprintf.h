// Formatted printing into buffers, packed-argument printing and allocating
// printing. Every log line, /proc and sysfs text goes through vsnprintf.
//
// The engine runs in any context: it allocates nothing (except the kasprintf
// family), takes no lock and never writes outside the destination.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

// The argument of "%pV": a nested format and a caller-owned argument list.
struct nested_format {
    const char* fmt;
    va_list* args;
};

ORVEK_C_BEGIN
// Formats into buf of size bytes; returns the length of the complete output
// (without the NUL), whether it fitted or not. A size above INT_MAX is refused
// with a warning and 0.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
// As vsnprintf, but return the number of characters actually stored.
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
// Unbounded forms (size INT_MAX): the caller guarantees the room.
int vsprintf(char* buf, const char* fmt, va_list args) __printf(2, 0);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);

// Decimal text of num, right-aligned to width, without NUL; 0 when it does
// not fit in size.
int num_to_str(char* buf, int size, unsigned long long num, unsigned int width);

// Packed arguments: vbin_printf saves the arguments of fmt into bin_buf
// (size in 32-bit words) and returns the words needed; bstr_printf formats
// them later with the same format, with the vsnprintf return convention.
int vbin_printf(u32* bin_buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int bprintf(u32* bin_buf, size_t size, const char* fmt, ...) __printf(3, 4);
int bstr_printf(char* buf, size_t size, const char* fmt, const u32* bin_buf);

// Allocating forms: a kmalloc block of exactly the needed size, or NULL.
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args) __printf(2, 0);
char* kasprintf(gfp_t gfp, const char* fmt, ...) __printf(2, 3);
// May return fmt itself or the "%s" argument; free with kfree_const.
const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list args) __printf(2, 0);

// Pointer hashing: when set (by the "no_hash_pointers" option) every hashed
// pointer prints the real address.
extern bool no_hash_pointers;
// "%pK" policy (the "kptr_restrict" setting): 0 hash, 1 real address only for
// privileged readers in task context, 2 always zero.
extern int kptr_restrict;

// Formatted scanning: returns the number of fields assigned. Conversions
// d i u o x X c s [ n %, widths, and the qualifiers hh h l ll L z.
int vsscanf(const char* buf, const char* fmt, va_list args) __attribute__((format(scanf, 2, 0)));
int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

// Boot options, called by the command-line layer with the option's value.
int no_hash_pointers_enable(char* str);
int debug_boot_weak_hash_enable(char* str);
// Arranges for the pointer-hash key to be filled once the random generator is
// ready (run at the "subsys" init level).
int vsprintf_init_hashval();
ORVEK_C_END

}  // namespace orvek
