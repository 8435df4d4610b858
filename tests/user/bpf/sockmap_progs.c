/*
 * Socket-map programs of the board's sockmap_check.c (JIT-compiled there):
 * verdicts on received data that redirect it to another mapped socket's
 * receive side or out through it, by index or by key, and message
 * verdicts on sent data that pass, drop, cork, limit their verdict to some
 * bytes, redirect and reshape it. Each redirecting program has a map of its
 * own, so that every check starts from empty maps.
 */
#include "bpf_prog.h"

/* Verdicts. */
#define SK_DROP 0
#define SK_PASS 1

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

static long (*bpf_sk_redirect_map)(void *skb, void *map, u32 key, u64 flags) = (void *)BPF_FUNC_sk_redirect_map;
static long (*bpf_sk_redirect_hash)(void *skb, void *map, void *key, u64 flags) = (void *)BPF_FUNC_sk_redirect_hash;
static long (*bpf_msg_redirect_map)(void *msg, void *map, u32 key, u64 flags) = (void *)BPF_FUNC_msg_redirect_map;
static long (*bpf_msg_redirect_hash)(void *msg, void *map, void *key, u64 flags) = (void *)BPF_FUNC_msg_redirect_hash;
static long (*bpf_msg_apply_bytes)(void *msg, u32 bytes) = (void *)BPF_FUNC_msg_apply_bytes;
static long (*bpf_msg_cork_bytes)(void *msg, u32 bytes) = (void *)BPF_FUNC_msg_cork_bytes;
static long (*bpf_msg_pull_data)(void *msg, u32 start, u32 end, u64 flags) = (void *)BPF_FUNC_msg_pull_data;
static long (*bpf_msg_push_data)(void *msg, u32 start, u32 len, u64 flags) = (void *)BPF_FUNC_msg_push_data;
static long (*bpf_msg_pop_data)(void *msg, u32 start, u32 len, u64 flags) = (void *)BPF_FUNC_msg_pop_data;

struct bpf_map_def SEC("maps") skb_in_map = {BPF_MAP_TYPE_SOCKMAP, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") skb_out_map = {BPF_MAP_TYPE_SOCKMAP, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") skb_hash = {BPF_MAP_TYPE_SOCKHASH, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") mix_map = {BPF_MAP_TYPE_SOCKMAP, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") msg_in_map = {BPF_MAP_TYPE_SOCKMAP, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") msg_hash = {BPF_MAP_TYPE_SOCKHASH, 4, 8, 4, 0};

/* Received data goes to the receive side of the socket at index 1. */
SEC("sk_skb/verdict") int skb_to_ingress(struct __sk_buff *skb)
{
    return (int)bpf_sk_redirect_map(skb, &skb_in_map, 1, BPF_F_INGRESS);
}

/* Received data goes out through the socket at index 1. */
SEC("sk_skb/stream_verdict") int skb_to_egress(struct __sk_buff *skb)
{
    return (int)bpf_sk_redirect_map(skb, &skb_out_map, 1, 0);
}

/* Received data goes to the receive side of the socket under key 7. */
SEC("sk_skb/verdict") int skb_to_hash_ingress(struct __sk_buff *skb)
{
    u32 key = 7;
    return (int)bpf_sk_redirect_hash(skb, &skb_hash, &key, BPF_F_INGRESS);
}

/* UDP datagrams and AF_UNIX data: those of 'p...' stay with the socket,
 * the others go to the receive side of the socket at index 1. */
SEC("sk_skb/verdict") int skb_mix(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    if (data + 1 <= end && data[0] == 'p')
        return SK_PASS;
    return (int)bpf_sk_redirect_map(skb, &mix_map, 1, BPF_F_INGRESS);
}

SEC("sk_msg") int msg_pass(struct sk_msg_md *msg) { return SK_PASS; }

SEC("sk_msg") int msg_drop(struct sk_msg_md *msg) { return SK_DROP; }

/* Nothing is sent before 100 bytes are together. */
SEC("sk_msg") int msg_cork100(struct sk_msg_md *msg)
{
    if (msg->size < 100)
        bpf_msg_cork_bytes(msg, 100);
    return SK_PASS;
}

/* Each verdict covers 4 bytes; a run that starts at an 'x' drops. */
SEC("sk_msg") int msg_apply4(struct sk_msg_md *msg)
{
    u8 *data = (u8 *)(long)msg->data;
    u8 *end = (u8 *)(long)msg->data_end;

    bpf_msg_apply_bytes(msg, 4);
    if (data + 1 > end)
        return SK_PASS;
    return data[0] == 'x' ? SK_DROP : SK_PASS;
}

/* Sent data goes to the receive side of the socket at index 1. */
SEC("sk_msg") int msg_to_ingress(struct sk_msg_md *msg)
{
    return (int)bpf_msg_redirect_map(msg, &msg_in_map, 1, BPF_F_INGRESS);
}

/* Sent data goes out through the socket under key 7. */
SEC("sk_msg") int msg_to_hash_egress(struct sk_msg_md *msg)
{
    u32 key = 7;
    return (int)bpf_msg_redirect_hash(msg, &msg_hash, &key, 0);
}

/* Bytes 1 and 2 are taken out, "<>" goes in front, and bytes 4 and 5 of
 * the result (pulled into view) become "[]". */
SEC("sk_msg") int msg_reshape(struct sk_msg_md *msg)
{
    if (bpf_msg_pop_data(msg, 1, 2, 0))
        return SK_DROP;
    if (bpf_msg_push_data(msg, 0, 2, 0))
        return SK_DROP;
    if (bpf_msg_pull_data(msg, 0, 2, 0))
        return SK_DROP;
    u8 *data = (u8 *)(long)msg->data;
    u8 *end = (u8 *)(long)msg->data_end;
    if (data + 2 > end)
        return SK_DROP;
    data[0] = '<';
    data[1] = '>';
    if (bpf_msg_pull_data(msg, 4, 6, 0))
        return SK_DROP;
    data = (u8 *)(long)msg->data;
    end = (u8 *)(long)msg->data_end;
    if (data + 2 > end)
        return SK_DROP;
    data[0] = '[';
    data[1] = ']';
    return SK_PASS;
}
