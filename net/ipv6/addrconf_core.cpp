// Address types, the well-known addresses and the address notifier chains.
//
// TODO(interim): not built yet; until it is, every address has type 0 and the chains take no notifier
// (-EAFNOSUPPORT).
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>

namespace orvek {

const in6_addr in6addr_any = {};
const in6_addr in6addr_loopback = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_linklocal_allnodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_linklocal_allrouters = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr in6addr_interfacelocal_allnodes = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_interfacelocal_allrouters = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr in6addr_sitelocal_allrouters = {{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

unsigned int __ipv6_addr_type(const in6_addr* addr)
{
    return ADDR_TYPE_ANY;
}

int register_inet6addr_notifier(notifier_block* nb)
{
    return -EAFNOSUPPORT;
}

int unregister_inet6addr_notifier(notifier_block* nb)
{
    return -EAFNOSUPPORT;
}

int inet6addr_notifier_call_chain(unsigned long val, void* v)
{
    return NOTIFY_DONE;
}

int register_inet6addr_validator_notifier(notifier_block* nb)
{
    return -EAFNOSUPPORT;
}

int unregister_inet6addr_validator_notifier(notifier_block* nb)
{
    return -EAFNOSUPPORT;
}

int inet6addr_validator_notifier_call_chain(unsigned long val, void* v)
{
    return NOTIFY_DONE;
}

}  // namespace orvek
