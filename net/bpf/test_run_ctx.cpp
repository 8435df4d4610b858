// Test runs of flow-dissector, socket-lookup, syscall and netfilter
// programs: each builds the kernel context its hook would and reports the
// program's verdict.
#include "test_run.h"

#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/flow_dissector.h>
#include <orvek/iphdr.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/nsproxy.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// bpf_test_init places the packet behind this room and skb_reserve later skips it, so both must
// use the same value. Behind a 14-byte Ethernet header the network header then starts at byte 66 +
// 14 = 80, a multiple of 16.
constexpr u32 TEST_NF_HEADROOM = 64 + 2;
// Room at the end of the buffer for the shared info that slab_build_skb puts there; without it
// that record would overlap packet bytes.
constexpr u32 TEST_NF_TAILROOM = SKB_SHINFO_SIZE;

// What a netfilter program runs on.

// The socket-lookup run of a program array: each program sees the most
// recent selection; the result passes when every program passed or a
// socket was selected.
u32 sk_lookup_run_array(const bpf_prog_array* progs, bpf_sk_lookup_kern* ctx)
{
    bool all_pass = true;
    struct sock* selected_sk = nullptr;
    bool no_reuseport = false;
    // The walk has no count: it ends at the first item whose program is null.
    for (const bpf_prog_array_item* item = progs->items; item->prog; item++) {
        // Both fields are set again for each program, so a change made by one that did not pass
        // with a socket is not handed on.
        ctx->selected_sk = selected_sk;
        ctx->no_reuseport = no_reuseport;
        u32 ret = bpf_prog_run(item->prog, ctx);
        // A later selection replaces an earlier one, but a pass without a socket does not clear
        // it. If the first program selects a socket and the second drops, the result is still
        // SK_PASS with that socket; a drop with no selection at all gives SK_DROP.
        if (ret == SK_PASS && ctx->selected_sk) {
            selected_sk = ctx->selected_sk;
            no_reuseport = ctx->no_reuseport;
        } else if (ret == SK_DROP && all_pass) {
            all_pass = false;
        }
    }
    ctx->selected_sk = selected_sk;
    ctx->no_reuseport = no_reuseport;
    return all_pass || selected_sk ? SK_PASS : SK_DROP;
}

}  // namespace

int bpf_prog_test_run_flow_dissector(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr)
{
    u32 size = kattr->test.data_size_in;
    u32 repeat = kattr->test.repeat;
    u32 retval = 0, duration = 0, flags = 0;

    if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
        return -EINVAL;
    // The protocol is read from bytes 12 and 13 below, so a full 14-byte Ethernet header has to be
    // there. The upper bound comes from bpf_test_init, which also keeps the later cast of size to
    // int in range.
    if (size < ETH_HLEN)
        return -EINVAL;
    void* data_buf = bpf_test_init(kattr, size, size, 0, 0);
    if (IS_ERR(data_buf))
        return int(PTR_ERR(data_buf));
    auto* data = static_cast<u8*>(data_buf);
    // A null result is fine here: the run then uses no flags, and bpf_ctx_finish does nothing for
    // it.
    void* ctx_buf = bpf_ctx_init(kattr, sizeof(bpf_flow_keys));
    if (IS_ERR(ctx_buf)) {
        kfree(data);
        return int(PTR_ERR(ctx_buf));
    }
    auto* user_ctx = static_cast<bpf_flow_keys*>(ctx_buf);
    if (!repeat)
        repeat = 1;

    int ret = 0;
    bpf_flow_keys flow_keys;
    bpf_flow_dissector ctx = {};
    bpf_test_timer t = {NO_PREEMPT, 0, 0, 0};
    be16 proto;
    if (user_ctx) {
        // Only the dissection flags may be given.
        if (!range_is_zero(user_ctx, 0, offsetof(bpf_flow_keys, flags)) ||
            !range_is_zero(user_ctx, offsetof(bpf_flow_keys, flags) + sizeof(u32), sizeof(bpf_flow_keys))) {
            ret = -EINVAL;
            goto out;
        }
        flags = user_ctx->flags;
    }
    ctx.flow_keys = &flow_keys;
    ctx.skb = nullptr;
    ctx.data = data;
    ctx.data_end = data + size;
    // The two bytes are copied as they stand, so proto stays in network byte order.
    memcpy(&proto, data + 12, sizeof(proto));

    bpf_test_timer_enter(&t);
    do {
        // Dissection starts at the network header, right after the Ethernet header, with the
        // packet's whole size as the limit.
        retval = bpf_flow_dissect(prog, &ctx, proto, ETH_HLEN, int(size), flags);
    } while (bpf_test_timer_continue(&t, 1, repeat, &ret, &duration));
    bpf_test_timer_leave(&t);
    if (ret < 0)
        goto out;
    // The output data are the dissected keys, not the packet. If they do not fit, -ENOSPC is
    // returned and the context is not copied out.
    ret = bpf_test_finish(kattr, uattr, &flow_keys, nullptr, sizeof(flow_keys), retval, duration);
    if (!ret)
        ret = bpf_ctx_finish(kattr, uattr, user_ctx, sizeof(bpf_flow_keys));
out:
    kfree(user_ctx);
    kfree(data);
    return ret;
}

