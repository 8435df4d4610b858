// Test runs of socket-buffer programs: the packet, the __sk_buff context
// in and out, and the dummy socket of protocol "bpf_dummy".
#include "test_run.h"

#include <orvek/bpf_test_run.h>
#include <orvek/bug.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/filter.h>
#include <orvek/ip.h>
#include <orvek/ip6_fib.h>
#include <orvek/iphdr.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// A socket-buffer program is run here on a packet built from the caller's test attributes.
// bpf_prog_test_run_skb wraps the packet memory in an skb with a temporary socket, applies the
// optional context through convert___skb_to_skb, runs the program, and reports the resulting state
// through convert_skb_to___skb. Classifier and action programs get the Ethernet header pushed back
// before the context is applied, the others only after the run, so skb->len differs by 14 between
// the two groups during the run.
constexpr u32 TEST_SKB_HEADROOM = 64 + 2;  // the usual pad and IP alignment
constexpr u32 TEST_SKB_TAILROOM = SKB_SHINFO_SIZE;
constexpr u32 TEST_SKB_WIRE_LEN_MAX = 65536;
constexpr u32 TEST_SKB_GSO_SEGS_MAX = 65535;

// The protocol of the throw-away socket a test packet belongs to. The
// object is at least a whole socket record wherever that is larger than
// the usual 504 bytes.
constinit proto bpf_dummy_proto = {
    .obj_size = sizeof(struct sock) > 504 ? u32(sizeof(struct sock)) : 504,
    .name = "bpf_dummy",
};

// Gives the offset just past field f, where the next must-be-zero range begins.
#define TEST_SKB_END(f) (offsetof(__sk_buff, f) + sizeof(__sk_buff::f))

bpf_skb_data_end* skb_bpf_cb(sk_buff* skb) { return reinterpret_cast<bpf_skb_data_end*>(skb->cb); }

// A null context succeeds and leaves the skb untouched. Values are stored between the checks, so a
// late -EINVAL leaves the skb partly filled and the caller has to discard it.
int convert___skb_to_skb(sk_buff* skb, const __sk_buff* __skb)
{
    if (!__skb)
        return 0;
    // Only the fields a test may set may be non-zero.
    if (!range_is_zero(__skb, 0, offsetof(__sk_buff, mark)) ||
        !range_is_zero(__skb, TEST_SKB_END(mark), offsetof(__sk_buff, priority)) ||
        !range_is_zero(__skb, TEST_SKB_END(ifindex), offsetof(__sk_buff, cb)) ||
        !range_is_zero(__skb, TEST_SKB_END(cb), offsetof(__sk_buff, tstamp)) ||
        !range_is_zero(__skb, TEST_SKB_END(gso_segs), offsetof(__sk_buff, gso_size)) ||
        !range_is_zero(__skb, TEST_SKB_END(gso_size), offsetof(__sk_buff, hwtstamp)) ||
        !range_is_zero(__skb, TEST_SKB_END(hwtstamp), sizeof(__sk_buff)))
        return -EINVAL;
    struct qdisc_skb_cb* cb = &skb_bpf_cb(skb)->qdisc_cb;
    skb->mark = __skb->mark;
    skb->priority = __skb->priority;
    skb->iif = int(__skb->ingress_ifindex);
    skb->tstamp = s64(__skb->tstamp);
    memcpy(cb->data, __skb->cb, sizeof(cb->data));
    // Zero means no wire length was given. A 60-byte frame has skb->len 60 for a classifier but 46
    // for a program without the Ethernet header, so a wire_len of 50 is refused for the first and
    // accepted for the second.
    if (!__skb->wire_len) {
        cb->pkt_len = skb->len;
    } else {
        if (__skb->wire_len < skb->len || __skb->wire_len > TEST_SKB_WIRE_LEN_MAX)
            return -EINVAL;
        cb->pkt_len = __skb->wire_len;
    }
    // The shared info keeps the count in 16 bits; without this bound 65536 would be stored as 0.
    if (__skb->gso_segs > TEST_SKB_GSO_SEGS_MAX)
        return -EINVAL;
    skb_shinfo(skb)->gso_segs = u16(__skb->gso_segs);
    skb_shinfo(skb)->gso_size = u16(__skb->gso_size);
    skb_shinfo(skb)->hw_tstamp = __skb->hwtstamp;
    return 0;
}

