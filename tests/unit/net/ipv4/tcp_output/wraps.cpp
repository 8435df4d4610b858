// The send loop's transmissions are recorded instead of sent (with their
// departure time set, as transmission sets it).
#include "out_fixture.h"

#include <orvek/rbtree.h>

namespace outtest {

// The function-local static is built on first use and outlives each test, so a test that runs
// several cases clears it between them.
std::vector<sent_segment>& transmitted()
{
    static std::vector<sent_segment> v;
    return v;
}

// Zero records the send as a success; any other value is returned by every transmission until it
// is changed back.
int& transmit_result()
{
    static int r;
    return r;
}

std::vector<int>& aborts()
{
    static std::vector<int> v;
    return v;
}

std::vector<unsigned long>& keepalive_arms()
{
    static std::vector<unsigned long> v;
    return v;
}

}  // namespace outtest

using namespace orvek;

// The real transmission, for the tests of the header it writes.
extern "C" int __real__ZN5orvek18__tcp_transmit_skbEPNS_4sockEPNS_7sk_buffEiNS_5gfp_tEj(struct sock* sk, sk_buff* skb,
                                                                                         int clone_it, gfp_t gfp,
                                                                                         u32 rcv_nxt);

namespace outtest {
// The linker's --wrap option binds the __real_ name to the genuine function, so this call bypasses
// the recording below.
int real_transmit(struct sock* sk, sk_buff* skb, int clone_it, u32 rcv_nxt)
{
    return __real__ZN5orvek18__tcp_transmit_skbEPNS_4sockEPNS_7sk_buffEiNS_5gfp_tEj(sk, skb, clone_it, GFP_ATOMIC,
                                                                                   rcv_nxt);
}
}  // namespace outtest

// The symbol spells out the mangled parameter types: if the wrapped signature changes, this name
// must change with it.
extern "C" int __wrap__ZN5orvek18__tcp_transmit_skbEPNS_4sockEPNS_7sk_buffEiNS_5gfp_tEj(struct sock* sk,
                                                                                         sk_buff* skb, int clone_it,
                                                                                         gfp_t gfp, u32 rcv_nxt)
{
    // A forced failure returns before the clock, the buffer or the record is touched.
    if (outtest::transmit_result())
        return outtest::transmit_result();
    // The departure time, as transmission sets it.
    tcp_sock* tp = tcp_sk(sk);
    // The departure clock only moves forward: with the stamp at 700 and the cache at 500 it stays
    // 700.
    if (tp->tcp_clock_cache > tp->tcp_wstamp_ns)
        tp->tcp_wstamp_ns = tp->tcp_clock_cache;
    skb->tstamp = s64(tp->tcp_wstamp_ns);
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    // Values are copied, not the pointer, because a test may purge the buffer before it reads the
    // record.
    outtest::transmitted().push_back({tcb->seq, tcb->end_seq, tcp_skb_pcount(skb), tcb->tcp_flags});
    return 0;
}

// Buffers of the retransmission tree in sequence order.
extern "C" void __wrap__ZN5orvek17tcp_rbtree_insertEPNS_7rb_rootEPNS_7sk_buffE(rb_root* root, sk_buff* skb)
{
    // Holding the address of the child slot lets an empty tree need no special case.
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        const sk_buff* at = owner_of<&sk_buff::rbnode>(parent);
        // The comparison wraps: 0xfffffff0 sorts before 0x10. Equal sequences go right, after
        // those already there.
        link = before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(at)->seq) ? &parent->left : &parent->right;
    }
    rb_link_node(&skb->rbnode, parent, link);
    rb_insert_color(&skb->rbnode, root);
}

extern "C" void __wrap__ZN5orvek19tcp_done_with_errorEPNS_4sockEi(struct sock* sk, int err)
{
    outtest::aborts().push_back(err);
    sk->sk_err = err;
    sk->sk_state = TCP_CLOSE;
}

// Only the requested length is kept; no timer is armed.
extern "C" void __wrap__ZN5orvek30inet_csk_reset_keepalive_timerEPNS_4sockEm(struct sock* sk, unsigned long len)
{
    outtest::keepalive_arms().push_back(len);
}
