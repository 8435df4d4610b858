// /proc/net/udp and /proc/net/udplite: one line per socket of the
// namespace, walked slot by slot through the primary table. A socket is
// returned with its slot's lock held; the lock is released when the walk
// moves past the slot or stops.
//
// The "udp" iterator target walks the secondary table instead, copying each
// slot's sockets (with a reference each) into a batch, so that its program
// runs without the slot lock and may take the socket's.
#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/fs.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>
#include <orvek/udp.h>
#include <orvek/uidgid.h>
#include <orvek/vmalloc.h>

#include "udp_internal.h"

namespace orvek {

namespace {

// The width every line is padded to, its newline excluded.
constexpr size_t UDP_PROC_LINE_WIDTH = 127;
// The slot number of a walk that has not started.
constexpr unsigned UDP_ITER_NOT_STARTED = 65536;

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
        auto* sk = sk_of_node(n);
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

udp_seq_afinfo udp4_seq_afinfo = {.family = AF_INET};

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

// ---- The "udp" iterator ----

namespace {

// The first batch's capacity.
constexpr unsigned int UDP_BATCH_SIZE = 16;

struct bpf_udp_iter_state {
    udp_iter_state state;
    unsigned int cur_sk;  // next socket of the batch to show
    unsigned int end_sk;  // sockets in the batch
    unsigned int max_sk;  // the batch's capacity
    int offset;           // sockets of the current slot already shown
    struct sock** batch;
    bool st_bucket_done;  // the batch holds the whole slot
};
static_assert(sizeof(bpf_udp_iter_state) == 32);

bpf_udp_iter_state* bpf_udp_iter(seq_file* seq) { return static_cast<bpf_udp_iter_state*>(seq->private_); }

// The program's context: the meta data, the socket (null at the end), its
// owner as the file's user namespace sees it and its secondary slot.
struct bpf_iter__udp {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<udp_sock*> udp_sk;
    bpf_ctx_slot<u32> uid;
    bpf_ctx_slot<int> bucket;
};
static_assert(offsetof(bpf_iter__udp, udp_sk) == 8 && offsetof(bpf_iter__udp, bucket) == 24);

int bpf_iter_udp_realloc_batch(bpf_udp_iter_state* iter, unsigned int new_batch_sz)
{
    if (new_batch_sz >= (1u << 30))
        return -ENOMEM;
    auto* new_batch = static_cast<struct sock**>(kvmalloc(sizeof(struct sock*) * new_batch_sz, GFP_USER | __GFP_NOWARN));
    if (!new_batch)
        return -ENOMEM;
    // The sockets not yet shown go with the old array; the slot is read again.
    while (iter->cur_sk < iter->end_sk)
        sock_put(iter->batch[iter->cur_sk++]);
    kvfree(iter->batch);
    iter->batch = new_batch;
    iter->max_sk = new_batch_sz;
    return 0;
}

struct sock* bpf_iter_udp_batch(seq_file* seq)
{
    bpf_udp_iter_state* iter = bpf_udp_iter(seq);
    udp_iter_state* state = &iter->state;
    struct net* net = state->net;
    struct udp_table* table = net->ipv4.udp_table;
    int resume_offset = iter->offset;
    unsigned int resume_bucket = state->bucket;
    bool resized = false;

