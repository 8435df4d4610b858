/*
 * The network programs of the board's networking BPF check and of the XDP
 * forwarding benchmark: XDP verdicts by UDP port, an XDP forwarder through
 * the FIB lookup helper, socket lookups and a destination rewrite from
 * traffic control, a VLAN tag pop in XDP, a hand-off of UDP datagrams to
 * a CPU map's thread and that entry's own program, one short program of
 * each other network type whose test-run output the check compares, the
 * tcx programs (counters recording their run order and verdicts, a
 * rewrite, redirects, a redirect loop and the realms of a datagram's
 * route) and two netfilter programs.
 */
#include "bpf_prog.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

/* Checksum helper flags: field size in the low bits, pseudo-header. */
#define CSUM_SIZE4 4
#define CSUM_PSEUDO_HDR 0x10
/* The current network namespace for the socket lookups. */
#define CURRENT_NETNS ((u64)-1)

static long (*bpf_fib_lookup)(void *ctx, struct bpf_fib_lookup *params, int len, u32 flags) =
    (void *)BPF_FUNC_fib_lookup;
static long (*bpf_redirect)(u32 ifindex, u64 flags) = (void *)BPF_FUNC_redirect;
static long (*bpf_redirect_neigh)(u32 ifindex, struct bpf_redir_neigh *params, int plen, u64 flags) =
    (void *)BPF_FUNC_redirect_neigh;
static long (*bpf_redirect_peer)(u32 ifindex, u64 flags) = (void *)BPF_FUNC_redirect_peer;
static long (*bpf_redirect_map)(void *map, u64 key, u64 flags) = (void *)BPF_FUNC_redirect_map;
static long (*bpf_xdp_adjust_head)(struct xdp_md *ctx, int delta) = (void *)BPF_FUNC_xdp_adjust_head;
static struct bpf_sock *(*bpf_sk_lookup_tcp)(void *ctx, struct bpf_sock_tuple *tuple, u32 size, u64 netns,
                                             u64 flags) = (void *)BPF_FUNC_sk_lookup_tcp;
static struct bpf_sock *(*bpf_sk_lookup_udp)(void *ctx, struct bpf_sock_tuple *tuple, u32 size, u64 netns,
                                             u64 flags) = (void *)BPF_FUNC_sk_lookup_udp;
static long (*bpf_sk_release)(void *sk) = (void *)BPF_FUNC_sk_release;
static long (*bpf_skb_store_bytes)(struct __sk_buff *skb, u32 off, const void *from, u32 len, u64 flags) =
    (void *)BPF_FUNC_skb_store_bytes;
static long (*bpf_l3_csum_replace)(struct __sk_buff *skb, u32 off, u64 from, u64 to, u64 flags) =
    (void *)BPF_FUNC_l3_csum_replace;
static long (*bpf_l4_csum_replace)(struct __sk_buff *skb, u32 off, u64 from, u64 to, u64 flags) =
    (void *)BPF_FUNC_l4_csum_replace;
static u32 (*bpf_get_route_realm)(struct __sk_buff *skb) = (void *)BPF_FUNC_get_route_realm;

/* Verdict counters of xdp_verdict, by verdict (0 .. 4); 32 bits, as the
 * board's JIT has no 64-bit atomic add. */
struct bpf_map_def SEC("maps") verdicts = {BPF_MAP_TYPE_ARRAY, 4, 4, 5, 0};
/* What the last FIB lookup gave: [0] its code, [1] the egress index, [2] the
 * MTU field. */
struct bpf_map_def SEC("maps") fib_out = {BPF_MAP_TYPE_ARRAY, 4, 8, 3, 0};
/* What the last socket lookup found: [0] 1 when found, [1] family, [2]
 * type, [3] protocol, [4] state, [5] local port, [6] remote port. */
struct bpf_map_def SEC("maps") sk_out = {BPF_MAP_TYPE_ARRAY, 4, 8, 7, 0};
/* The device xdp_verdict redirects port 9004 to, in slot 0 (4-byte values:
 * the device index alone). */
