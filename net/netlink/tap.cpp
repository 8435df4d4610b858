// Netlink taps, which copy a namespace's netlink traffic to monitoring
// devices, and the listing /proc/net/netlink of the namespace's sockets.
//
// Locking: a namespace's tap list changes under its mutex and is read under
// RCU; removal waits for a grace period. The listing walks each protocol's
// port-id hash with the table's walker.
#include "af_netlink.h"
#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_tap.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/seq_file.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Copies netlink messages to a namespace's tap devices, and walks the namespace's netlink sockets
// for a proc listing and for a BPF iterator. Delivery goes from __netlink_deliver_tap through the
// protocol filter to one transmit per tap, and the first failure ends the round. Both listings
// share one start and next pair over netlink_protocol_table and differ just in show and stop. The
// tap state is per-namespace storage found through netlink_tap_net_id, so netlink_tap_init must
// have run before a tap is added, removed or fed.
struct netlink_tap_net {
    list_head netlink_tap_all;  // netlink_tap_lock for writers; the taps are fed under RCU
    struct mutex netlink_tap_lock;
};

unsigned int netlink_tap_net_id;

netlink_tap_net* tap_net(const net* net) { return static_cast<netlink_tap_net*>(net_generic(net, netlink_tap_net_id)); }

bool netlink_filter_tap(const sk_buff* skb)
{
    // A message of a protocol not listed here is left out of tapping without an error. The message
    // must have its socket set, since the protocol is read through it.
    switch (skb->sk->sk_protocol) {
    case NETLINK_ROUTE:
    case NETLINK_USERSOCK:
    case NETLINK_SOCK_DIAG:
    case 5:  // netfilter log
    case 6:  // IPsec
    case NETLINK_FIB_LOOKUP:
    case 12:  // netfilter
    case NETLINK_GENERIC: return true;
    default: return false;
    }
}

// A copy of a virtually allocated message in an ordinary buffer: a clone
// would share a head that only the message's own destructor may free.
sk_buff* netlink_to_full_skb(const sk_buff* skb, gfp_t gfp)
{
    sk_buff* nskb = alloc_skb(skb->len, gfp);
    if (!nskb)
        return nullptr;
    // skb_clone carries the control block over by itself; this hand-made copy has to do it
    // explicitly.
    memcpy(nskb->cb, skb->cb, sizeof(nskb->cb));
    // Allocation and copy both use skb->len, so the message must lie in one linear run from
    // skb->data.
    memcpy(skb_put(nskb, skb->len), skb->data, skb->len);
    return nskb;
}

int __netlink_deliver_tap_skb(sk_buff* skb, net_device* dev)
{
    struct sock* sk = skb->sk;
    int ret = -ENOMEM;
    // A tap device in another namespace than the sending socket gets nothing, and the 0 lets the
    // caller go on to the next tap.
    if (!net_eq(dev_net(dev), sock_net(sk)))
        return 0;
    dev_hold(dev);
    // Atomic allocation, because the caller is inside an RCU read section and must not sleep.
    sk_buff* nskb = is_vmalloc_addr(skb->head) ? netlink_to_full_skb(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    if (nskb) {
        nskb->dev = dev;
        nskb->protocol = cpu_to_be16(u16(sk->sk_protocol));
        nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
        skb_reset_network_header(nskb);
        ret = dev_queue_xmit(nskb);
        // dev_queue_xmit consumes nskb whatever it returns, so nothing is freed here. Positive
        // results become errno values: 2 turns into 0 and the round goes on, while 1 turns into
        // -ENOBUFS and ends it.
        if (ret == 2 /* congestion notice */)
            ret = 0;
        else if (ret > 0)
            ret = -ENOBUFS;
    }
    dev_put(dev);
    return ret;
}

}  // namespace

void __netlink_deliver_tap(net* net, sk_buff* skb)
{
    rcu_read_lock();
    netlink_tap_net* nn = tap_net(net);
    if (!list_empty(&nn->netlink_tap_all) && netlink_filter_tap(skb)) {
        netlink_tap* tmp;
        list_for_each_entry_rcu(tmp, &nn->netlink_tap_all, list)
        {
            // A nonzero result stops the round, so taps later in the list miss this message.
            if (__netlink_deliver_tap_skb(skb, tmp->dev))
                break;
        }
    }
    rcu_read_unlock();
}

