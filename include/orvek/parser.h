// The token-table matcher of mount-option parsers: each pattern is literal
// text with up to three conversions (%s, %d, %u, %o, %x, optionally with a
// width) whose matched text is handed back as spans.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Caller text from `from` up to, not including, `to`.
struct match_span {
    char* from;
    char* to;
};

// A table ends with an entry whose pattern is NULL; its token is the "no
// match" result.
struct token_pattern {
    int token;
    const char* pattern;
};

constexpr int MAX_OPT_ARGS = 3;

ORVEK_C_BEGIN
int match_token(char* s, const token_pattern* table, match_span args[MAX_OPT_ARGS]);
// 0, -EINVAL when no digit is read, -ERANGE for a span of 24 or more characters.
int match_int(match_span* s, int* result);
int match_octal(match_span* s, int* result);
int match_hex(match_span* s, int* result);
// Decimal, the whole span: kstrtouint's result, or -ERANGE for a span of 24
// or more characters.
int match_uint(match_span* s, unsigned int* result);
int match_u64(match_span* s, u64* result);
size_t match_strlcpy(char* dest, const match_span* src, size_t size);
char* match_strdup(const match_span* s) __attribute__((malloc));
// "*" matches any sequence, "?" any one character; the whole text must match.
bool match_wildcard(const char* pattern, const char* str);
ORVEK_C_END

}  // namespace orvek