struct bpf_map_def SEC("maps") tx_ports = {BPF_MAP_TYPE_DEVMAP, 4, 4, 1, 0};

static void put(void *map, u32 key, u64 value)
{
    u64 *slot = bpf_map_lookup_elem(map, &key);
    if (slot)
        *slot = value;
}

/* IPv4 UDP frames by destination port: 9001 dropped, 9002 aborted, 9003
 * redirected to the device whose index the .data word holds, 9004 to the
 * device in slot 0 of tx_ports (passed when the slot is empty), anything
 * else passed. Each verdict is counted. */
volatile u32 redirect_ifindex = 0;

SEC("xdp") int xdp_verdict(struct xdp_md *ctx)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *end = (u8 *)(long)ctx->data_end;
    int verdict = XDP_PASS;

    if (data + 38 <= end && data[12] == 0x08 && data[13] == 0x00 && data[14] == 0x45 && data[23] == 17) {
        u16 dport = (u16)(data[36] << 8 | data[37]);
        if (dport == 9001)
            verdict = XDP_DROP;
        else if (dport == 9002)
            verdict = XDP_ABORTED;
        else if (dport == 9003)
            verdict = (int)bpf_redirect(redirect_ifindex, 0);
        else if (dport == 9004)
            verdict = (int)bpf_redirect_map(&tx_ports, 0, XDP_PASS);
    }
    u32 key = (u32)verdict;
    u32 *count = bpf_map_lookup_elem(&verdicts, &key);
    if (count)
        __sync_fetch_and_add(count, 1);
    return verdict;
}

/* Forwards an IPv4 frame as a router does: the FIB lookup helper from the
 * receiving device, the TTL one lower with the header checksum fixed, the
 * next hop's and the egress device's addresses as destination and source.
 * Answers the FIB code, or -1 when the frame is no IPv4 frame. */
static __attribute__((always_inline)) int fib_forward(struct xdp_md *ctx, u32 *egress)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *end = (u8 *)(long)ctx->data_end;

    if (data + 34 > end || data[12] != 0x08 || data[13] != 0x00 || (data[14] & 0xf0) != 0x40)
        return -1;
    if (data[22] <= 1)
        return -1;
    struct bpf_fib_lookup f;
    __builtin_memset(&f, 0, sizeof f);
    f.family = 2;
    f.tos = data[15];
    f.l4_protocol = data[23];
    f.tot_len = (u16)(data[16] << 8 | data[17]);
    __builtin_memcpy(&f.ipv4_src, data + 26, 4);
    __builtin_memcpy(&f.ipv4_dst, data + 30, 4);
    f.ifindex = ctx->ingress_ifindex;
    long rc = bpf_fib_lookup(ctx, &f, sizeof f, 0);
    put(&fib_out, 0, (u64)rc);
    put(&fib_out, 1, f.ifindex);
    put(&fib_out, 2, f.mtu_result);
    if (rc != BPF_FIB_LKUP_RET_SUCCESS)
        return (int)rc;
    /* TTL is the high byte of its 16-bit word: the checksum takes 0x0100. */
    u32 check = (u32)(data[24] << 8 | data[25]) + 0x0100;
    check += check >> 16;
    data[24] = (u8)(check >> 8);
    data[25] = (u8)check;
    data[22] -= 1;
    __builtin_memcpy(data, f.dmac, 6);
    __builtin_memcpy(data + 6, f.smac, 6);
    *egress = f.ifindex;
    return 0;
}

/* The forwarder sending the frame back out of the device it came from. */
SEC("xdp") int xdp_fib_tx(struct xdp_md *ctx)
{
    u32 egress = 0;
    return fib_forward(ctx, &egress) == 0 ? XDP_TX : XDP_PASS;
}