int bpf_prog_test_run_sk_lookup(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr)
{
    u32 repeat = kattr->test.repeat;
    u32 retval = 0, duration = 0;

    if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
        return -EINVAL;
    if (kattr->test.data_in || kattr->test.data_size_in || kattr->test.data_out || kattr->test.data_size_out)
        return -EINVAL;
    if (!repeat)
        repeat = 1;
    void* ctx_buf = bpf_ctx_init(kattr, sizeof(sk_lookup_md));
    if (IS_ERR(ctx_buf))
        return int(PTR_ERR(ctx_buf));
    // The addresses and ports come from the context, so it is required. A call with only ctx_out
    // gets a zeroed one, passes here and ends as -EAFNOSUPPORT, since family 0 matches no case.
    if (!ctx_buf)
        return -EINVAL;
    auto* user_ctx = static_cast<sk_lookup_md*>(ctx_buf);

    int ret = -EINVAL;
    bpf_prog_array* progs = nullptr;
    bpf_sk_lookup_kern ctx = {};
    bpf_test_timer t = {NO_PREEMPT, 0, 0, 0};
    u64 cookie = 0;
    // The socket pointer of the slot (its first word) and everything after
    // the local port must be zero.
    if (!range_is_zero(user_ctx, 0, 4) ||
        !range_is_zero(user_ctx, offsetof(sk_lookup_md, local_port) + sizeof(u32), sizeof(sk_lookup_md)))
        goto out;
    // The field is wider than the 16-bit port it fills: 65536 would be cut to 0 without this test.
    if (user_ctx->local_port > 65535) {
        ret = -ERANGE;
        goto out;
    }
    ctx.family = u16(user_ctx->family);
    ctx.protocol = u16(user_ctx->protocol);
    ctx.dport = u16(user_ctx->local_port);
    // The remote port is taken in network byte order, while the local port above is a plain
    // number.
    ctx.sport = be16(user_ctx->remote_port);
    switch (ctx.family) {
    case AF_INET:
        // The lookup looks from the receiving side: local is the destination, remote the source.
        ctx.v4.daddr = be32(user_ctx->local_ip4);
        ctx.v4.saddr = be32(user_ctx->remote_ip4);
        break;
    case AF_INET6:
        ctx.v6.daddr = user_ctx->local_ip6;
        ctx.v6.saddr = user_ctx->remote_ip6;
        break;
    default:
        ret = -EAFNOSUPPORT;
        goto out;
    }
    progs = bpf_prog_array_alloc(1, GFP_KERNEL);
    if (!progs) {
        ret = -ENOMEM;
        goto out;
    }
    // sk_lookup_run_array needs an item with a null program behind this one to stop.
    progs->items[0].prog = prog;

    bpf_test_timer_enter(&t);
    do {
        ctx.selected_sk = nullptr;
        retval = sk_lookup_run_array(progs, &ctx);
    } while (bpf_test_timer_continue(&t, 1, repeat, &ret, &duration));
    bpf_test_timer_leave(&t);
    if (ret < 0)
        goto out;

    // Only the last round's selection is left to look at here.
    if (ctx.selected_sk) {
        // A reuseport group's socket is chosen only by the group's own
        // selection, which a test run does not make.
        if (ctx.selected_sk->sk_reuseport && !ctx.no_reuseport) {
            ret = -EOPNOTSUPP;
            goto out;
        }
        cookie = __sock_gen_cookie(ctx.selected_sk);
    }
    // The caller finds the socket's cookie at the start of the context, or 0 when no socket was
    // selected. This has to precede the copy-out by bpf_ctx_finish.
    memcpy(user_ctx, &cookie, sizeof(cookie));
    ret = bpf_test_finish(kattr, uattr, nullptr, nullptr, 0, retval, duration);
    if (!ret)
        ret = bpf_ctx_finish(kattr, uattr, user_ctx, sizeof(sk_lookup_md));
out:
    bpf_prog_array_free(progs);
    kfree(user_ctx);
    return ret;
}

