// TODO(interim): the RTNL as a plain mutex, and link messages that are
// neither built nor sent, until rtnetlink defines them.
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

namespace orvek {

namespace {

DEFINE_MUTEX(rtnl_mutex);

}  // namespace

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
int rtnl_lock_killable() { return mutex_lock_killable(&rtnl_mutex); }
bool rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }
void __rtnl_unlock() { mutex_unlock(&rtnl_mutex); }
// The unregistration run releases the mutex itself.
void rtnl_unlock() { netdev_run_todo(); }
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

void rtmsg_ifinfo(int, net_device*, unsigned int, gfp_t, u32, const nlmsghdr*) {}
sk_buff* rtmsg_ifinfo_build_skb(int, net_device*, unsigned int, u32, gfp_t, int*, int, u32, const nlmsghdr*)
{
    return nullptr;
}
void rtmsg_ifinfo_send(sk_buff*, net_device*, gfp_t, u32, const nlmsghdr*) {}
void rtmsg_ifinfo_newnet(int, net_device*, unsigned int, gfp_t, int*, int) {}

}  // namespace orvek
