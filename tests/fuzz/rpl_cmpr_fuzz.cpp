// RPL source routing header compression round trips. An address list
// derived from the input is compressed against a destination and expanded
// again: the addresses come back, and the compressed header's length,
// padding and elided counts agree. A compressed header taken from the input
// (any CmprI, CmprE and count) is expanded from a buffer of exactly its
// address area, compressed again and expanded again to the same addresses.
// The buffers are exactly sized, so that a read or write past them is
// caught.
//
// Input: a count byte (addresses before the last, mod 127), the 16-byte
// destination, then per address a shared-prefix byte (mod 17) and the
// bytes that differ; a CmprI/CmprE byte and the stored bytes of the second
// part come from the same input.
#include <cstring>
#include <vector>

#include <orvek/rpl.h>

#include "fuzz_support.h"

namespace {

using orvek::in6_addr;
using orvek::ipv6_rpl_sr_hdr;
using orvek::u8;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct reader {
    const uint8_t* data;
    size_t size, pos = 0;
    u8 next() { return pos < size ? data[pos++] : 0; }
};

ipv6_rpl_sr_hdr* hdr(std::vector<u8>& b) { return reinterpret_cast<ipv6_rpl_sr_hdr*>(b.data()); }

// Compresses the full header of n + 1 addresses against daddr and expands
// it again; the addresses must come back.
void round_trip(const std::vector<u8>& full, const in6_addr& daddr, unsigned n)
{
    std::vector<u8> in(full);
    // The compressed form is never longer than the full one.
    std::vector<u8> out(8 + 16 * (n + 1), 0);
    orvek::ipv6_rpl_srh_compress(hdr(out), reinterpret_cast<const ipv6_rpl_sr_hdr*>(in.data()), &daddr, u8(n));
    unsigned cmpri = orvek::rpl_cmpri(hdr(out)), cmpre = orvek::rpl_cmpre(hdr(out)), pad = orvek::rpl_pad(hdr(out));
    size_t area = orvek::ipv6_rpl_srh_size(u8(n), u8(cmpri), u8(cmpre));
    check(cmpri <= 15 && cmpre <= 15 && pad < 8);
    check((area + pad) % 8 == 0);
    check((size_t(hdr(out)->hdrlen) + 1) * 8 == 8 + area + pad);
    // Expanded from exactly the compressed header's bytes.
    std::vector<u8> packed(out.begin(), out.begin() + long(8 + area));
    std::vector<u8> back(8 + 16 * (n + 1), 0);
    orvek::ipv6_rpl_srh_decompress(hdr(back), reinterpret_cast<const ipv6_rpl_sr_hdr*>(packed.data()), &daddr, u8(n));
    check(hdr(back)->hdrlen == u8((n + 1) * 2));
    check(std::memcmp(back.data() + 8, full.data() + 8, 16 * (n + 1)) == 0);
}

}  // namespace

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 17 || size > 4096)
        return -1;
    reader r{data, size};
    // The full form's length, (n + 1) * 2 units, fits its byte.
    unsigned n = r.next() % 127;
    in6_addr daddr;
    for (unsigned i = 0; i < 16; i++)
        reinterpret_cast<u8*>(&daddr)[i] = r.next();

    // A list of n + 1 addresses sharing input-chosen prefixes.
    std::vector<u8> full(8 + 16 * (n + 1), 0);
    hdr(full)->nexthdr = 59;
    hdr(full)->type = 3;
    hdr(full)->hdrlen = u8((n + 1) * 2);
    hdr(full)->segments_left = u8(n);
    for (unsigned i = 0; i <= n; i++) {
        u8* a = full.data() + 8 + 16 * i;
        std::memcpy(a, &daddr, 16);
        unsigned shared = r.next() % 17;
        for (unsigned k = shared; k < 16; k++)
            a[k] = r.next();
    }
    round_trip(full, daddr, n);

    // A compressed header straight from the input.
    u8 cmpr = r.next();
    unsigned cmpri = cmpr >> 4, cmpre = cmpr & 0xf;
    size_t area = orvek::ipv6_rpl_srh_size(u8(n), u8(cmpri), u8(cmpre));
    std::vector<u8> packed(8 + area, 0);
    hdr(packed)->nexthdr = 17;
    hdr(packed)->type = 3;
    hdr(packed)->cmpr = cmpr;
    for (size_t i = 0; i < area; i++)
        packed[8 + i] = r.next();
    std::vector<u8> expanded(8 + 16 * (n + 1), 0);
    orvek::ipv6_rpl_srh_decompress(hdr(expanded), reinterpret_cast<const ipv6_rpl_sr_hdr*>(packed.data()), &daddr,
                                   u8(n));
    // Every address: the destination's first bytes, then the stored ones.
    for (unsigned i = 0; i <= n; i++) {
        unsigned k = i < n ? cmpri : cmpre;
        const u8* a = expanded.data() + 8 + 16 * i;
        check(std::memcmp(a, &daddr, k) == 0);
        check(std::memcmp(a + k, packed.data() + 8 + i * (16 - cmpri), 16 - k) == 0);
    }
    round_trip(expanded, daddr, n);
    return 0;
}