    // A slot shown whole is left behind.
    if (iter->st_bucket_done)
        state->bucket++;
again:
    iter->cur_sk = 0;
    iter->end_sk = 0;
    iter->st_bucket_done = false;
    unsigned int batch_sks = 0;
    for (; state->bucket <= table->mask; state->bucket++) {
        udp_hslot* hslot2 = &table->hash2[state->bucket];
        if (hlist_empty(&hslot2->head))
            continue;
        iter->offset = 0;
        {
            spin_bh_guard g(&hslot2->lock);
            for (hlist_node* n = hslot2->head.first; n; n = n->next) {
                auto* sk = reinterpret_cast<struct sock*>(owner_of<&udp_sock::udp_portaddr_node>(n));
                if (!net_eq(sock_net(sk), net))
                    continue;
                if (state->bucket == resume_bucket && iter->offset < resume_offset) {
                    ++iter->offset;  // shown by an earlier batch
                    continue;
                }
                if (iter->end_sk < iter->max_sk) {
                    sock_hold(sk);
                    iter->batch[iter->end_sk++] = sk;
                }
                ++batch_sks;
            }
        }
        if (iter->end_sk)
            break;
    }
    if (!iter->end_sk)
        return nullptr;
    if (iter->end_sk == batch_sks) {
        iter->st_bucket_done = true;
        return iter->batch[0];
    }
    // The slot held more than the batch: grow it once and read the slot again.
    if (!resized && !bpf_iter_udp_realloc_batch(iter, batch_sks * 3 / 2)) {
        resized = true;
        goto again;
    }
    return iter->batch[0];
}

void* bpf_iter_udp_seq_start(seq_file* seq, loff_t* pos)
{
    if (*pos)
        return bpf_iter_udp_batch(seq);
    return SEQ_START_TOKEN;
}

void* bpf_iter_udp_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    bpf_udp_iter_state* iter = bpf_udp_iter(seq);
    struct sock* sk = nullptr;
    // Past the socket just shown: its reference goes, and it counts as
    // shown should the slot be read again.
    if (iter->cur_sk < iter->end_sk) {
        sock_put(iter->batch[iter->cur_sk++]);
        ++iter->offset;
    }
    if (iter->cur_sk < iter->end_sk)
        sk = iter->batch[iter->cur_sk];
    else
        sk = bpf_iter_udp_batch(seq);
    (void)v;
    ++*pos;
    return sk;
}

int udp_prog_seq_show(bpf_prog* prog, bpf_iter_meta* meta, udp_sock* udp_sk, u32 uid, int bucket)
{
    bpf_iter__udp ctx = {meta, udp_sk, uid, bucket};
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_iter_udp_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto* sk = static_cast<struct sock*>(v);
    int ret = 0;
    sock_owner_guard g(sk);
    if (!sk_unhashed(sk)) {
        u32 uid = from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sk));
        bpf_iter_meta meta = {{seq}, 0, 0};
        bpf_prog* prog = bpf_iter_get_info(&meta, false);
        // The start token does not count: sockets are numbered from 0.
        meta.seq_num--;
        if (prog)
            ret = udp_prog_seq_show(prog, &meta, udp_sk(sk), uid, int(bpf_udp_iter(seq)->state.bucket));
    }
    return ret;
}

void bpf_iter_udp_seq_stop(seq_file* seq, void* v)
{
    if (!v) {
        // The walk is over: the program is told once, with no socket.
        bpf_iter_meta meta = {{seq}, 0, 0};
        bpf_prog* prog = bpf_iter_get_info(&meta, true);
        if (prog)
            (void)udp_prog_seq_show(prog, &meta, nullptr, 0, 0);
    }
    bpf_udp_iter_state* iter = bpf_udp_iter(seq);
    if (iter->cur_sk < iter->end_sk) {
        bpf_iter_put_batch(iter);
        iter->st_bucket_done = false;
    }
}

const seq_operations bpf_iter_udp_seq_ops = {
    .start = bpf_iter_udp_seq_start,
    .stop = bpf_iter_udp_seq_stop,
    .next = bpf_iter_udp_seq_next,
    .show = bpf_iter_udp_seq_show,
};

int bpf_iter_init_udp(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* iter = static_cast<bpf_udp_iter_state*>(priv_data);
    int ret = bpf_iter_init_seq_net(priv_data, aux);
    if (ret)
        return ret;
    iter->batch = nullptr;
    iter->cur_sk = iter->end_sk = iter->max_sk = 0;
    ret = bpf_iter_udp_realloc_batch(iter, UDP_BATCH_SIZE);
    if (ret)
        bpf_iter_fini_seq_net(priv_data);
    return ret;
}

void bpf_iter_fini_udp(void* priv_data)
{
    auto* iter = static_cast<bpf_udp_iter_state*>(priv_data);
    bpf_iter_fini_seq_net(priv_data);
    kvfree(iter->batch);
}

const bpf_iter_seq_info udp_seq_info = {
    .seq_ops = &bpf_iter_udp_seq_ops,
    .init_seq_private = bpf_iter_init_udp,
    .fini_seq_private = bpf_iter_fini_udp,
    .seq_priv_size = sizeof(bpf_udp_iter_state),
};

const bpf_iter_reg udp_reg_info = {
    .target = "udp",
    .ctx_arg_info_size = 1,
    // The socket: a BTF object that may be null.
    .ctx_arg_info = {{offsetof(bpf_iter__udp, udp_sk), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &udp_seq_info,
};

}  // namespace

// Declares the program context of the "udp" target: (meta, socket, uid,
// slot). Never called.
void bpf_iter_udp(bpf_iter_meta*, udp_sock*, u32, int) {}

int udp_bpf_iter_register() { return bpf_iter_reg_target(&udp_reg_info); }

EXPORT_SYMBOL(udp_seq_ops);

}  // namespace orvek
