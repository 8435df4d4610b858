/* The loader's maps: two maps of the "maps" section, the data sections
 * with a variable each, and two programs of different types using them. */
#include "bpf_prog.h"

struct bpf_map_def SEC("maps") counters = {BPF_MAP_TYPE_ARRAY, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") seen = {BPF_MAP_TYPE_HASH, 4, 4, 16, 0};

int hits = 5;
const int bonus = 7;
int misses;
unsigned long long wide = 0x1122334455667788ull;

SEC("socket") int count_packets(struct __sk_buff* skb)
{
    unsigned int k = 0;
    unsigned long long* v = bpf_map_lookup_elem(&counters, &k);
    if (v)
        *v += skb->len;
    hits++;
    wide ^= skb->len;
    return skb->len + bonus;
}

SEC("xdp") int note_frames(struct xdp_md* ctx)
{
    unsigned int k = ctx->ingress_ifindex;
    unsigned int* v = bpf_map_lookup_elem(&seen, &k);
    if (!v) {
        unsigned int one = 1;
        misses++;
        bpf_map_update_elem(&seen, &k, &one, BPF_NOEXIST);
        return XDP_PASS;
    }
    return *v > 3 ? XDP_DROP : XDP_PASS;
}
