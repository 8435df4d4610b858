/* The lwIP test peer's IPv6 addresses and multicast groups, and its echo
 * requests of either family with the replies they bring back. */
#include "lwip_peer_priv.h"

#include <string.h>

#include "lwip/icmp.h"
#include "lwip/icmp6.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/ip6.h"
#include "lwip/mld6.h"
#include "lwip/prot/icmp.h"
#include "lwip/prot/icmp6.h"
#include "lwip/raw.h"

int lwpeer_ip6_enable(struct lwpeer *peer, int autoconfig)
{
    if (!peer)
        return -1;
    /* Set before the address is created: lwIP only manages solicited-node group membership on
       interfaces that carry this flag. */
    peer->netif.flags |= NETIF_FLAG_MLD6;
    netif_set_ip6_autoconfig_enabled(&peer->netif, autoconfig ? 1 : 0);
    /* The 1 has lwIP derive the interface identifier from the 48-bit MAC. The address goes into
       slot 0, the slot lwpeer_ip6_send takes its source from. */
    netif_create_ip6_linklocal_address(&peer->netif, 1);
    return 0;
}

int lwpeer_ip6_add(struct lwpeer *peer, const char *addr)
{
    ip6_addr_t a;
    s8_t slot;

    if (!peer || !addr || !ip6addr_aton(addr, &a))
        return -1;
    /* A link-local address is refused too, since slot 0 is reserved for the one lwpeer_ip6_enable
       makes. */
    if (ip6_addr_isany(&a) || ip6_addr_ismulticast(&a) || ip6_addr_islinklocal(&a))
        return -1;
    if (netif_add_ip6_address(&peer->netif, &a, &slot) != ERR_OK || slot < 0)
        return -1;
    /* The static lifetime keeps the address from ageing, and lwpeer_ip6_addrs later tells static
       from autoconfigured addresses by it. */
    netif_ip6_addr_set_valid_life(&peer->netif, slot, IP6_ADDR_LIFE_STATIC);
    netif_ip6_addr_set_pref_life(&peer->netif, slot, IP6_ADDR_LIFE_STATIC);
    return slot;
}

/* Expects a slot in use: whatever is not tentative, preferred or duplicated is reported as
   deprecated, so the caller skips invalid slots first. */
static int lwpeer_ip6_state(u8_t state)
{
    if (ip6_addr_istentative(state))
        return LWPEER_IP6_TENTATIVE;
    if (ip6_addr_ispreferred(state))
        return LWPEER_IP6_PREFERRED;
    if (ip6_addr_isduplicated(state))
        return LWPEER_IP6_DUPLICATED;
    return LWPEER_IP6_DEPRECATED;
}

int lwpeer_ip6_addrs(struct lwpeer *peer, struct lwpeer_ip6_addr *out, unsigned max)
{
    int n = 0;
    s8_t i;

    if (!peer)
        return -1;
    for (i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        u8_t state = netif_ip6_addr_state(&peer->netif, i);
        struct lwpeer_ip6_addr *a;

        if (ip6_addr_isinvalid(state))
            continue;
        /* n goes on counting past max: with three addresses and max 2, two records are written and
           3 is returned. A null out just counts. */
        if ((unsigned)n < max && out) {
            a = &out[n];
            memset(a, 0, sizeof(*a));
            lwp_addr_text(netif_ip_addr6(&peer->netif, i), a->text);
            a->state = lwpeer_ip6_state(state);
            /* Tested before the static check, because the link-local address has no running
               lifetime either and would be reported as static. */
            if (ip6_addr_islinklocal(netif_ip6_addr(&peer->netif, i)))
                a->origin = LWPEER_IP6_LINK_LOCAL;
            else if (netif_ip6_addr_isstatic(&peer->netif, i))
                a->origin = LWPEER_IP6_STATIC;
            else
                a->origin = LWPEER_IP6_AUTOCONF;
            a->valid_life = netif_ip6_addr_valid_life(&peer->netif, i);
            a->pref_life = netif_ip6_addr_pref_life(&peer->netif, i);
        }
        n++;
    }
    return n;
}

int lwpeer_mld_join(struct lwpeer *peer, const char *group)
{
    ip6_addr_t g;

    if (!peer || !group || !ip6addr_aton(group, &g) || !ip6_addr_ismulticast(&g))
        return -1;
    /* The parsed group has no zone yet; a link-local group such as ff02::1 means something only
       together with an interface. */
    ip6_addr_assign_zone(&g, IP6_MULTICAST, &peer->netif);
    return mld6_joingroup_netif(&peer->netif, &g) == ERR_OK ? 0 : -1;
}

/* ---- Echo requests ---------------------------------------------------- */

