// Protective load balancing: a congestion control that measures a
// congestion ratio per round asks for a new transmit hash, and so perhaps
// a new path through the network, after several congested rounds in a row
// (or while idle after them), except shortly after an RTO, which rehashes
// by itself. Nothing built in calls these; they serve algorithms that
// measure such a ratio.
//
// Everything runs under the socket lock; the state belongs to the caller.
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/random.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_plb_update_state(const struct sock* sk, tcp_plb_state* plb, int cong_ratio)
{
    const net* net = sock_net(sk);
    if (!READ_ONCE(net->ipv4.sysctl_tcp_plb_enabled) || cong_ratio < 0)
        return;
    if (cong_ratio < READ_ONCE(net->ipv4.sysctl_tcp_plb_cong_thresh))
        plb->consec_cong_rounds = 0;
    else if (plb->consec_cong_rounds < READ_ONCE(net->ipv4.sysctl_tcp_plb_rehash_rounds))
        plb->consec_cong_rounds = u8(plb->consec_cong_rounds + 1);
}

void tcp_plb_check_rehash(struct sock* sk, tcp_plb_state* plb)
{
    const net* net = sock_net(sk);
    if (!READ_ONCE(net->ipv4.sysctl_tcp_plb_enabled))
        return;
    u8 idle_rounds = READ_ONCE(net->ipv4.sysctl_tcp_plb_idle_rehash_rounds);
    bool forced = plb->consec_cong_rounds >= READ_ONCE(net->ipv4.sysctl_tcp_plb_rehash_rounds);
    bool idle = idle_rounds && !tcp_sk(sk)->packets_out && plb->consec_cong_rounds >= idle_rounds;
    if (!forced && !idle)
        return;
    // A pause that is over, or one that ends further ahead than any pause
    // can (the clock wrapped), no longer holds.
    u32 now = tcp_jiffies32();
    u32 max_suspend = 2u * READ_ONCE(net->ipv4.sysctl_tcp_plb_suspend_rto_sec) * HZ;
    if (plb->pause_until && (!before(now, plb->pause_until) || before(now + max_suspend, plb->pause_until)))
        plb->pause_until = 0;
    if (plb->pause_until)
        return;
    sk_rethink_txhash(sk);
    plb->consec_cong_rounds = 0;
    tcp_sk(sk)->plb_rehash++;
}

void tcp_plb_update_state_upon_rto(struct sock* sk, tcp_plb_state* plb)
{
    const net* net = sock_net(sk);
    if (!READ_ONCE(net->ipv4.sysctl_tcp_plb_enabled))
        return;
    u32 pause = u32(READ_ONCE(net->ipv4.sysctl_tcp_plb_suspend_rto_sec)) * HZ;
    if (pause)
        pause += get_random_u32_below(pause);
    plb->pause_until = tcp_jiffies32() + pause;
    // The RTO already rehashed: the rounds counted on the old path are void.
    plb->consec_cong_rounds = 0;
}

EXPORT_SYMBOL(tcp_plb_check_rehash);
EXPORT_SYMBOL(tcp_plb_update_state);
EXPORT_SYMBOL(tcp_plb_update_state_upon_rto);

}  // namespace orvek
