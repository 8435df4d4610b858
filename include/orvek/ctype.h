// Character classes of the kernel: one table of 256 class bytes indexed by the
// unsigned character value (Latin-1 in the upper half), and the tests built on
// it. Unlike the C library's, these never depend on a locale.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr u8 _U = 0x01;   // upper case
constexpr u8 _L = 0x02;   // lower case
constexpr u8 _D = 0x04;   // digit
constexpr u8 _C = 0x08;   // control
constexpr u8 _P = 0x10;   // punctuation
constexpr u8 _S = 0x20;   // white space
constexpr u8 _X = 0x40;   // hexadecimal letter
constexpr u8 _SP = 0x80;  // hard space

ORVEK_C_BEGIN
extern const u8 _ctype[256];
ORVEK_C_END

inline u8 __ismask(int c) { return _ctype[static_cast<u8>(c)]; }

inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
inline bool iscntrl(int c) { return __ismask(c) & _C; }
inline bool isdigit(int c) { return unsigned(c) - '0' < 10; }
inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return __ismask(c) & _L; }
inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return __ismask(c) & _P; }
inline bool isspace(int c) { return __ismask(c) & _S; }
inline bool isupper(int c) { return __ismask(c) & _U; }
inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }

inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c - 'A' + 'a' : c; }
inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - 'a' + 'A' : c; }
inline int tolower(int c) { return __tolower(static_cast<unsigned char>(c)); }
inline int toupper(int c) { return __toupper(static_cast<unsigned char>(c)); }
// Fast lower-casing for ASCII letters only (sets bit 5).
inline char _tolower(char c) { return c | 0x20; }

}  // namespace orvek
