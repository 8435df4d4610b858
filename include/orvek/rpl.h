// The RPL source routing header (routing type 3) and its address
// compression: every address but the last shares its first CmprI bytes with
// the packet's destination, the last its first CmprE bytes.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/types.h>

namespace orvek {

// The header: byte 4 holds CmprI (high nibble) and CmprE (low nibble),
// byte 5 Pad (high nibble); the addresses follow at 8.
struct ipv6_rpl_sr_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
    u8 cmpr;
    u8 pad_reserved;
    u8 reserved[2];
    u8 addrs[];
};
static_assert(sizeof(ipv6_rpl_sr_hdr) == 8);

inline unsigned rpl_cmpri(const ipv6_rpl_sr_hdr* h) { return h->cmpr >> 4; }
inline unsigned rpl_cmpre(const ipv6_rpl_sr_hdr* h) { return h->cmpr & 0x0f; }
inline unsigned rpl_pad(const ipv6_rpl_sr_hdr* h) { return h->pad_reserved >> 4; }
inline void rpl_set_cmpr(ipv6_rpl_sr_hdr* h, unsigned cmpri, unsigned cmpre) { h->cmpr = u8(cmpri << 4 | (cmpre & 0xf)); }
inline void rpl_set_pad(ipv6_rpl_sr_hdr* h, unsigned pad) { h->pad_reserved = u8(pad << 4 | (h->pad_reserved & 0xf)); }

// Bytes of the address area for n addresses before the last one.
inline size_t ipv6_rpl_srh_size(unsigned char n, unsigned char cmpri, unsigned char cmpre)
{
    return (n * (16u - cmpri)) + (16u - cmpre);
}

ORVEK_C_BEGIN
// Copies the last 16 - cmpr bytes of addr to dst.
void ipv6_rpl_addr_compress(void* dst, const in6_addr* addr, unsigned char cmpr);
// The first cmpr bytes of daddr, then the 16 - cmpr stored bytes.
void ipv6_rpl_addr_decompress(in6_addr* dst, const in6_addr* daddr, const void* post, unsigned char cmpr);
// Expands inhdr (n addresses before the last) into outhdr's full form.
void ipv6_rpl_srh_decompress(ipv6_rpl_sr_hdr* outhdr, const ipv6_rpl_sr_hdr* inhdr, const in6_addr* daddr,
                             unsigned char n);
// Compresses the full form inhdr against daddr into outhdr.
void ipv6_rpl_srh_compress(ipv6_rpl_sr_hdr* outhdr, const ipv6_rpl_sr_hdr* inhdr, const in6_addr* daddr,
                           unsigned char n);
ORVEK_C_END

}  // namespace orvek
