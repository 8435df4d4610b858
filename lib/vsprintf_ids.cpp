// Pointer extensions for buffers, bitmaps and network and device identifiers:
// "%ph", "%pE", "%pb", "%pbl", "%pM", "%pI"/"%pi", "%pU", "%pNF", "%p4cc".
#include <orvek/byteorder.h>
#include <orvek/in6.h>
#include <orvek/kernel.h>
#include <orvek/string.h>

#include "vsprintf_internal.h"

namespace orvek {

namespace {

constexpr int BITS_PER_WORD = 32;

bool test_bit_in(const unsigned long* bitmap, int nr)
{
    return (bitmap[nr / BITS_PER_WORD] >> (nr % BITS_PER_WORD)) & 1;
}

int next_bit(const unsigned long* bitmap, int size, int from, bool set)
{
    while (from < size && test_bit_in(bitmap, from) != set)
        ++from;
    return from;
}

// Writes the four bytes as dotted decimal ("%pI4"), or zero-padded to three
// digits ("%pi4"); fmt[2] == 'l' reads them in reverse order.
char* ip4_string(char* p, const u8* addr, const char* fmt)
{
    const bool leading_zeros = fmt[0] == 'i';
    int index = 0;
    int step = 1;
    if (fmt[2] == 'l') {
        index = 3;
        step = -1;
    }
    for (int i = 0; i < 4; ++i) {
        char temp[4];
        int digits = int(put_dec(temp, addr[index]) - temp);
        if (leading_zeros) {
            if (digits < 3)
                *p++ = '0';
            if (digits < 2)
                *p++ = '0';
        }
        while (digits--)
            *p++ = temp[digits];
        if (i < 3)
            *p++ = '.';
        index += step;
    }
    *p = '\0';
    return p;
}

char* ip6_string(char* p, const u8* addr, const char* fmt)
{
    for (int i = 0; i < 8; ++i) {
        p = hex_byte_pack(p, addr[2 * i]);
        p = hex_byte_pack(p, addr[2 * i + 1]);
        if (fmt[0] == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

bool ipv6_addr_v4mapped(const u8* a)
{
    for (int i = 0; i < 10; ++i)
        if (a[i])
            return false;
    return a[10] == 0xff && a[11] == 0xff;
}

bool ipv6_addr_is_isatap(const u8* a)
{
    return (get_unaligned_be32(a + 8) | 0x02000000u) == 0x02005efeu;
}

char* ip6_compressed_string(char* p, const u8* addr)
{
    const bool use_ipv4 = ipv6_addr_v4mapped(addr) || ipv6_addr_is_isatap(addr);
    const int range = use_ipv4 ? 6 : 8;
    u16 words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = u16(addr[2 * i] << 8 | addr[2 * i + 1]);

    // The longest run of zero groups (the first of equal runs) becomes "::".
    int longest = 0;
    int colonpos = -1;
    for (int i = 0; i < range; ++i) {
        int run = 0;
        for (int j = i; j < range && words[j] == 0; ++j)
            ++run;
        if (run > longest) {
            longest = run;
            colonpos = i;
        }
    }
    if (longest == 1)
        colonpos = -1;  // a single zero group is not compressed

    bool needcolon = false;
    for (int i = 0; i < range; ++i) {
        if (i == colonpos) {
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon) {
            *p++ = ':';
            needcolon = false;
        }
        u8 hi = u8(words[i] >> 8);
        u8 lo = u8(words[i]);
        if (hi) {
            if (hi > 0x0f)
                p = hex_byte_pack(p, hi);
            else
                *p++ = hex_asc_lo(hi);
            p = hex_byte_pack(p, lo);
        } else if (lo > 0x0f) {
            p = hex_byte_pack(p, lo);
        } else {
            *p++ = hex_asc_lo(lo);
        }
        needcolon = true;
    }
    if (use_ipv4) {
        if (needcolon)
            *p++ = ':';
        p = ip4_string(p, addr + 12, "I4");
    }
    *p = '\0';
    return p;
}

char* ip6_addr_string(char* buf, char* end, const u8* addr, format_spec fspec, const char* fmt)
{
    char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(ip6_addr, addr);
    else
        ip6_string(ip6_addr, addr, fmt);
    return string_nocheck(buf, end, ip6_addr, fspec);
}

char* ip4_addr_string(char* buf, char* end, const u8* addr, format_spec fspec, const char* fmt)
{
    char ip4_addr[sizeof("255.255.255.255")];
    ip4_string(ip4_addr, addr, fmt);
    return string_nocheck(buf, end, ip4_addr, fspec);
}

// Ends a text built in a local buffer whose numbers may have been padded past
// its end: the text is cut at the last byte.
void terminate_local(char* p, char* pend)
{
    if (p >= pend)
        p = pend - 1;
    *p = '\0';
}

char* ip4_addr_string_sa(char* buf, char* end, const sockaddr_in* sa, format_spec fspec, const char* fmt)
{
    bool have_p = false;
    char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345") + 32];
    char* pend = ip4_addr + sizeof(ip4_addr);
    char fmt4[4] = {fmt[0], '4', 0, 0};

    fmt++;
    while (vsp_isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'h': case 'l': case 'n': case 'b': fmt4[2] = *fmt; break;
        }
    }
    u8 bytes[4];
    memcpy(bytes, &sa->sin_addr, 4);
    char* p = ip4_string(ip4_addr, bytes, fmt4);
    if (have_p) {
        p = put_char(p, pend, ':');
        p = number(p, pend, be16_to_cpu(sa->sin_port), fspec);
    }
    terminate_local(p, pend);
    return string_nocheck(buf, end, ip4_addr, fspec);
}

char* ip6_addr_string_sa(char* buf, char* end, const sockaddr_in6* sa, format_spec fspec, const char* fmt)
{
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
                  sizeof("/123456789") + sizeof("%1234567890") + 32];
    char* pend = ip6_addr + sizeof(ip6_addr);
    const char fmt6[2] = {fmt[0], '6'};
    char* p = ip6_addr;

    fmt++;
    while (vsp_isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'f': have_f = true; break;
        case 's': have_s = true; break;
        case 'c': have_c = true; break;
        }
    }
    const bool bracket = have_p || have_s || have_f;
    if (bracket)
        *p++ = '[';
    if (fmt6[0] == 'I' && have_c)
        p = ip6_compressed_string(p, sa->sin6_addr.s6_addr);
    else
        p = ip6_string(p, sa->sin6_addr.s6_addr, fmt6);
    if (bracket)
        *p++ = ']';
    if (have_p) {
        p = put_char(p, pend, ':');
        p = number(p, pend, be16_to_cpu(sa->sin6_port), fspec);
    }
    if (have_f) {
        p = put_char(p, pend, '/');
        p = number(p, pend, be32_to_cpu(sa->sin6_flowinfo) & 0x0fffffffu, fspec);
    }
    if (have_s) {
        p = put_char(p, pend, '%');
        p = number(p, pend, sa->sin6_scope_id, fspec);
    }
    terminate_local(p, pend);
    return string_nocheck(buf, end, ip6_addr, fspec);
}

}  // namespace

char* hex_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    if (fspec.field_width == 0)
        return buf;  // nothing to print
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    const int len = fspec.field_width > 0 ? min(fspec.field_width, 64) : 1;
    const auto* addr = static_cast<const u8*>(ptr);
    for (int i = 0; i < len; ++i) {
        buf = put_char(buf, end, hex_asc_hi(addr[i]));
        buf = put_char(buf, end, hex_asc_lo(addr[i]));
        if (separator && i != len - 1)
            buf = put_char(buf, end, separator);
    }
    return buf;
}

