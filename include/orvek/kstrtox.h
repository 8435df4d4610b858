// Number parsing: the strict kstrto family (a whole string, one optional
// trailing newline) and the lenient simple_strto family (a leading number).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Set in _parse_integer's result when the value exceeded 64 bits.
constexpr unsigned int KSTRTOX_OVERFLOW = 1u << 31;

ORVEK_C_BEGIN
// Strict parsers: 0, -EINVAL (no digits, junk, bad boolean) or -ERANGE
// (overflow or out of the target's range); *res is written only on success.
// Base 0 picks 16 for "0x", 8 for a leading '0', else 10.
[[nodiscard]] int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
[[nodiscard]] int kstrtoll(const char* s, unsigned int base, long long* res);
[[nodiscard]] int _kstrtoul(const char* s, unsigned int base, unsigned long* res);
[[nodiscard]] int _kstrtol(const char* s, unsigned int base, long* res);
[[nodiscard]] int kstrtouint(const char* s, unsigned int base, unsigned int* res);
[[nodiscard]] int kstrtoint(const char* s, unsigned int base, int* res);
[[nodiscard]] int kstrtou16(const char* s, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16(const char* s, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8(const char* s, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8(const char* s, unsigned int base, s8* res);
// "y"/"Y"/"t"/"T"/"1"/"on" are true, "n"/"N"/"f"/"F"/"0"/"off" false.
[[nodiscard]] int kstrtobool(const char* s, bool* res);

// The strict parsers over count bytes of user memory, cut to the longest text
// the type can need (boolean 3 bytes, 8-bit 10, 16-bit 18, 32-bit 34, 64-bit
// 66); also -EFAULT when the copy fails.
[[nodiscard]] int kstrtoull_from_user(const char __user* s, size_t count, unsigned int base, unsigned long long* res);
[[nodiscard]] int kstrtoll_from_user(const char __user* s, size_t count, unsigned int base, long long* res);
[[nodiscard]] int kstrtoul_from_user(const char __user* s, size_t count, unsigned int base, unsigned long* res);
[[nodiscard]] int kstrtol_from_user(const char __user* s, size_t count, unsigned int base, long* res);
[[nodiscard]] int kstrtouint_from_user(const char __user* s, size_t count, unsigned int base, unsigned int* res);
[[nodiscard]] int kstrtoint_from_user(const char __user* s, size_t count, unsigned int base, int* res);
[[nodiscard]] int kstrtou16_from_user(const char __user* s, size_t count, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16_from_user(const char __user* s, size_t count, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8_from_user(const char __user* s, size_t count, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8_from_user(const char __user* s, size_t count, unsigned int base, s8* res);
[[nodiscard]] int kstrtobool_from_user(const char __user* s, size_t count, bool* res);

// Lenient parsers: no white space or '+' is skipped, values wrap, *endp (when
// given) gets the position after the last character used.
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
unsigned long long simple_strntoull(const char* cp, size_t max_chars, char** endp, unsigned int base);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);

// The shared core: base detection and digit accumulation.
const char* _parse_integer_fixup_radix(const char* s, unsigned int* base);
unsigned int _parse_integer_limit(const char* s, unsigned int base, unsigned long long* res, size_t max_chars);
unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* res);
ORVEK_C_END

[[nodiscard]] inline int kstrtoul(const char* s, unsigned int base, unsigned long* res) { return _kstrtoul(s, base, res); }
[[nodiscard]] inline int kstrtol(const char* s, unsigned int base, long* res) { return _kstrtol(s, base, res); }

}  // namespace orvek
