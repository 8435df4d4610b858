/* The lwIP test peer's TCP: a handle per connection or listener, owned by
 * its peer. lwIP frees a connection's control block on its own (a reset,
 * a time-out, the end of TIME_WAIT); the handle learns of it through the
 * block's extra argument, whose destroy hook runs just before the free, and
 * keeps what a test reads afterwards (the last state, the error, the bytes
 * that arrived).
 *
 * Received data stays queued in the handle, unacknowledged to lwIP's
 * window, until the test reads it: lwpeer_tcp_read hands lwIP back the
 * window it read (tcp_recved), so a test that stops reading sees the peer
 * close its window. */
#include "lwip_peer_priv.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

struct lwpeer_rxbuf {
    struct pbuf *p;
    struct lwpeer_rxbuf *next;
};

struct lwpeer_tcp {
    struct lwpeer *peer;
    struct lwpeer_tcp *next; /* the peer's list of handles */
    struct tcp_pcb *pcb;     /* null once lwIP has freed it */
    int listener;
    /* Connections a listener accepted that no lwpeer_tcp_accept took yet
     * (oldest first), and the listener of such a connection. */
    struct lwpeer_tcp *accepted, *accepted_tail, *next_accepted;
    struct lwpeer_tcp *parent;
    int state; /* the last state seen while the block lived */
    int error;
    int established, eof;
    int closed;   /* the test closed or shut both directions */
    int aborting; /* the test is aborting it */
    int rx_shut;
    struct lwpeer_rxbuf *rx, *rx_tail;
    u16_t rx_off; /* bytes of the first queued buffer already read */
    unsigned long received, unread, sent, acked;
    struct lwpeer_tcp_status last; /* the figures when the block was freed */
};

static u8_t lwpeer_tcp_arg_id = LWIP_TCP_PCB_NUM_EXT_ARG_ID_INVALID;

static void lwpeer_tcp_fill(struct lwpeer_tcp *c, struct lwpeer_tcp_status *out);

/* The block is about to be freed. */
static void lwpeer_tcp_destroyed(u8_t id, void *data)
{
    struct lwpeer_tcp *c = (struct lwpeer_tcp *)data;

    LWIP_UNUSED_ARG(id);
    if (!c || !c->pcb)
        return;
    if (!c->listener)
        lwpeer_tcp_fill(c, &c->last);
    c->pcb = NULL;
}

static const struct tcp_ext_arg_callbacks lwpeer_tcp_arg_callbacks = {lwpeer_tcp_destroyed, NULL};

static void lwpeer_tcp_attach_block(struct lwpeer_tcp *c, struct tcp_pcb *pcb)
{
    c->pcb = pcb;
    c->state = pcb->state;
    tcp_ext_arg_set_callbacks(pcb, lwpeer_tcp_arg_id, &lwpeer_tcp_arg_callbacks);
    tcp_ext_arg_set(pcb, lwpeer_tcp_arg_id, c);
}

static struct lwpeer_tcp *lwpeer_tcp_new(struct lwpeer *peer)
{
    struct lwpeer_tcp *c;

    lwp_start();
    if (lwpeer_tcp_arg_id == LWIP_TCP_PCB_NUM_EXT_ARG_ID_INVALID)
        lwpeer_tcp_arg_id = tcp_ext_arg_alloc_id();
    c = (struct lwpeer_tcp *)calloc(1, sizeof(*c));
    if (!c)
        return NULL;
    c->peer = peer;
    c->next = peer->tcp;
    peer->tcp = c;
    return c;
}

static void lwpeer_tcp_unlink(struct lwpeer_tcp *c)
{
    struct lwpeer_tcp **link;

    for (link = &c->peer->tcp; *link; link = &(*link)->next) {
        if (*link == c) {
            *link = c->next;
            break;
        }
    }
}

