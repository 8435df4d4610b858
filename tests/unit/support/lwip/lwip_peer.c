/* The lwIP test peer: an lwIP interface per peer, frames in and out as
 * whole Ethernet frames, received datagrams kept in a ring. IPv6 and echo
 * requests are in lwip_peer_ip6.c, TCP in lwip_peer_tcp.c. */
#include "lwip_peer_priv.h"
#include "lwip_peer_hooks.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/igmp.h"
#include "lwip/init.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
#include "lwip/stats.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "netif/ethernet.h"

/* Joins lwIP to a test without threads or real time. lwpeer_new adds an interface whose output
   goes to the test's tx callback as whole frames; lwpeer_input takes frames the other way, and UDP
   payloads that reach a peer's socket wait in its ring until the test takes them. Time stands
   still until lwpeer_advance moves it, so lwIP's timeouts wait for that call. The clock, lwIP's
   tables and its statistics are shared by all peers, while sockets, ring and VLAN settings belong
   to one peer. */
static u32_t lwpeer_now;
static int lwpeer_started;

/* lwIP calls this for the current time in milliseconds; giving it the simulated clock makes
   timeouts repeatable. */
u32_t sys_now(void)
{
    return lwpeer_now;
}

void lwp_start(void)
{
    /* lwip_init sets up lwIP's global pools and lists, so a second run would reset them beneath
       peers that are already in use. */
    if (!lwpeer_started) {
        lwip_init();
        lwpeer_started = 1;
    }
}

int lwp_parse_addr(struct lwpeer *peer, const char *text, ip_addr_t *out)
{
    if (!text || !ipaddr_aton(text, out))
        return 0;
    /* A link-local address such as fe80::1 means nothing without an interface, so one given
       without a zone is tied to this peer's. Addresses that need no zone pass unchanged. */
    if (IP_IS_V6(out) && ip6_addr_lacks_zone(ip_2_ip6(out), IP6_UNKNOWN))
        ip6_addr_assign_zone(ip_2_ip6(out), IP6_UNKNOWN, &peer->netif);
    return 1;
}

/* lwIP writes IPv6 hex digits in upper case; the usual text form (and
 * what the kernel and the C library write) is lower case. */
void lwp_addr_text(const ip_addr_t *addr, char *out)
{
    char *c;

    /* out must hold LWPEER_ADDRSTRLEN bytes; if the text doesn't fit, the caller gets an empty
       string. */
    if (!ipaddr_ntoa_r(addr, out, LWPEER_ADDRSTRLEN)) {
        out[0] = 0;
        return;
    }
    for (c = out; *c; c++)
        if (*c >= 'A' && *c <= 'F')
            *c = (char)(*c - 'A' + 'a');
}

static err_t lwpeer_linkoutput(struct netif *netif, struct pbuf *p)
{
    struct lwpeer *peer = (struct lwpeer *)netif->state;
    /* A pbuf may be a chain of pieces, so the frame is copied into one block for tx. At least one
       byte is requested because malloc(0) may return NULL, which would look like a failure. */
    unsigned char *frame = (unsigned char *)malloc(p->tot_len ? p->tot_len : 1);
    if (!frame)
        return ERR_MEM;
    pbuf_copy_partial(p, frame, p->tot_len, 0);
    LINK_STATS_INC(link.xmit);
    peer->tx(peer->ctx, frame, p->tot_len);
    /* The block is gone once tx returns, so the callback must copy what it wants to keep. The pbuf
       itself still belongs to lwIP. */
    free(frame);
    return ERR_OK;
}

/* netif_add calls this before it returns, so the peer's mtu and mac must be filled in by then. */
static err_t lwpeer_netif_init(struct netif *netif)
{
    struct lwpeer *peer = (struct lwpeer *)netif->state;
    netif->name[0] = 'l';
    netif->name[1] = 'w';
    netif->output = etharp_output;
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = lwpeer_linkoutput;
    netif->mtu = (u16_t)peer->mtu;
    netif->hwaddr_len = ETH_HWADDR_LEN;
    memcpy(netif->hwaddr, peer->mac, ETH_HWADDR_LEN);
    /* Without the ARP flag lwIP would ignore ARP frames on this interface, and without the IGMP
       flag it would refuse lwpeer_igmp_join. */
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP | NETIF_FLAG_IGMP;
    return ERR_OK;
}

