// The IPv4 address code's pieces shared between its files in net/ipv4:
// the address records' lifecycle (devinet.cpp), the per-device
// configuration (devinet_conf.cpp) and the address messages and ioctls
// (devinet_msg.cpp).
#pragma once

#include <orvek/compiler.h>
#include <orvek/inetdevice.h>
#include <orvek/types.h>

namespace orvek {

struct ifaddrmsg;
struct netlink_callback;
struct sk_buff;

// The address notification (RTM_NEWADDR or RTM_DELADDR) of one address to
// the namespace's IPv4 address group, echoing the request when given.
void rtmsg_ifa(int event, in_ifaddr* ifa, nlmsghdr* nlh, u32 portid);

// The per-namespace configuration blocks and sysctls, and a device's.
int devinet_conf_pernet_init();
int devinet_sysctl_register(in_device* idev);
void devinet_sysctl_unregister(in_device* idev);
// Marks every value of the device's block explicitly set.
void ipv4_devconf_setall(in_device* in_dev);

// The address and configuration message handlers and the AF_INET link
// block (registered by the start-up).
void devinet_msg_init();
void devinet_conf_msg_init();

// The address generation: raised on every change a dump could miss.
inline void inet_addr_genid_bump(struct net* net) { atomic_inc(&net->ipv4.dev_addr_genid); }

// The dump's consistency sequence: device-list sequence plus address
// generation, never 0.
inline unsigned int inet_base_seq(const struct net* net)
{
    unsigned int res = READ_ONCE(net->dev_base_seq) + unsigned(atomic_read(&net->ipv4.dev_addr_genid));
    return res ? res : 0x80000000u;
}

}  // namespace orvek
