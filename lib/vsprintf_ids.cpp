// Pointer extensions for buffers, bitmaps and network and device identifiers:
// "%ph", "%pE", "%pb", "%pbl", "%pM", "%pI"/"%pi", "%pU", "%pNF", "%p4cc".
#include <orvek/byteorder.h>
#include <orvek/in6.h>
#include <orvek/kernel.h>
#include <orvek/string.h>

#include "vsprintf_internal.h"

namespace orvek {

namespace {

// Turns the raw bytes behind a pointer argument into text for the "%p" extensions. Each exported
// printer receives fmt at its extension letter, reads the letters after it as options, and calls
// check_pointer before reading through the pointer. Hex dumps, escapes, bitmaps and feature words
// go straight to the output position; addresses, UUIDs and fourcc codes are first built in a local
// array, then handed to string_nocheck or string with fspec. For hex dumps, escapes and bitmaps
// the field width is not padding but the length of the input, in bytes or bits.
constexpr int BITS_PER_WORD = 32;

// Bit nr lives in word nr / 32, counted from that word's low end: bit 37 is bit 5 of bitmap[1]. No
// range check, so callers keep nr below the bitmap's size.
bool test_bit_in(const unsigned long* bitmap, int nr)
{
    return (bitmap[nr / BITS_PER_WORD] >> (nr % BITS_PER_WORD)) & 1;
}

// Scans one bit at a time for the first bit at or after from whose value equals set. Returns size
// when there is none, but returns from unchanged if it already lies beyond size, so callers must
// compare with "<" and not "!=".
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
        // put_dec leaves the digits least significant first (192 gives '2', '9', '1'), which is
        // why the copy loop below runs from the last digit back to the first.
        int digits = int(put_dec(temp, addr[index]) - temp);
        // Pads to three digits: 7 takes both zeros and becomes "007", 42 takes one and becomes
        // "042".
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

// Writes all eight groups in full, with colons for 'I' (39 characters) and without for 'i' (32).
// Only fmt[0] is read, and p needs room for the NUL as well.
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

// Matches ::ffff:a.b.c.d: ten zero bytes followed by two 0xff bytes.
bool bytes_v4mapped(const u8* a)
{
    for (int i = 0; i < 10; ++i)
        if (a[i])
            return false;
    return a[10] == 0xff && a[11] == 0xff;
}

// Looks at the first half of the interface identifier, bytes 8 to 11. The OR forces the
// universal/local bit on, so both 0000:5efe and 0200:5efe match.
bool ipv6_addr_is_isatap(const u8* a)
{
    return (get_unaligned_be32(a + 8) | 0x02000000u) == 0x02005efeu;
}

char* ip6_compressed_string(char* p, const u8* addr)
{
    const bool use_ipv4 = bytes_v4mapped(addr) || ipv6_addr_is_isatap(addr);
    // With an embedded IPv4 address the last two groups are printed as dotted decimal, so they
    // take no part in the search for zeros or in the hex output.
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
        // The strict comparison keeps the earliest of equal runs: 2001:db8:0:0:1:0:0:1 has runs of
        // two at groups 2 and 5, and prints as 2001:db8::1:0:0:1.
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
            // The first colon ends the preceding group, or opens the text when the run starts at
            // group 0; the second completes "::". Clearing needcolon stops the next group from
            // adding a third.
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            // The loop's own ++i supplies the last step. For ::1 the run is 7 long, so i goes from
            // 0 to 6 and then to 7, the group holding 1.
            i += longest - 1;
            continue;
        }
        if (needcolon) {
            *p++ = ':';
            needcolon = false;
        }
        u8 hi = u8(words[i] >> 8);
        u8 lo = u8(words[i]);
        // Leading zeros of a group are dropped: 0x0db8 prints "d" then "b8", 0x0005 prints "5",
        // and a lone zero group prints "0".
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
        // The literal "I4" has its NUL at fmt[2], which selects network order without zero padding
        // whatever the caller's format was.
        p = ip4_string(p, addr + 12, "I4");
    }
    *p = '\0';
    return p;
}

vsp_pos ip6_addr_string(vsp_pos buf, const u8* addr, format_spec fspec, const char* fmt)
{
    // Sized for the longest form, six full groups followed by a dotted IPv4 address. Compression
    // applies only to 'I'; with 'i' the 'c' is ignored.
    char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(ip6_addr, addr);
    else
        ip6_string(ip6_addr, addr, fmt);
    return string_nocheck(buf, ip6_addr, fspec);
}

vsp_pos ip4_addr_string(vsp_pos buf, const u8* addr, format_spec fspec, const char* fmt)
{
    char ip4_addr[sizeof("255.255.255.255")];
    ip4_string(ip4_addr, addr, fmt);
    return string_nocheck(buf, ip4_addr, fspec);
}

