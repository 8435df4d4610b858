// The outward views of AF_UNIX sockets: the /proc/net/unix listing of a
// namespace's sockets in table order, the "scm_fds:" line of a socket
// file's fdinfo, and the BPF iterator target "unix". A listing position is
// bucket << 22 | index, the index counting from 1 within the bucket;
// position 0 is the header.
//
// The iterator copies a bucket's sockets (with a reference each) into a
// batch and runs its program on each with the socket locked, so a program
// may change the socket (its options) while the table moves on.
#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/filter.h>
#include <orvek/fs.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/uidgid.h>
#include <orvek/vmalloc.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

constexpr unsigned BUCKET_SPACE = 22;
constexpr loff_t set_bucket_offset(unsigned b, unsigned o) { return loff_t(u64(b) << BUCKET_SPACE | o); }
constexpr unsigned get_bucket(loff_t x) { return unsigned(u64(x) >> BUCKET_SPACE); }
constexpr unsigned get_offset(loff_t x) { return unsigned(u64(x) & ((1u << BUCKET_SPACE) - 1)); }

struct sock* unix_from_bucket(seq_file* m, loff_t* pos)
{
    unsigned offset = get_offset(*pos);
    unsigned bucket = get_bucket(*pos);
    unsigned count = 0;
    for (hlist_node* n = unix_pernet(seq_net(m))->table.buckets[bucket].first; n; n = n->next)
        if (++count == offset)
            return sk_of_node(n);
    return nullptr;
}

struct sock* unix_get_first(seq_file* m, loff_t* pos)
{
    unsigned bucket = get_bucket(*pos);
    while (bucket < UNIX_HASH_SIZE) {
        if (struct sock* sk = unix_from_bucket(m, pos))
            return sk;
        *pos = set_bucket_offset(++bucket, 1);
    }
    return nullptr;
}

void* unix_seq_start(seq_file* m, loff_t* pos)
{
    if (!*pos)
        return SEQ_START_TOKEN;
    return unix_get_first(m, pos);
}

void* unix_seq_next(seq_file* m, void* v, loff_t* pos)
{
    ++*pos;
    if (v != SEQ_START_TOKEN) {
        auto* sk = static_cast<struct sock*>(v);
        if (sk->sk_node.next)
            return sk_of_node(sk->sk_node.next);
        *pos = set_bucket_offset(get_bucket(*pos) + 1, 1);
    } else {
        *pos = set_bucket_offset(0, 1);
    }
    return unix_get_first(m, pos);
}

void unix_seq_stop(seq_file*, void*) {}

int unix_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    auto* s = static_cast<struct sock*>(v);
    unix_sock* u = unix_sk(s);
    unsigned st;
    if (s->sk_socket)
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
    else
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, refcount_read(&s->sk_refcnt), 0u,
               s->sk_state == TCP_LISTEN ? 0x10000u : 0u, unsigned(s->sk_type), st, sock_i_ino(s));
    if (unix_name_rec* addr = smp_load_acquire(&u->addr)) {
        seq_putc(seq, ' ');
        const char* path = addr->name->sun_path;
        int len = addr->len - int(offsetof(sockaddr_un, sun_path));
        int i = 0;
        if (path[0]) {
            len--;  // the terminating NUL is not shown
        } else {
            seq_putc(seq, '@');
            i++;
        }
        for (; i < len; i++)
            seq_putc(seq, path[i] ?: '@');
    }
    seq_putc(seq, '\n');
    return 0;
}

const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

// ---- The BPF iterator target "unix" ----------------------------------------------------

// The first batch's capacity.
constexpr unsigned UNIX_ITER_BATCH_SIZE = 16;

// Per open iterator: the namespace part first (the listing's walk reads it
// as its own), then the batch of referenced sockets.
struct bpf_unix_iter_state {
    net* net_ns;
    unsigned cur_sk;  // the next socket of the batch to show
    unsigned end_sk;  // sockets in the batch
    unsigned max_sk;  // the batch's capacity
    struct sock** batch;
    bool st_bucket_done;  // the batch holds the whole bucket
};

bpf_unix_iter_state* bpf_unix_iter(seq_file* seq) { return static_cast<bpf_unix_iter_state*>(seq->private_); }

