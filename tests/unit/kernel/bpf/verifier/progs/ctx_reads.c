/* A packet program reading the head of its context as the compiler
 * writes such reads: whole words, and through narrower pointers single
 * bytes and half-words of them. */
#include <orvek/bpf_abi.h>

__attribute__((section("socket"), used)) int ctx_reads(struct __sk_buff *skb)
{
    const volatile unsigned char *mark = (const volatile unsigned char *)&skb->mark;
    const volatile unsigned short *priority = (const volatile unsigned short *)&skb->priority;
    const volatile unsigned char *tci = (const volatile unsigned char *)&skb->vlan_tci;
    unsigned int r = mark[1];
    r |= (unsigned int)priority[1] << 8;
    r ^= skb->len << 3;
    r ^= (unsigned int)tci[3] << 24;
    r ^= skb->queue_mapping << 12;
    return (int)r;
}
