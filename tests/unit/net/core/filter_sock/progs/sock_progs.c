/* Programs calling the socket and FIB helpers, one per section: a traffic
 * control program that looks up the listener its packet names and assigns
 * it, an XDP program that forwards by the FIB and rewrites the Ethernet
 * header, and a sock_ops program that sets options and callback flags. */
#include <orvek/bpf_abi.h>

#define SEC(name) __attribute__((section(name), used))

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

static void *(*sk_lookup_tcp)(void *ctx, struct bpf_sock_tuple *t, u32 len, u64 netns, u64 flags) = (void *)84;
static long (*sk_release)(void *sk) = (void *)86;
static long (*sk_assign)(void *ctx, void *sk, u64 flags) = (void *)124;
static long (*fib_lookup)(void *ctx, struct bpf_fib_lookup *p, int len, u32 flags) = (void *)69;
static long (*setsockopt)(void *ctx, int level, int opt, void *val, int len) = (void *)49;
static long (*cb_flags_set)(void *ctx, int flags) = (void *)59;

/* The packet starts with the 12-byte IPv4 tuple to look up; the mark
 * gets the assignment's result (0xee without a socket). */
SEC("tc") int tc_assign(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    struct bpf_sock_tuple t = {};

    if (data + 12 > end)
        return 2; /* shot */
    __builtin_memcpy(&t.ipv4, data, 12);
    void *sk = sk_lookup_tcp(skb, &t, sizeof(t.ipv4), -1, 0);
    if (!sk) {
        skb->mark = 0xee;
        return 2;
    }
    long r = sk_assign(skb, sk, 0);
    sk_release(sk);
    skb->mark = (u32)r;
    return r ? 2 : 0;
}

/* An Ethernet frame with an IPv4 header: forwarded by the FIB to the
 * egress device, whose index goes into the first 4 bytes of the frame's
 * payload area, the MAC addresses into its header. */
SEC("xdp") int xdp_forward(struct xdp_md *ctx)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *end = (u8 *)(long)ctx->data_end;
    struct bpf_fib_lookup p = {};

    if (data + 14 + 20 > end)
        return 1; /* drop */
    p.family = 2;
    p.l4_protocol = data[14 + 9];
    p.tot_len = (u16)(data[14 + 2] << 8 | data[14 + 3]);
    __builtin_memcpy(&p.ipv4_src, data + 14 + 12, 4);
    __builtin_memcpy(&p.ipv4_dst, data + 14 + 16, 4);
    p.ifindex = ctx->ingress_ifindex;
    long rc = fib_lookup(ctx, &p, sizeof(p), 0);
    if (rc != 0) {
        data[14 + 8] = (u8)rc; /* the code where the TTL was */
        return 1;
    }
    __builtin_memcpy(data, p.dmac, 6);
    __builtin_memcpy(data + 6, p.smac, 6);
    __builtin_memcpy(data + 14 + 12, &p.ifindex, 4);
    return 3; /* transmit */
}

/* Sets the longest delayed-ACK time and asks for every callback; the
 * helpers' answers go into the reply. */
SEC("sockops") int ops_tune(struct bpf_sock_ops *ops)
{
    int delack = 50000; /* 5 ticks */
    long a = setsockopt(ops, 6, 1003, &delack, sizeof(delack));
    long b = cb_flags_set(ops, 0xff);
    ops->reply = (u32)(a << 16 | (b & 0xffff));
    return 1;
}
