// /proc/net/tcp: one line per IPv4 TCP socket of the namespace, listeners
// first (the listener table), then the established table with its
// TIME_WAIT minisockets and request sockets. An established entry is
// returned with its chain locked; the lock is released when the walk moves
// past the chain or stops. A reader that comes back at the position it
// left resumes at the saved bucket and offset instead of walking again.
//
// The BPF iterator target "tcp" walks the same tables for every family, a
// batch of referenced sockets per chain at a time, and runs its program on
// each socket with no chain lock held; a read that stops inside a chain
// resumes by the cookies of the sockets not yet shown.
#include <orvek/bottom_half.h>
#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/slab.h>
#include <orvek/string.h>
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

// The family the file lists: its entry's data, IPv4 without one.
unsigned short tcp_seq_family(seq_file* seq)
{
    const auto* afinfo = static_cast<const tcp_seq_afinfo*>(pde_data(file_inode(seq->file)));
    return afinfo ? afinfo->family : u16(AF_INET);
}

// The BPF iterator's walk: every family.
extern const seq_operations bpf_iter_tcp_seq_ops;

bool tcp_seq_match(seq_file* seq, const struct sock* sk)
{
    if (!net_eq(sock_net(sk), tcp_iter(seq)->net))
        return false;
    return seq->op == &bpf_iter_tcp_seq_ops || sk->sk_family == tcp_seq_family(seq);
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
    // A large table is long to walk: the processor is yielded between
    // buckets, no chain locked.
    for (; st->bucket <= h->ehash_mask; st->bucket++, cond_resched()) {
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
        // Nothing left of the listeners: the established entries from their
        // start; the saved place was a listener bucket's.
        st->bucket = 0;
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        bucket = 0;
        offset = 0;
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

// ---- The BPF iterator target "tcp" ----

namespace {

// A batch entry: a referenced socket, or once the batch is put away, the
// socket's cookie.
union tcp_batch_entry {
    struct sock* sk;
    u64 cookie;
};

struct bpf_tcp_iter_state {
    tcp_iter_state state;  // first: the namespace leads the private data
    unsigned int cur_sk;   // the next entry to show
    unsigned int end_sk;   // entries filled
    unsigned int max_sk;   // capacity
    bool have_batch;       // a batch was made since the walk began
    tcp_batch_entry* batch;
};

constexpr unsigned int INIT_BATCH_SZ = 16;

bpf_tcp_iter_state* bpf_tcp_iter(seq_file* seq) { return static_cast<bpf_tcp_iter_state*>(seq->private_); }

// The program's context: metadata, socket (none on the final call), user id.
struct bpf_iter__tcp {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<sock_common*> sk_common;
    bpf_ctx_slot<uid_t> uid;
};
static_assert(offsetof(bpf_iter__tcp, sk_common) == 8 && offsetof(bpf_iter__tcp, uid) == 16);

int bpf_iter_tcp_realloc_batch(bpf_tcp_iter_state* iter, unsigned int new_batch_sz, gfp_t flags)
{
    auto* new_batch = static_cast<tcp_batch_entry*>(kvmalloc(sizeof(tcp_batch_entry) * new_batch_sz, flags | __GFP_NOWARN));
    if (!new_batch)
        return -ENOMEM;
    // Entries past the shown ones are kept: they may be cookies a resume
    // looks for.
    if (iter->batch && iter->end_sk)
        memcpy(new_batch, iter->batch, sizeof(tcp_batch_entry) * (iter->end_sk < new_batch_sz ? iter->end_sk : new_batch_sz));
    kvfree(iter->batch);
    iter->batch = new_batch;
    iter->max_sk = new_batch_sz;
    return 0;
}

// Drops the references of the entries not shown, keeping their cookies.
void bpf_iter_tcp_put_batch(bpf_tcp_iter_state* iter)
{
    for (unsigned int i = iter->cur_sk; i < iter->end_sk; i++) {
        struct sock* sk = iter->batch[i].sk;
        u64 cookie = sock_gen_cookie(sk);
        sock_gen_put(sk);
        iter->batch[i].cookie = cookie;
    }
}

// The first matching socket of the chain from sk on whose cookie is one of
// the unshown entries', searched in their saved order.
struct sock* bpf_iter_tcp_resume_in_chain(seq_file* seq, struct sock* sk, unsigned int from, unsigned int to)
{
    bpf_tcp_iter_state* iter = bpf_tcp_iter(seq);
    for (unsigned int i = from; i < to; i++) {
        for (struct sock* s = sk; s; s = tcp_first_in_chain(seq, s->sk_node.next))
            if (atomic64_read(&s->sk_cookie) == s64(iter->batch[i].cookie))
                return s;
    }
    return nullptr;
}

// The socket the next batch starts with; established entries come with
// their chain held.
struct sock* bpf_iter_tcp_resume(seq_file* seq)
{
    bpf_tcp_iter_state* iter = bpf_tcp_iter(seq);
    tcp_iter_state* st = &iter->state;
    inet_hashinfo* h = tcp_seq_hashinfo(seq);
    if (!h)
        return nullptr;
    unsigned int from = iter->cur_sk, to = iter->end_sk;
    unsigned int bucket = st->bucket;
    bool resume_bucket = iter->have_batch && from < to;
    if (iter->have_batch && from == to)
        ++st->bucket;
    iter->cur_sk = iter->end_sk = 0;
    struct sock* sk = nullptr;
    if (st->state == TCP_SEQ_STATE_LISTENING) {
        if (h->lhash2 && st->bucket <= h->lhash2_mask) {
            sk = listening_get_first(seq);
            if (sk && resume_bucket && st->bucket == bucket) {
                sk = bpf_iter_tcp_resume_in_chain(seq, sk, from, to);
                if (!sk) {
                    ++st->bucket;
                    sk = listening_get_first(seq);
                }
            }
        }
        if (sk)
            return sk;
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        st->bucket = 0;
        resume_bucket = false;
    }
    if (!h->ehash || st->bucket > h->ehash_mask)
        return nullptr;
    sk = established_get_first(seq);
    if (sk && resume_bucket && st->bucket == bucket) {
        struct sock* found = bpf_iter_tcp_resume_in_chain(seq, sk, from, to);
        if (!found) {
            local_bh_enable();
            ++st->bucket;
            found = established_get_first(seq);
        }
        sk = found;
    }
    return sk;
}

// Collects the matching sockets of the chain from start_sk on: the count
// of matches, whether or not they all fit.
unsigned int bpf_iter_tcp_collect(seq_file* seq, struct sock* start_sk)
{
    bpf_tcp_iter_state* iter = bpf_tcp_iter(seq);
    bool established = iter->state.state == TCP_SEQ_STATE_ESTABLISHED;
    unsigned int expected = 0;
    iter->end_sk = 0;
    for (struct sock* sk = start_sk; sk; sk = tcp_first_in_chain(seq, sk->sk_node.next)) {
        expected++;
        if (iter->end_sk >= iter->max_sk)
            continue;
        if (established) {
            if (refcount_inc_not_zero(&sk->sk_refcnt))
                iter->batch[iter->end_sk++].sk = sk;
        } else {
            sock_hold(sk);
            iter->batch[iter->end_sk++].sk = sk;
        }
    }
    return expected;
}

void bpf_iter_tcp_unlock_chain(bpf_tcp_iter_state* iter)
{
    if (iter->state.state == TCP_SEQ_STATE_ESTABLISHED)
        local_bh_enable();
}

void* bpf_iter_tcp_batch(seq_file* seq)
{
    bpf_tcp_iter_state* iter = bpf_tcp_iter(seq);
    bool resized = false;
    for (;;) {
        struct sock* sk = bpf_iter_tcp_resume(seq);
        if (!sk)
            return nullptr;
        iter->have_batch = true;
        unsigned int expected = bpf_iter_tcp_collect(seq, sk);
        if (expected > iter->end_sk) {
            if (!resized) {
                // Too small: let the chain go, keep the place by cookies,
                // grow and collect again.
                bpf_iter_tcp_unlock_chain(iter);
                bpf_iter_tcp_put_batch(iter);
                int err = bpf_iter_tcp_realloc_batch(iter, expected * 3 / 2, GFP_USER);
                if (err)
                    return ERR_PTR<void>(err);
                resized = true;
                continue;
            }
            // The chain grew meanwhile: grow to fit while holding it.
            for (unsigned int i = 0; i < iter->end_sk; i++)
                sock_gen_put(iter->batch[i].sk);
            iter->end_sk = 0;
            int err = bpf_iter_tcp_realloc_batch(iter, expected, GFP_NOWAIT);
            if (err) {
                bpf_iter_tcp_unlock_chain(iter);
                return ERR_PTR<void>(err);
            }
            expected = bpf_iter_tcp_collect(seq, sk);
            WARN_ON_ONCE(expected > iter->end_sk);
        }
        bpf_iter_tcp_unlock_chain(iter);
        if (iter->end_sk)
            return iter->batch[0].sk;
        // Nothing referenced in this chain: the next bucket.
    }
}

void* bpf_iter_tcp_seq_start(seq_file* seq, loff_t* pos)
{
    if (*pos)
        return bpf_iter_tcp_batch(seq);
    // A walk from the beginning.
    bpf_tcp_iter_state* iter = bpf_tcp_iter(seq);
    iter->state.state = TCP_SEQ_STATE_LISTENING;
    iter->state.bucket = 0;
    iter->state.offset = 0;
    iter->state.num = 0;
    iter->cur_sk = iter->end_sk = 0;
    iter->have_batch = false;
    return SEQ_START_TOKEN;
}

void* bpf_iter_tcp_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    bpf_tcp_iter_state* iter = bpf_tcp_iter(seq);
    void* sk;
    // The entry just shown goes.
    if (v != SEQ_START_TOKEN && iter->cur_sk < iter->end_sk) {
        sock_gen_put(iter->batch[iter->cur_sk++].sk);
        ++iter->state.num;
    }
    if (iter->cur_sk < iter->end_sk)
        sk = iter->batch[iter->cur_sk].sk;
    else
        sk = bpf_iter_tcp_batch(seq);
    ++*pos;
    iter->state.last_pos = *pos;
    return sk;
}

int tcp_prog_seq_show(bpf_prog* prog, bpf_iter_meta* meta, sock_common* skc, uid_t uid)
{
    bpf_iter__tcp ctx{};
    ctx.meta = meta;
    ctx.sk_common = skc;
    ctx.uid = uid;
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_iter_tcp_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto* sk = static_cast<struct sock*>(v);
    bool full = sk_fullsock(sk);
    int ret = 0;
    if (full) {
        lock_sock(sk);
        // Closed since the batch was made.
        if (sk_unhashed(sk)) {
            release_sock(sk);
            return SEQ_SKIP;
        }
    }
    kuid_t kuid;
    if (sk->sk_state == TCP_TIME_WAIT)
        kuid = GLOBAL_ROOT_UID;
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        kuid = sock_i_uid(sk->rsk_listener);
    else
        kuid = sock_i_uid(sk);
    uid_t uid = from_kuid_munged(seq->file->f_cred->user_ns, kuid);
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, false);
    if (prog)
        ret = tcp_prog_seq_show(prog, &meta, reinterpret_cast<sock_common*>(sk), uid);
    if (full)
        release_sock(sk);
    return ret;
}

void bpf_iter_tcp_seq_stop(seq_file* seq, void* v)
{
    bpf_tcp_iter_state* iter = bpf_tcp_iter(seq);
    if (!v) {
        bpf_iter_meta meta{};
        meta.seq = seq;
        bpf_prog* prog = bpf_iter_get_info(&meta, true);
        if (prog)
            (void)tcp_prog_seq_show(prog, &meta, nullptr, 0);
    }
    if (iter->cur_sk < iter->end_sk)
        bpf_iter_tcp_put_batch(iter);
}

}  // namespace

