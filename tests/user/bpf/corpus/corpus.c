/*
 * The board's BPF corpus (bpf_corpus_check.c): one program of each network
 * type the board attaches or test-runs, programs over each kind of map, a
 * spin lock in a data section, a bpf_loop callback, and the programs this
 * kernel must refuse (a trace print, a socket cast to a kernel type). The
 * check loads the object twice, with the JIT off and on, and compares the
 * test runs of both.
 */
#include "../bpf_prog.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

static long (*bpf_redirect_map)(void *map, u64 key, u64 flags) = (void *)BPF_FUNC_redirect_map;
static long (*bpf_map_push_elem)(void *map, const void *value, u64 flags) = (void *)BPF_FUNC_map_push_elem;
static long (*bpf_map_pop_elem)(void *map, void *value) = (void *)BPF_FUNC_map_pop_elem;
static long (*bpf_ringbuf_output)(void *ringbuf, void *data, u64 size, u64 flags) =
    (void *)BPF_FUNC_ringbuf_output;
static long (*bpf_loop)(u32 nr_loops, void *callback_fn, void *callback_ctx, u64 flags) = (void *)BPF_FUNC_loop;
static long (*bpf_sk_assign)(void *ctx, void *sk, u64 flags) = (void *)BPF_FUNC_sk_assign;
static long (*bpf_sk_release)(void *sk) = (void *)BPF_FUNC_sk_release;
static long (*bpf_msg_redirect_map)(struct sk_msg_md *msg, void *map, u32 key, u64 flags) =
    (void *)BPF_FUNC_msg_redirect_map;
static long (*bpf_sk_redirect_map)(struct __sk_buff *skb, void *map, u32 key, u64 flags) =
    (void *)BPF_FUNC_sk_redirect_map;
static long (*bpf_trace_printk)(const char *fmt, u32 fmt_size, ...) = (void *)6;
static void *(*bpf_skc_to_tcp_sock)(void *sk) = (void *)137;

static long (*bpf_spin_lock)(struct bpf_spin_lock *lock) = (void *)BPF_FUNC_spin_lock;
static long (*bpf_spin_unlock)(struct bpf_spin_lock *lock) = (void *)BPF_FUNC_spin_unlock;

/* The input record of the syscall programs. */
struct args {
    u32 key;
    u32 n;
    u64 val;
};

/* ---- Network programs ---- */

/* Counters: [0] socket filter kept, [1] socket filter dropped, [2] .. [6]
 * XDP verdicts (aborted, drop, pass, tx, redirect), [7] tcx runs, [8] tcx
 * drops, [9] sk_msg runs, [10] sk_skb runs. 32 bits each: the board's JIT has no 64-bit atomic add. */
struct bpf_map_def SEC("maps") counts = {BPF_MAP_TYPE_ARRAY, 4, 4, 16, 0};
/* The device XDP port 9004 redirects to, in slot 0. */
struct bpf_map_def SEC("maps") tx_ports = {BPF_MAP_TYPE_DEVMAP, 4, 4, 1, 0};

static __attribute__((always_inline)) void count(u32 slot)
{
    u32 *c = bpf_map_lookup_elem(&counts, &slot);
    if (c)
        __sync_fetch_and_add(c, 1);
}

/* Keeps packets shorter than 100 bytes, drops the others. */
SEC("socket") int sock_short(struct __sk_buff *skb)
{
    if (skb->len < 100) {
        count(0);
        return -1;
    }
    count(1);
    return 0;
}

/* The UDP destination port of an IPv4 Ethernet frame, or 0. */
#define UDP_PORT(data, end)                                                                                  \
    ((data) + 38 <= (end) && (data)[12] == 0x08 && (data)[13] == 0x00 && (data)[14] == 0x45 &&               \
             (data)[23] == 17                                                                                \
         ? (u32)((data)[36] << 8 | (data)[37])                                                               \
         : 0u)

/* IPv4 UDP frames by destination port: 9001 dropped, 9002 aborted, 9003 sent
 * back with the addresses swapped, 9004 redirected through tx_ports (passed
 * when the slot is empty), any other passed. */