/* The forwarder redirecting the frame to the egress device. */
SEC("xdp") int xdp_fib_redirect(struct xdp_md *ctx)
{
    u32 egress = 0;
    if (fib_forward(ctx, &egress) != 0)
        return XDP_PASS;
    return (int)bpf_redirect(egress, 0);
}

/* An 802.1Q-tagged frame loses its tag: the addresses move 4 bytes up and
 * the head follows them. Untagged frames pass unchanged. */
SEC("xdp") int xdp_vlan_pop(struct xdp_md *ctx)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *end = (u8 *)(long)ctx->data_end;

    if (data + 18 > end || data[12] != 0x81 || data[13] != 0x00)
        return XDP_PASS;
    u8 macs[12];
    __builtin_memcpy(macs, data, 12);
    __builtin_memcpy(data + 4, macs, 12);
    if (bpf_xdp_adjust_head(ctx, 4))
        return XDP_ABORTED;
    return XDP_PASS;
}

/* The TCP or UDP socket an IPv4 frame is for, looked up in this namespace
 * by its tuple; what was found goes to sk_out. Answers 1 when found. */
/* The CPU map of xdp_to_cpu: its one entry's thread receives the frames. */
struct bpf_map_def SEC("maps") cpu_map = {BPF_MAP_TYPE_CPUMAP, 4, 8, 1, 0};
/* Frames the CPU entry's program saw: [0] all, [1] those to port 9011,
 * which it drops. */
struct bpf_map_def SEC("maps") cpu_seen = {BPF_MAP_TYPE_ARRAY, 4, 4, 2, 0};

static __attribute__((always_inline)) int udp_dport(struct xdp_md *ctx)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *end = (u8 *)(long)ctx->data_end;
    if (data + 38 > end || data[12] != 0x08 || data[13] != 0x00 || data[14] != 0x45 || data[23] != 17)
        return -1;
    return data[36] << 8 | data[37];
}

/* UDP datagrams to ports 9010 and 9011 go to the CPU map's entry (passed
 * when the slot is empty); anything else passes. */
SEC("xdp") int xdp_to_cpu(struct xdp_md *ctx)
{
    int dport = udp_dport(ctx);
    if (dport == 9010 || dport == 9011)
        return (int)bpf_redirect_map(&cpu_map, 0, XDP_PASS);
    return XDP_PASS;
}

/* The CPU entry's program, run by the entry's thread: counts, drops what
 * goes to port 9011. */
SEC("xdp/cpumap") int xdp_cpu_entry(struct xdp_md *ctx)
{
    u32 key = 0;
    u32 *count = bpf_map_lookup_elem(&cpu_seen, &key);
    if (count)
        __sync_fetch_and_add(count, 1);
    if (udp_dport(ctx) != 9011)
        return XDP_PASS;
    key = 1;
    count = bpf_map_lookup_elem(&cpu_seen, &key);
    if (count)
        __sync_fetch_and_add(count, 1);
    return XDP_DROP;
}

SEC("tc") int tc_sk_lookup(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    struct bpf_sock_tuple t;

    if (data + 38 > end || data[12] != 0x08 || data[13] != 0x00 || data[14] != 0x45)
        return -1;
    __builtin_memcpy(&t.ipv4.saddr, data + 26, 4);
    __builtin_memcpy(&t.ipv4.daddr, data + 30, 4);
    __builtin_memcpy(&t.ipv4.sport, data + 34, 2);
    __builtin_memcpy(&t.ipv4.dport, data + 36, 2);
    struct bpf_sock *sk;
    if (data[23] == 6)
        sk = bpf_sk_lookup_tcp(skb, &t, sizeof t.ipv4, CURRENT_NETNS, 0);
    else if (data[23] == 17)
        sk = bpf_sk_lookup_udp(skb, &t, sizeof t.ipv4, CURRENT_NETNS, 0);
    else
        return -1;
    if (!sk) {
        put(&sk_out, 0, 0);
        return 0;
    }
    put(&sk_out, 0, 1);
    put(&sk_out, 1, sk->family);
    put(&sk_out, 2, sk->type);
    put(&sk_out, 3, sk->protocol);
    put(&sk_out, 4, sk->state);
    put(&sk_out, 5, sk->src_port);
    put(&sk_out, 6, sk->dst_port);
    bpf_sk_release(sk);
    return 1;
}

