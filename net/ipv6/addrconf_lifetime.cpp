// Temporary addresses and the address lifetime pass.
//
// TODO(interim): not built yet; until it is, no lifetime is enforced and no temporary address is made.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

void addrconf_verify_rtnl(struct net* net) {}

void addrconf_verify_work(work_struct* w) {}

void ipv6_create_tempaddr(inet6_ifaddr* ifp, bool block) {}

void manage_tempaddrs(inet6_dev* idev, inet6_ifaddr* ifp, u32 valid_lft, u32 prefered_lft, bool create, unsigned long now) {}

void delete_tempaddrs(inet6_dev* idev, inet6_ifaddr* ifp) {}

}  // namespace orvek