int bpf_prog_test_run_syscall(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr)
{
    void __user* ctx_in = u64_to_bpfptr_addr(kattr->test.ctx_in);
    u32 ctx_size_in = kattr->test.ctx_size_in;
    void* ctx = nullptr;

    // The cpu field is not looked at: the program runs here.
    if (kattr->test.data_in || kattr->test.data_out || kattr->test.ctx_out || kattr->test.duration ||
        kattr->test.repeat || kattr->test.flags || kattr->test.batch_size)
        return -EINVAL;
    // The program may access its context up to max_ctx_offset, so a smaller buffer would let it
    // run past the end. A size of 0 passes only when that offset is 0, and the program then runs
    // with a null context.
    if (ctx_size_in < prog->aux->max_ctx_offset || ctx_size_in > 65535)
        return -EINVAL;
    if (ctx_size_in) {
        ctx = memdup_user(ctx_in, ctx_size_in);
        if (IS_ERR(ctx))
            return int(PTR_ERR(ctx));
    }
    // This kind of read section allows sleeping, which an ordinary RCU one does not. The program
    // runs once, with no repeat loop or timing.
    rcu_read_lock_trace();
    u32 retval = bpf_prog_run(prog, ctx);
    rcu_read_unlock_trace();

    int err = 0;
    // The context goes back to the buffer it came from, which is why ctx_out is refused above. If
    // the verdict cannot be written, the context is not written either.
    if (copy_to_user(&static_cast<union bpf_attr __user*>(uattr)->test.retval, &retval, sizeof(retval)))
        err = -EFAULT;
    else if (ctx_size_in && copy_to_user(ctx_in, ctx, ctx_size_in))
        err = -EFAULT;
    kfree(ctx);
    return err;
}