SEC("xdp") int xdp_ports(struct xdp_md *ctx)
{
    u8 *data = (u8 *)(long)ctx->data;
    u8 *end = (u8 *)(long)ctx->data_end;
    u32 port = UDP_PORT(data, end);
    int verdict = XDP_PASS;

    if (port == 9001) {
        verdict = XDP_DROP;
    } else if (port == 9002) {
        verdict = XDP_ABORTED;
    } else if (port == 9003 && data + 38 <= end) {
        u8 mac[6];
        __builtin_memcpy(mac, data, 6);
        __builtin_memcpy(data, data + 6, 6);
        __builtin_memcpy(data + 6, mac, 6);
        u8 ip[4];
        __builtin_memcpy(ip, data + 26, 4);
        __builtin_memcpy(data + 26, data + 30, 4);
        __builtin_memcpy(data + 30, ip, 4);
        u8 p0 = data[34], p1 = data[35];
        data[34] = data[36];
        data[35] = data[37];
        data[36] = p0;
        data[37] = p1;
        verdict = XDP_TX;
    } else if (port == 9004) {
        verdict = (int)bpf_redirect_map(&tx_ports, 0, XDP_PASS);
    }
    if (verdict >= 0 && verdict <= 4)
        count(2 + (u32)verdict);
    return verdict;
}

/* A tcx classifier: UDP to port 9101 dropped, everything else on to the
 * next program; each run counted, and the mark set from the port. */
SEC("tcx/ingress") int tcx_ports(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    u32 port = UDP_PORT(data, end);

    count(7);
    skb->mark = port;
    if (port == 9101) {
        count(8);
        return 2; /* TCX_DROP */
    }
    return -1; /* TCX_NEXT */
}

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

SEC("flow_dissector") int flow_ports(struct __sk_buff *skb)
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
    if (ihl != 20 || (ip[9] != 6 && ip[9] != 17))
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

/* Socket lookup: UDP to port 9201 goes to the socket in slot 0 of
 * steer_socks whatever its bound port. */
struct bpf_map_def SEC("maps") steer_socks = {BPF_MAP_TYPE_SOCKMAP, 4, 8, 1, 0};

SEC("sk_lookup") int sk_steer(struct sk_lookup_md *ctx)
{
    if (ctx->protocol != 17 || ctx->local_port != 9201)
        return 1; /* SK_PASS */
    u32 zero = 0;
    struct bpf_sock *sk = bpf_map_lookup_elem(&steer_socks, &zero);
    if (!sk)
        return 0; /* SK_DROP */
    long err = bpf_sk_assign(ctx, sk, 0);
    bpf_sk_release(sk);
    return err ? 0 : 1;
}

/* sk_msg and sk_skb over a socket map of TCP sockets: what is sent on (or
 * received by) a socket goes to the socket in slot 1. */
struct bpf_map_def SEC("maps") tcp_socks = {BPF_MAP_TYPE_SOCKMAP, 4, 8, 2, 0};

SEC("sk_msg") int msg_to_peer(struct sk_msg_md *msg)
{
    count(9);
    return (int)bpf_msg_redirect_map(msg, &tcp_socks, 1, 0);
}

/* Its own map: what a socket of it receives leaves by slot 1. */
struct bpf_map_def SEC("maps") skb_socks = {BPF_MAP_TYPE_SOCKMAP, 4, 8, 2, 0};

SEC("sk_skb/stream_verdict") int skb_to_peer(struct __sk_buff *skb)
{
    count(10);
    return (int)bpf_sk_redirect_map(skb, &skb_socks, 1, 0);
}

/* ---- Programs over maps ----
 * Sleepable syscall programs, whose context is struct args, for the maps
 * they may use; XDP programs, whose packet starts with struct args, for the
 * LPM trie, the queue and the stack. */

