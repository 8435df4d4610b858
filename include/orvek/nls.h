// Character-set tables for file systems that store names in a foreign
// character set, their registry (loaded on demand as "nls_<name>" modules),
// the built-in default table, and conversions between UTF-8, UTF-32 code
// points and UTF-16 strings.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct module;

// A Unicode code point (UTF-32).
using unicode_t = u32;

// One character set. Owned by the module that registers it (or static);
// the registry links it through next.
struct nls_table {
    const char* charset;
    const char* alias;  // a second name, or none
    // One 16-bit code point into bytes: bytes written or a negative error.
    int (*uni2char)(u16 uni, unsigned char* out, int boundlen);
    // Bytes into one 16-bit code point: bytes consumed or a negative error.
    int (*char2uni)(const unsigned char* rawstring, int boundlen, u16* uni);
    const unsigned char* charset2lower;
    const unsigned char* charset2upper;
    module* owner;  // referenced while the table is in use
    nls_table* next;
};

// The byte order of UTF-16 units: the CPU's, little-endian or big-endian.
enum utf16_endian {
    UTF16_HOST_ENDIAN,
    UTF16_LITTLE_ENDIAN,
    UTF16_BIG_ENDIAN,
};

// The longest UTF-8 encoding of one 16-bit code point.
constexpr int NLS_MAX_CHARSET_SIZE = 6;

ORVEK_C_BEGIN
// Adds the table with its owner: 0, or -EBUSY when it is registered already.
int __register_nls(nls_table* nls, module* owner);
// 0, or -EINVAL when the table is not registered.
int unregister_nls(nls_table* nls);
// The table called name (its owner referenced until unload_nls), loading
// its module when needed; none when there is no such table.
nls_table* load_nls(const char* charset);
void unload_nls(nls_table* nls);
// The "iso8859-1" table, or the built-in default one; never none.
nls_table* load_nls_default();

// One UTF-8 sequence into a code point: bytes consumed, -EILSEQ (invalid)
// or -EOVERFLOW (cut short).
int utf8_to_utf32(const u8* s, int len, unicode_t* pu);
// One code point into UTF-8: bytes written, 0 without a buffer, -EILSEQ or
// -EOVERFLOW (no room).
int utf32_to_utf8(unicode_t u, u8* s, int maxlen);
// Conversions that never write beyond maxout: units or bytes written.
// UTF-8 input that is invalid fails as a whole with -EINVAL; invalid UTF-16
// units are dropped.
int utf8s_to_utf16s(const u8* s, int inlen, utf16_endian endian, u16* pwcs, int maxout);
int utf16s_to_utf8s(const u16* pwcs, int inlen, utf16_endian endian, u8* s, int maxout);
ORVEK_C_END

}  // namespace orvek