// The program's context: the metadata, the socket (null at the final call)
// and its owner as the reader's user namespace sees it.
struct bpf_iter__unix {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<unix_sock*> unix_sk;
    bpf_ctx_slot<uid_t> uid;
};
static_assert(offsetof(bpf_iter__unix, unix_sk) == 8 && offsetof(bpf_iter__unix, uid) == 16);

// A batch array of new_size entries in place of the old one, whose sockets
// not yet shown lose their references (their bucket is read again).
int bpf_iter_unix_realloc_batch(bpf_unix_iter_state* iter, unsigned new_size)
{
    if (new_size >= (1u << 28))
        return -ENOMEM;
    auto* batch = static_cast<struct sock**>(kvmalloc(sizeof(struct sock*) * new_size, GFP_USER | __GFP_NOWARN));
    if (!batch)
        return -ENOMEM;
    bpf_iter_put_batch(iter);
    kvfree(iter->batch);
    iter->batch = batch;
    iter->max_sk = new_size;
    return 0;
}

// Takes a reference on start_sk and on the sockets after it in its bucket
// while the batch has room; returns how many there were.
unsigned bpf_iter_unix_hold_batch(bpf_unix_iter_state* iter, struct sock* start_sk)
{
    unsigned expected = 0;
    for (hlist_node* n = &start_sk->sk_node; n; n = n->next) {
        auto* sk = sk_of_node(n);
        if (iter->end_sk < iter->max_sk) {
            sock_hold(sk);
            iter->batch[iter->end_sk++] = sk;
        }
        expected++;
    }
    return expected;
}

struct sock* bpf_iter_unix_batch(seq_file* seq, loff_t* pos)
{
    bpf_unix_iter_state* iter = bpf_unix_iter(seq);
    bool resized = false;
    // A bucket shown whole is left behind.
    if (iter->st_bucket_done)
        *pos = set_bucket_offset(get_bucket(*pos) + 1, 1);
    for (;;) {
        iter->cur_sk = 0;
        iter->end_sk = 0;
        iter->st_bucket_done = false;
        struct sock* sk = unix_get_first(seq, pos);
        if (!sk)
            return nullptr;
        unsigned expected = bpf_iter_unix_hold_batch(iter, sk);
        if (iter->end_sk == expected) {
            iter->st_bucket_done = true;
            return sk;
        }
        // More than fit: grow once and fill again; without memory the
        // batch shows what it holds and the next one goes on from there.
        if (resized || bpf_iter_unix_realloc_batch(iter, expected * 3 / 2))
            return sk;
        resized = true;
    }
}

void* bpf_iter_unix_seq_start(seq_file* seq, loff_t* pos)
{
    if (!*pos)
        return SEQ_START_TOKEN;
    // A walk resumed by a later read: its position names the next socket.
    return bpf_iter_unix_batch(seq, pos);
}

void* bpf_iter_unix_seq_next(seq_file* seq, void*, loff_t* pos)
{
    bpf_unix_iter_state* iter = bpf_unix_iter(seq);
    // The socket just shown lets its reference go.
    if (iter->cur_sk < iter->end_sk)
        sock_put(iter->batch[iter->cur_sk++]);
    ++*pos;
    if (iter->cur_sk < iter->end_sk)
        return iter->batch[iter->cur_sk];
    return bpf_iter_unix_batch(seq, pos);
}

int unix_prog_seq_show(bpf_prog* prog, bpf_iter_meta* meta, unix_sock* u, uid_t uid)
{
    bpf_iter__unix ctx{};
    ctx.meta = meta;
    ctx.unix_sk = u;
    ctx.uid = uid;
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_iter_unix_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto* sk = static_cast<struct sock*>(v);
    sock_owner_guard owner(sk);
    // Closed since the batch was made.
    if (sock_flag(sk, SOCK_DEAD))
        return SEQ_SKIP;
    bpf_iter_meta meta{};
    meta.seq = seq;
    uid_t uid = from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sk));
    bpf_prog* prog = bpf_iter_get_info(&meta, false);
    return prog ? unix_prog_seq_show(prog, &meta, unix_sk(sk), uid) : 0;
}

