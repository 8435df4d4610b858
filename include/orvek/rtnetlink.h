// The RTNL: the mutex that serialises every change of the network
// configuration, and the link messages the device core sends.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct net_device;
struct nlmsghdr;
struct sk_buff;

constexpr int RTM_NEWLINK = 16;
constexpr int RTM_DELLINK = 17;

ORVEK_C_BEGIN
// TODO(interim): the RTNL before rtnetlink: a plain mutex whose release runs
// the device core's unregistration run.
void rtnl_lock();
// -EINTR when a fatal signal came while waiting.
int rtnl_lock_killable();
bool rtnl_trylock();
// Releases the RTNL and runs the device core's unregistration run.
void rtnl_unlock();
// Releases the RTNL without that run.
void __rtnl_unlock();
bool rtnl_is_locked();

// TODO(interim): link messages are not built or sent until rtnetlink
// exists: each of these does nothing (the build returns none).
void rtmsg_ifinfo(int type, net_device* dev, unsigned int change, gfp_t flags, u32 portid, const nlmsghdr* nlh);
sk_buff* rtmsg_ifinfo_build_skb(int type, net_device* dev, unsigned int change, u32 event, gfp_t flags,
                                int* new_nsid, int new_ifindex, u32 portid, const nlmsghdr* nlh);
void rtmsg_ifinfo_send(sk_buff* skb, net_device* dev, gfp_t flags, u32 portid, const nlmsghdr* nlh);
void rtmsg_ifinfo_newnet(int type, net_device* dev, unsigned int change, gfp_t flags, int* new_nsid,
                         int new_ifindex);
ORVEK_C_END

}  // namespace orvek
