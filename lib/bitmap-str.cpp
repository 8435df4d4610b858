// The two text forms of a bitmap: the hexadecimal mask ("ff,0000ff00") and
// the range list ("0-3,8,16-31:2/4"), their parsers and their printers.
#include <orvek/bitmap.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The parsers fill a caller's bitmap from text and the printers do the reverse. The mask parser
// walks backwards, so that the least significant chunk lands in word 0, while the list parser goes
// forwards, filling one region record at a time and checking it before setting its bits. Both
// printers write through text_out, which counts even what does not fit, so the same code can first
// measure and then fill a buffer. The user-space variants parse a kernel copy. A parser that fails
// may already have changed the destination bitmap.
constexpr unsigned long PAGE_SIZE_BYTES = 4096;

bool end_of_str(char c) { return c == '\0' || c == '\n'; }
bool is_region_separator(char c) { return isspace(c) || c == ','; }
bool end_of_region(char c) { return is_region_separator(c) || end_of_str(c); }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 folds 'A' to 'F' onto the lower-case letters.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// ---- hexadecimal mask -----------------------------------------------------

// Reads, backwards from text[end], up to 8 hex digits into *num. Returns the
// index before the chunk, or a negative error.
long read_chunk_backwards(const char* text, long end, u32* num)
{
    u32 ret = 0;
    for (int i = 0; i < 32; i += 4) {
        int c = hex_digit(text[end--]);
        if (c < 0)
            return -EINVAL;
        ret |= static_cast<u32>(c) << i;
        // Here end can be -1, meaning the text is used up; the error codes lie below -1, so the
        // caller can tell them apart.
        if (end < 0 || is_region_separator(text[end])) {
            *num = ret;
            return end;
        }
    }
    // Eight digits fill the u32, so a ninth, as in "123456789", is an overflow. Another character
    // is left at end for the caller to meet next.
    if (hex_digit(text[end]) >= 0)
        return -EOVERFLOW;
    *num = ret;
    return end;
}

// ---- range list -------------------------------------------------------------

struct region {
    // With a pattern, the first used bits of each group of group_len are set, counting groups from
    // start and not from bit 0; end is inclusive.
    unsigned int start;
    unsigned int used;
    unsigned int group_len;
    unsigned int end;
    unsigned int nbits;
};

// A decimal number, or "N" for the last bit. Returns the text after it, or
// null with *err set.
const char* get_number(const char* str, unsigned int* num, unsigned int lastbit, int* err)
{
    // On a 64-bit map "60-N" means 60-63.
    if (str[0] == 'N') {
        *num = lastbit;
        return str + 1;
    }
    u64 n = 0;
    const char* p = str;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + static_cast<unsigned>(*p - '0');
        // The value is pinned just above the limit, so further digits are still consumed but
        // cannot overflow the u64 and bring n back into range.
        if (n > 0xffffffffull) {
            overflow = true;
            n = 0xffffffffull + 1;
        }
    }
    if (p == str) {
        *err = -EINVAL;
        return nullptr;
    }
    if (overflow) {
        *err = -EOVERFLOW;
        return nullptr;
    }
    *num = static_cast<unsigned int>(n);
    return p;
}

bool starts_with_all(const char* s)
{
    // The tests stop at the first mismatch, so a short string is not read past its NUL.
    return (s[0] | 0x20) == 'a' && (s[1] | 0x20) == 'l' && (s[2] | 0x20) == 'l';
}

// Parses one region; returns the text after it, or null with *err set (0
// when the list ends after this region).
const char* parse_region(const char* str, region* r, int* err)
{
    unsigned int lastbit = r->nbits - 1;
    if (starts_with_all(str)) {
        r->start = 0;
        r->end = lastbit;
        str += 3;
    } else {
        str = get_number(str, &r->start, lastbit, err);
        if (!str)
            return nullptr;
        // A lone number is a one-bit region and takes no pattern: "8:1/2" fails at the test for
        // '-' below.
        if (end_of_region(*str)) {
            r->end = r->start;
            goto no_pattern;
        }
        if (*str != '-') {
            *err = -EINVAL;
            return nullptr;
        }
        str = get_number(str + 1, &r->end, lastbit, err);
        if (!str)
            return nullptr;
    }
    if (end_of_region(*str))
        goto no_pattern;
    if (*str != ':') {
        *err = -EINVAL;
        return nullptr;
    }
    str = get_number(str + 1, &r->used, lastbit, err);
    if (!str)
        return nullptr;
    if (*str != '/') {
        *err = -EINVAL;
        return nullptr;
    }
    str = get_number(str + 1, &r->group_len, lastbit, err);
    if (!str)
        return nullptr;
    goto check_end;

no_pattern:
    // Without a pattern a single group covers the region: for 4-7 both values are 8, so set_region
    // sets min(4, 8) = 4 bits and its next start, 12, is past the end.
    r->used = r->end + 1;
    r->group_len = r->end + 1;
check_end:
    // A NUL or a newline right after the region ends the list.
    if (end_of_str(*str)) {
        *err = 0;
        return nullptr;
    }
    return str;
}