// Counterpart of convert___skb_to_skb, used after a successful run. gso_size is not written back,
// so the context keeps the value it came in with.
void convert_skb_to___skb(sk_buff* skb, __sk_buff* __skb)
{
    if (!__skb)
        return;
    struct qdisc_skb_cb* cb = &skb_bpf_cb(skb)->qdisc_cb;
    __skb->mark = skb->mark;
    __skb->priority = skb->priority;
    __skb->ingress_ifindex = u32(skb->iif);
    __skb->ifindex = u32(skb->dev->ifindex);
    __skb->tstamp = u64(skb->tstamp);
    memcpy(__skb->cb, cb->data, sizeof(cb->data));
    __skb->wire_len = cb->pkt_len;
    __skb->gso_segs = skb_shinfo(skb)->gso_segs;
    __skb->hwtstamp = skb_shinfo(skb)->hw_tstamp;
}

}  // namespace

int bpf_prog_test_run_skb(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr)
{
    bool is_l2 = false, is_direct_pkt_access = false;
    struct net* net = current->nsproxy->net_ns;
    net_device* dev = net->loopback_dev;
    u32 size = kattr->test.data_size_in;
    u32 repeat = kattr->test.repeat;
    u32 retval = 0, duration = 0;
    int hh_len = ETH_HLEN;

    if ((kattr->test.flags & ~BPF_F_TEST_SKB_CHECKSUM_COMPLETE) || kattr->test.cpu || kattr->test.batch_size)
        return -EINVAL;
    // eth_type_trans below takes a whole Ethernet header off the front, so 14 bytes pass and 13 do
    // not.
    if (size < ETH_HLEN)
        return -EINVAL;
    void* data = bpf_test_init(kattr, size, size, TEST_SKB_HEADROOM, TEST_SKB_TAILROOM);
    if (IS_ERR(data))
        return int(PTR_ERR(data));
    void* ctx_buf = bpf_ctx_init(kattr, sizeof(__sk_buff));
    if (IS_ERR(ctx_buf)) {
        kfree(data);
        return int(PTR_ERR(ctx_buf));
    }
    auto* ctx = static_cast<__sk_buff*>(ctx_buf);

    switch (prog->type) {
    case BPF_PROG_TYPE_SCHED_CLS:
    case BPF_PROG_TYPE_SCHED_ACT:
        is_l2 = true;
        [[fallthrough]];
    case BPF_PROG_TYPE_LWT_IN:
    case BPF_PROG_TYPE_LWT_OUT:
    case BPF_PROG_TYPE_LWT_XMIT:
        is_direct_pkt_access = true;
        break;
    default:
        break;
    }

    struct sock* sk = sk_alloc(net, AF_UNSPEC, GFP_USER, &bpf_dummy_proto, 1);
    if (!sk) {
        kfree(data);
        kfree(ctx);
        return -ENOMEM;
    }
    sock_init_data(nullptr, sk);

    // Once this succeeds the skb owns data, and kfree_skb releases both. Up to here each failure
    // has to free the pieces by hand.
    sk_buff* skb = slab_build_skb(data);
    if (!skb) {
        kfree(data);
        kfree(ctx);
        sk_free(sk);
        return -ENOMEM;
    }
    skb->sk = sk;
    skb_reserve(skb, int(TEST_SKB_HEADROOM));
    skb_put(skb, size);

    int ret = 0;
    // Indexes 0 and 1 stay on the loopback device, for which no reference is taken. A failed
    // lookup leaves dev null, which is why the exit path tests it before dev_put.
    if (ctx && ctx->ifindex > 1) {
        dev = dev_get_by_index(net, int(ctx->ifindex));
        if (!dev) {
            ret = -ENODEV;
            goto out;
        }
    }
    // This sets skb->dev and pulls the Ethernet header, so the network header reset that follows
    // lands on the IP header.
    skb->protocol = eth_type_trans(skb, dev);
    skb_reset_network_header(skb);

    if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
        // The addresses are read straight from the header, so it must be complete: an IPv4 frame
        // needs at least 14 + 20 = 34 bytes, an IPv6 one 14 + 40 = 54.
        if (skb_headlen(skb) < sizeof(iphdr)) {
            ret = -EINVAL;
            goto out;
        }
        sk->sk_family = AF_INET;
        sk->sk_rcv_saddr = ip_hdr(skb)->saddr;
        sk->sk_daddr = ip_hdr(skb)->daddr;
    } else if (skb->protocol == cpu_to_be16(ETH_P_IPV6)) {
        if (skb_headlen(skb) < sizeof(ipv6hdr)) {
            ret = -EINVAL;
            goto out;
        }
        sk->sk_family = AF_INET6;
        memcpy(sk->sk_v6_rcv_saddr, &ipv6_hdr(skb)->saddr, 16);
        memcpy(sk->sk_v6_daddr, &ipv6_hdr(skb)->daddr, 16);
    }

    if (is_l2)
        skb_push(skb, unsigned(hh_len));
    if (is_direct_pkt_access)
        bpf_compute_data_pointers(skb);

    // The header push has to come first, because the wire length is checked against the skb->len
    // the program will see.
    ret = convert___skb_to_skb(skb, ctx);
    if (ret)
        goto out;

    // The sum runs from the network header to the end. A program that changes those bytes must
    // keep skb->csum in step, or the comparison after the run fails with -EBADMSG.
    if (kattr->test.flags & BPF_F_TEST_SKB_CHECKSUM_COMPLETE) {
        int off = skb_network_offset(skb);
        skb->csum = skb_checksum(skb, off, int(skb->len) - off, 0);
        skb->ip_summed = CHECKSUM_COMPLETE;
    }

    if (prog->type == BPF_PROG_TYPE_LWT_XMIT) {
        if (!READ_ONCE(ipv6_bpf_stub)) {
            pr_warn_once("Please test this program with the IPv6 module loaded\n");
            ret = -EOPNOTSUPP;
            goto out;
        }
        dst_entry* null_dst = &net->ipv6.ip6_null_entry->dst;
        // The skb takes over this reference and drops it when it is freed.
        dst_hold(null_dst);
        skb_dst_set(skb, null_dst);
    }

    ret = bpf_test_run(prog, skb, repeat, &retval, &duration, false);
    if (ret)
        goto out;

    if (!is_l2) {
        // The output always starts with an Ethernet header, all zero here.
        if (int(skb_headroom(skb)) < hh_len) {
            // The program may have used up the head room. Sixteen more bytes are enough for the
            // 14-byte header pushed next.
            if (pskb_expand_head(skb, 16, 0, GFP_USER)) {
                ret = -ENOMEM;
                goto out;
            }
        }
        memset(skb_push(skb, unsigned(hh_len)), 0, unsigned(hh_len));
    }

    if (kattr->test.flags & BPF_F_TEST_SKB_CHECKSUM_COMPLETE) {
        // The offset is taken again because the push above may have moved the start of data: it is
        // then 14 rather than 0, and the zero header stays out of the sum.
        int off = skb_network_offset(skb);
        __wsum csum = skb_checksum(skb, off, int(skb->len) - off, 0);
        // Folding is needed because unequal 32-bit sums can stand for the same checksum:
        // 0x00010000 and 0x00000001 both fold to 0xFFFE.
        if (csum_fold(skb->csum) != csum_fold(csum)) {
            ret = -EBADMSG;
            goto out;
        }
    }

    convert_skb_to___skb(skb, ctx);
    size = skb->len;
    // The packet is expected to stay linear; only its head could be copied.
    if (WARN_ON_ONCE(skb_is_nonlinear(skb)))
        size = skb_headlen(skb);
    ret = bpf_test_finish(kattr, uattr, skb->data, nullptr, size, retval, duration);
    if (!ret)
        ret = bpf_ctx_finish(kattr, uattr, ctx, sizeof(__sk_buff));
out:
    if (dev && dev != net->loopback_dev)
        dev_put(dev);
    kfree_skb(skb);
    sk_free(sk);
    kfree(ctx);
    return ret;
}

}  // namespace orvek
