/* One small program per network program type, each in the section its
 * loader names, reading and writing the context fields its type offers. */
#include <orvek/bpf_abi.h>

/* The used attribute keeps each function in the object file although nothing in this file calls
   it. */
#define SEC(name) __attribute__((section(name), used))

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

/* The pointer's constant value is the helper's number, which clang turns into the immediate of a
   call instruction. No function exists at that address. */
static u32 (*get_smp_processor_id)(void) = (void *)8;
static u64 (*ktime_get_coarse_ns)(void) = (void *)160;

/* The first two members of the flow dissector's key record. */
struct flow_keys_head {
    /* These are written through skb->flow_keys, so their order and widths must match the start of
       the real record. */
    u16 nhoff;
    u16 thoff;
};

SEC("socket") int filter_len(struct __sk_buff *skb)
{
    skb->cb[2] = skb->len + skb->protocol;
    /* The cast tests the low byte alone, so a packet of 256 bytes returns 0 as an empty one does. */
    if ((u8)skb->len == 0)
        return 0;
    return skb->len;
}

SEC("tc") int tc_mark(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    /* The walk allows packet reads only below a bound already compared with data_end; without this
       check the loads at 12 and 13 would be refused. */
    if (data + 14 > end)
        return 2; /* shot */
    /* The first byte becomes the high half: 0x08 and 0x00 give 0x0800. */
    skb->mark = data[12] << 8 | data[13];
    skb->tc_classid = get_smp_processor_id();
    if (skb->tstamp_type == 1)
        skb->tstamp = skb->tstamp + 1000;
    skb->priority = skb->hash & 7;
    return 0;
}

SEC("xdp") int xdp_first_byte(struct xdp_md *ctx)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *end = (u8 *)(long)ctx->data_end;

    if (data + 1 > end)
        return 1; /* drop */
    if (data[0] == 0xff && ctx->ingress_ifindex != 1)
        return 1;
    return 2; /* pass */
}

SEC("lwt_xmit") int lwt_mark(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    /* Twenty bytes are proved present, which covers the read at offset 9. */
    if (data + 20 > end)
        return 2;
    skb->mark = data[9];
    skb->cb[0] = get_smp_processor_id();
    return 0;
}

SEC("sockops") int ops_reply(struct bpf_sock_ops *ops)
{
    if (ops->op == 4 && ops->is_fullsock)
        ops->reply = ops->snd_cwnd + (ops->local_port & 1);
    ops->sk_txhash = ops->remote_ip4 ^ ops->args[1];
    return ops->bytes_received != 0;
}

SEC("sk_skb") int skb_verdict(struct __sk_buff *skb)
{
    if (skb->family == 2 && skb->remote_ip4 != 0)
        skb->priority = skb->local_port;
    skb->tc_index = skb->len;
    return 1;
}

SEC("sk_msg") int msg_verdict(struct sk_msg_md *msg)
{
    u8 *data = msg->data;
    u8 *end = msg->data_end;
    struct bpf_sock *sk = msg->sk;

    if (data + 1 > end)
        return 1;
    /* The socket pointer is followed without a null check, which the walk accepts for this type,
       unlike a traffic-control program's packet socket. */
    if (sk->family != msg->family || sk->dst_port == 0)
        return 0;
    return data[0] != 0 && msg->size > 1;
}

SEC("sk_reuseport") int reuseport_hash(struct sk_reuseport_md *md)
{
    if (md->len < 20 || md->eth_protocol != 0x0008)
        return 0;
    return (md->hash & 1) || md->bind_inany;
}

SEC("flow_dissector") int dissect(struct __sk_buff *skb)
{
    struct flow_keys_head *keys = (struct flow_keys_head *)skb->flow_keys;
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    if (data + 14 > end)
        return -1;
    keys->nhoff = 14;
    /* This is 14 + 20, the end of an IPv4 header without options; the packet itself is not
       consulted. */
    keys->thoff = 34;
    return 0;
}

SEC("sk_lookup") int lookup_port(struct sk_lookup_md *ctx)
{
    if (ctx->protocol != 6 || ctx->local_port != 80)
        return 1;
    /* The clock helper is called only when remote_port is nonzero. */
    return ctx->remote_port != 0 && ktime_get_coarse_ns() != 0;
}