void bpf_iter_unix_seq_stop(seq_file* seq, void* v)
{
    bpf_unix_iter_state* iter = bpf_unix_iter(seq);
    if (!v) {
        // The walk is over: the program is told once, with no socket.
        bpf_iter_meta meta{};
        meta.seq = seq;
        bpf_prog* prog = bpf_iter_get_info(&meta, true);
        if (prog)
            (void)unix_prog_seq_show(prog, &meta, nullptr, 0);
    }
    if (iter->cur_sk < iter->end_sk) {
        bpf_iter_put_batch(iter);
        // The bucket's rest was not shown: the next read batches it again
        // from the position instead of skipping to the next bucket.
        iter->st_bucket_done = false;
    }
}

const seq_operations bpf_iter_unix_seq_ops = {
    .start = bpf_iter_unix_seq_start,
    .stop = bpf_iter_unix_seq_stop,
    .next = bpf_iter_unix_seq_next,
    .show = bpf_iter_unix_seq_show,
};

int bpf_iter_init_unix(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* iter = static_cast<bpf_unix_iter_state*>(priv_data);
    int err = bpf_iter_init_seq_net(priv_data, aux);
    if (err)
        return err;
    iter->cur_sk = iter->end_sk = iter->max_sk = 0;
    iter->batch = nullptr;
    iter->st_bucket_done = false;
    err = bpf_iter_unix_realloc_batch(iter, UNIX_ITER_BATCH_SIZE);
    if (err)
        bpf_iter_fini_seq_net(priv_data);
    return err;
}

void bpf_iter_fini_unix(void* priv_data)
{
    auto* iter = static_cast<bpf_unix_iter_state*>(priv_data);
    bpf_iter_fini_seq_net(priv_data);
    kvfree(iter->batch);
}

const bpf_iter_seq_info unix_seq_info = {
    .seq_ops = &bpf_iter_unix_seq_ops,
    .init_seq_private = bpf_iter_init_unix,
    .fini_seq_private = bpf_iter_fini_unix,
    .seq_priv_size = sizeof(bpf_unix_iter_state),
};

// The helpers a "unix" iterator program adds: the socket-option calls on the
// locked socket, as every socket iterator has them.
const bpf_func_proto* bpf_iter_unix_get_func_proto(u32 func_id, const bpf_prog* prog)
{
    return bpf_iter_sk_get_func_proto(func_id, prog);
}

const bpf_iter_reg unix_reg_info = {
    .target = "unix",
    .get_func_proto = bpf_iter_unix_get_func_proto,
    .ctx_arg_info_size = 1,
    // The socket: a BPF object that may be null.
    .ctx_arg_info = {{offsetof(bpf_iter__unix, unix_sk), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &unix_seq_info,
};

}  // namespace

// Names the program signature of the "unix" target. Never called.
int bpf_iter_unix(bpf_iter_meta*, unix_sock*, uid_t) { return 0; }

void unix_bpf_iter_register()
{
    if (bpf_iter_reg_target(&unix_reg_info))
        pr_warn("unix: Warning: could not register bpf iterator unix\n");
}

int unix_proc_init(net* n)
{
    if (!proc_create_net_data("unix", 0444, n->proc_net, &unix_seq_ops, sizeof(void*), nullptr))
        return -ENOMEM;
    return 0;
}

void unix_proc_exit(net* n) { remove_proc_entry("unix", n->proc_net); }

void unix_show_fdinfo(seq_file* m, socket* sock)
{
    struct sock* sk = sock->sk;
    unsigned n = 0;
    if (sk) {
        if (sk->sk_type == SOCK_DGRAM || sk->sk_state == TCP_ESTABLISHED) {
            n = unsigned(atomic_read(&unix_sk(sk)->scm_fds));
        } else if (sk->sk_state == TCP_LISTEN) {
            spin_irqsave_guard g(&sk->sk_receive_queue.lock);
            for (sk_buff* skb = sk->sk_receive_queue.next; skb != skb_queue_as_skb(&sk->sk_receive_queue);
                 skb = skb->next)
                n += unsigned(atomic_read(&unix_sk(skb->sk)->scm_fds));
        }
        seq_printf(m, "scm_fds: %u\n", n);
    }
}

}  // namespace orvek
