// TODO(interim): the least flow hash the transmit queue selection needs: a
// hash of the Ethernet addresses and type and, for IPv4 and IPv6, of the
// addresses, the protocol and the first four transport bytes (the ports),
// until the flow dissector exists.
#include <orvek/jhash.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

namespace orvek {

void __skb_get_hash(sk_buff* skb)
{
    unsigned char key[14 + 32 + 1 + 4] = {};
    unsigned n = 0;
    if (skb_mac_header_was_set(skb) && skb->mac_header + 14u <= skb->network_header &&
        skb_mac_header(skb) >= skb->head) {
        memcpy(key, skb_mac_header(skb), 14);
        n = 14;
    }
    int noff = skb_network_offset(skb);
    u16 proto = be16_to_cpu(skb->protocol);
    unsigned char hdr[40];
    if (proto == 0x0800 && !skb_copy_bits(skb, noff, hdr, 20)) {
        memcpy(key + n, hdr + 12, 8);
        key[n + 8] = hdr[9];
        n += 9;
        unsigned ihl = unsigned(hdr[0] & 15) * 4;
        bool fragment = (hdr[6] & 0x3f) || hdr[7];
        if (!fragment && !skb_copy_bits(skb, noff + int(ihl), key + n, 4))
            n += 4;
    } else if (proto == 0x86dd && !skb_copy_bits(skb, noff, hdr, 40)) {
        memcpy(key + n, hdr + 8, 32);
        key[n + 32] = hdr[6];
        n += 33;
        if (!skb_copy_bits(skb, noff + 40, key + n, 4))
            n += 4;
    }
    u32 hash = jhash(key, n, 0);
    skb->hash = hash ? hash : 1;
    skb->sw_hash = 1;
    skb->l4_hash = 0;
}

}  // namespace orvek
