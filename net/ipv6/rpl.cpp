// RPL source routing header compression and decompression.
//
// TODO(interim): not built yet; until it is, addresses are neither compressed nor decompressed (the
// output is left as it is).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/rpl.h>
#include <orvek/skbuff.h>

namespace orvek {

void ipv6_rpl_addr_compress(void* dst, const in6_addr* addr, unsigned char cmpr) {}

void ipv6_rpl_addr_decompress(in6_addr* dst, const in6_addr* daddr, const void* post, unsigned char cmpr) {}

void ipv6_rpl_srh_decompress(ipv6_rpl_sr_hdr* outhdr, const ipv6_rpl_sr_hdr* inhdr, const in6_addr* daddr, unsigned char n) {}

void ipv6_rpl_srh_compress(ipv6_rpl_sr_hdr* outhdr, const ipv6_rpl_sr_hdr* inhdr, const in6_addr* daddr, unsigned char n) {}

}  // namespace orvek