// A position in a local buffer of size bytes at buf, used bytes written.
vsp_pos local_pos(char* buf, size_t size, char* used_end)
{
    vsp_pos p = vsp_start(buf, size);
    p.count = size_t(used_end - buf);
    return p;
}

// Expects fmt at "IS" or "iS" and builds a private "I4"-style format for ip4_string from the
// option letters. The port is appended in the local array first, so the final string_nocheck
// treats address and port as one field.
vsp_pos ip4_addr_string_sa(vsp_pos buf, const sockaddr_in* sa, format_spec fspec, const char* fmt)
{
    bool have_p = false;
    char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345") + 32];
    char fmt4[4] = {fmt[0], '4', 0, 0};

    // This step lands on 'S', and the pre-increment in the loop then starts at the first option
    // letter.
    fmt++;
    while (vsp_isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p': have_p = true; break;
        case 'h': case 'l': case 'n': case 'b': fmt4[2] = *fmt; break;
        }
    }
    u8 bytes[4];
    memcpy(bytes, &sa->sin_addr, 4);
    // Numbers padded past the buffer's end are cut at its last byte.
    vsp_pos p = local_pos(ip4_addr, sizeof(ip4_addr), ip4_string(ip4_addr, bytes, fmt4));
    if (have_p) {
        p = put_char(p, ':');
        // The port is stored in network order and must be swapped before printing. The same fspec
        // formats the number here and the whole text below.
        p = number(p, be16_to_cpu(sa->sin_port), fspec);
    }
    terminate(p);
    return string_nocheck(buf, ip4_addr, fspec);
}

vsp_pos ip6_addr_string_sa(vsp_pos buf, const sockaddr_in6* sa, format_spec fspec, const char* fmt)
{
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
                  sizeof("/123456789") + sizeof("%1234567890") + 32];
    // No terminator is needed, because ip6_string reads only fmt6[0].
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
    // Any suffix puts the address in brackets, so that the colon before a port cannot be taken for
    // part of the address: "[::1]:80".
    const bool bracket = have_p || have_s || have_f;
    if (bracket)
        *p++ = '[';
    if (fmt6[0] == 'I' && have_c)
        p = ip6_compressed_string(p, sa->sin6_addr.s6_addr);
    else
        p = ip6_string(p, sa->sin6_addr.s6_addr, fmt6);
    if (bracket)
        *p++ = ']';
    // Numbers padded past the buffer's end are cut at its last byte.
    vsp_pos out = local_pos(ip6_addr, sizeof(ip6_addr), p);
    if (have_p) {
        out = put_char(out, ':');
        out = number(out, be16_to_cpu(sa->sin6_port), fspec);
    }
    if (have_f) {
        out = put_char(out, '/');
        // The mask is applied after the swap to host order and drops the top four bits. The scope
        // id below is already in host order and is not swapped.
        out = number(out, be32_to_cpu(sa->sin6_flowinfo) & 0x0fffffffu, fspec);
    }
    if (have_s) {
        out = put_char(out, '%');
        out = number(out, sa->sin6_scope_id, fspec);
    }
    terminate(out);
    return string_nocheck(buf, ip6_addr, fspec);
}

}  // namespace

// Prints field_width bytes as two hex digits each, with a separator between bytes but not after
// the last. The zero-width test comes first, so an empty buffer prints nothing even when its
// pointer is bad.
vsp_pos hex_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (fspec.field_width == 0)
        return buf;  // nothing to print
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    // A negative width means one byte, and more than 64 bytes are cut to 64.
    const int len = fspec.field_width > 0 ? min(fspec.field_width, 64) : 1;
    const auto* addr = static_cast<const u8*>(ptr);
    for (int i = 0; i < len; ++i) {
        buf = put_char(buf, hex_asc_hi(addr[i]));
        buf = put_char(buf, hex_asc_lo(addr[i]));
        if (separator && i != len - 1)
            buf = put_char(buf, separator);
    }
    return buf;
}

vsp_pos escaped_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (fspec.field_width == 0)
        return buf;  // nothing to print
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    unsigned flags = 0;
    // Option letters accumulate until the first character that is not one, so "Ehp" combines
    // ESCAPE_HEX and ESCAPE_NP. With none given, ESCAPE_ANY_NP applies.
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
    // Once the destination is full, vsp_at gives null and vsp_room gives 0; the returned length is
    // still added, so the count covers the complete output.
    return vsp_advance(buf, size_t(string_escape_mem(static_cast<const char*>(ptr), size_t(len), vsp_at(buf),
                                                      vsp_room(buf), flags, nullptr)));
}