/* The payload of every request: byte i of it is 0x30 + 7 i. */
static unsigned char lwpeer_echo_byte(size_t i)
{
    /* The cast wraps the value modulo 256: byte 30 is 48 + 210 = 258, stored as 2. */
    return (unsigned char)(0x30 + i * 7);
}

/* Keeps an echo reply that came to the peer's interface; the message is
 * left to lwIP's own ICMP code as well (not eaten). */
static u8_t lwpeer_echo_recv(void *arg, struct raw_pcb *pcb, struct pbuf *p, const ip_addr_t *addr)
{
    struct lwpeer *peer = (struct lwpeer *)arg;
    /* lwIP hands raw callbacks the packet with its IP header still in front, so the ICMP message
       starts hlen bytes in, after any IPv6 extension headers. */
    u16_t hlen = (u16_t)ip_current_header_tot_len();
    unsigned char hdr[8];
    struct lwpeer_echo *e;
    size_t i, n;
    int v6 = IP_IS_V6(addr);

    if (p->tot_len < hlen + 8 || pbuf_copy_partial(p, hdr, 8, hlen) != 8)
        return 0;
    if (hdr[0] != (v6 ? ICMP6_TYPE_EREP : ICMP_ER) || hdr[1] != 0)
        return 0;
    /* With a full ring the new reply is lost and the older ones stay. */
    if (peer->echo_count == LWPEER_RING)
        return 0;
    /* The first free slot, wrapping at the end: head 250 with 10 kept gives 260 % 256 = 4. */
    e = &peer->echoes[(peer->echo_head + peer->echo_count) % LWPEER_RING];
    ip_addr_copy(e->src, *addr);
    e->id = (unsigned)(hdr[4] << 8 | hdr[5]);
    e->seq = (unsigned)(hdr[6] << 8 | hdr[7]);
    /* An 84-byte IPv4 packet with a 20-byte header leaves 84 - 20 - 8 = 56 bytes of payload. */
    n = (size_t)p->tot_len - hlen - 8;
    e->len = n;
    e->ok = 1;
    /* Stops at the first wrong byte. Only the pattern is compared, so an empty or shortened reply
       still counts as ok; its length has to be checked separately. */
    for (i = 0; i < n && e->ok; i++)
        e->ok = pbuf_get_at(p, (u16_t)(hlen + 8 + i)) == lwpeer_echo_byte(i);
    peer->echo_count++;
    LWIP_UNUSED_ARG(pcb);
    return 0;
}

/* Creates the socket of one family on first use and returns the same one afterwards; after a
   failed allocation the slot stays null and the next ping tries again. */
static struct raw_pcb *lwpeer_echo_pcb(struct lwpeer *peer, int v6)
{
    struct raw_pcb **slot = v6 ? &peer->echo6 : &peer->echo4;

    if (!*slot) {
        struct raw_pcb *pcb =
            raw_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4, v6 ? IP6_NEXTH_ICMP6 : IP_PROTO_ICMP);
        if (!pcb)
            return NULL;
        /* Limits the socket to this interface, so replies arriving for another peer of the copy
           are not kept here. */
        raw_bind_netif(pcb, &peer->netif);
        if (v6) {
            /* The ICMPv6 checksum also covers the IP addresses, so lwIP fills it in on output, at
               byte 2 of the message. For IPv4, lwpeer_ping computes it itself. */
            pcb->chksum_reqd = 1;
            pcb->chksum_offset = 2;
        }
        raw_recv(pcb, lwpeer_echo_recv, peer);
        *slot = pcb;
    }
    return *slot;
}

/* Must run while the peer still exists, since both sockets hold it as their callback argument. */
void lwp_echo_release(struct lwpeer *peer)
{
    if (peer->echo4)
        raw_remove(peer->echo4);
    if (peer->echo6)
        raw_remove(peer->echo6);
    peer->echo4 = peer->echo6 = NULL;
}