int check_region(const region* r)
{
    // A used of 0 is accepted and sets nothing. This test comes first, so a reversed range such as
    // 9-3 gives -EINVAL even when 9 is also beyond the map.
    if (r->start > r->end || r->group_len == 0 || r->used > r->group_len)
        return -EINVAL;
    if (r->end >= r->nbits)
        return -ERANGE;
    return 0;
}

void set_region(const region* r, unsigned long* bitmap)
{
    // The 64-bit start cannot wrap when group_len is added near the top of the 32-bit range, and
    // check_region has excluded a zero group_len, which would never advance. For 0-4:2/4 the
    // passes set bits 0-1 and then only bit 4, since min cuts the last group at end.
    for (u64 start = r->start; start <= r->end; start += r->group_len)
        bitmap_set(bitmap, static_cast<unsigned>(start),
                   min(static_cast<unsigned>(r->end - start + 1), r->used));
}

// ---- printing ---------------------------------------------------------------

// Output that counts what would be written and keeps what fits, with a NUL.
struct text_out {
    char* buf;
    size_t size;
    // Length of the full text so far, without the NUL; it may exceed size.
    size_t len;

    void put(const char* s, size_t n)
    {
        // One byte is held back for the NUL. With size 0 the buffer is not touched and may be
        // null.
        for (size_t i = 0; i < n; i++, len++)
            if (len + 1 < size)
                buf[len] = s[i];
        if (size)
            buf[min(len, size - 1)] = '\0';
    }
    void put(const char* s) { put(s, __builtin_strlen(s)); }
    template <typename... A>
    void putf(const char* fmt, A... args)
    {
        // The longest piece is two 10-digit bit numbers and a dash, 21 characters, so nothing is
        // cut here.
        char tmp[24];
        int n = scnprintf(tmp, sizeof tmp, fmt, args...);
        put(tmp, static_cast<size_t>(n));
    }
};

// 32-bit chunks, most significant first; the first holds nbits mod 32 bits.
void format_mask(text_out& o, const unsigned long* map, int nbits)
{
    if (nbits <= 0)
        return;
    // For 40 bits the first chunk holds 8 bits and prints two digits, and the next prints eight:
    // bits 1 and 32 give "01,00000002".
    int chunksz = nbits % 32 ? nbits % 32 : 32;
    for (int i = ALIGN(nbits, 32) - 32; i >= 0; i -= 32) {
        u32 val = (map[i / 32] >> (i % 32)) & static_cast<u32>(BITMAP_LAST_WORD_MASK(chunksz));
        if (i != ALIGN(nbits, 32) - 32)
            o.put(",");
        o.putf("%0*x", DIV_ROUND_UP(chunksz, 4), val);
        chunksz = 32;
    }
}

// The set bits as ascending runs: "0-2,5".
void format_list(text_out& o, const unsigned long* map, int nbits)
{
    if (nbits <= 0)
        return;
    unsigned long size = static_cast<unsigned long>(nbits);
    bool first = true;
    for (unsigned long rbot = find_first_bit(map, size); rbot < size;) {
        // When a run reaches the end of the map the search returns size, so rtop becomes size - 1,
        // the last bit.
        unsigned long rtop = find_next_zero_bit(map, size, rbot + 1) - 1;
        if (!first)
            o.put(",");
        first = false;
        if (rtop == rbot)
            o.putf("%lu", rbot);
        else
            o.putf("%lu-%lu", rbot, rtop);
        rbot = find_next_bit(map, size, rtop + 1);
    }
}

size_t format_bitmap(char* buf, size_t size, bool list, const unsigned long* map, int nbits)
{
    text_out o{buf, size, 0};
    if (size)
        buf[0] = '\0';
    if (list)
        format_list(o, map, nbits);
    else
        format_mask(o, map, nbits);
    // An empty map or list still yields this newline, which is part of the returned length.
    o.put("\n");
    return o.len;
}

long read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (static_cast<u64>(pos) >= available)
        return 0;
    if (count > available - static_cast<size_t>(pos))
        count = available - static_cast<size_t>(pos);
    memcpy(to, static_cast<const char*>(from) + pos, count);
    *ppos = pos + count;
    return static_cast<long>(count);
}

}  // namespace

