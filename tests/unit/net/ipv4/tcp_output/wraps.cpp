// The send loop's transmissions are recorded instead of sent.
#include "out_fixture.h"

namespace outtest {

std::vector<sent_segment>& transmitted()
{
    static std::vector<sent_segment> v;
    return v;
}

int& transmit_result()
{
    static int r;
    return r;
}

}  // namespace outtest

using namespace orvek;

extern "C" int __wrap__ZN5orvek18__tcp_transmit_skbEPNS_4sockEPNS_7sk_buffEiNS_5gfp_tEj(struct sock* sk,
                                                                                         sk_buff* skb, int clone_it,
                                                                                         gfp_t gfp, u32 rcv_nxt)
{
    if (outtest::transmit_result())
        return outtest::transmit_result();
    const tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    outtest::transmitted().push_back({tcb->seq, tcb->end_seq, tcp_skb_pcount(skb), tcb->tcp_flags});
    return 0;
}