char* escaped_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    if (fspec.field_width == 0)
        return buf;  // nothing to print
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    unsigned flags = 0;
    for (int count = 1;; ++count) {
        unsigned f;
        switch (fmt[count]) {
        case 'a': f = ESCAPE_ANY; break;
        case 'c': f = ESCAPE_SPECIAL; break;
        case 'h': f = ESCAPE_HEX; break;
        case 'n': f = ESCAPE_NULL; break;
        case 'o': f = ESCAPE_OCTAL; break;
        case 'p': f = ESCAPE_NP; break;
        case 's': f = ESCAPE_SPACE; break;
        default: f = 0; break;
        }
        if (!f)
            break;
        flags |= f;
    }
    if (!flags)
        flags = ESCAPE_ANY_NP;

    const int len = fspec.field_width < 0 ? 1 : fspec.field_width;
    buf += string_escape_mem(static_cast<const char*>(ptr), size_t(len), buf,
                             buf < end ? size_t(end - buf) : 0, flags, nullptr);
    return buf;
}

char* bitmap_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    const int nr_bits = max(int(fspec.field_width), 0);
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    const auto* bitmap = static_cast<const unsigned long*>(ptr);
    int chunksz = nr_bits & (BITS_PER_WORD - 1);
    if (chunksz == 0)
        chunksz = BITS_PER_WORD;
    fspec.flags = SMALL | ZEROPAD;
    fspec.base = 16;
    fspec.precision = -1;
    bool first = true;
    for (int i = ((nr_bits + BITS_PER_WORD - 1) & ~(BITS_PER_WORD - 1)) - BITS_PER_WORD; i >= 0;
         i -= BITS_PER_WORD) {
        const unsigned long long chunkmask = (1ull << chunksz) - 1;
        unsigned long long val = (bitmap[i / BITS_PER_WORD] >> (i % BITS_PER_WORD)) & chunkmask;
        if (!first)
            buf = put_char(buf, end, ',');
        first = false;
        fspec.field_width = (chunksz + 3) / 4;
        buf = number(buf, end, val, fspec);
        chunksz = BITS_PER_WORD;
    }
    return buf;
}