static int lwpeer_addr(const char *text, ip4_addr_t *out)
{
    /* Makes the gateway optional: NULL becomes 0.0.0.0. lwpeer_new has already refused a NULL
       address or netmask. */
    if (!text) {
        ip4_addr_set_zero(out);
        return 1;
    }
    return ip4addr_aton(text, out);
}

struct lwpeer *lwpeer_new(const unsigned char mac[6], const char *addr, const char *netmask,
                          const char *gateway, unsigned mtu, lwpeer_tx_fn tx, void *ctx)
{
    ip4_addr_t a, m, g;
    struct lwpeer *peer;

    /* The upper limit lets the mtu fit the 16-bit field of the interface. */
    if (!mac || !addr || !netmask || !tx || mtu < 68 || mtu > 65535)
        return NULL;
    if (!lwpeer_addr(addr, &a) || !lwpeer_addr(netmask, &m) || !lwpeer_addr(gateway, &g))
        return NULL;
    lwp_start();
    peer = (struct lwpeer *)calloc(1, sizeof(*peer));
    if (!peer)
        return NULL;
    peer->tx = tx;
    peer->ctx = ctx;
    peer->mtu = mtu;
    /* calloc leaves 0 here, which would count as a VLAN id; -1 means that the peer sends untagged
       frames. */
    peer->vid = -1;
    memcpy(peer->mac, mac, 6);
    /* The interface is embedded in the peer and lwIP keeps a pointer to it, so the peer must stay
       in place until netif_remove. */
    if (!netif_add(&peer->netif, &a, &m, &g, peer, lwpeer_netif_init, ethernet_input)) {
        free(peer);
        return NULL;
    }
    /* lwIP routes only through an interface that is both up and has link. */
    netif_set_up(&peer->netif);
    netif_set_link_up(&peer->netif);
    return peer;
}

int lwp_vlan_check(struct netif *netif, const struct eth_vlan_hdr *vlan)
{
    struct lwpeer *peer = (struct lwpeer *)netif->state;
    unsigned tci = lwip_ntohs(vlan->prio_vid);

    /* The low 12 bits of the tag are the VLAN id and the top three the priority: 0x6005 is id 5
       with priority 3. A peer without a VLAN refuses every tagged frame. */
    if (peer->vid < 0 || (int)(tci & 0x0fff) != peer->vid) {
        peer->vlan_ignored++;
        return 0;
    }
    peer->last_tci = tci;
    peer->vlan_accepted++;
    return 1;
}

s32_t lwp_vlan_set(struct netif *netif)
{
    struct lwpeer *peer = (struct lwpeer *)netif->state;

    if (peer->vid < 0)
        return -1;
    /* Priority 5 and id 100 give 0xa064. The signed 32-bit result keeps -1, for no tag, apart from
       any 16-bit tag value. */
    return (s32_t)(peer->pcp << 13 | (unsigned)peer->vid);
}

int lwpeer_vlan(struct lwpeer *peer, int vid, unsigned pcp)
{
    /* A vid of -1 turns tagging off; 4095 is refused because 802.1Q reserves it. */
    if (!peer || vid < -1 || vid > 4094 || pcp > 7)
        return -1;
    peer->vid = vid;
    peer->pcp = pcp;
    return 0;
}

int lwpeer_vlan_status(struct lwpeer *peer, struct lwpeer_vlan_tags *out)
{
    if (!peer || !out)
        return -1;
    /* Holds the tag of the last accepted frame; ignored frames leave it alone, and it is 0 before
       the first. */
    out->last_tci = peer->last_tci;
    out->accepted = peer->vlan_accepted;
    out->ignored = peer->vlan_ignored;
    return 0;
}

int lwpeer_igmp_join(struct lwpeer *peer, const char *group)
{
    ip4_addr_t g;

    if (!peer || !group || !ip4addr_aton(group, &g))
        return -1;
    return igmp_joingroup_netif(&peer->netif, &g) == ERR_OK ? 0 : -1;
}

void lwpeer_free(struct lwpeer *peer)
{
    unsigned i;

    if (!peer)
        return;
    /* Sockets go first, since the UDP ones hold the peer as their callback argument and could
       otherwise add to the ring or reach freed memory. */
    lwp_tcp_release_all(peer);
    lwp_echo_release(peer);
    for (i = 0; i < LWPEER_PCBS; i++) {
        if (peer->pcbs[i])
            udp_remove(peer->pcbs[i]);
        if (peer->pcbs6[i])
            udp_remove(peer->pcbs6[i]);
    }
    /* The interface must leave lwIP's list before the peer that contains it is freed. */
    netif_remove(&peer->netif);
    while (peer->count) {
        free(peer->ring[peer->head].data);
        peer->head = (peer->head + 1) % LWPEER_RING;
        peer->count--;
    }
    free(peer);
}