/* Destination NAT of UDP to 10.1.0.2: the address becomes 10.2.0.3 with
 * the IPv4 and the UDP checksums fixed by the checksum helpers. */
SEC("tc") int tc_dnat(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    if (data + 42 > end || data[12] != 0x08 || data[13] != 0x00 || data[14] != 0x45 || data[23] != 17)
        return 0;
    static const u8 to[4] = {10, 2, 0, 3};
    u32 old, new;
    if (data[30] != 10 || data[31] != 1 || data[32] != 0 || data[33] != 2)
        return 0;
    /* Both in network order, as the packet holds them. */
    __builtin_memcpy(&old, data + 30, 4);
    __builtin_memcpy(&new, to, 4);
    if (bpf_l4_csum_replace(skb, 14 + 20 + 6, old, new, CSUM_PSEUDO_HDR | CSUM_SIZE4) ||
        bpf_l3_csum_replace(skb, 14 + 10, old, new, CSUM_SIZE4) || bpf_skb_store_bytes(skb, 14 + 16, &new, 4, 0))
        return 2;
    return 0;
}

/* One short program per remaining network type. */

SEC("socket") int sock_len(struct __sk_buff *skb) { return (int)skb->len; }

SEC("tc") int tc_mark(struct __sk_buff *skb)
{
    skb->mark = 0x1234;
    skb->priority = 7;
    skb->cb[2] = skb->len;
    return 0;
}

SEC("action") int act_shot(struct __sk_buff *skb) { return skb->protocol == 0x0800 ? 2 : 0; }

SEC("lwt_in") int lwt_in_len(struct __sk_buff *skb) { return (int)skb->len; }

SEC("lwt_out") int lwt_out_proto(struct __sk_buff *skb) { return (int)skb->protocol; }

SEC("lwt_xmit") int lwt_xmit_len(struct __sk_buff *skb) { return (int)skb->len; }

/* A stream verdict program: its type has no test run. */
SEC("sk_skb/stream_verdict") int skb_verdict(struct __sk_buff *skb) { return skb->len ? 1 : 0; }

/* The flow keys of an IPv4 TCP or UDP packet. */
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

SEC("flow_dissector") int flow_ipv4(struct __sk_buff *skb)
{
    struct flow_keys *keys = (struct flow_keys *)(long)skb->flow_keys;
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    u32 nh = keys->nhoff;

    if (nh > 64)
        return -1;
    u8 *ip = data + nh;
    if (ip + 24 > end || (ip[0] & 0xf0) != 0x40)
        return -1;
    u32 ihl = (u32)(ip[0] & 15) * 4;
    if (ihl != 20)
        return -1;
    keys->addr_proto = 0x0800;
    keys->ip_proto = ip[9];
    __builtin_memcpy(&keys->ipv4_src, ip + 12, 4);
    __builtin_memcpy(&keys->ipv4_dst, ip + 16, 4);
    keys->thoff = (u16)(nh + ihl);
    __builtin_memcpy(&keys->sport, ip + 20, 2);
    __builtin_memcpy(&keys->dport, ip + 22, 2);
    return 0;
}

/* The socket lookup context as the programs see it. */
struct sk_lookup {
    u64 sk;
    u32 family;
    u32 protocol;
    u32 remote_ip4;
    u32 remote_ip6[4];
    u32 remote_port;
    u32 local_ip4;
    u32 local_ip6[4];
    u32 local_port;
    u32 ingress_ifindex;
};

/* Drops connections to port 7777, passes the rest, choosing no socket. */
SEC("sk_lookup") int sk_lookup_port(struct sk_lookup *ctx) { return ctx->local_port == 7777 ? 0 : 1; }