char* bitmap_list_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    const int nr_bits = max(int(fspec.field_width), 0);
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    const auto* bitmap = static_cast<const unsigned long*>(ptr);
    bool first = true;
    for (int rbot = next_bit(bitmap, nr_bits, 0, true); rbot < nr_bits;) {
        int rtop = next_bit(bitmap, nr_bits, rbot + 1, false);
        if (!first)
            buf = put_char(buf, end, ',');
        first = false;
        buf = number(buf, end, unsigned(rbot), default_dec_spec);
        if (rtop - 1 > rbot) {
            buf = put_char(buf, end, '-');
            buf = number(buf, end, unsigned(rtop - 1), default_dec_spec);
        }
        rbot = next_bit(bitmap, nr_bits, rtop + 1, true);
    }
    return buf;
}

char* mac_address_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    const auto* addr = static_cast<const u8*>(ptr);
    char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
    char separator = ':';
    bool reversed = false;
    switch (fmt[1]) {
    case 'F': separator = '-'; break;
    case 'R': reversed = true; break;
    }
    char* p = mac_addr;
    for (int i = 0; i < 6; ++i) {
        p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
        if (fmt[0] == 'M' && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return string_nocheck(buf, end, mac_addr, fspec);
}

char* ip_addr_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    switch (fmt[1]) {
    case '6':
        return ip6_addr_string(buf, end, static_cast<const u8*>(ptr), fspec, fmt);
    case '4':
        return ip4_addr_string(buf, end, static_cast<const u8*>(ptr), fspec, fmt);
    case 'S': {
        u16 family;
        memcpy(&family, ptr, sizeof family);
        switch (family) {
        case AF_INET:
            return ip4_addr_string_sa(buf, end, static_cast<const sockaddr_in*>(ptr), fspec, fmt);
        case AF_INET6:
            return ip6_addr_string_sa(buf, end, static_cast<const sockaddr_in6*>(ptr), fspec, fmt);
        default:
            return error_string(buf, end, "(einval)", fspec);
        }
    }
    }
    return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", fspec);
}

char* uuid_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    static constexpr u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    const u8* index = be_order;
    bool uc = false;
    switch (fmt[1]) {
    case 'L': uc = true; index = le_order; break;
    case 'l': index = le_order; break;
    case 'B': uc = true; break;
    }
    const char* digits = uc ? hex_asc_upper : hex_asc;
    const auto* addr = static_cast<const u8*>(ptr);
    char uuid[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
    char* p = uuid;
    for (int i = 0; i < 16; ++i) {
        u8 b = addr[index[i]];
        *p++ = digits[b >> 4];
        *p++ = digits[b & 0x0f];
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return string_nocheck(buf, end, uuid, fspec);
}

char* netdev_bits(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;
    if (fmt[1] != 'F')
        return error_string(buf, end, "(%pN?)", fspec);
    u64 features;
    memcpy(&features, ptr, sizeof features);
    return special_hex_number(buf, end, features, int(sizeof(features)));
}

char* fourcc_string(char* buf, char* end, const void* ptr, format_spec fspec, const char* fmt)
{
    if (fmt[1] != 'c' || fmt[2] != 'c')
        return error_string(buf, end, "(%p4?)", fspec);
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    u32 orig;
    memcpy(&orig, ptr, sizeof orig);
    const u32 val = orig & ~(1u << 31);
    char output[sizeof("0123 little-endian (0x01234567)")];
    char* p = output;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = u8(val >> (i * 8));
        *p++ = vsp_isprint_ascii(c) ? char(c) : '.';
    }
    *p++ = ' ';
    const char* order = (orig & (1u << 31)) ? "big-endian" : "little-endian";
    size_t n = strlen(order);
    memcpy(p, order, n);
    p += n;
    *p++ = ' ';
    *p++ = '(';
    p = special_hex_number(p, output + sizeof(output) - 2, orig, int(sizeof(u32)));
    *p++ = ')';
    *p = '\0';
    return string(buf, end, output, fspec);
}

}  // namespace orvek
