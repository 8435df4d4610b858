// Duplicate address detection and router solicitation.
//
// TODO(interim): not built yet; until it is, DAD never starts and no router is solicited.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

void addrconf_dad_start(inet6_ifaddr* ifp) {}

void addrconf_dad_run(inet6_dev* idev, bool restart) {}

void addrconf_dad_failure(sk_buff* skb, inet6_ifaddr* ifp)
{
    in6_ifa_put(ifp);
}

void addrconf_mod_dad_work(inet6_ifaddr* ifp, unsigned long delay) {}

void addrconf_dad_work(work_struct* w) {}

void addrconf_rs_timer(timer* t) {}

void addrconf_dad_stop(inet6_ifaddr* ifp, int dad_failed)
{
    in6_ifa_put(ifp);
}

void addrconf_dad_completed(inet6_ifaddr* ifp, bool bump_id, bool send_na) {}

}  // namespace orvek
