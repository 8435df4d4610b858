// Character classes of the kernel: one table of 256 class bytes indexed by the
// unsigned character value (Latin-1 in the upper half), and the tests built on
// it. Unlike the C library's, these never depend on a locale.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr u8 ctype_upper = 0x01;   // upper case
constexpr u8 ctype_lower = 0x02;   // lower case
constexpr u8 ctype_digit = 0x04;   // digit
constexpr u8 ctype_cntrl = 0x08;   // control
constexpr u8 ctype_punct = 0x10;   // punctuation
constexpr u8 ctype_space = 0x20;   // white space
constexpr u8 ctype_hex = 0x40;   // hexadecimal letter
constexpr u8 ctype_hardspace = 0x80;  // hard space

ORVEK_C_BEGIN
extern const u8 _ctype[256];
ORVEK_C_END

inline u8 __ismask(int c) { return _ctype[static_cast<u8>(c)]; }

inline bool isalnum(int c) { return __ismask(c) & (ctype_upper | ctype_lower | ctype_digit); }
inline bool isalpha(int c) { return __ismask(c) & (ctype_upper | ctype_lower); }
inline bool iscntrl(int c) { return __ismask(c) & ctype_cntrl; }
inline bool isdigit(int c) { return unsigned(c) - '0' < 10; }
inline bool isgraph(int c) { return __ismask(c) & (ctype_punct | ctype_upper | ctype_lower | ctype_digit); }
inline bool islower(int c) { return __ismask(c) & ctype_lower; }
inline bool isprint(int c) { return __ismask(c) & (ctype_punct | ctype_upper | ctype_lower | ctype_digit | ctype_hardspace); }
inline bool ispunct(int c) { return __ismask(c) & ctype_punct; }
inline bool isspace(int c) { return __ismask(c) & ctype_space; }
inline bool isupper(int c) { return __ismask(c) & ctype_upper; }
inline bool isxdigit(int c) { return __ismask(c) & (ctype_digit | ctype_hex); }
inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }
// An upper-case letter of Latin-1 (A to Z, and 0xc0 to 0xde but the
// multiplication sign) computed without the table, so constant expressions
// and classes of their own may ask it.
constexpr bool isupper_latin1(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7); }

inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c - 'A' + 'a' : c; }
inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - 'a' + 'A' : c; }
inline int tolower(int c) { return __tolower(static_cast<unsigned char>(c)); }
inline int toupper(int c) { return __toupper(static_cast<unsigned char>(c)); }

}  // namespace orvek
