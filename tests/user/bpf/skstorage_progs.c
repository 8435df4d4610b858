/*
 * Socket-local storage from traffic-control programs (the board's
 * skstorage_check.c runs them by test run, JIT-compiled): the value of
 * the TCP socket a frame names, found by bpf_sk_lookup_tcp, and a value
 * created and deleted on the test run's own socket.
 */
#include "bpf_prog.h"

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

#define CURRENT_NETNS ((u64)-1)
#define BPF_F_CLONE 0x200
#define BPF_SK_STORAGE_GET_F_CREATE 1

static struct bpf_sock *(*bpf_sk_lookup_tcp)(void *ctx, struct bpf_sock_tuple *tuple, u32 size, u64 netns,
                                             u64 flags) = (void *)BPF_FUNC_sk_lookup_tcp;
static long (*bpf_sk_release)(void *sk) = (void *)BPF_FUNC_sk_release;
static struct bpf_sock *(*bpf_sk_fullsock)(struct bpf_sock *sk) = (void *)BPF_FUNC_sk_fullsock;
static void *(*bpf_sk_storage_get)(void *map, void *sk, void *value, u64 flags) = (void *)BPF_FUNC_sk_storage_get;
static long (*bpf_sk_storage_delete)(void *map, void *sk) = (void *)BPF_FUNC_sk_storage_delete;

/* A u32 per socket, copied into sockets accepted from a listener. */
struct bpf_map_def SEC("maps") counts = {BPF_MAP_TYPE_SK_STORAGE, 4, 4, 0, BPF_F_NO_PREALLOC | BPF_F_CLONE};

/* The TCP socket of an IPv4 frame's tuple: its value raised by one and
 * returned; 0 when it has none (none is created), -1 without a socket. */
SEC("tc") int tc_count_peer(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    struct bpf_sock_tuple t;

    if (data + 38 > end || data[12] != 0x08 || data[13] != 0x00 || data[14] != 0x45 || data[23] != 6)
        return -1;
    __builtin_memcpy(&t.ipv4.saddr, data + 26, 4);
    __builtin_memcpy(&t.ipv4.daddr, data + 30, 4);
    __builtin_memcpy(&t.ipv4.sport, data + 34, 2);
    __builtin_memcpy(&t.ipv4.dport, data + 36, 2);
    struct bpf_sock *sk = bpf_sk_lookup_tcp(skb, &t, sizeof t.ipv4, CURRENT_NETNS, 0);
    if (!sk)
        return -1;
    u32 r = 0;
    u32 *v = bpf_sk_storage_get(&counts, sk, 0, 0);
    if (v) {
        *v += 1;
        r = *v;
    }
    bpf_sk_release(sk);
    return (int)r;
}

/* The test run's socket: a value created from 5, raised, then deleted;
 * answers the value plus 1000 when the delete succeeded. */
SEC("tc") int tc_count_own(struct __sk_buff *skb)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return -1;
    sk = bpf_sk_fullsock(sk);
    if (!sk)
        return -2;
    u32 init = 5;
    u32 *v = bpf_sk_storage_get(&counts, sk, &init, BPF_SK_STORAGE_GET_F_CREATE);
    if (!v)
        return -3;
    *v += 1;
    u32 r = *v;
    if (bpf_sk_storage_delete(&counts, sk) == 0)
        r += 1000;
    if (bpf_sk_storage_get(&counts, sk, 0, 0))
        return -4;
    return (int)r;
}
