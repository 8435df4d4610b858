/* The loader's subprograms: static and global functions of .text, calls
 * between them that the compiler resolves inside .text, one function no
 * program reaches, and two programs of one section. */
#include "bpf_prog.h"

struct bpf_map_def SEC("maps") totals = {BPF_MAP_TYPE_ARRAY, 4, 8, 1, 0};

static __attribute__((noinline)) int leaf(int a) { return a * 5 + 1; }

static __attribute__((noinline)) int middle(int a)
{
    unsigned int k = 0;
    unsigned long long* t = bpf_map_lookup_elem(&totals, &k);
    if (t)
        *t += a;
    return leaf(a) + 1;
}

static __attribute__((noinline)) int unreached(int a) { return leaf(a) - 3; }

__attribute__((noinline)) int global_twice(int a) { return middle(a) * 2; }

SEC("socket") int first(struct __sk_buff* skb) { return global_twice(skb->len) + middle(skb->mark); }

SEC("socket") int second(struct __sk_buff* skb) { return leaf(skb->protocol); }

SEC("tc") int third(struct __sk_buff* skb) { return unreached(skb->len) > 0 ? TCX_PASS : TCX_DROP; }

SEC("syscall") int only_own(void* ctx) { return 0; }
