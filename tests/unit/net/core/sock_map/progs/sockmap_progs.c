/* Verdict programs of the socket-map tests, one per function. A map is
 * named by a 64-bit placeholder constant that the test turns into a map
 * reference (by descriptor) before loading, as a loader would. */
#include <orvek/bpf_abi.h>

#define SEC(name) __attribute__((section(name), used))

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

#define MAP_A ((void *)0x5eedf00d5eedf00dULL)

static long (*sk_redirect_map)(void *skb, void *map, u32 key, u64 flags) = (void *)52;
static long (*msg_redirect_map)(void *msg, void *map, u32 key, u64 flags) = (void *)60;
static long (*msg_apply_bytes)(void *msg, u32 bytes) = (void *)61;
static long (*msg_cork_bytes)(void *msg, u32 bytes) = (void *)62;
static long (*msg_pull_data)(void *msg, u32 start, u32 end, u64 flags) = (void *)63;
static long (*msg_redirect_hash)(void *msg, void *map, void *key, u64 flags) = (void *)71;
static long (*sk_redirect_hash)(void *skb, void *map, void *key, u64 flags) = (void *)72;
static long (*msg_push_data)(void *msg, u32 start, u32 len, u64 flags) = (void *)90;
static long (*msg_pop_data)(void *msg, u32 start, u32 len, u64 flags) = (void *)91;

/* Received data goes to the receive side of the socket at index 1. */
SEC("sk_skb") int skb_to_ingress(struct __sk_buff *skb) { return sk_redirect_map(skb, MAP_A, 1, BPF_F_INGRESS); }

/* Received data goes out through the socket at index 1. */
SEC("sk_skb") int skb_to_egress(struct __sk_buff *skb) { return sk_redirect_map(skb, MAP_A, 1, 0); }

/* Received data goes to the receive side of the socket under key 7. */
SEC("sk_skb") int skb_to_hash_ingress(struct __sk_buff *skb)
{
    u32 key = 7;
    return sk_redirect_hash(skb, MAP_A, &key, BPF_F_INGRESS);
}

/* Data starting with 'p' stays with the socket; the rest goes to the
 * receive side of the socket at index 1. */
SEC("sk_skb") int skb_pass_p_else_ingress(struct __sk_buff *skb)
{
    u8 *data = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    if (data + 1 <= end && data[0] == 'p')
        return 1;
    return sk_redirect_map(skb, MAP_A, 1, BPF_F_INGRESS);
}

SEC("sk_skb") int skb_pass(struct __sk_buff *skb) { return 1; }

SEC("sk_skb") int skb_drop(struct __sk_buff *skb) { return 0; }

/* A redirect with a flag the helper does not know. */
SEC("sk_skb") int skb_bad_flags(struct __sk_buff *skb) { return sk_redirect_map(skb, MAP_A, 1, 2); }

SEC("sk_msg") int msg_pass(struct sk_msg_md *msg) { return 1; }

SEC("sk_msg") int msg_drop(struct sk_msg_md *msg) { return 0; }

/* Nothing is sent before 100 bytes are together. */
SEC("sk_msg") int msg_cork100(struct sk_msg_md *msg)
{
    if (msg->size < 100)
        msg_cork_bytes(msg, 100);
    return 1;
}

/* Each verdict covers 4 bytes; a run that starts at an 'x' drops. */
SEC("sk_msg") int msg_apply4(struct sk_msg_md *msg)
{
    u8 *data = (u8 *)(long)msg->data;
    u8 *end = (u8 *)(long)msg->data_end;

    msg_apply_bytes(msg, 4);
    if (data + 1 > end)
        return 1;
    return data[0] == 'x' ? 0 : 1;
}

/* Sent data goes to the receive side of the socket at index 1. */
SEC("sk_msg") int msg_to_ingress(struct sk_msg_md *msg) { return msg_redirect_map(msg, MAP_A, 1, BPF_F_INGRESS); }

/* Sent data goes out through the socket under key 7. */
SEC("sk_msg") int msg_to_hash_egress(struct sk_msg_md *msg)
{
    u32 key = 7;
    return msg_redirect_hash(msg, MAP_A, &key, 0);
}

/* Bytes 1 and 2 are taken out; then "<>" goes in front. */
SEC("sk_msg") int msg_reshape(struct sk_msg_md *msg)
{
    if (msg_pop_data(msg, 1, 2, 0))
        return 0;
    if (msg_push_data(msg, 0, 2, 0))
        return 0;
    if (msg_pull_data(msg, 0, 2, 0))
        return 0;
    u8 *data = (u8 *)(long)msg->data;
    u8 *end = (u8 *)(long)msg->data_end;
    if (data + 2 > end)
        return 0;
    data[0] = '<';
    data[1] = '>';
    return 1;
}
