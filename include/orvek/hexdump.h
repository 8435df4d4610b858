// Hexadecimal text of bytes: digit conversion and hex dumps of buffers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Prefix kinds of print_hex_dump.
enum {
    DUMP_PREFIX_NONE = 0,
    DUMP_PREFIX_ADDRESS = 1,
    DUMP_PREFIX_OFFSET = 2,
};

ORVEK_C_BEGIN
// 0-15 for a hex digit, else -1; the time does not depend on the character.
int hex_to_bin(unsigned char ch);
// count bytes from 2 * count hex digits; -EINVAL at the first non-digit.
[[nodiscard]] int hex2bin(u8* dst, const char* src, size_t count);
// Two lower-case digits per byte, no NUL; returns the end of the text.
char* bin2hex(char* dst, const void* src, size_t count);

// Formats one line (at most rowsize = 16 or 32 bytes) as hex digits in
// groups of groupsize bytes (1, 2, 4 or 8, read in the processor's byte
// order), optionally followed by the bytes as ASCII. Never writes past
// linebuflen; returns the line's length, or the length the whole line would
// have when it does not fit.
int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf, size_t linebuflen,
                       bool ascii);
// Logs buf line by line, each line after level and prefix_str and, by
// prefix_type, the line's address (hashed) or offset.
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void* buf, size_t len, bool ascii);
ORVEK_C_END

}  // namespace orvek
