/* The lwIP test peer: an lwIP interface per peer, frames in and out as
 * whole Ethernet frames, received datagrams kept in a ring. */
#include "lwip_peer.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/etharp.h"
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

#define LWPEER_RING 256
#define LWPEER_PCBS 8

struct lwpeer_datagram {
    unsigned char *data;
    size_t len;
    ip4_addr_t src;
    unsigned sport, dport;
};

struct lwpeer {
    struct netif netif;
    lwpeer_tx_fn tx;
    void *ctx;
    unsigned char mac[6];
    unsigned mtu;
    struct udp_pcb *pcbs[LWPEER_PCBS];
    struct lwpeer_datagram ring[LWPEER_RING];
    unsigned head, count;
};

static u32_t lwpeer_now;
static int lwpeer_started;

u32_t sys_now(void)
{
    return lwpeer_now;
}

static err_t lwpeer_linkoutput(struct netif *netif, struct pbuf *p)
{
    struct lwpeer *peer = (struct lwpeer *)netif->state;
    unsigned char *frame = (unsigned char *)malloc(p->tot_len ? p->tot_len : 1);
    if (!frame)
        return ERR_MEM;
    pbuf_copy_partial(p, frame, p->tot_len, 0);
    LINK_STATS_INC(link.xmit);
    peer->tx(peer->ctx, frame, p->tot_len);
    free(frame);
    return ERR_OK;
}

static err_t lwpeer_netif_init(struct netif *netif)
{
    struct lwpeer *peer = (struct lwpeer *)netif->state;
    netif->name[0] = 'l';
    netif->name[1] = 'w';
    netif->output = etharp_output;
    netif->linkoutput = lwpeer_linkoutput;
    netif->mtu = (u16_t)peer->mtu;
    netif->hwaddr_len = ETH_HWADDR_LEN;
    memcpy(netif->hwaddr, peer->mac, ETH_HWADDR_LEN);
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP | NETIF_FLAG_IGMP;
    return ERR_OK;
}

static int lwpeer_addr(const char *text, ip4_addr_t *out)
{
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

    if (!mac || !addr || !netmask || !tx || mtu < 68 || mtu > 65535)
        return NULL;
    if (!lwpeer_addr(addr, &a) || !lwpeer_addr(netmask, &m) || !lwpeer_addr(gateway, &g))
        return NULL;
    if (!lwpeer_started) {
        lwip_init();
        lwpeer_started = 1;
    }
    peer = (struct lwpeer *)calloc(1, sizeof(*peer));
    if (!peer)
        return NULL;
    peer->tx = tx;
    peer->ctx = ctx;
    peer->mtu = mtu;
    memcpy(peer->mac, mac, 6);
    if (!netif_add(&peer->netif, &a, &m, &g, peer, lwpeer_netif_init, ethernet_input)) {
        free(peer);
        return NULL;
    }
    netif_set_up(&peer->netif);
    netif_set_link_up(&peer->netif);
    return peer;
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
    for (i = 0; i < LWPEER_PCBS; i++)
        if (peer->pcbs[i])
            udp_remove(peer->pcbs[i]);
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

    if (!peer || !frame || len > 0xffff)
        return -1;
    LINK_STATS_INC(link.recv);
    p = pbuf_alloc(PBUF_RAW, (u16_t)len, PBUF_POOL);
    if (!p)
        return -1;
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

    if (peer->count == LWPEER_RING) {
        pbuf_free(p);
        return;
    }
    d = &peer->ring[(peer->head + peer->count) % LWPEER_RING];
    d->data = (unsigned char *)malloc(p->tot_len ? p->tot_len : 1);
    if (!d->data) {
        pbuf_free(p);
        return;
    }
    d->len = p->tot_len;
    pbuf_copy_partial(p, d->data, p->tot_len, 0);
    ip4_addr_copy(d->src, *ip_2_ip4(addr));
    d->sport = port;
    d->dport = pcb->local_port;
    peer->count++;
    pbuf_free(p);
}

static struct udp_pcb *lwpeer_pcb(struct lwpeer *peer, unsigned port)
{
    unsigned i;

    for (i = 0; i < LWPEER_PCBS; i++)
        if (peer->pcbs[i] && peer->pcbs[i]->local_port == port)
            return peer->pcbs[i];
    for (i = 0; i < LWPEER_PCBS; i++) {
        if (!peer->pcbs[i]) {
            struct udp_pcb *pcb = udp_new();
            if (!pcb)
                return NULL;
            if (udp_bind(pcb, netif_ip_addr4(&peer->netif), (u16_t)port) != ERR_OK) {
                udp_remove(pcb);
                return NULL;
            }
            udp_recv(pcb, lwpeer_udp_recv_cb, peer);
            peer->pcbs[i] = pcb;
            return pcb;
        }
    }
    return NULL;
}

int lwpeer_udp_open(struct lwpeer *peer, unsigned port)
{
    if (!peer || port == 0 || port > 0xffff)
        return -1;
    return lwpeer_pcb(peer, port) ? 0 : -1;
}

long lwpeer_udp_recv(struct lwpeer *peer, void *buf, size_t cap, char src[16], unsigned *sport,
                     unsigned *dport)
{
    struct lwpeer_datagram *d;
    long len;

    if (!peer || !peer->count)
        return -1;
    d = &peer->ring[peer->head];
    memcpy(buf, d->data, d->len < cap ? d->len : cap);
    if (src)
        ip4addr_ntoa_r(&d->src, src, 16);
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

int lwpeer_eth_send(struct lwpeer *peer, const unsigned char dst[6], unsigned type, const void *payload,
                    size_t len)
{
    struct eth_addr to;
    struct pbuf *p;
    err_t err;

    if (!peer || !dst || type > 0xffff || len > 0xffff)
        return -1;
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

    if (!peer || !dst || dport == 0 || dport > 0xffff || len > 0xffff - 8)
        return -1;
    if (!ip4addr_aton(dst, ip_2_ip4(&to)))
        return -1;
    IP_SET_TYPE_VAL(to, IPADDR_TYPE_V4);
    pcb = lwpeer_pcb(peer, sport);
    if (!pcb)
        return -1;
    p = pbuf_alloc(PBUF_TRANSPORT, (u16_t)len, PBUF_RAM);
    if (!p)
        return -1;
    if (len)
        pbuf_take(p, data, (u16_t)len);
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
    err = raw_sendto_if_src(pcb, p, &to, &peer->netif, &peer->netif.ip_addr);
    pbuf_free(p);
    raw_remove(pcb);
    return err == ERR_OK ? 0 : -1;
}

void lwpeer_advance(unsigned ms)
{
    lwpeer_now += ms;
    sys_check_timeouts();
}

void lwpeer_counts(struct lwpeer_counts *out)
{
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
}