static void lwpeer_tcp_drop_rx(struct lwpeer_tcp *c)
{
    while (c->rx) {
        struct lwpeer_rxbuf *b = c->rx;
        c->rx = b->next;
        pbuf_free(b->p);
        free(b);
    }
    c->rx_tail = NULL;
    c->rx_off = 0;
}

/* ---- lwIP's callbacks -------------------------------------------------- */

static err_t lwpeer_tcp_recv_cb(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err)
{
    struct lwpeer_tcp *c = (struct lwpeer_tcp *)arg;
    struct lwpeer_rxbuf *b;

    if (!c) {
        if (p) {
            tcp_recved(pcb, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    c->state = pcb->state;
    if (!p) {
        c->eof = 1;
        return ERR_OK;
    }
    if (err != ERR_OK) {
        pbuf_free(p);
        return ERR_OK;
    }
    b = (struct lwpeer_rxbuf *)malloc(sizeof(*b));
    if (!b)
        return ERR_MEM; /* lwIP keeps the data and offers it again */
    b->p = p;
    b->next = NULL;
    if (c->rx_tail)
        c->rx_tail->next = b;
    else
        c->rx = b;
    c->rx_tail = b;
    c->received += p->tot_len;
    c->unread += p->tot_len;
    return ERR_OK;
}

static err_t lwpeer_tcp_sent_cb(void *arg, struct tcp_pcb *pcb, u16_t len)
{
    struct lwpeer_tcp *c = (struct lwpeer_tcp *)arg;

    if (c) {
        c->acked += len;
        c->state = pcb->state;
    }
    return ERR_OK;
}

/* The block is gone (lwIP freed it before or after this call). */
static void lwpeer_tcp_err_cb(void *arg, err_t err)
{
    struct lwpeer_tcp *c = (struct lwpeer_tcp *)arg;

    if (!c)
        return;
    if (err == ERR_RST)
        c->error = c->established ? LWPEER_TCP_RESET : LWPEER_TCP_REFUSED;
    else if (err == ERR_ABRT)
        c->error = c->aborting || c->rx_shut ? LWPEER_TCP_ABORTED : LWPEER_TCP_TIMEOUT;
    else
        c->error = LWPEER_TCP_RESET;
    c->state = LWPEER_TCP_CLOSED;
    if (c->pcb)
        lwpeer_tcp_fill(c, &c->last);
    c->pcb = NULL;
    c->last.state = LWPEER_TCP_CLOSED;
    c->last.error = c->error;
}

static err_t lwpeer_tcp_connected_cb(void *arg, struct tcp_pcb *pcb, err_t err)
{
    struct lwpeer_tcp *c = (struct lwpeer_tcp *)arg;

    if (c && err == ERR_OK) {
        c->established = 1;
        c->state = pcb->state;
    }
    return ERR_OK;
}

static void lwpeer_tcp_callbacks(struct lwpeer_tcp *c, struct tcp_pcb *pcb)
{
    tcp_arg(pcb, c);
    tcp_recv(pcb, lwpeer_tcp_recv_cb);
    tcp_sent(pcb, lwpeer_tcp_sent_cb);
    tcp_err(pcb, lwpeer_tcp_err_cb);
}

/* A connection of the listener is established: a handle for it, held
 * against the backlog until a test accepts it. */
static err_t lwpeer_tcp_accept_cb(void *arg, struct tcp_pcb *pcb, err_t err)
{
    struct lwpeer_tcp *l = (struct lwpeer_tcp *)arg;
    struct lwpeer_tcp *c;

    if (!l || !pcb || err != ERR_OK)
        return ERR_VAL;
    c = lwpeer_tcp_new(l->peer);
    if (!c)
        return ERR_MEM;
    lwpeer_tcp_attach_block(c, pcb);
    lwpeer_tcp_callbacks(c, pcb);
    c->established = 1;
    tcp_backlog_delayed(pcb);
    c->parent = l;
    if (l->accepted_tail)
        l->accepted_tail->next_accepted = c;
    else
        l->accepted = c;
    l->accepted_tail = c;
    return ERR_OK;
}

/* ---- The calls ---------------------------------------------------------- */

struct lwpeer_tcp *lwpeer_tcp_listen(struct lwpeer *peer, unsigned port, unsigned backlog)
{
    struct lwpeer_tcp *l;
    struct tcp_pcb *pcb, *lpcb;
    err_t err;

    if (!peer || port == 0 || port > 0xffff || backlog == 0 || backlog > 255)
        return NULL;
    l = lwpeer_tcp_new(peer);
    if (!l)
        return NULL;
    l->listener = 1;
    pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb)
        goto fail;
    ip_set_option(pcb, SOF_REUSEADDR);
    tcp_bind_netif(pcb, &peer->netif);
    if (tcp_bind(pcb, IP_ANY_TYPE, (u16_t)port) != ERR_OK) {
        tcp_abort(pcb);
        goto fail;
    }
    lpcb = tcp_listen_with_backlog_and_err(pcb, (u8_t)backlog, &err);
    if (!lpcb) {
        tcp_abort(pcb);
        goto fail;
    }
    lwpeer_tcp_attach_block(l, lpcb);
    tcp_arg(lpcb, l);
    tcp_accept(lpcb, lwpeer_tcp_accept_cb);
    return l;
fail:
    lwpeer_tcp_unlink(l);
    free(l);
    return NULL;
}

/* Takes c off its listener's queue of connections not yet accepted. */
static void lwpeer_tcp_unqueue(struct lwpeer_tcp *c)
{
    struct lwpeer_tcp *l = c->parent, **link, *prev = NULL;

    if (!l)
        return;
    for (link = &l->accepted; *link; prev = *link, link = &(*link)->next_accepted) {
        if (*link == c) {
            *link = c->next_accepted;
            if (l->accepted_tail == c)
                l->accepted_tail = prev;
            break;
        }
    }
    c->next_accepted = NULL;
    c->parent = NULL;
    if (c->pcb)
        tcp_backlog_accepted(c->pcb);
}

struct lwpeer_tcp *lwpeer_tcp_accept(struct lwpeer_tcp *l)
{
    struct lwpeer_tcp *c;

    if (!l || !l->listener || !l->accepted)
        return NULL;
    c = l->accepted;
    lwpeer_tcp_unqueue(c);
    return c;
}

struct lwpeer_tcp *lwpeer_tcp_connect(struct lwpeer *peer, unsigned lport, const char *dst, unsigned dport)
{
    struct lwpeer_tcp *c;
    struct tcp_pcb *pcb;
    ip_addr_t to;

    if (!peer || lport > 0xffff || dport == 0 || dport > 0xffff || !lwp_parse_addr(peer, dst, &to))
        return NULL;
    c = lwpeer_tcp_new(peer);
    if (!c)
        return NULL;
    pcb = tcp_new_ip_type(IP_GET_TYPE(&to));
    if (!pcb)
        goto fail;
    ip_set_option(pcb, SOF_REUSEADDR);
    tcp_bind_netif(pcb, &peer->netif);
    if (lport && tcp_bind(pcb, IP_IS_V6(&to) ? IP6_ADDR_ANY : IP4_ADDR_ANY, (u16_t)lport) != ERR_OK) {
        tcp_abort(pcb);
        goto fail;
    }
    lwpeer_tcp_attach_block(c, pcb);
    lwpeer_tcp_callbacks(c, pcb);
    if (tcp_connect(pcb, &to, (u16_t)dport, lwpeer_tcp_connected_cb) != ERR_OK) {
        c->aborting = 1;
        tcp_abort(pcb);
        goto fail;
    }
    c->state = pcb->state;
    return c;
fail:
    lwpeer_tcp_unlink(c);
    free(c);
    return NULL;
}

long lwpeer_tcp_write(struct lwpeer_tcp *c, const void *data, size_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    size_t done = 0;

    if (!c || c->listener || !c->pcb || (!data && len))
        return -1;
    /* Data written during the handshake would be cut to the default segment
     * size and go without the options the handshake agrees on: it waits. */
    if (c->pcb->state == SYN_SENT || c->pcb->state == SYN_RCVD)
        return 0;
    while (done < len) {
        u16_t room = tcp_sndbuf(c->pcb);
        size_t n = len - done;
        err_t err;

        if (n > room)
            n = room;
        if (n == 0 || tcp_sndqueuelen(c->pcb) >= TCP_SND_QUEUELEN)
            break;
        err = tcp_write(c->pcb, p + done, (u16_t)n, TCP_WRITE_FLAG_COPY);
        if (err == ERR_MEM)
            break;
        if (err != ERR_OK)
            return done ? (long)done : -1;
        done += n;
    }
    c->sent += done;
    if (c->pcb)
        tcp_output(c->pcb);
    return (long)done;
}

long lwpeer_tcp_read(struct lwpeer_tcp *c, void *buf, size_t cap)
{
    unsigned char *out = (unsigned char *)buf;
    size_t done = 0;

    if (!c || c->listener || (!buf && cap))
        return -1;
    while (c->rx && done < cap) {
        struct lwpeer_rxbuf *b = c->rx;
        size_t left = (size_t)b->p->tot_len - c->rx_off;
        size_t n = cap - done < left ? cap - done : left;

        pbuf_copy_partial(b->p, out + done, (u16_t)n, c->rx_off);
        done += n;
        c->rx_off = (u16_t)(c->rx_off + n);
        if (c->rx_off == b->p->tot_len) {
            c->rx = b->next;
            if (!c->rx)
                c->rx_tail = NULL;
            pbuf_free(b->p);
            free(b);
            c->rx_off = 0;
        }
    }
    c->unread -= done;
    if (c->pcb) {
        size_t left = done;
        while (left) {
            u16_t n = left > 0xffff ? 0xffff : (u16_t)left;
            tcp_recved(c->pcb, n);
            left -= n;
        }
    }
    return (long)done;
}

int lwpeer_tcp_shutdown(struct lwpeer_tcp *c, int rx, int tx)
{
    if (!c || c->listener || !c->pcb || (!rx && !tx))
        return -1;
    if (rx)
        c->rx_shut = 1;
    if (rx && tx)
        c->closed = 1;
    return tcp_shutdown(c->pcb, rx, tx) == ERR_OK ? 0 : -1;
}

int lwpeer_tcp_close(struct lwpeer_tcp *c)
{
    if (!c || !c->pcb)
        return -1;
    c->closed = 1;
    c->rx_shut = 1;
    return tcp_close(c->pcb) == ERR_OK ? 0 : -1;
}

int lwpeer_tcp_abort(struct lwpeer_tcp *c)
{
    if (!c || !c->pcb)
        return -1;
    c->aborting = 1;
    tcp_abort(c->pcb);
    return 0;
}

int lwpeer_tcp_keepalive(struct lwpeer_tcp *c, unsigned idle_ms, unsigned interval_ms, unsigned count)
{
    if (!c || c->listener || !c->pcb)
        return -1;
    if (!idle_ms) {
        ip_reset_option(c->pcb, SOF_KEEPALIVE);
        return 0;
    }
    if (!interval_ms || !count)
        return -1;
    c->pcb->keep_idle = idle_ms;
    c->pcb->keep_intvl = interval_ms;
    c->pcb->keep_cnt = count;
    ip_set_option(c->pcb, SOF_KEEPALIVE);
    return 0;
}

/* The figures the handle keeps itself, whether or not the block lives. */
static void lwpeer_tcp_own_figures(struct lwpeer_tcp *c, struct lwpeer_tcp_status *out)
{
    out->state = c->state;
    out->error = c->error;
    out->established = c->established;
    out->eof = c->eof;
    out->received = c->received;
    out->unread = c->unread;
    out->sent = c->sent;
    out->acked = c->acked;
}

static void lwpeer_tcp_fill(struct lwpeer_tcp *c, struct lwpeer_tcp_status *out)
{
    struct tcp_pcb *pcb = c->pcb;

    memset(out, 0, sizeof(*out));
    lwpeer_tcp_own_figures(c, out);
    if (!pcb || c->listener)
        return;
    out->state = pcb->state;
    out->snd_wnd = pcb->snd_wnd;
    out->rcv_wnd = pcb->rcv_ann_wnd;
    out->mss = tcp_mss(pcb);
#if LWIP_TCP_SACK_OUT
    out->sack = (pcb->flags & TF_SACK) != 0;
#endif
    out->wnd_scale = (pcb->flags & TF_WND_SCALE) != 0;
    out->snd_scale = pcb->snd_scale;
    out->rcv_scale = pcb->rcv_scale;
    out->timestamps = (pcb->flags & TF_TIMESTAMP) != 0;
    lwp_addr_text(&pcb->local_ip, out->local);
    lwp_addr_text(&pcb->remote_ip, out->remote);
    out->local_port = pcb->local_port;
    out->remote_port = pcb->remote_port;
}

int lwpeer_tcp_info(struct lwpeer_tcp *c, struct lwpeer_tcp_status *out)
{
    if (!c || !out)
        return -1;
    if (c->pcb) {
        c->state = c->pcb->state;
        lwpeer_tcp_fill(c, out);
        return 0;
    }
    /* Gone: the figures kept at the free, with what was read since. */
    *out = c->last;
    c->state = LWPEER_TCP_CLOSED;
    lwpeer_tcp_own_figures(c, out);
    return 0;
}

/* Lets go of the block: its callbacks no longer reach the handle. */
static void lwpeer_tcp_detach(struct lwpeer_tcp *c)
{
    struct tcp_pcb *pcb = c->pcb;

    if (!pcb)
        return;
    tcp_ext_arg_set(pcb, lwpeer_tcp_arg_id, NULL);
    tcp_arg(pcb, NULL);
    if (c->listener) {
        c->pcb = NULL;
        tcp_close(pcb);
        return;
    }
    tcp_recv(pcb, NULL);
    tcp_sent(pcb, NULL);
    tcp_err(pcb, NULL);
    c->pcb = NULL;
    if (!c->closed) {
        tcp_abort(pcb);
    }
}

void lwpeer_tcp_free(struct lwpeer_tcp *c)
{
    if (!c)
        return;
    /* Connections still waiting on a listener stay the peer's, as if
     * accepted. */
    while (c->accepted)
        lwpeer_tcp_unqueue(c->accepted);
    lwpeer_tcp_unqueue(c);
    lwpeer_tcp_detach(c);
    lwpeer_tcp_drop_rx(c);
    lwpeer_tcp_unlink(c);
    free(c);
}

/* The first connection of lwIP's list that is bound to the interface. */
static struct tcp_pcb *lwpeer_tcp_of_netif(struct tcp_pcb *list, u8_t idx)
{
    for (; list; list = list->next)
        if (list->netif_idx == idx)
            return list;
    return NULL;
}

void lwp_tcp_release_all(struct lwpeer *peer)
{
    u8_t idx = netif_get_index(&peer->netif);
    struct tcp_pcb *pcb;

    while (peer->tcp)
        lwpeer_tcp_free(peer->tcp);
    /* Connections the test closed and let go may still be closing or in
     * TIME_WAIT: they go with the interface, so that nothing of the host
     * stays behind (a later peer may get the interface's index). */
    while ((pcb = lwpeer_tcp_of_netif(tcp_active_pcbs, idx)) != NULL ||
           (pcb = lwpeer_tcp_of_netif(tcp_tw_pcbs, idx)) != NULL)
        tcp_abort(pcb);
}

int lwpeer_tcp_sack_out(void)
{
    return LWIP_TCP_SACK_OUT ? 1 : 0;
}