int netlink_add_tap(netlink_tap* nt)
{
    if (unlikely(nt->dev->type != ARPHRD_NETLINK))
        return -EINVAL;
    netlink_tap_net* nn = tap_net(dev_net(nt->dev));
    mutex_guard g(&nn->netlink_tap_lock);
    list_add_rcu(&nt->list, &nn->netlink_tap_all);
    // Pins the tap's module while the tap is listed; netlink_remove_tap gives the reference back
    // if it finds the tap.
    __module_get(nt->module);
    return 0;
}

int netlink_remove_tap(netlink_tap* nt)
{
    netlink_tap_net* nn = tap_net(dev_net(nt->dev));
    bool found = false;
    {
        mutex_guard g(&nn->netlink_tap_lock);
        netlink_tap* tmp;
        list_for_each_entry(tmp, &nn->netlink_tap_all, list)
        {
            if (nt == tmp) {
                list_del_rcu(&nt->list);
                found = true;
                break;
            }
        }
        if (!found)
            pr_warn("__netlink_remove_tap: %p not found\n", static_cast<void*>(nt));
    }
    if (found)
        module_put(nt->module);
    // Waits out readers that may still be standing on nt, so the caller can free it after the
    // return. The mutex is already dropped, so other writers are not held up by the wait.
    synchronize_net();
    return found ? 0 : -ENODEV;
}

// ---- /proc/net/netlink ----------------------------------------------------------

namespace {

struct netlink_seq_iter {
    // Must stay the first field: the proc and BPF iterator set-up code fills it through the start
    // of the private area.
    net* ns;  // the per-namespace seq-file header
    rhashtable_iter hti;
    int link;
};

// Stands for the heading row at position 0. The value 1 is no object's address, so it cannot be
// taken for a socket, and it differs from the null that ends a walk.
void* header_token() { return reinterpret_cast<void*>(1); }

// Moves to the next socket of the reader's namespace, table by table in protocol order. Returns 0
// with *out set to the socket, or to null once link reaches MAX_LINKS; by then the walker is
// already stopped and exited, which netlink_seq_stop relies on.
int __netlink_seq_next(seq_file* seq, netlink_sock** out)
{
    auto* iter = static_cast<netlink_seq_iter*>(seq->private_);
    for (;;) {
        netlink_sock* nlk;
        for (;;) {
            nlk = static_cast<netlink_sock*>(rhashtable_walk_next(&iter->hti));
            if (IS_ERR(nlk)) {
                // The table was resized under the walker, which rewinds to the beginning. The walk
                // can go on at once, but a socket may turn up twice.
                if (PTR_ERR(nlk) == -EAGAIN)
                    continue;
                return int(PTR_ERR(nlk));
            }
            if (nlk)
                break;
            rhashtable_walk_stop(&iter->hti);
            rhashtable_walk_exit(&iter->hti);
            if (++iter->link >= MAX_LINKS) {
                *out = nullptr;
                return 0;
            }
            rhashtable_walk_enter(&netlink_protocol_table[iter->link].hash, &iter->hti);
            rhashtable_walk_start(&iter->hti);
        }
        // The tables hold the sockets of all namespaces, so those of other namespaces are skipped.
        if (net_eq(sock_net(&nlk->sk), iter->ns)) {
            *out = nlk;
            return 0;
        }
    }
}

void* netlink_seq_start(seq_file* seq, loff_t* posp)
{
    auto* iter = static_cast<netlink_seq_iter*>(seq->private_);
    loff_t pos = *posp;
    iter->link = 0;
    rhashtable_walk_enter(&netlink_protocol_table[0].hash, &iter->hti);
    rhashtable_walk_start(&iter->hti);
    if (!pos)
        return header_token();
    netlink_sock* nlk = nullptr;
    // A resumed read counts again from table 0. For pos 2 the loop runs twice and returns the
    // namespace's second socket, position 0 being the heading; if the sockets run out first, the
    // result is null.
    while (pos-- > 0) {
        if (__netlink_seq_next(seq, &nlk) || !nlk)
            return nullptr;
    }
    return nlk;
}

void* netlink_seq_next(seq_file* seq, void*, loff_t* pos)
{
    ++*pos;
    netlink_sock* nlk = nullptr;
    if (__netlink_seq_next(seq, &nlk))
        return nullptr;
    return nlk;
}

void netlink_seq_stop(seq_file* seq, void*)
{
    auto* iter = static_cast<netlink_seq_iter*>(seq->private_);
    // Past the last table the walker is already closed, and stopping it again would leave RCU a
    // second time.
    if (iter->link >= MAX_LINKS)
        return;
    rhashtable_walk_stop(&iter->hti);
    rhashtable_walk_exit(&iter->hti);
}

int netlink_seq_show(seq_file* seq, void* v)
{
    if (v == header_token()) {
        seq_puts(seq, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
        return 0;
    }
    auto* nlk = static_cast<netlink_sock*>(v);
    struct sock* s = &nlk->sk;
    // A null groups pointer prints as 0. Otherwise just the low 32 bits of the first word are
    // shown, which cover groups 1 to 32.
    seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", static_cast<void*>(s),
               s->sk_protocol, nlk->portid, nlk->groups ? u32(nlk->groups[0]) : 0u, sk_rmem_alloc_get(s),
               sk_wmem_alloc_get(s), READ_ONCE(nlk->cb_running) ? 1 : 0, int(refcount_read(&s->sk_refcnt)),
               unsigned(atomic_read(&s->sk_drops)), sock_i_ino(s));
    return 0;
}

const seq_operations netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_seq_show,
};

