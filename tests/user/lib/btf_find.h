/*
 * The id of a named type in a BTF blob in the machine's byte order, for
 * test programs that hand a type of their object's BTF to the kernel (a
 * map's value type, a relocation's type).
 */
#ifndef ORVEK_TESTS_USER_BTF_FIND_H
#define ORVEK_TESTS_USER_BTF_FIND_H

#include <stdint.h>
#include <string.h>

/* The extra bytes behind a type's 12-byte record, by kind, or -1 for a
 * kind this walk does not know. */
static inline long btf_find_extra(uint32_t kind, uint32_t vlen)
{
    switch (kind) {
    case 1: /* int */
    case 14: /* var */
    case 17: /* decl tag */
        return 4;
    case 3: /* array */
        return 12;
    case 4: /* struct */
    case 5: /* union */
    case 15: /* data section */
    case 19: /* 64-bit enum */
        return 12L * vlen;
    case 6: /* enum */
    case 13: /* function prototype */
        return 8L * vlen;
    case 2: case 7: case 8: case 9: case 10: case 11: case 12: case 16: case 18:
        return 0;
    default:
        return -1;
    }
}

/* The id of the first type of that kind and name, or 0. */
static inline uint32_t btf_find(const void *blob, uint32_t size, const char *name, uint32_t kind)
{
    const unsigned char *b = (const unsigned char *)blob;
    uint32_t hdr[6];
    if (!b || size < sizeof hdr)
        return 0;
    memcpy(hdr, b, sizeof hdr);
    uint16_t magic;
    memcpy(&magic, b, sizeof magic);
    uint32_t hdr_len = hdr[1], type_off = hdr[2], type_len = hdr[3], str_off = hdr[4], str_len = hdr[5];
    if (magic != 0xeb9f || hdr_len > size || type_off + type_len > size - hdr_len ||
        str_off + str_len > size - hdr_len)
        return 0;
    const unsigned char *t = b + hdr_len + type_off, *end = t + type_len;
    const char *strs = (const char *)b + hdr_len + str_off;
    for (uint32_t id = 1; t + 12 <= end; id++) {
        uint32_t rec[3];
        memcpy(rec, t, sizeof rec);
        uint32_t k = (rec[1] >> 24) & 0x1f, vlen = rec[1] & 0xffff;
        long extra = btf_find_extra(k, vlen);
        if (extra < 0)
            return 0;
        if (k == kind && rec[0] < str_len && !strcmp(strs + rec[0], name))
            return id;
        t += 12 + extra;
    }
    return 0;
}

#endif
