// /proc/net/tcp: one line per IPv4 TCP socket of the namespace, listeners
// first (the listener table), then the established table with its
// TIME_WAIT minisockets and request sockets. An established entry is
// returned with its chain locked; the lock is released when the walk moves
// past the chain or stops. A reader that comes back at the position it
// left resumes at the saved bucket and offset instead of walking again.
//
// TODO(interim): the "tcp" iterator target (a batch of referenced sockets
// per chain, one program run per socket) is not built yet.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/jiffies.h>
#include <orvek/list_nulls.h>
#include <orvek/net_namespace.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/uidgid.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The width every line is padded to, its newline excluded.
constexpr size_t TCP_PROC_LINE_WIDTH = 149;

enum tcp_seq_phase : int { TCP_SEQ_STATE_LISTENING, TCP_SEQ_STATE_ESTABLISHED };

struct tcp_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    int state;
    unsigned int bucket;
    unsigned int offset;  // matching entries already passed in the bucket
    int num;              // the line number
    loff_t last_pos;
};

static_assert(sizeof(tcp_iter_state) <= TCP_SEQ_ITER_SIZE);

tcp_iter_state* tcp_iter(seq_file* seq) { return static_cast<tcp_iter_state*>(seq->private_); }

inet_hashinfo* tcp_seq_hashinfo(seq_file* seq) { return tcp_iter(seq)->net->ipv4.tcp_death_row.hashinfo; }

struct sock* sk_of_node(hlist_node* n) { return reinterpret_cast<struct sock*>(owner_of<&sock_common::sk_node>(n)); }

// The family the file lists: its entry's data, IPv4 without one.
unsigned short tcp_seq_family(seq_file* seq)
{
    const auto* afinfo = static_cast<const tcp_seq_afinfo*>(pde_data(file_inode(seq->file)));
    return afinfo ? afinfo->family : u16(AF_INET);
}

bool tcp_seq_match(seq_file* seq, const struct sock* sk)
{
    return net_eq(sock_net(sk), tcp_iter(seq)->net) && sk->sk_family == tcp_seq_family(seq);
}

struct sock* tcp_first_in_chain(seq_file* seq, hlist_node* n)
{
    for (; !is_a_nulls(n); n = n->next) {
        struct sock* sk = sk_of_node(n);
        if (tcp_seq_match(seq, sk))
            return sk;
    }
    return nullptr;
}

// ---- Listeners ----

struct sock* listening_get_first(seq_file* seq)
{
    tcp_iter_state* st = tcp_iter(seq);
    inet_hashinfo* h = tcp_seq_hashinfo(seq);
    st->offset = 0;
    if (!h || !h->lhash2)
        return nullptr;
    for (; st->bucket <= h->lhash2_mask; st->bucket++) {
        struct sock* sk = tcp_first_in_chain(seq, h->lhash2[st->bucket].nulls_head.first);
        if (sk)
            return sk;
    }
    return nullptr;
}

struct sock* listening_get_next(seq_file* seq, struct sock* cur)
{
    tcp_iter_state* st = tcp_iter(seq);
    ++st->num;
    ++st->offset;
    struct sock* sk = tcp_first_in_chain(seq, cur->sk_node.next);
    if (sk)
        return sk;
    ++st->bucket;
    return listening_get_first(seq);
}

struct sock* listening_get_idx(seq_file* seq, loff_t* pos)
{
    tcp_iter_state* st = tcp_iter(seq);
    st->bucket = 0;
    st->offset = 0;
    struct sock* sk = listening_get_first(seq);
    while (sk && *pos) {
        sk = listening_get_next(seq, sk);
        --*pos;
    }
    return sk;
}

// ---- The established table ----

struct sock* established_get_first(seq_file* seq)
{
    tcp_iter_state* st = tcp_iter(seq);
    inet_hashinfo* h = tcp_seq_hashinfo(seq);
    st->offset = 0;
    if (!h || !h->ehash)
        return nullptr;
    for (; st->bucket <= h->ehash_mask; st->bucket++) {
        hlist_head* chain = &h->ehash[st->bucket].chain;
        // An empty chain is passed without its lock.
        if (is_a_nulls(chain->first))
            continue;
        local_bh_disable();
        struct sock* sk = tcp_first_in_chain(seq, chain->first);
        if (sk)
            return sk;
        local_bh_enable();
    }
    return nullptr;
}