// ---- The BPF iterator target "netlink" ---------------------------------------------

// The program's context: the metadata and the socket (null at the end).
struct bpf_iter__netlink {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<netlink_sock*> sk;
};

}  // namespace

// Declares the program context of the "netlink" target: (meta, socket).
// Never called.
void bpf_iter_netlink(bpf_iter_meta*, netlink_sock*) {}

namespace {

int netlink_prog_seq_show(bpf_prog* prog, bpf_iter_meta* meta, netlink_sock* nlk)
{
    bpf_iter__netlink ctx{};
    ctx.meta = meta;
    ctx.sk = nlk;
    return bpf_iter_run_prog(prog, &ctx);
}

// With a program the walk prints nothing: each socket goes to the program.
int bpf_iter_netlink_seq_show(seq_file* seq, void* v)
{
    if (v == header_token())
        return 0;
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, false);
    if (!prog)
        return 0;
    return netlink_prog_seq_show(prog, &meta, static_cast<netlink_sock*>(v));
}

void bpf_iter_netlink_seq_stop(seq_file* seq, void* v)
{
    // A null v means the walk has no further object, as opposed to a pause in reading, so this is
    // where the program gets its closing call with a null socket.
    if (!v) {
        bpf_iter_meta meta{};
        meta.seq = seq;
        bpf_prog* prog = bpf_iter_get_info(&meta, true);
        if (prog) {
            // The final call: one back from the next object's number.
            meta.seq_num--;
            (void)netlink_prog_seq_show(prog, &meta, nullptr);
        }
    }
    // Needed on both paths: a paused walk still has its hash walker open.
    netlink_seq_stop(seq, v);
}

const seq_operations bpf_iter_netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = bpf_iter_netlink_seq_stop,
    .next = netlink_seq_next,
    .show = bpf_iter_netlink_seq_show,
};

const bpf_iter_seq_info netlink_seq_info = {
    .seq_ops = &bpf_iter_netlink_seq_ops,
    .init_seq_private = bpf_iter_init_seq_net,
    .fini_seq_private = bpf_iter_fini_seq_net,
    .seq_priv_size = sizeof(netlink_seq_iter),
};

const bpf_iter_reg netlink_reg_info = {
    .target = "netlink",
    .ctx_arg_info_size = 1,
    // The socket: a BTF object that may be null.
    .ctx_arg_info = {{offsetof(bpf_iter__netlink, sk), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &netlink_seq_info,
};

int netlink_net_init(net* net)
{
    if (!proc_create_net_data("netlink", 0, proc_net_root(net), &netlink_seq_ops, sizeof(netlink_seq_iter), nullptr))
        return -ENOMEM;
    return 0;
}

void netlink_net_exit(net* net) { remove_proc_entry("netlink", proc_net_root(net)); }

constinit pernet_operations netlink_net_ops = {.init = netlink_net_init, .exit = netlink_net_exit};

int netlink_tap_init_net(net* net)
{
    netlink_tap_net* nn = tap_net(net);
    INIT_LIST_HEAD(&nn->netlink_tap_all);
    __mutex_init(&nn->netlink_tap_lock, "&nn->netlink_tap_lock", nullptr);
    return 0;
}

constinit pernet_operations netlink_tap_net_ops = {
    .init = netlink_tap_init_net,
    .id = &netlink_tap_net_id,
    .size = sizeof(netlink_tap_net),
};

}  // namespace

int netlink_tap_init()
{
    // The second registration below fills netlink_tap_net_id, without which tap_net cannot find a
    // namespace's state.
    int err = register_pernet_subsys(&netlink_net_ops);
    if (err)
        return err;
    return register_pernet_subsys(&netlink_tap_net_ops);
}

int netlink_bpf_iter_register() { return bpf_iter_reg_target(&netlink_reg_info); }

}  // namespace orvek
