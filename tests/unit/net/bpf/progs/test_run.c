/* The programs the test-run tests run: each rewrites or reports what its
 * hook gives it, so that the outputs can be compared with frames built
 * independently. */
#include <orvek/bpf_abi.h>

#define SEC(name) __attribute__((section(name), used))

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

/* The flow dissector's key record, as programs see it. */
struct flow_keys {
    u16 nhoff;
    u16 thoff;
    u16 addr_proto;
    u8 is_frag;
    u8 is_first_frag;
    u8 is_encap;
    u8 ip_proto;
    u16 n_proto;
    u16 sport;
    u16 dport;
    u32 ipv4_src;
    u32 ipv4_dst;
    u32 pad[6];
    u32 flags;
    u32 flow_label;
};

static inline u16 bswap16(u16 v) { return (u16)(v << 8 | v >> 8); }

/* A 16-bit ones'-complement checksum after one 16-bit word of what it covers
 * went from old to new (both in network order). */
static inline u16 csum_replace2(u16 check, u16 old, u16 new)
{
    u32 sum = (u16)~check;
    sum += (u16)~old;
    sum += new;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

/* TTL one lower and UDP port 5000 turned into 5001, both checksums fixed:
 * the frame then equals one built with those values. */
SEC("tc") int tc_rewrite(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    if (data + 42 > end)
        return 2;
    if (data[12] != 0x08 || data[13] != 0x00 || data[14] != 0x45 || data[23] != 17)
        return 2;
    u16 *ttl_word = (u16 *)(data + 22);
    u16 old = *ttl_word;
    data[22] -= 1;
    u16 *ip_check = (u16 *)(data + 24);
    *ip_check = csum_replace2(*ip_check, old, *ttl_word);
    u16 *dport = (u16 *)(data + 36);
    u16 *udp_check = (u16 *)(data + 40);
    if (*dport == bswap16(5000)) {
        u16 new = bswap16(5001);
        if (*udp_check)
            *udp_check = csum_replace2(*udp_check, *dport, new);
        *dport = new;
    }
    skb->mark = 7;
    skb->cb[0] = skb->cb[0] + 1;
    return 0;
}

/* The TTL lowered with no checksum fixed. */
SEC("tc") int tc_ttl_nofix(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    if (data + 34 > end)
        return 2;
    data[22] -= 1;
    return 0;
}

/* A socket filter: the length it sees (from the network header). */
SEC("socket") int filter_len(struct __sk_buff *skb)
{
    return skb->len;
}

/* Swaps the Ethernet addresses and passes; with metadata, returns its
 * first byte plus 100 instead. */
SEC("xdp") int xdp_swap(struct xdp_md *ctx)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *meta = (u8 *)(long)ctx->data_meta;
    u8 *end = (u8 *)(long)ctx->data_end;

    if (data + 14 > end)
        return 1;
    for (int i = 0; i < 6; i++) {
        u8 t = data[i];
        data[i] = data[6 + i];
        data[6 + i] = t;
    }
    if (meta + 1 <= data)
        return 100 + meta[0];
    return 2;
}

/* IPv4 over Ethernet with its transport ports. */
SEC("flow_dissector") int fd_ipv4(struct __sk_buff *skb)
{
    struct flow_keys *keys = (struct flow_keys *)skb->flow_keys;
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    u32 nh = keys->nhoff;

    if (nh != 14 || data + 14 + 24 > end)
        return -1;
    u8 *ip = data + 14;
    if ((ip[0] >> 4) != 4 || (ip[0] & 15) != 5)
        return -1;
    keys->addr_proto = 0x0008;
    keys->ip_proto = ip[9];
    keys->ipv4_src = *(u32 *)(ip + 12);
    keys->ipv4_dst = *(u32 *)(ip + 16);
    keys->thoff = 34;
    keys->sport = *(u16 *)(ip + 20);
    keys->dport = *(u16 *)(ip + 22);
    keys->flow_label = keys->flags;
    return 0;
}

/* Passes, except lookups for local port 7, which it drops. */
SEC("sk_lookup") int lookup_pass(struct sk_lookup_md *ctx)
{
    if (ctx->local_port == 7)
        return 0;
    return 1;
}
