// RPL source routing header compression and decompression: every address
// is stored without the leading bytes it shares with the packet's
// destination (CmprI for all but the last, CmprE for the last). Nothing is
// allocated and nothing fails; the callers size the buffers.
#include <orvek/rpl.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr size_t IPV6_PFXTAIL_LEN(unsigned char x) { return sizeof(in6_addr) - x; }

u8* rpl_segdata_pos(ipv6_rpl_sr_hdr* hdr, size_t i)
{
    return hdr->addrs + i * IPV6_PFXTAIL_LEN(u8(rpl_cmpri(hdr)));
}

const in6_addr* rpl_full_addr(const ipv6_rpl_sr_hdr* hdr, size_t i)
{
    return reinterpret_cast<const in6_addr*>(hdr->addrs + i * sizeof(in6_addr));
}

in6_addr* rpl_full_addr(ipv6_rpl_sr_hdr* hdr, size_t i)
{
    return reinterpret_cast<in6_addr*>(hdr->addrs + i * sizeof(in6_addr));
}

// The first byte at which addr differs from daddr; 15 when none does, so
// that at least one byte is always kept.
unsigned char rpl_common_prefix(const in6_addr* daddr, const in6_addr* addr)
{
    const u8* d = reinterpret_cast<const u8*>(daddr);
    const u8* a = reinterpret_cast<const u8*>(addr);
    unsigned char i = 0;
    while (i < 15 && d[i] == a[i])
        i++;
    return i;
}

}  // namespace

void ipv6_rpl_addr_compress(void* dst, const in6_addr* addr, unsigned char cmpr)
{
    memcpy(dst, reinterpret_cast<const u8*>(addr) + cmpr, IPV6_PFXTAIL_LEN(cmpr));
}

void ipv6_rpl_addr_decompress(in6_addr* dst, const in6_addr* daddr, const void* post, unsigned char cmpr)
{
    // The stored bytes go through a copy: they may lie inside dst.
    u8 tail[16];
    memcpy(tail, post, IPV6_PFXTAIL_LEN(cmpr));
    u8* out = reinterpret_cast<u8*>(dst);
    memcpy(out, daddr, cmpr);
    memcpy(out + cmpr, tail, IPV6_PFXTAIL_LEN(cmpr));
}

void ipv6_rpl_srh_decompress(ipv6_rpl_sr_hdr* outhdr, const ipv6_rpl_sr_hdr* inhdr, const in6_addr* daddr,
                             unsigned char n)
{
    outhdr->nexthdr = inhdr->nexthdr;
    outhdr->hdrlen = u8((n + 1) << 1);
    outhdr->type = inhdr->type;
    outhdr->segments_left = inhdr->segments_left;
    unsigned char cmpri = u8(rpl_cmpri(inhdr)), cmpre = u8(rpl_cmpre(inhdr));
    outhdr->pad_reserved &= 0x0f;
    outhdr->cmpr = 0;

    size_t stride = IPV6_PFXTAIL_LEN(cmpri);
    for (size_t i = 0; i < n; i++)
        ipv6_rpl_addr_decompress(rpl_full_addr(outhdr, i), daddr, inhdr->addrs + i * stride, cmpri);
    ipv6_rpl_addr_decompress(rpl_full_addr(outhdr, n), daddr, inhdr->addrs + n * stride, cmpre);
}

void ipv6_rpl_srh_compress(ipv6_rpl_sr_hdr* outhdr, const ipv6_rpl_sr_hdr* inhdr, const in6_addr* daddr,
                           unsigned char n)
{
    unsigned char cmpri = 15;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = rpl_common_prefix(daddr, rpl_full_addr(inhdr, i));
        if (c < cmpri)
            cmpri = c;
    }
    unsigned char cmpre = rpl_common_prefix(daddr, rpl_full_addr(inhdr, n));

    size_t plen = ipv6_rpl_srh_size(n, cmpri, cmpre);
    outhdr->hdrlen = u8(plen >> 3);
    unsigned pad = 0;
    if (plen & 7) {
        outhdr->hdrlen++;
        pad = unsigned(8 - (plen & 7));
    }
    rpl_set_pad(outhdr, pad);

    outhdr->nexthdr = inhdr->nexthdr;
    outhdr->type = inhdr->type;
    outhdr->segments_left = inhdr->segments_left;
    rpl_set_cmpr(outhdr, cmpri, cmpre);

    for (size_t i = 0; i < n; i++)
        ipv6_rpl_addr_compress(rpl_segdata_pos(outhdr, i), rpl_full_addr(inhdr, i), cmpri);
    ipv6_rpl_addr_compress(rpl_segdata_pos(outhdr, n), rpl_full_addr(inhdr, n), cmpre);
}

}  // namespace orvek
