// Segment routing: SRH validation, finding a packet's SRH, the ICMPv6 hook and the "SEG6" family.
//
// TODO(interim): not built yet; until it is, no SRH is valid or found, and the family is not
// registered.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/seg6.h>
#include <orvek/skbuff.h>

namespace orvek {

bool seg6_validate_srh(ipv6_sr_hdr* srh, int len, bool reduced)
{
    return false;
}

ipv6_sr_hdr* seg6_get_srh(sk_buff* skb, int flags)
{
    return nullptr;
}

void seg6_icmp_srh(sk_buff* skb, inet6_skb_parm* opt) {}

int seg6_init()
{
    return -EAFNOSUPPORT;
}

void seg6_exit() {}

}  // namespace orvek