namespace {

const seq_operations bpf_iter_tcp_seq_ops = {
    .start = bpf_iter_tcp_seq_start,
    .stop = bpf_iter_tcp_seq_stop,
    .next = bpf_iter_tcp_seq_next,
    .show = bpf_iter_tcp_seq_show,
};

int bpf_iter_init_tcp(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* iter = static_cast<bpf_tcp_iter_state*>(priv_data);
    int err = bpf_iter_init_seq_net(priv_data, aux);
    if (err)
        return err;
    err = bpf_iter_tcp_realloc_batch(iter, INIT_BATCH_SZ, GFP_USER);
    if (err) {
        bpf_iter_fini_seq_net(priv_data);
        return err;
    }
    return 0;
}

void bpf_iter_fini_tcp(void* priv_data)
{
    auto* iter = static_cast<bpf_tcp_iter_state*>(priv_data);
    bpf_iter_fini_seq_net(priv_data);
    kvfree(iter->batch);
}

const bpf_iter_seq_info tcp_seq_info = {
    .seq_ops = &bpf_iter_tcp_seq_ops,
    .init_seq_private = bpf_iter_init_tcp,
    .fini_seq_private = bpf_iter_fini_tcp,
    .seq_priv_size = sizeof(bpf_tcp_iter_state),
};

// The kernel's type id of the common socket header: none in this build.
u32 btf_sock_common_id;

// The helpers a "tcp" iterator program adds: the socket-option calls on the
// locked socket, as every socket iterator has them.
const bpf_func_proto* bpf_iter_tcp_get_func_proto(u32 func_id, const bpf_prog* prog)
{
    return bpf_iter_sk_get_func_proto(func_id, prog);
}

bpf_iter_reg tcp_reg_info = {
    .target = "tcp",
    .get_func_proto = bpf_iter_tcp_get_func_proto,
    .ctx_arg_info_size = 1,
    // The socket: a trusted BTF object that may be none.
    .ctx_arg_info = {{offsetof(bpf_iter__tcp, sk_common), PTR_TO_BTF_ID | PTR_MAYBE_NULL | PTR_TRUSTED, 0}},
    .seq_info = &tcp_seq_info,
};

}  // namespace

// Names the program signature of the "tcp" target: (meta, socket, uid).
// Never called.
int bpf_iter_tcp(bpf_iter_meta*, sock_common*, uid_t) { return 0; }

void bpf_iter_register_tcp()
{
    tcp_reg_info.ctx_arg_info[0].btf_id = btf_sock_common_id;
    if (bpf_iter_reg_target(&tcp_reg_info))
        pr_warn("TCP: Warning: could not register bpf iterator tcp\n");
}

int tcp4_proc_init() { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_exit() { unregister_pernet_subsys(&tcp4_net_ops); }

EXPORT_SYMBOL(tcp_seq_next);
EXPORT_SYMBOL(tcp_seq_start);
EXPORT_SYMBOL(tcp_seq_stop);

}  // namespace orvek
