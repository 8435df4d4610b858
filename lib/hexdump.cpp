// Hex digits and hex dumps.
#include <orvek/errno.h>
#include <orvek/hexdump.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "vsprintf_internal.h"

namespace orvek {

// Converts between bytes and hex text. hex_to_bin is the digit decoder under hex2bin; bin2hex goes
// the other way and adds no terminator. print_hex_dump cuts a buffer into rows, has
// hex_dump_to_buffer format each into a stack buffer, and prints it with an optional address or
// offset prefix.
int hex_to_bin(unsigned char ch)
{
    // Branch-free: each mask is all ones exactly when ch is in its range.
    const unsigned c = ch;
    // Clearing 0x20 folds lower case onto upper: 'a' (0x61) becomes 0x41.
    const unsigned cu = c & 0xdf;
    // Inside the range both differences wrap below zero, so their high bits are set and survive
    // the shift; outside it one of them is below 256 and the shift leaves 0.
    const unsigned mask_digit = ((c - ('9' + 1)) & ('0' - 1 - c)) >> 8;
    const unsigned mask_letter = ((cu - ('F' + 1)) & ('A' - 1 - cu)) >> 8;
    // '7' gives -1 + 8 = 7, 'a' gives -1 + 11 = 10, and anything else keeps the -1.
    return int(-1 + ((c - '0' + 1) & mask_digit) + ((cu - 'A' + 11) & mask_letter));
}

int hex2bin(u8* dst, const char* src, size_t count)
{
    // count is in output bytes, so src supplies twice as many digits; after an error the bytes
    // before the bad pair have been written.
    while (count--) {
        int hi = hex_to_bin(static_cast<unsigned char>(*src++));
        if (unlikely(hi < 0))
            return -EINVAL;  // also stops at a NUL before reading past it
        int lo = hex_to_bin(static_cast<unsigned char>(*src++));
        if (unlikely(lo < 0))
            return -EINVAL;
        *dst++ = u8((hi << 4) | lo);
    }
    return 0;
}

char* bin2hex(char* dst, const void* src, size_t count)
{
    const auto* p = static_cast<const u8*>(src);
    while (count--)
        dst = hex_byte_pack(dst, *p++);
    return dst;
}

int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf, size_t linebuflen,
                       bool ascii)
{
    const auto* ptr = static_cast<const u8*>(buf);
    size_t lx = 0;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > size_t(rowsize))
        len = size_t(rowsize);
    // A row that is not a whole number of groups, such as 6 bytes in groups of 4, falls back to
    // single bytes.
    if ((groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) || len % size_t(groupsize))
        groupsize = 1;

    const int ngroups = int(len) / groupsize;
    // 16 bytes in groups of 4 give 32 + 4 + 1 = 37. The column depends on rowsize, not len, so a
    // short row's text lines up while groupsize stays the same.
    const int ascii_column = rowsize * 2 + rowsize / groupsize + 1;

    if (!linebuflen)
        goto overflow1;
    if (!len)
        goto nil;

    if (groupsize > 1) {
        for (int j = 0; j < ngroups; j++) {
            const u8* group = ptr + j * groupsize;
            const char* sep = j ? " " : "";
            const size_t room = linebuflen - lx;
            int ret;
            // Groups are read in the processor's byte order, from any alignment.
            if (groupsize == 8) {
                u64 v;
                memcpy(&v, group, sizeof v);
                ret = snprintf(linebuf + lx, room, "%s%16.16llx", sep, static_cast<unsigned long long>(v));
            } else if (groupsize == 4) {
                u32 v;
                memcpy(&v, group, sizeof v);
                ret = snprintf(linebuf + lx, room, "%s%8.8x", sep, v);
            } else {
                u16 v;
                memcpy(&v, group, sizeof v);
                ret = snprintf(linebuf + lx, room, "%s%4.4x", sep, v);
            }
            if (size_t(ret) >= room)
                goto overflow1;
            lx += size_t(ret);
        }
    } else {
        for (size_t j = 0; j < len; j++) {
            // Each character is written only if a terminator still fits after it.
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_hi(ptr[j]);
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_lo(ptr[j]);
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = ' ';
        }
        lx--;  // no space after the last byte
    }

    if (!ascii)
        goto nil;

    while (lx < size_t(ascii_column)) {
        if (linebuflen < lx + 2)
            goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (size_t j = 0; j < len; j++) {
        if (linebuflen < lx + 2)
            goto overflow2;
        const u8 ch = ptr[j];
        linebuf[lx++] = vsp_isprint_ascii(ch) ? char(ch) : '.';
    }
nil:
    linebuf[lx] = '\0';
    return int(lx);
overflow2:
    linebuf[lx++] = '\0';
overflow1:
    // Like snprintf, reports the length the full line needs without its NUL: 16 single bytes with
    // text give 49 + 16 = 65.
    return ascii ? ascii_column + int(len) : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void* buf, size_t len, bool ascii)
{
    const auto* ptr = static_cast<const u8*>(buf);
    // Fits the widest row: 32 single bytes with text take 97 + 32 characters and a NUL, 130 in
    // all.
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len; i += size_t(rowsize)) {
        const size_t linelen = min(len - i, size_t(rowsize));
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, unsigned(i), linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}

}  // namespace orvek