int lwpeer_input(struct lwpeer *peer, const void *frame, size_t len)
{
    struct pbuf *p;

    /* pbuf lengths are 16-bit, so a longer frame would be cut by the casts below. */
    if (!peer || !frame || len > 0xffff)
        return -1;
    LINK_STATS_INC(link.recv);
    p = pbuf_alloc(PBUF_RAW, (u16_t)len, PBUF_POOL);
    if (!p)
        return -1;
    /* On success lwIP owns the pbuf; on an error it is still ours to free. A result of 0 means
       that the frame was handed over, not that it was accepted, as lwIP drops unwanted frames
       without an error. Immediate replies leave through tx before this call returns. */
    if (pbuf_take(p, frame, (u16_t)len) != ERR_OK || peer->netif.input(p, &peer->netif) != ERR_OK) {
        pbuf_free(p);
        return -1;
    }
    return 0;
}

int lwpeer_arp_add(const char *addr, const unsigned char mac[6])
{
    ip4_addr_t a;
    struct eth_addr e;

    if (!addr || !mac || !ip4addr_aton(addr, &a))
        return -1;
    memcpy(e.addr, mac, 6);
    return etharp_add_static_entry(&a, &e) == ERR_OK ? 0 : -1;
}

static void lwpeer_udp_recv_cb(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr,
                               u16_t port)
{
    struct lwpeer *peer = (struct lwpeer *)arg;
    struct lwpeer_datagram *d;

    /* A full ring drops the new datagram and keeps the older ones. The callback owns the pbuf, so
       each path frees it. */
    if (peer->count == LWPEER_RING) {
        pbuf_free(p);
        return;
    }
    /* The first free slot follows the stored ones and wraps round: in a ring of 8, head 6 and
       count 3 would give slot 1. */
    d = &peer->ring[(peer->head + peer->count) % LWPEER_RING];
    d->data = (unsigned char *)malloc(p->tot_len ? p->tot_len : 1);
    if (!d->data) {
        pbuf_free(p);
        return;
    }
    d->len = p->tot_len;
    pbuf_copy_partial(p, d->data, p->tot_len, 0);
    ip_addr_copy(d->src, *addr);
    d->sport = port;
    d->dport = pcb->local_port;
    /* Counted only once the slot is filled, so a failed allocation leaves the ring as it was. */
    peer->count++;
    pbuf_free(p);
}

/* The peer's socket on the port for one family: the IPv4 one bound to the
 * interface's address, the IPv6 one to any address of the interface. Both
 * share the port (SOF_REUSEADDR), which only these sockets of the adapter
 * set. */
static struct udp_pcb *lwpeer_pcb_family(struct lwpeer *peer, unsigned port, int v6)
{
    struct udp_pcb **pcbs = v6 ? peer->pcbs6 : peer->pcbs;
    unsigned i;

    /* An open socket for the port is reused, so repeated sends from one port take a single slot. */
    for (i = 0; i < LWPEER_PCBS; i++)
        if (pcbs[i] && pcbs[i]->local_port == port)
            return pcbs[i];
    for (i = 0; i < LWPEER_PCBS; i++) {
        if (!pcbs[i]) {
            struct udp_pcb *pcb = udp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
            err_t err;
            if (!pcb)
                return NULL;
            /* Must be set before binding, because that is when lwIP looks for port conflicts. */
            ip_set_option(pcb, SOF_REUSEADDR);
            if (v6) {
                /* The IPv6 socket is bound to no particular address, so this tie to the interface
                   keeps it from taking datagrams that arrive at other peers. */
                udp_bind_netif(pcb, &peer->netif);
                err = udp_bind(pcb, IP6_ADDR_ANY, (u16_t)port);
            } else {
                err = udp_bind(pcb, netif_ip_addr4(&peer->netif), (u16_t)port);
            }
            if (err != ERR_OK) {
                udp_remove(pcb);
                return NULL;
            }
            udp_recv(pcb, lwpeer_udp_recv_cb, peer);
            pcbs[i] = pcb;
            return pcb;
        }
    }
    return NULL;
}

static struct udp_pcb *lwpeer_pcb(struct lwpeer *peer, unsigned port)
{
    return lwpeer_pcb_family(peer, port, 0);
}

