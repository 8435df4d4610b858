// Shared pieces of the formatted-print engine and its pointer printers
// (lib/vsprintf.cpp, lib/vsprintf_ptr.cpp, lib/vsprintf_objects.cpp,
// lib/vsprintf_ids.cpp, lib/vsprintf_bin.cpp).
#pragma once

#include <orvek/string_helpers.h>

#include <orvek/compiler.h>
#include <orvek/ctype.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

// Character classes used by the engine, indexed by the byte's unsigned value
// (the public table belongs to the string helpers): Latin-1 letters count as
// letters, 0xa0 as white space.
constexpr bool vsp_islower(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7); }
constexpr bool vsp_isdigit(u8 c) { return c >= '0' && c <= '9'; }
constexpr bool vsp_isalpha(u8 c) { return isupper_latin1(c) || vsp_islower(c); }
constexpr bool vsp_isalnum(u8 c) { return vsp_isdigit(c) || vsp_isalpha(c); }
constexpr bool vsp_isxdigit(u8 c) { return vsp_isdigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr bool vsp_isspace(u8 c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0xa0; }
// Printable 7-bit character (0x20-0x7e).
constexpr bool vsp_isprint_ascii(u8 c) { return c >= 0x20 && c < 0x7f; }
// Printable: 0x20-0x7e and 0xa0-0xff.
constexpr bool vsp_isprint(u8 c) { return (c >= 0x20 && c < 0x7f) || c >= 0xa0; }

// One decoded conversion, passed by value to every output routine.
struct format_spec {
    unsigned int type : 8;
    signed int field_width : 24;
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;
};
static_assert(sizeof(format_spec) == 8);

// Item kinds; each signed integer kind is its unsigned kind + SIGN.
enum format_type : u8 {
    FORMAT_TYPE_NONE,
    FORMAT_TYPE_WIDTH,
    FORMAT_TYPE_PRECISION,
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};

enum : u8 {
    SIGN = 1,
    LEFT = 2,
    PLUS = 4,
    SPACE = 8,
    ZEROPAD = 16,
    SMALL = 32,
    SPECIAL = 64,
};

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

constexpr format_spec make_spec(u8 type, int width, u8 flags, u8 base, int precision)
{
    format_spec s{};
    s.type = type;
    s.field_width = width;
    s.flags = flags;
    s.base = base;
    s.precision = precision;
    return s;
}

// The fixed conversion records shared by the printers.
constexpr format_spec default_dec_spec = make_spec(0, 0, 0, 10, -1);
constexpr format_spec default_dec02_spec = make_spec(0, 2, ZEROPAD, 10, -1);
constexpr format_spec default_dec04_spec = make_spec(0, 4, ZEROPAD, 10, -1);
constexpr format_spec default_flag_spec = make_spec(0, 0, SPECIAL | SMALL, 16, -1);
constexpr format_spec default_str_spec = make_spec(0, -1, 0, 0, -1);

extern const char hex_asc[];        // "0123456789abcdef"
extern const char hex_asc_upper[];  // "0123456789ABCDEF"
inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
inline char* hex_byte_pack(char* buf, u8 byte)
{
    *buf++ = hex_asc_hi(byte);
    *buf++ = hex_asc_lo(byte);
    return buf;
}

int format_decode(const char* fmt, format_spec* fspec);
// Reads the run of decimal digits at *s (the first is a digit) and advances
// past it; no overflow test.
int skip_atoi(const char** s);
void set_field_width(format_spec* fspec, int width);
void set_precision(format_spec* fspec, int prec);

// The output position of the engine: the destination (`size` bytes at
// `start`) and the number of characters produced so far. A character is
// stored only while `count` is below `size`, and its address is formed only
// then; characters beyond the destination are counted, never stored. So a
// destination that ends at the top of the address space cannot wrap the
// position round to address 0, and the count says how long the complete
// output is. The count stops at its maximum rather than wrap.
struct vsp_pos {
    char* start;
    size_t size;
    size_t count;
};

// A position at the start of size bytes at buf; a range that would wrap
// around the address space ends at its last address.
vsp_pos vsp_start(char* buf, size_t size);
// Bytes left in the destination (0 once it is full).
inline size_t vsp_room(vsp_pos p) { return p.count < p.size ? p.size - p.count : 0; }
// Where the next character goes, or null when it does not fit.
inline char* vsp_at(vsp_pos p) { return p.count < p.size ? p.start + p.count : nullptr; }
// Counts n more characters (stored by the caller, or left out).
inline vsp_pos vsp_advance(vsp_pos p, size_t n)
{
    p.count = p.count + n < p.count ? ~size_t(0) : p.count + n;
    return p;
}
// The characters produced since `from`.
inline size_t vsp_since(vsp_pos from, vsp_pos to) { return to.count - from.count; }

// Output routines: store only what fits, always count the full length,
// return the new position.
vsp_pos number(vsp_pos buf, unsigned long long num, format_spec fspec);
vsp_pos string(vsp_pos buf, const char* s, format_spec fspec);
vsp_pos string_nocheck(vsp_pos buf, const char* s, format_spec fspec);
vsp_pos widen_string(vsp_pos buf, int n, format_spec fspec);
vsp_pos error_string(vsp_pos buf, const char* s, format_spec fspec);
vsp_pos special_hex_number(vsp_pos buf, unsigned long long num, int size);
char* put_dec(char* buf, unsigned long long n);
inline vsp_pos put_char(vsp_pos buf, char c)
{
    if (buf.count < buf.size)
        buf.start[buf.count] = c;
    return vsp_advance(buf, 1);
}

// 0 when p may be read through; else prints "(null)" or "(efault)" at *buf,
// advances it and returns -EFAULT.
int check_pointer(vsp_pos* buf, const void* p, format_spec fspec);
bool is_bad_pointer_value(const void* p);

// Pieces of the main loop shared with bstr_printf.
vsp_pos copy_literal(vsp_pos str, const char* text, int len);
vsp_pos put_padded_char(vsp_pos str, char c, format_spec fspec);
void terminate(vsp_pos str);
const char* check_pointer_msg(const void* p);

// In a packed argument buffer these pointer extensions keep only the pointer
// value; every other one reads through its pointer and is saved as text.
inline bool packed_pointer_value_only(char c)
{
    return c == 'S' || c == 's' || c == 'x' || c == 'K' || c == 'e' || !vsp_isalnum(c);
}

vsp_pos pointer(const char* fmt, vsp_pos buf, void* p, format_spec fspec);
vsp_pos default_pointer(vsp_pos buf, const void* p, format_spec fspec);
vsp_pos pointer_string(vsp_pos buf, const void* p, format_spec fspec);

// Printers of kernel objects.
vsp_pos resource_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos dentry_name(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos file_dentry_name(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos bdev_name(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos device_node_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos fwnode_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos flags_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos time_and_date(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);

// Printers of buffers and identifiers.
vsp_pos hex_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos escaped_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos bitmap_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos bitmap_list_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos mac_address_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos ip_addr_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos uuid_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos netdev_bits(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);
vsp_pos fourcc_string(vsp_pos buf, const void* p, format_spec fspec, const char* fmt);


}  // namespace orvek