struct bpf_map_def SEC("maps") hash = {BPF_MAP_TYPE_HASH, 4, 8, 16, 0};
struct bpf_map_def SEC("maps") lru = {BPF_MAP_TYPE_LRU_HASH, 4, 8, 16, 0};
struct bpf_map_def SEC("maps") lpm = {BPF_MAP_TYPE_LPM_TRIE, 8, 8, 16, BPF_F_NO_PREALLOC};
struct bpf_map_def SEC("maps") array = {BPF_MAP_TYPE_ARRAY, 4, 8, 8, 0};
struct bpf_map_def SEC("maps") pcpu_array = {BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") pcpu_hash = {BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 16, 0};
struct bpf_map_def SEC("maps") ring = {BPF_MAP_TYPE_RINGBUF, 0, 0, 4096, 0};
struct bpf_map_def SEC("maps") queue = {BPF_MAP_TYPE_QUEUE, 0, 8, 8, 0};
struct bpf_map_def SEC("maps") stack = {BPF_MAP_TYPE_STACK, 0, 8, 8, 0};

/* hash[key] = val * 3 + 1, hash[key + 1] deleted; answers the stored value
 * read back, or -1. */
SEC("syscall.s") int use_hash(struct args *a)
{
    u32 k = a->key;
    u64 v = a->val * 3 + 1;
    if (bpf_map_update_elem(&hash, &k, &v, 0))
        return -1;
    k++;
    bpf_map_delete_elem(&hash, &k);
    k--;
    u64 *got = bpf_map_lookup_elem(&hash, &k);
    return got ? (int)*got : -1;
}

/* lru[key + i] = val ^ i for i below n (at most 32). */
SEC("syscall.s") int use_lru(struct args *a)
{
    u32 n = a->n > 32 ? 32 : a->n;
    int stored = 0;
    for (u32 i = 0; i < n; i++) {
        u32 k = a->key + i;
        u64 v = a->val ^ i;
        if (bpf_map_update_elem(&lru, &k, &v, 0) == 0)
            stored++;
    }
    return stored;
}

/* The longest-prefix value of the IPv4 address in key, or -1. */
struct lpm_key {
    u32 prefixlen;
    u32 addr;
};

SEC("xdp") int use_lpm(struct xdp_md *ctx)
{
    struct args *a = (struct args *)(long)ctx->data;
    if ((void *)(a + 1) > (void *)(long)ctx->data_end)
        return -2;
    struct lpm_key k = {32, a->key};
    u64 *v = bpf_map_lookup_elem(&lpm, &k);
    return v ? (int)*v : -1;
}

/* array[key % 8] += val; answers the new value's low half. */
SEC("syscall.s") int use_array(struct args *a)
{
    u32 k = a->key % 8;
    u64 *v = bpf_map_lookup_elem(&array, &k);
    if (!v)
        return -1;
    *v += a->val;
    return (int)*v;
}

/* This CPU's pcpu_array[key % 4] += val and pcpu_hash[key] = val << 4. */
SEC("syscall.s") int use_percpu(struct args *a)
{
    u32 k = a->key % 4;
    u64 *v = bpf_map_lookup_elem(&pcpu_array, &k);
    if (!v)
        return -1;
    *v += a->val;
    u64 h = a->val << 4;
    k = a->key;
    return (int)bpf_map_update_elem(&pcpu_hash, &k, &h, 0);
}

/* One record of the input record's three words on the ring. */
SEC("syscall.s") int use_ring(struct args *a)
{
    struct args copy = *a;
    return (int)bpf_ringbuf_output(&ring, &copy, sizeof copy, 0);
}

/* val, val + 1, val + 2 pushed on the queue and the stack, one popped from
 * each: answers the sum of the two popped values' low halves, or -1. */
SEC("xdp") int use_queue_stack(struct xdp_md *ctx)
{
    struct args *a = (struct args *)(long)ctx->data;
    if ((void *)(a + 1) > (void *)(long)ctx->data_end)
        return -2;
    for (u32 i = 0; i < 3; i++) {
        u64 v = a->val + i;
        if (bpf_map_push_elem(&queue, &v, 0) || bpf_map_push_elem(&stack, &v, 0))
            return -1;
    }
    u64 q = 0, s = 0;
    if (bpf_map_pop_elem(&queue, &q) || bpf_map_pop_elem(&stack, &s))
        return -1;
    return (int)(q + s);
}

/* A counter under a spin lock of the data section (its map gets the lock
 * as a special field of the section's type). */
struct bpf_spin_lock guard;
u64 guarded;

SEC("syscall.s") int use_lock(struct args *a)
{
    bpf_spin_lock(&guard);
    guarded += a->val;
    u64 now = guarded;
    bpf_spin_unlock(&guard);
    return (int)now;
}

/* bpf_loop: the sum of i * i + key for i below n (n at most 1000). */
struct loop_ctx {
    u64 sum;
    u32 add;
};

static int loop_step(u32 i, void *data)
{
    struct loop_ctx *c = data;
    c->sum += (u64)i * i + c->add;
    return 0;
}

SEC("syscall.s") int use_loop(struct args *a)
{
    struct loop_ctx c = {0, a->key};
    long done = bpf_loop(a->n > 1000 ? 1000 : a->n, loop_step, &c, 0);
    return (int)(c.sum + (u64)done * 0x10000);
}

/* ---- Programs this kernel refuses ---- */

/* A trace print: this kernel provides no print helper. */
SEC("socket") int print_len(struct __sk_buff *skb)
{
    static const char fmt[] = "len %u\n";
    bpf_trace_printk(fmt, sizeof fmt, skb->len);
    return 0;
}

/* A socket cast to a kernel type, which needs the kernel's own BTF. */
SEC("tc") int cast_tcp(struct __sk_buff *skb)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return 0;
    return bpf_skc_to_tcp_sock(sk) != 0;
}