int lwpeer_udp_open(struct lwpeer *peer, unsigned port)
{
    if (!peer || port == 0 || port > 0xffff)
        return -1;
    return lwpeer_pcb(peer, port) && lwpeer_pcb_family(peer, port, 1) ? 0 : -1;
}

/* Takes the oldest datagram. With v4_only, src has room for an IPv4 text
 * only and stays empty for an IPv6 sender. */
static long lwpeer_take_datagram(struct lwpeer *peer, void *buf, size_t cap, char *src, int v4_only,
                                 unsigned *sport, unsigned *dport)
{
    struct lwpeer_datagram *d;
    long len;

    if (!peer || !peer->count)
        return -1;
    d = &peer->ring[peer->head];
    /* A datagram longer than cap is cut, but the full length is returned, so a result above cap
       shows the loss. An empty datagram gives 0 and an empty ring -1. */
    memcpy(buf, d->data, d->len < cap ? d->len : cap);
    if (src && v4_only) {
        if (IP_IS_V4(&d->src))
            ip4addr_ntoa_r(ip_2_ip4(&d->src), src, 16);
        else
            src[0] = 0;
    } else if (src) {
        lwp_addr_text(&d->src, src);
    }
    if (sport)
        *sport = d->sport;
    if (dport)
        *dport = d->dport;
    len = (long)d->len;
    free(d->data);
    peer->head = (peer->head + 1) % LWPEER_RING;
    peer->count--;
    return len;
}

long lwpeer_udp_recv(struct lwpeer *peer, void *buf, size_t cap, char src[16], unsigned *sport,
                     unsigned *dport)
{
    return lwpeer_take_datagram(peer, buf, cap, src, 1, sport, dport);
}

long lwpeer_udp_recvfrom(struct lwpeer *peer, void *buf, size_t cap, char src[LWPEER_ADDRSTRLEN],
                         unsigned *sport, unsigned *dport)
{
    return lwpeer_take_datagram(peer, buf, cap, src, 0, sport, dport);
}

int lwpeer_eth_send(struct lwpeer *peer, const unsigned char dst[6], unsigned type, const void *payload,
                    size_t len)
{
    struct eth_addr to;
    struct pbuf *p;
    err_t err;

    if (!peer || !dst || type > 0xffff || len > 0xffff)
        return -1;
    /* PBUF_LINK leaves room in front of the payload for the Ethernet header that ethernet_output
       adds. */
    p = pbuf_alloc(PBUF_LINK, (u16_t)len, PBUF_RAM);
    if (!p)
        return -1;
    if (len)
        pbuf_take(p, payload, (u16_t)len);
    memcpy(to.addr, dst, 6);
    err = ethernet_output(&peer->netif, p, (const struct eth_addr *)peer->netif.hwaddr, &to, (u16_t)type);
    pbuf_free(p);
    return err == ERR_OK ? 0 : -1;
}

int lwpeer_udp_send(struct lwpeer *peer, unsigned sport, const char *dst, unsigned dport,
                    const void *data, size_t len)
{
    ip_addr_t to;
    struct udp_pcb *pcb;
    struct pbuf *p;
    err_t err;

    /* The 8 bytes kept back are the UDP header, whose 16-bit length field covers header and data. */
    if (!peer || !dst || dport == 0 || dport > 0xffff || len > 0xffff - 8)
        return -1;
    if (!lwp_parse_addr(peer, dst, &to))
        return -1;
    /* The destination's family selects the socket, which is opened on first use. With sport 0 lwIP
       picks the port, so the lookup finds no match and a new slot is taken. */
    pcb = lwpeer_pcb_family(peer, sport, IP_IS_V6(&to));
    if (!pcb)
        return -1;
    p = pbuf_alloc(PBUF_TRANSPORT, (u16_t)len, PBUF_RAM);
    if (!p)
        return -1;
    if (len)
        pbuf_take(p, data, (u16_t)len);
    /* Names the interface outright, because several peers may share a subnet and a route lookup
       could choose another one. */
    err = udp_sendto_if(pcb, p, &to, (u16_t)dport, &peer->netif);
    pbuf_free(p);
    return err == ERR_OK ? 0 : -1;
}

