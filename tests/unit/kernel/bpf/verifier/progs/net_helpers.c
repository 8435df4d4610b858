/* Packet programs calling their types' helpers: a socket filter reading
 * packet bytes into a stack buffer and asking for the socket's cookie, a
 * traffic-control program looking a socket up by a stack tuple and
 * releasing it, an XDP program checksumming a stack buffer and reading
 * packet bytes. Each program's name starts with its section's type. */
typedef unsigned long long u64;
typedef long long s64;
typedef unsigned int u32;
typedef unsigned short u16;

struct __sk_buff;
struct xdp_md;
struct bpf_sock;

struct tuple4 {
    u32 saddr, daddr;
    u16 sport, dport;
};

static long (*bpf_skb_load_bytes)(const void *skb, u32 offset, void *to, u32 len) = (void *)26;
static s64 (*bpf_csum_diff)(u32 *from, u32 from_size, u32 *to, u32 to_size, u32 seed) = (void *)28;
static u32 (*bpf_get_hash_recalc)(struct __sk_buff *skb) = (void *)34;
static u64 (*bpf_get_socket_cookie)(void *ctx) = (void *)46;
static struct bpf_sock *(*bpf_sk_lookup_tcp)(void *ctx, struct tuple4 *tuple, u32 tuple_size, u64 netns,
                                             u64 flags) = (void *)84;
static long (*bpf_sk_release)(void *sock) = (void *)86;
static long (*bpf_xdp_load_bytes)(struct xdp_md *xdp_md, u32 offset, void *buf, u32 len) = (void *)189;

__attribute__((section("socket"), used)) int socket_ethertype(struct __sk_buff *skb)
{
    unsigned char type[2];
    if (bpf_skb_load_bytes(skb, 12, type, sizeof(type)))
        return 0;
    if (bpf_get_socket_cookie(skb) == 0)
        return 1;
    return type[0] == 0x08 && type[1] == 0 ? -1 : 0;
}

__attribute__((section("tc"), used)) int tc_lookup(struct __sk_buff *skb)
{
    struct tuple4 t;
    t.saddr = 0x0a000001;
    t.daddr = 0x0a000002;
    t.sport = 1234;
    t.dport = 80;
    struct bpf_sock *sk = bpf_sk_lookup_tcp(skb, &t, sizeof(t), -1, 0);
    if (sk)
        bpf_sk_release(sk);
    return bpf_get_hash_recalc(skb) & 1;
}

__attribute__((section("xdp"), used)) int xdp_csum(struct xdp_md *xdp)
{
    u32 words[2];
    if (bpf_xdp_load_bytes(xdp, 0, words, sizeof(words)))
        return 1;
    return bpf_csum_diff(0, 0, words, sizeof(words), 0) ? 2 : 3;
}