/* ---- tcx: the traffic-control hooks of devices ---- */

/* Counters of the tcx programs, 32 bits each: [0] .. [3] runs of tcx_a ..
 * tcx_d, [4] rewrites, [5] redirects from lo, [6] datagrams seen at dummy1's
 * ingress, [7] runs of the redirect loop, [8] the run order of the last
 * datagram, one hex digit per program (a 1, b 2, c 3, d 4), [9] peer
 * redirects, [10] the realms of the last datagram to 9130 that tcx_realm
 * saw, [11] how many it saw. */
struct bpf_map_def SEC("maps") tcx_counts = {BPF_MAP_TYPE_ARRAY, 4, 4, 16, 0};
/* The devices the redirects go to: [0] by lo's egress, [1] by lo's egress
 * into the receive side, [2] by the loop. */
struct bpf_map_def SEC("maps") tcx_conf = {BPF_MAP_TYPE_ARRAY, 4, 4, 4, 0};

#define TCX_ORDER 8

/* The UDP destination port of an IPv4 frame, or 0. */
static __attribute__((always_inline)) u32 tcx_udp_port(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    if (data + 38 > end || data[12] != 0x08 || data[13] != 0x00 || data[14] != 0x45 || data[23] != 17)
        return 0;
    return (u32)(data[36] << 8 | data[37]);
}

static __attribute__((always_inline)) void tcx_count(u32 slot)
{
    u32 *count = bpf_map_lookup_elem(&tcx_counts, &slot);
    if (count)
        __sync_fetch_and_add(count, 1);
}

static __attribute__((always_inline)) u32 tcx_target(u32 key)
{
    u32 *ifindex = bpf_map_lookup_elem(&tcx_conf, &key);
    return ifindex ? *ifindex : 0;
}

/* One run of program number id on a datagram to ports 9100 .. 9109:
 * counted, and appended to the run order. */
static __attribute__((always_inline)) int tcx_ran(struct __sk_buff *skb, u32 id)
{
    u32 port = tcx_udp_port(skb);
    if (port < 9100 || port > 9109)
        return 0;
    tcx_count(id - 1);
    u32 key = TCX_ORDER;
    u32 *order = bpf_map_lookup_elem(&tcx_counts, &key);
    if (order)
        *order = *order << 4 | id;
    return (int)port;
}

SEC("tcx/ingress") int tcx_a(struct __sk_buff *skb)
{
    tcx_ran(skb, 1);
    return TCX_NEXT;
}

/* Drops what goes to 9101, lets what goes to 9102 through at once. */
SEC("tcx/ingress") int tcx_b(struct __sk_buff *skb)
{
    int port = tcx_ran(skb, 2);
    if (port == 9101)
        return TCX_DROP;
    if (port == 9102)
        return TCX_PASS;
    return TCX_NEXT;
}

SEC("tcx/ingress") int tcx_c(struct __sk_buff *skb)
{
    tcx_ran(skb, 3);
    return TCX_NEXT;
}

SEC("tcx/ingress") int tcx_d(struct __sk_buff *skb)
{
    tcx_ran(skb, 4);
    return TCX_NEXT;
}

/* A UDP datagram to 9110 goes to 9111, the first two bytes of its payload
 * in capitals: both 16-bit words changed with their UDP checksum fixed by
 * the checksum helper first, then stored. */
SEC("tcx/egress") int tcx_rewrite(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;

    if (tcx_udp_port(skb) != 9110 || data + 44 > end)
        return TCX_NEXT;
    u16 port, word;
    __builtin_memcpy(&port, data + 36, 2);
    __builtin_memcpy(&word, data + 42, 2);
    u16 new_port = port, new_word = word & (u16)~0x2020;
    ((u8 *)&new_port)[1] = (u8)(9111 & 0xff);
    ((u8 *)&new_port)[0] = (u8)(9111 >> 8);
    if (bpf_l4_csum_replace(skb, 14 + 20 + 6, port, new_port, 2) ||
        bpf_l4_csum_replace(skb, 14 + 20 + 6, word, new_word, 2) ||
        bpf_skb_store_bytes(skb, 14 + 20 + 2, &new_port, 2, 0) || bpf_skb_store_bytes(skb, 14 + 20 + 8, &new_word, 2, 0))
        return TCX_DROP;
    tcx_count(4);
    return TCX_NEXT;
}