int lwpeer_ip_send(struct lwpeer *peer, const char *dst, unsigned proto, const void *data, size_t len)
{
    ip_addr_t to;
    struct raw_pcb *pcb;
    struct pbuf *p;
    err_t err;

    if (!peer || !dst || proto > 255 || len > 0xffff - 20)
        return -1;
    if (!ip4addr_aton(dst, ip_2_ip4(&to)))
        return -1;
    /* ip4addr_aton fills in only the IPv4 part, so the type has to be set before lwIP reads the
       address. */
    IP_SET_TYPE_VAL(to, IPADDR_TYPE_V4);
    pcb = raw_new((u8_t)proto);
    if (!pcb)
        return -1;
    p = pbuf_alloc(PBUF_IP, (u16_t)len, PBUF_RAM);
    if (!p) {
        raw_remove(pcb);
        return -1;
    }
    if (len)
        pbuf_take(p, data, (u16_t)len);
    /* Interface and source address are both given, so the packet leaves from this peer whatever
       the routes say. */
    err = raw_sendto_if_src(pcb, p, &to, &peer->netif, &peer->netif.ip_addr);
    pbuf_free(p);
    raw_remove(pcb);
    return err == ERR_OK ? 0 : -1;
}

void lwpeer_advance(unsigned ms)
{
    /* The clock must move first, since sys_check_timeouts compares the timers with sys_now. */
    lwpeer_now += ms;
    sys_check_timeouts();
}

unsigned long lwpeer_clock(void)
{
    return lwpeer_now;
}

void lwpeer_counts(struct lwpeer_counts *out)
{
    /* The counters cover all peers and run from lwIP's start, so a test should compare two
       readings. */
    out->link_recv = lwip_stats.link.recv;
    out->link_drop = lwip_stats.link.drop;
    out->ip_recv = lwip_stats.ip.recv;
    out->ip_chkerr = lwip_stats.ip.chkerr;
    out->ip_lenerr = lwip_stats.ip.lenerr;
    out->ip_proterr = lwip_stats.ip.proterr;
    out->ip_drop = lwip_stats.ip.drop;
    out->ip_fw = lwip_stats.ip.fw;
    out->frag_recv = lwip_stats.ip_frag.recv;
    out->frag_drop = lwip_stats.ip_frag.drop;
    out->icmp_recv = lwip_stats.icmp.recv;
    out->icmp_chkerr = lwip_stats.icmp.chkerr;
    out->udp_recv = lwip_stats.udp.recv;
    out->udp_chkerr = lwip_stats.udp.chkerr;
    out->udp_drop = lwip_stats.udp.drop;
    out->ip6_recv = lwip_stats.ip6.recv;
    out->ip6_xmit = lwip_stats.ip6.xmit;
    out->ip6_chkerr = lwip_stats.ip6.chkerr;
    out->ip6_lenerr = lwip_stats.ip6.lenerr;
    out->ip6_proterr = lwip_stats.ip6.proterr;
    out->ip6_drop = lwip_stats.ip6.drop;
    out->ip6_fw = lwip_stats.ip6.fw;
    out->frag6_recv = lwip_stats.ip6_frag.recv;
    out->frag6_xmit = lwip_stats.ip6_frag.xmit;
    out->frag6_drop = lwip_stats.ip6_frag.drop;
    out->icmp6_recv = lwip_stats.icmp6.recv;
    out->icmp6_xmit = lwip_stats.icmp6.xmit;
    out->icmp6_chkerr = lwip_stats.icmp6.chkerr;
    out->icmp6_drop = lwip_stats.icmp6.drop;
    out->nd6_recv = lwip_stats.nd6.recv;
    out->nd6_xmit = lwip_stats.nd6.xmit;
    out->nd6_drop = lwip_stats.nd6.drop;
    out->mld6_recv = lwip_stats.mld6.recv;
    out->mld6_xmit = lwip_stats.mld6.xmit;
    out->tcp_recv = lwip_stats.tcp.recv;
    out->tcp_xmit = lwip_stats.tcp.xmit;
    out->tcp_chkerr = lwip_stats.tcp.chkerr;
    out->tcp_drop = lwip_stats.tcp.drop;
    /* These count connection events, not packets, and come from lwIP's separate MIB-2 group. */
    out->tcp_active_opens = lwip_stats.mib2.tcpactiveopens;
    out->tcp_passive_opens = lwip_stats.mib2.tcppassiveopens;
    out->tcp_attempt_fails = lwip_stats.mib2.tcpattemptfails;
    out->tcp_estab_resets = lwip_stats.mib2.tcpestabresets;
    out->tcp_retrans_segs = lwip_stats.mib2.tcpretranssegs;
    out->tcp_out_rsts = lwip_stats.mib2.tcpoutrsts;
}
