// /proc/net/udp and /proc/net/udplite: one line per socket of the
// namespace, walked slot by slot through the primary table. A socket is
// returned with its slot's lock held; the lock is released when the walk
// moves past the slot or stops.
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>
#include <orvek/udp.h>
#include <orvek/uidgid.h>

#include "udp_internal.h"

namespace orvek {

namespace {

// The width every line is padded to, its newline excluded.
constexpr size_t UDP_PROC_LINE_WIDTH = 127;
// The slot number of a walk that has not started.
constexpr unsigned UDP_ITER_NOT_STARTED = 65536;

struct udp_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    unsigned int bucket;
};
static_assert(sizeof(udp_iter_state) == 8);

udp_iter_state* udp_iter(seq_file* seq) { return static_cast<udp_iter_state*>(seq->private_); }

const udp_seq_afinfo* udp_afinfo(seq_file* seq) { return static_cast<const udp_seq_afinfo*>(pde_data(file_inode(seq->file))); }

struct udp_table* udp_get_table_seq(seq_file* seq)
{
    const udp_seq_afinfo* afinfo = udp_afinfo(seq);
    return afinfo && afinfo->udp_table ? afinfo->udp_table : udp_iter(seq)->net->ipv4.udp_table;
}

bool udp_seq_match(seq_file* seq, struct sock* sk)
{
    const udp_seq_afinfo* afinfo = udp_afinfo(seq);
    if (!net_eq(sock_net(sk), udp_iter(seq)->net))
        return false;
    return !afinfo || afinfo->family == AF_UNSPEC || sk->sk_family == afinfo->family;
}

struct sock* udp_first_in_slot(seq_file* seq, hlist_node* n)
{
    for (; n; n = n->next) {
        auto* sk = reinterpret_cast<struct sock*>(owner_of<&sock_common::sk_node>(n));
        if (udp_seq_match(seq, sk))
            return sk;
    }
    return nullptr;
}

struct sock* udp_get_first(seq_file* seq, unsigned int start)
{
    udp_iter_state* state = udp_iter(seq);
    struct udp_table* table = udp_get_table_seq(seq);
    for (state->bucket = start; state->bucket <= table->mask; ++state->bucket) {
        udp_hslot* hslot = &table->hash[state->bucket];
        if (hlist_empty(&hslot->head))
            continue;
        spin_lock_bh(&hslot->lock);
        struct sock* sk = udp_first_in_slot(seq, hslot->head.first);
        if (sk)
            return sk;
        spin_unlock_bh(&hslot->lock);
    }
    return nullptr;
}

struct sock* udp_get_next(seq_file* seq, struct sock* sk)
{
    udp_iter_state* state = udp_iter(seq);
    struct udp_table* table = udp_get_table_seq(seq);
    struct sock* next = udp_first_in_slot(seq, sk->sk_node.next);
    if (next)
        return next;
    if (state->bucket <= table->mask)
        spin_unlock_bh(&table->hash[state->bucket].lock);
    return udp_get_first(seq, state->bucket + 1);
}

struct sock* udp_get_idx(seq_file* seq, loff_t pos)
{
    struct sock* sk = udp_get_first(seq, 0);
    while (sk && pos) {
        --pos;
        sk = udp_get_next(seq, sk);
    }
    return pos ? nullptr : sk;
}

void udp4_format_sock(struct sock* sp, seq_file* f, int bucket)
{
    inet_sock* inet = inet_sk(sp);
    // The addresses' bytes in network order read as one word, as the
    // file has always shown them.
    u32 dest = u32(sp->sk_daddr);
    u32 src = u32(sp->sk_rcv_saddr);
    u16 destp = be16_to_cpu(sp->sk_dport);
    u16 srcp = be16_to_cpu(inet->inet_sport);
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", bucket, src,
               unsigned(srcp), dest, unsigned(destp), unsigned(sp->sk_state), unsigned(sk_wmem_alloc_get(sp)),
               unsigned(udp_rqueue_get(sp)), 0, 0ul, 0u,
               from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
               int(refcount_read(&sp->sk_refcnt)), static_cast<void*>(sp), unsigned(atomic_read(&sp->sk_drops)));
}

}  // namespace

void* udp_seq_start(seq_file* seq, loff_t* pos)
{
    udp_iter(seq)->bucket = UDP_ITER_NOT_STARTED;
    return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void* udp_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return udp_get_idx(seq, 0);
    return udp_get_next(seq, static_cast<struct sock*>(v));
}

void udp_seq_stop(seq_file* seq, void* v)
{
    udp_iter_state* state = udp_iter(seq);
    struct udp_table* table = udp_get_table_seq(seq);
    if (state->bucket <= table->mask)
        spin_unlock_bh(&table->hash[state->bucket].lock);
}

int udp4_seq_show(seq_file* seq, void* v)
{
    seq->pad_until = seq->count + UDP_PROC_LINE_WIDTH;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq,
                 "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                 "inode ref pointer drops");
    } else {
        udp4_format_sock(static_cast<struct sock*>(v), seq, int(udp_iter(seq)->bucket));
    }
    seq_pad(seq, '\n');
    return 0;
}

const seq_operations udp_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp4_seq_show,
};

namespace {

udp_seq_afinfo udp4_seq_afinfo = {.family = AF_INET, .udp_table = nullptr};

int udp4_proc_init_net(net* net)
{
    if (!proc_create_net_data("udp", 0444, net->proc_net, &udp_seq_ops, sizeof(udp_iter_state), &udp4_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void udp4_proc_exit_net(net* net) { remove_proc_entry("udp", net->proc_net); }

pernet_operations udp4_net_ops = {
    .init = udp4_proc_init_net,
    .exit = udp4_proc_exit_net,
};

}  // namespace

int udp4_proc_init() { return register_pernet_subsys(&udp4_net_ops); }

void udp4_proc_exit() { unregister_pernet_subsys(&udp4_net_ops); }

}  // namespace orvek
