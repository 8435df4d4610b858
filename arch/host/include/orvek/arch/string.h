// The simulated board's memory and string primitives: the host C library's,
// reached through the compiler's built-ins so AddressSanitizer checks them.
#pragma once

#include <orvek/types.h>

namespace orvek {

// The two ranges must not overlap; a caller shifting data within one buffer needs memmove.
inline void* memcpy(void* d, const void* s, size_t n) { return __builtin_memcpy(d, s, n); }
inline void* memmove(void* d, const void* s, size_t n) { return __builtin_memmove(d, s, n); }
// Only the low byte of c is stored, so 0x1ff fills with 0xff.
inline void* memset(void* d, int c, size_t n) { return __builtin_memset(d, c, n); }
inline int memcmp(const void* a, const void* b, size_t n) { return __builtin_memcmp(a, b, n); }
// The result loses the const of s, so a caller holding read-only memory must not write through it.
inline void* memchr(const void* s, int c, size_t n) { return const_cast<void*>(__builtin_memchr(s, c, n)); }
inline size_t strlen(const char* s) { return __builtin_strlen(s); }
size_t strnlen(const char* s, size_t max);
inline int strcmp(const char* a, const char* b) { return __builtin_strcmp(a, b); }
inline int strncmp(const char* a, const char* b, size_t n) { return __builtin_strncmp(a, b, n); }
// The terminator counts as part of the string: searching for 0 returns its address, not null.
inline char* strchr(const char* s, int c) { return const_cast<char*>(__builtin_strchr(s, c)); }
inline char* strrchr(const char* s, int c) { return const_cast<char*>(__builtin_strrchr(s, c)); }
inline char* strstr(const char* h, const char* n) { return const_cast<char*>(__builtin_strstr(h, n)); }
inline char* strcpy(char* d, const char* s) { return __builtin_strcpy(d, s); }
// Pads with zeros up to n, but adds no terminator when s has n or more characters: "abcd" with n =
// 4 leaves d unterminated.
inline char* strncpy(char* d, const char* s, size_t n) { return __builtin_strncpy(d, s, n); }
inline char* strcat(char* d, const char* s) { return __builtin_strcat(d, s); }

}  // namespace orvek
