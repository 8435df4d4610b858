// The outward views of AF_UNIX sockets: the /proc/net/unix listing of a
// namespace's sockets in table order, and the "scm_fds:" line of a socket
// file's fdinfo. A listing position is bucket << 22 | index, the index
// counting from 1 within the bucket; position 0 is the header.
#include <orvek/net_namespace.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

constexpr unsigned BUCKET_SPACE = 22;
constexpr loff_t set_bucket_offset(unsigned b, unsigned o) { return loff_t(u64(b) << BUCKET_SPACE | o); }
constexpr unsigned get_bucket(loff_t x) { return unsigned(u64(x) >> BUCKET_SPACE); }
constexpr unsigned get_offset(loff_t x) { return unsigned(u64(x) & ((1u << BUCKET_SPACE) - 1)); }

net* seq_net(seq_file* m) { return *static_cast<net**>(m->private_); }

struct sock* unix_from_bucket(seq_file* m, loff_t* pos)
{
    unsigned offset = get_offset(*pos);
    unsigned bucket = get_bucket(*pos);
    unsigned count = 0;
    for (hlist_node* n = unix_pernet(seq_net(m))->table.buckets[bucket].first; n; n = n->next)
        if (++count == offset)
            return static_cast<struct sock*>(owner_of<&sock_common::sk_node>(n));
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
            return static_cast<struct sock*>(owner_of<&sock_common::sk_node>(sk->sk_node.next));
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

// TODO(interim): the "unix" BPF iterator target (batches of referenced
// sockets per bucket, one program run per socket) is not built or
// registered; /proc/net/unix is.
const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

}  // namespace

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