int lwpeer_ping(struct lwpeer *peer, const char *dst, unsigned id, unsigned seq, size_t len)
{
    ip_addr_t to;
    const ip_addr_t *src;
    struct raw_pcb *pcb;
    struct pbuf *p;
    unsigned char *m;
    size_t i;
    err_t err;
    int v6;

    /* The largest len is 65487; with the 8-byte echo header that makes 65495, which fits the
       16-bit pbuf length and leaves 40 bytes for an IPv6 header. */
    if (!peer || id > 0xffff || seq > 0xffff || len > 0xffff - 48 || !lwp_parse_addr(peer, dst, &to))
        return -1;
    v6 = IP_IS_V6(&to);
    pcb = lwpeer_echo_pcb(peer, v6);
    if (!pcb)
        return -1;
    /* For IPv6 the source depends on the destination's scope, and there is none while no suitable
       address is valid. */
    src = v6 ? ip6_select_source_address(&peer->netif, ip_2_ip6(&to)) : netif_ip_addr4(&peer->netif);
    if (!src)
        return -1;
    /* PBUF_RAM gives one contiguous buffer, which the indexing through m relies on. */
    p = pbuf_alloc(PBUF_IP, (u16_t)(8 + len), PBUF_RAM);
    if (!p)
        return -1;
    m = (unsigned char *)p->payload;
    m[0] = v6 ? ICMP6_TYPE_EREQ : ICMP_ECHO;
    m[1] = 0;
    m[2] = m[3] = 0;
    m[4] = (unsigned char)(id >> 8);
    m[5] = (unsigned char)id;
    m[6] = (unsigned char)(seq >> 8);
    m[7] = (unsigned char)seq;
    for (i = 0; i < len; i++)
        m[8 + i] = lwpeer_echo_byte(i);
    if (!v6) {
        /* Summed while the checksum field is still zero. The result is already in network byte
           order, so it is copied without swapping. */
        u16_t c = inet_chksum(m, (u16_t)(8 + len));
        memcpy(m + 2, &c, 2);
    }
    err = raw_sendto_if_src(pcb, p, &to, &peer->netif, src);
    /* Sending does not take over the pbuf, so it is freed here whatever the outcome. */
    pbuf_free(p);
    return err == ERR_OK ? 0 : -1;
}

long lwpeer_ping_recv(struct lwpeer *peer, char src[LWPEER_ADDRSTRLEN], unsigned *id, unsigned *seq, int *ok)
{
    struct lwpeer_echo *e;

    if (!peer || !peer->echo_count)
        return -1;
    e = &peer->echoes[peer->echo_head];
    if (src)
        lwp_addr_text(&e->src, src);
    if (id)
        *id = e->id;
    if (seq)
        *seq = e->seq;
    if (ok)
        *ok = e->ok;
    /* Gives the slot back only after its fields were copied out; the next reply may reuse it once
       the ring comes round. */
    peer->echo_head = (peer->echo_head + 1) % LWPEER_RING;
    peer->echo_count--;
    return (long)e->len;
}

int lwpeer_ip6_send(struct lwpeer *peer, const char *dst, unsigned proto, unsigned hop_limit, const void *data,
                    size_t len)
{
    ip_addr_t to;
    const ip_addr_t *src;
    struct raw_pcb *pcb;
    struct pbuf *p;
    err_t err;

    if (!peer || proto > 255 || hop_limit > 255 || len > 0xffff - 48 || !lwp_parse_addr(peer, dst, &to) ||
        !IP_IS_V6(&to))
        return -1;
    src = &peer->netif.ip6_addr[0];
    /* A tentative or duplicated link-local address cannot be a source, so sending fails until
       duplicate detection has ended. */
    if (!ip6_addr_isvalid(netif_ip6_addr_state(&peer->netif, 0)))
        return -1;
    /* A socket for this one datagram, so its protocol and hop limit affect nothing else; each
       later exit has to remove it. */
    pcb = raw_new_ip_type(IPADDR_TYPE_V6, (u8_t)proto);
    if (!pcb)
        return -1;
    raw_bind_netif(pcb, &peer->netif);
    if (proto == IP6_NEXTH_ICMP6 || proto == IP6_NEXTH_UDP) {
        pcb->chksum_reqd = 1;
        /* The checksum lies at byte 6 of a UDP header and at byte 2 of an ICMPv6 message. */
        pcb->chksum_offset = proto == IP6_NEXTH_UDP ? 6 : 2;
    }
    pcb->ttl = (u8_t)hop_limit;
#if LWIP_MULTICAST_TX_OPTIONS
    /* lwIP keeps a separate hop limit for multicast destinations; without this, an advertisement
       to ff02::1 would ignore hop_limit. */
    raw_set_multicast_ttl(pcb, (u8_t)hop_limit);
#endif
    p = pbuf_alloc(PBUF_IP, (u16_t)len, PBUF_RAM);
    if (!p) {
        raw_remove(pcb);
        return -1;
    }
    if (len)
        pbuf_take(p, data, (u16_t)len);
    /* The sum runs over the whole payload, so a value left in the field by the caller would spoil
       it. The length test keeps the write inside a short payload: UDP needs at least 8 bytes,
       ICMPv6 at least 4. */
    if (pcb->chksum_reqd && len >= pcb->chksum_offset + 2u)
        memset((unsigned char *)p->payload + pcb->chksum_offset, 0, 2);
    err = raw_sendto_if_src(pcb, p, &to, &peer->netif, src);
    pbuf_free(p);
    raw_remove(pcb);
    return err == ERR_OK ? 0 : -1;
}