int bpf_prog_test_run_nf(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr)
{
    struct net* net = caller_net();
    net_device* dev = net->loopback_dev;
    u32 size = kattr->test.data_size_in;
    u32 repeat = kattr->test.repeat;
    u32 retval = 0, duration = 0;

    if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
        return -EINVAL;
    if (size < sizeof(iphdr))
        return -EINVAL;
    void* data = bpf_test_init(kattr, size, size, TEST_NF_HEADROOM, TEST_NF_TAILROOM);
    if (IS_ERR(data))
        return int(PTR_ERR(data));
    if (!repeat)
        repeat = 1;
    void* ctx_buf = bpf_ctx_init(kattr, sizeof(nf_hook_state));
    if (IS_ERR(ctx_buf)) {
        kfree(data);
        return int(PTR_ERR(ctx_buf));
    }
    auto* user_ctx = static_cast<nf_hook_state*>(ctx_buf);

    int ret = -EINVAL;
    sk_buff* skb = nullptr;
    nf_hook_state hook_state = {};
    // Without a context the run is an IPv4 packet at the local-output hook.
    hook_state.pf = NFPROTO_IPV4;
    hook_state.hook = NF_INET_LOCAL_OUT;
    bpf_nf_ctx ctx = {};
    if (user_ctx) {
        // These are kernel pointers, which a caller may not supply. Only pf and hook are taken
        // from the context; the devices are filled in below from the loopback device.
        if (user_ctx->in || user_ctx->out || user_ctx->sk || user_ctx->net || user_ctx->okfn)
            goto out;
        if (user_ctx->pf != NFPROTO_IPV4 && user_ctx->pf != NFPROTO_IPV6)
            goto out;
        // The input device is set where a packet has arrived, the output device where it is about
        // to leave, and both when it is forwarded.
        switch (user_ctx->hook) {
        case NF_INET_PRE_ROUTING:
        case NF_INET_LOCAL_IN:
            hook_state.in = dev;
            break;
        case NF_INET_FORWARD:
            hook_state.in = dev;
            hook_state.out = dev;
            break;
        case NF_INET_LOCAL_OUT:
        case NF_INET_POST_ROUTING:
            hook_state.out = dev;
            break;
        default:
            break;
        }
        hook_state.pf = user_ctx->pf;
        hook_state.hook = user_ctx->hook;
    }

    skb = slab_build_skb(data);
    if (!skb) {
        ret = -ENOMEM;
        goto out;
    }
    // From here kfree_skb releases the buffer; left set, data would be freed a second time at out.
    data = nullptr;  // freed with the packet from here on
    skb_reserve(skb, int(TEST_NF_HEADROOM));
    skb_put(skb, size);

    ret = -EINVAL;
    // For the other hooks the input starts with an Ethernet header, so at least 14 + 20 = 34 bytes
    // are needed; eth_type_trans steps over that header. For local output the input starts with
    // the IP header itself.
    if (hook_state.hook != NF_INET_LOCAL_OUT) {
        if (size < ETH_HLEN + sizeof(iphdr))
            goto out;
        skb->protocol = eth_type_trans(skb, dev);
        if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
            if (hook_state.pf != NFPROTO_IPV4)
                goto out;
        } else if (skb->protocol == cpu_to_be16(ETH_P_IPV6)) {
            // The fixed IPv6 header has 40 bytes, so 14 + 40 = 54 are needed. The packet's
            // protocol must also agree with the family the hook state names.
            if (size < ETH_HLEN + sizeof(ipv6hdr) || hook_state.pf != NFPROTO_IPV6)
                goto out;
        } else {
            ret = -EPROTO;
            goto out;
        }
    } else {
        skb->protocol = cpu_to_be16(hook_state.pf == NFPROTO_IPV4 ? ETH_P_IP : ETH_P_IPV6);
    }
    // Either way the data starts with the network header.
    skb_reset_network_header(skb);

    ctx.state = &hook_state;
    ctx.skb = skb;
    // All rounds run on this one packet, so a program's changes to it carry over to the next
    // round.
    ret = bpf_test_run(prog, &ctx, repeat, &retval, &duration, false);
    if (ret)
        goto out;
    // Just the verdict, the duration and a data size of 0 go out; the packet is not copied back.
    ret = bpf_test_finish(kattr, uattr, nullptr, nullptr, 0, retval, duration);
out:
    // At most one of skb and data owns the buffer here, and the other is null, which its free
    // function ignores.
    kfree(user_ctx);
    kfree_skb(skb);
    kfree(data);
    return ret;
}

}  // namespace orvek