int bitmap_parse(const char* start, unsigned int buflen, unsigned long* maskp, int nmaskbits)
{
    // The text ends at the first newline or NUL, or after buflen bytes.
    long len = 0;
    while (static_cast<unsigned>(len) < buflen && start[len] && start[len] != '\n')
        len++;
    long end = len - 1;
    int chunks = BITS_TO_LONGS(nmaskbits);
    int left = chunks;
    unsigned long* bitmap = maskp;
    for (;;) {
        while (end >= 0 && is_region_separator(start[end]))
            end--;
        if (end < 0)
            break;
        // Every chunk counts, even one of zeros: a 32-bit map rejects "0,1".
        if (!left--)
            return -EOVERFLOW;
        u32 chunk;
        end = read_chunk_backwards(start, end, &chunk);
        if (end < -1)
            return static_cast<int>(end);
        *bitmap++ = chunk;
    }
    // This is the number of bits filled from the text. Fewer than nmaskbits means the upper words
    // were not written, so they are cleared; otherwise the last word may hold bits at or above
    // nmaskbits, which the search below turns into an overflow. With 40 bits, "100,00000000" sets
    // bit 40 and fails.
    int unset_bit = (chunks - left) * 32;
    if (unset_bit < nmaskbits) {
        bitmap_clear(maskp, unset_bit, nmaskbits - unset_bit);
        return 0;
    }
    if (find_next_bit(maskp, unset_bit, nmaskbits) != static_cast<unsigned long>(unset_bit))
        return -EOVERFLOW;
    return 0;
}

int bitmap_parselist(const char* buf, unsigned long* maskp, int nmaskbits)
{
    region r{};
    r.nbits = static_cast<unsigned>(nmaskbits);
    // Regions add to the map, so it must start empty; overlapping regions are simply merged.
    bitmap_zero(maskp, r.nbits);
    while (buf) {
        // White space and commas lead to the next region; a newline among
        // them ends the list.
        while (is_region_separator(*buf) && !end_of_str(*buf))
            buf++;
        if (end_of_str(*buf))
            return 0;
        int err = 0;
        const char* next = parse_region(buf, &r, &err);
        // A null next with err 0 marks the last region, which still has to be checked and set
        // before the loop ends.
        if (!next && err)
            return err;
        int ret = check_region(&r);
        if (ret)
            return ret;
        set_region(&r, maskp);
        buf = next;
    }
    return 0;
}

int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* maskp, int nmaskbits)
{
    // The output may run only to the end of the page holding buf: at page offset 256 there is room
    // for 3840 bytes, NUL included. The length returned is that of the text kept, not of the full
    // text.
    size_t room = PAGE_SIZE_BYTES - (reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE_BYTES - 1));
    size_t n = format_bitmap(buf, room, list, maskp, nmaskbits);
    return static_cast<int>(min(n, room - 1));
}

int bitmap_print_to_buf(bool list, char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count)
{
    // This first pass only measures. The text is built anew on each call, so reading it in pieces
    // gives a consistent whole only while the bitmap stays unchanged.
    size_t len = format_bitmap(nullptr, 0, list, maskp, nmaskbits);
    char* data = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    format_bitmap(data, len + 1, list, maskp, nmaskbits);
    // The length includes the NUL, so a reader that goes to the end receives it too. Only the
    // local copy of off advances; the caller must add the returned size itself.
    long size = read_from_buffer(buf, count, &off, data, len + 1);
    kfree(data);
    return static_cast<int>(size);
}

int bitmap_print_bitmask_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count)
{
    return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count)
{
    return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

namespace {

// Parses a NUL-terminated copy of the user text.
template <typename Parse>
int bitmap_parse_user_copy(const char __user* ubuf, unsigned int ulen, Parse parse)
{
    char* buf = memdup_user_nul(ubuf, ulen);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int ret = parse(buf);
    kfree(buf);
    return ret;
}

}  // namespace

int bitmap_parse_user(const char __user* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits)
{
    // The copy ends in a NUL, which stops the parser, so no length limit is needed.
    return bitmap_parse_user_copy(ubuf, ulen, [=](const char* buf) { return bitmap_parse(buf, ~0u, maskp, nmaskbits); });
}

int bitmap_parselist_user(const char __user* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits)
{
    return bitmap_parse_user_copy(ubuf, ulen, [=](const char* buf) { return bitmap_parselist(buf, maskp, nmaskbits); });
}

}  // namespace orvek
