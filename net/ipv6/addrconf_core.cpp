// Address types, the well-known addresses and the address notifier chains.
#include <orvek/addrconf.h>
#include <orvek/export.h>
#include <orvek/notifier.h>

namespace orvek {

const in6_addr in6addr_any = {};
const in6_addr in6addr_loopback = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_linklocal_allnodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_linklocal_allrouters = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr in6addr_interfacelocal_allnodes = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_interfacelocal_allrouters = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr in6addr_sitelocal_allrouters = {{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

namespace {

constexpr unsigned scope_word(int scope) { return unsigned(scope) << 16; }

u32 word(const in6_addr* addr, int i)
{
    const u8* b = addr->s6_addr + 4 * i;
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}

// Told after an address is added or removed; callbacks must not sleep.
ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
// Asked before an address is added; callbacks may sleep and refuse.
BLOCKING_NOTIFIER_HEAD(inet6addr_validator_chain);

}  // namespace

unsigned int __ipv6_addr_type(const in6_addr* addr)
{
    const u32 w0 = word(addr, 0);

    if (w0 < 0x20000000u) {
        // ::/3: the IPv4-embedding forms, :: and ::1 live here.
        if (w0 || word(addr, 1))
            return ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
        const u32 w2 = word(addr, 2);
        if (w2) {
            if (w2 == 0x0000ffffu)
                return ADDR_TYPE_MAPPED | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
            return ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
        }
        const u32 w3 = word(addr, 3);
        if (w3 == 0)
            return ADDR_TYPE_ANY;
        if (w3 == 1)
            return ADDR_TYPE_LOOPBACK | ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_LINKLOCAL);
        return ADDR_TYPE_COMPATv4 | ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
    }
    if (w0 < 0xe0000000u)
        return ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
    if (w0 < 0xff000000u) {
        if ((w0 & 0xffc00000u) == 0xfe800000u)
            return ADDR_TYPE_LINKLOCAL | ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_LINKLOCAL);
        if ((w0 & 0xffc00000u) == 0xfec00000u)
            return ADDR_TYPE_SITELOCAL | ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_SITELOCAL);
        // Unique local addresses (fc00::/7) are global in scope.
        return ADDR_TYPE_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
    }

    const int s = int((w0 >> 16) & 0x0f);
    switch (s) {
    case IPV6_ADDR_SCOPE_NODELOCAL:
        return ADDR_TYPE_MULTICAST | ADDR_TYPE_LOOPBACK | scope_word(s);
    case IPV6_ADDR_SCOPE_LINKLOCAL:
        return ADDR_TYPE_MULTICAST | ADDR_TYPE_LINKLOCAL | scope_word(s);
    case IPV6_ADDR_SCOPE_SITELOCAL:
        return ADDR_TYPE_MULTICAST | ADDR_TYPE_SITELOCAL | scope_word(s);
    default:
        return ADDR_TYPE_MULTICAST | scope_word(s);
    }
}
EXPORT_SYMBOL(__ipv6_addr_type);

int register_inet6addr_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(register_inet6addr_notifier);

int unregister_inet6addr_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(unregister_inet6addr_notifier);

int inet6addr_notifier_call_chain(unsigned long val, void* v)
{
    return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}
EXPORT_SYMBOL(inet6addr_notifier_call_chain);

int register_inet6addr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&inet6addr_validator_chain, nb);
}
EXPORT_SYMBOL(register_inet6addr_validator_notifier);

int unregister_inet6addr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}
EXPORT_SYMBOL(unregister_inet6addr_validator_notifier);

int inet6addr_validator_notifier_call_chain(unsigned long val, void* v)
{
    return blocking_notifier_call_chain(&inet6addr_validator_chain, val, v);
}
EXPORT_SYMBOL(inet6addr_validator_notifier_call_chain);

}  // namespace orvek
