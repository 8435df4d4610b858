// MLD reports, queries and timers on the "mld" workqueue.
//
// TODO(interim): not built yet; until it is, no report is sent and received queries and reports are
// dropped.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mld.h>
#include <orvek/skbuff.h>

namespace orvek {

void ipv6_mc_dad_complete(inet6_dev* idev) {}

int igmp6_event_query(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int igmp6_event_report(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int igmp6_init()
{
    return -EAFNOSUPPORT;
}

void igmp6_cleanup() {}

int igmp6_late_init()
{
    return -EAFNOSUPPORT;
}

void igmp6_late_cleanup() {}

}  // namespace orvek