// Prints 32-bit chunks from the highest word down, separated by commas. For 40 bits the first
// chunk is the low 8 bits of bitmap[1] as two digits, then comes bitmap[0] as eight digits. A
// width of zero or less starts i at -32, so no chunk is printed.
vsp_pos bitmap_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    const int nr_bits = max(int(fspec.field_width), 0);
    if (check_pointer(&buf, ptr, fspec))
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
        // chunksz is between 1 and 32, so the shift needs the 64-bit constant: shifting a 32-bit
        // one by 32 would be undefined. The mask hides bits of the top word beyond nr_bits.
        const unsigned long long chunkmask = (1ull << chunksz) - 1;
        unsigned long long val = (bitmap[i / BITS_PER_WORD] >> (i % BITS_PER_WORD)) & chunkmask;
        if (!first)
            buf = put_char(buf, ',');
        first = false;
        // Rounds up to whole hex digits: 5 to 8 bits take two.
        fspec.field_width = (chunksz + 3) / 4;
        buf = number(buf, val, fspec);
        chunksz = BITS_PER_WORD;
    }
    return buf;
}

// Prints set bits as decimal ranges. With bits 1, 2, 3 and 7 of 8 set, rbot = 1 and rtop = 4 give
// "1-3", then rbot = 7 and rtop = 8 give "7", for "1-3,7".
vsp_pos bitmap_list_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    const int nr_bits = max(int(fspec.field_width), 0);
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    const auto* bitmap = static_cast<const unsigned long*>(ptr);
    bool first = true;
    for (int rbot = next_bit(bitmap, nr_bits, 0, true); rbot < nr_bits;) {
        int rtop = next_bit(bitmap, nr_bits, rbot + 1, false);
        if (!first)
            buf = put_char(buf, ',');
        first = false;
        buf = number(buf, unsigned(rbot), default_dec_spec);
        if (rtop - 1 > rbot) {
            buf = put_char(buf, '-');
            buf = number(buf, unsigned(rtop - 1), default_dec_spec);
        }
        // Bit rtop is known to be clear or past the end, so the search resumes one further. That
        // may start at nr_bits + 1, which the loop's "<" test handles.
        rbot = next_bit(bitmap, nr_bits, rtop + 1, true);
    }
    return buf;
}

// 'M' writes separators and 'm' none; 'F' after it selects '-' and 'R' reads the six bytes last to
// first.
vsp_pos mac_address_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, ptr, fspec))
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
    return string_nocheck(buf, mac_addr, fspec);
}

vsp_pos ip_addr_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    switch (fmt[1]) {
    case '6':
        return ip6_addr_string(buf, static_cast<const u8*>(ptr), fspec, fmt);
    case '4':
        return ip4_addr_string(buf, static_cast<const u8*>(ptr), fspec, fmt);
    case 'S': {
        // The family occupies the first two bytes of either socket address type, so it can be read
        // before the type is known. It decides which structure the pointer is then cast to.
        u16 family;
        memcpy(&family, ptr, sizeof family);
        switch (family) {
        case AF_INET:
            return ip4_addr_string_sa(buf, static_cast<const sockaddr_in*>(ptr), fspec, fmt);
        case AF_INET6:
            return ip6_addr_string_sa(buf, static_cast<const sockaddr_in6*>(ptr), fspec, fmt);
        default:
            return error_string(buf, "(einval)", fspec);
        }
    }
    }
    // Reached for any selector other than '4', '6' or 'S'.
    return error_string(buf, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", fspec);
}

vsp_pos uuid_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    static constexpr u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Little-endian UUIDs store the first three fields (4, 2 and 2 bytes) byte-swapped; the last
    // eight bytes keep their order.
    static constexpr u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

    if (check_pointer(&buf, ptr, fspec))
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
        // Hyphens after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 grouping.
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return string_nocheck(buf, uuid, fspec);
}

vsp_pos netdev_bits(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, ptr, fspec))
        return buf;
    if (fmt[1] != 'F')
        return error_string(buf, "(%pN?)", fspec);
    u64 features;
    memcpy(&features, ptr, sizeof features);
    return special_hex_number(buf, features, int(sizeof(features)));
}

// Prints the four characters, the byte order and the raw value: 0x3231564e gives "NV12
// little-endian (0x3231564e)". The format letters are tested before the pointer, so a wrong
// extension is reported even for a bad pointer.
vsp_pos fourcc_string(vsp_pos buf, const void* ptr, format_spec fspec, const char* fmt)
{
    if (fmt[1] != 'c' || fmt[2] != 'c')
        return error_string(buf, "(%p4?)", fspec);
    if (check_pointer(&buf, ptr, fspec))
        return buf;

    u32 orig;
    memcpy(&orig, ptr, sizeof orig);
    // Bit 31 carries the big-endian flag and would spoil the fourth character, so it is cleared
    // here; the hex value still prints it.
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
    // Two bytes are held back for the closing parenthesis and the NUL. Since count may run past
    // size, min keeps p inside the array.
    const vsp_pos hex = special_hex_number(local_pos(output, sizeof(output) - 2, p), orig, int(sizeof(u32)));
    p = output + min(hex.count, hex.size);
    *p++ = ')';
    *p = '\0';
    return string(buf, output, fspec);
}

}  // namespace orvek