struct sock* established_get_next(seq_file* seq, struct sock* cur)
{
    tcp_iter_state* st = tcp_iter(seq);
    ++st->num;
    ++st->offset;
    struct sock* sk = tcp_first_in_chain(seq, cur->sk_node.next);
    if (sk)
        return sk;
    local_bh_enable();
    ++st->bucket;
    return established_get_first(seq);
}

struct sock* established_get_idx(seq_file* seq, loff_t pos)
{
    tcp_iter_state* st = tcp_iter(seq);
    st->bucket = 0;
    struct sock* sk = established_get_first(seq);
    while (sk && pos) {
        sk = established_get_next(seq, sk);
        --pos;
    }
    return sk;
}

struct sock* tcp_get_idx(seq_file* seq, loff_t pos)
{
    tcp_iter_state* st = tcp_iter(seq);
    st->state = TCP_SEQ_STATE_LISTENING;
    struct sock* sk = listening_get_idx(seq, &pos);
    if (!sk) {
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        sk = established_get_idx(seq, pos);
    }
    return sk;
}

// The entry a reader stopped at: the saved bucket, less the entries of it
// already shown; the line number stays.
struct sock* tcp_seek_last_pos(seq_file* seq)
{
    tcp_iter_state* st = tcp_iter(seq);
    inet_hashinfo* h = tcp_seq_hashinfo(seq);
    unsigned int bucket = st->bucket;
    unsigned int offset = st->offset;
    int orig_num = st->num;
    struct sock* sk = nullptr;
    if (!h)
        return nullptr;
    switch (st->state) {
    case TCP_SEQ_STATE_LISTENING:
        if (!h->lhash2 || st->bucket > h->lhash2_mask)
            break;
        sk = listening_get_first(seq);
        while (offset-- && sk && bucket == st->bucket)
            sk = listening_get_next(seq, sk);
        if (sk)
            break;
        st->bucket = 0;
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        [[fallthrough]];
    case TCP_SEQ_STATE_ESTABLISHED:
        if (!h->ehash || st->bucket > h->ehash_mask)
            break;
        sk = established_get_first(seq);
        while (offset-- && sk && bucket == st->bucket)
            sk = established_get_next(seq, sk);
        break;
    }
    st->num = orig_num;
    return sk;
}

// ---- Lines ----

long ticks_left(unsigned long expires) { return tcp_seq_ticks_left(expires); }

void get_tcp4_sock(struct sock* sk, seq_file* f, int i)
{
    // The addresses' bytes in network order read as one word, as the file
    // has always shown them.
    seq_printf(f, "%4d: %08X:%04X %08X:%04X ", i, u32(sk->sk_rcv_saddr), unsigned(be16_to_cpu(inet_sk(sk)->inet_sport)),
               u32(sk->sk_daddr), unsigned(be16_to_cpu(sk->sk_dport)));
    tcp_seq_show_sock_state(f, sk);
}

void get_timewait4_sock(inet_timewait_sock* tw, seq_file* f, int i)
{
    seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
               u32(tw->sk_rcv_saddr), unsigned(tw->sk_num), u32(tw->sk_daddr), unsigned(be16_to_cpu(tw->sk_dport)),
               unsigned(tw->tw_substate), 0u, 0u, 3u, static_cast<unsigned long>(ticks_left(tw->tw_timer.expires)),
               0u, 0, 0, 0, int(refcount_read(&tw->sk_refcnt)), static_cast<void*>(tw));
}

void get_openreq4(request_sock* req, seq_file* f, int i)
{
    seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
               u32(req->sk_rcv_saddr), unsigned(req->sk_num), u32(req->sk_daddr),
               unsigned(be16_to_cpu(req->sk_dport)), unsigned(TCP_SYN_RECV), 0u, 0u, 1u,
               static_cast<unsigned long>(ticks_left(req->rsk_timer.expires)), unsigned(req->num_timeout),
               from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(req->rsk_listener)), 0, 0u, 0,
               static_cast<void*>(req));
}

}  // namespace

long tcp_seq_ticks_left(unsigned long expires)
{
    long delta = long(expires - jiffies);
    return delta > 0 ? long(jiffies_to_clock_t(static_cast<unsigned long>(delta))) : 0;
}