/* Datagrams to 9120 are redirected to the transmit side of the device in
 * tcx_conf[0], those to 9121 into the receive side of tcx_conf[1], those
 * to 9122 to the neighbour 10.8.0.2 through tcx_conf[0]. */
SEC("tcx/egress") int tcx_redirect(struct __sk_buff *skb)
{
    u32 port = tcx_udp_port(skb);
    if (port == 9120) {
        tcx_count(5);
        return (int)bpf_redirect(tcx_target(0), 0);
    }
    if (port == 9121) {
        tcx_count(5);
        return (int)bpf_redirect(tcx_target(1), BPF_F_INGRESS);
    }
    if (port == 9122) {
        struct bpf_redir_neigh nh;
        __builtin_memset(&nh, 0, sizeof nh);
        nh.nh_family = 2;
        nh.ipv4_nh = 10u << 24 | 8u << 16 | 2u; /* big-endian: the address in network order */
        tcx_count(5);
        return (int)bpf_redirect_neigh(tcx_target(0), &nh, sizeof nh, 0);
    }
    return TCX_NEXT;
}

/* Datagrams to 9123 go to the peer of the device in tcx_conf[0]. */
/* The realms of the route a datagram to 9130 leaves by. */
SEC("tcx/egress") int tcx_realm(struct __sk_buff *skb)
{
    if (tcx_udp_port(skb) != 9130)
        return TCX_NEXT;
    u32 key = 10;
    u32 *realms = bpf_map_lookup_elem(&tcx_counts, &key);
    if (realms)
        *realms = bpf_get_route_realm(skb);
    tcx_count(11);
    return TCX_NEXT;
}

SEC("tcx/ingress") int tcx_peer(struct __sk_buff *skb)
{
    if (tcx_udp_port(skb) != 9123)
        return TCX_NEXT;
    tcx_count(9);
    return (int)bpf_redirect_peer(tcx_target(0), 0);
}

/* Counts and drops what arrives for 9121. */
SEC("tcx/ingress") int tcx_seen(struct __sk_buff *skb)
{
    if (tcx_udp_port(skb) != 9121)
        return TCX_NEXT;
    tcx_count(6);
    return TCX_DROP;
}

/* Sends datagrams to 9130 back to the device in tcx_conf[2], its own. */
SEC("tcx/egress") int tcx_loop(struct __sk_buff *skb)
{
    if (tcx_udp_port(skb) != 9130)
        return TCX_NEXT;
    tcx_count(7);
    return (int)bpf_redirect(tcx_target(2), 0);
}

/* ---- netfilter: programs as netfilter hooks ---- */

/* Runs of the netfilter programs: [0] nf_drop, [1] nf_accept. */
struct bpf_map_def SEC("maps") nf_runs = {BPF_MAP_TYPE_ARRAY, 4, 4, 2, 0};

static __attribute__((always_inline)) void nf_count(u32 slot)
{
    u32 *count = bpf_map_lookup_elem(&nf_runs, &slot);
    if (count)
        __sync_fetch_and_add(count, 1);
}

/* The context is not read: its two pointers are typed by the kernel's own
 * type information, which this kernel does not carry. */
SEC("netfilter") int nf_drop(void *ctx)
{
    nf_count(0);
    return 0; /* NF_DROP */
}

SEC("netfilter") int nf_accept(void *ctx)
{
    nf_count(1);
    return 1; /* NF_ACCEPT */
}