void tcp_seq_show_sock_state(seq_file* f, struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    int timer_active;
    unsigned long timer_expires;
    u8 pending = icsk->pending;
    if (pending == ICSK_TIME_RETRANS || pending == ICSK_TIME_REO_TIMEOUT || pending == ICSK_TIME_LOSS_PROBE) {
        timer_active = 1;
        timer_expires = icsk->timeout;
    } else if (pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->timeout;
    } else if (timer_pending(&sk->sk_timer)) {
        timer_active = 2;
        timer_expires = sk->sk_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = jiffies;
    }
    int state = inet_sk_state_load(sk);
    int rx_queue;
    if (state == TCP_LISTEN) {
        rx_queue = int(READ_ONCE(sk->sk_ack_backlog));
    } else {
        int unread = int(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq));
        rx_queue = unread > 0 ? unread : 0;
    }
    int last;
    if (state == TCP_LISTEN)
        last = icsk->accept_queue.fastopenq.fastopen_max_qlen;
    else
        last = tcp_in_initial_slowstart(tp) ? -1 : int(tp->snd_ssthresh);
    seq_printf(f, "%02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", unsigned(state),
               unsigned(READ_ONCE(tp->write_seq) - tp->snd_una), unsigned(rx_queue), unsigned(timer_active),
               static_cast<unsigned long>(tcp_seq_ticks_left(timer_expires)), unsigned(icsk->retransmits),
               from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(sk)), int(icsk->probes_out), sock_i_ino(sk),
               int(refcount_read(&sk->sk_refcnt)), static_cast<void*>(sk), jiffies_to_clock_t(icsk->rto),
               jiffies_to_clock_t(icsk->ack.ato), unsigned((icsk->ack.quick << 1) | inet_csk_in_pingpong_mode(sk)),
               tcp_snd_cwnd(tp), last);
}


int tcp_seq_num(seq_file* seq) { return tcp_iter(seq)->num; }

void* tcp_seq_start(seq_file* seq, loff_t* pos)
{
    tcp_iter_state* st = tcp_iter(seq);
    void* rc;
    if (*pos && *pos == st->last_pos) {
        rc = tcp_seek_last_pos(seq);
        if (rc)
            goto out;
    }
    st->state = TCP_SEQ_STATE_LISTENING;
    st->num = 0;
    st->bucket = 0;
    st->offset = 0;
    rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
out:
    st->last_pos = *pos;
    return rc;
}

void* tcp_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    tcp_iter_state* st = tcp_iter(seq);
    void* rc = nullptr;
    if (v == SEQ_START_TOKEN) {
        rc = tcp_get_idx(seq, 0);
    } else if (st->state == TCP_SEQ_STATE_LISTENING) {
        rc = listening_get_next(seq, static_cast<struct sock*>(v));
        if (!rc) {
            st->state = TCP_SEQ_STATE_ESTABLISHED;
            st->bucket = 0;
            rc = established_get_first(seq);
        }
    } else {
        rc = established_get_next(seq, static_cast<struct sock*>(v));
    }
    ++*pos;
    st->last_pos = *pos;
    return rc;
}

void tcp_seq_stop(seq_file* seq, void* v)
{
    // An established entry still holds its chain.
    if (v && v != SEQ_START_TOKEN && tcp_iter(seq)->state == TCP_SEQ_STATE_ESTABLISHED)
        local_bh_enable();
}

int tcp4_seq_show(seq_file* seq, void* v)
{
    seq->pad_until = seq->count + TCP_PROC_LINE_WIDTH;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq,
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
    } else {
        auto* sk = static_cast<struct sock*>(v);
        int num = tcp_iter(seq)->num;
        if (sk->sk_state == TCP_TIME_WAIT)
            get_timewait4_sock(inet_twsk(sk), seq, num);
        else if (sk->sk_state == TCP_NEW_SYN_RECV)
            get_openreq4(inet_reqsk(sk), seq, num);
        else
            get_tcp4_sock(sk, seq, num);
    }
    seq_pad(seq, '\n');
    return 0;
}

namespace {

const seq_operations tcp4_seq_ops = {
    .start = tcp_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp4_seq_show,
};

int tcp4_proc_init_net(net* net)
{
    static tcp_seq_afinfo tcp4_seq_afinfo = {.family = AF_INET};
    if (!proc_create_net_data("tcp", 0444, net->proc_net, &tcp4_seq_ops, TCP_SEQ_ITER_SIZE, &tcp4_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void tcp4_proc_exit_net(net* net) { remove_proc_entry("tcp", net->proc_net); }

pernet_operations tcp4_net_ops = {
    .init = tcp4_proc_init_net,
    .exit = tcp4_proc_exit_net,
};

}  // namespace

int tcp4_proc_init() { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_exit() { unregister_pernet_subsys(&tcp4_net_ops); }

}  // namespace orvek
