// Sockets' multicast memberships and source filters, translated into joins,
// leaves and source-counter changes of the device groups.
//
// Changes run under RTNL; the receive path reads memberships and filters
// under RCU (ip_mc_sf_allow), so every replaced filter and every removed
// membership is freed after a grace period. Memberships and filters are
// charged to the socket's option memory.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/igmp.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "igmp_internal.h"

namespace orvek {

namespace {

// Picks the device for a request in order of precedence: interface index, then local address, then
// the route to the group. In the last two cases it writes the device's index back into imr. The
// callers rely on that side effect, since they match memberships by imr_ifindex afterwards, so
// this must run before any such comparison. Returns null when no device is found.
in_device* ip_mc_find_dev(struct net* net, mc_request* imr)
{
    if (imr->imr_ifindex)
        return inetdev_by_index(net, imr->imr_ifindex);
    net_device* dev = nullptr;
    if (u32(imr->imr_address)) {
        dev = __ip_dev_find(net, imr->imr_address, false);
        if (!dev)
            return nullptr;
    } else {
        // With neither index nor address given, the routing table chooses: the device that would
        // carry output to the group is used. A failed lookup leaves dev null. The route reference
        // is dropped before dev is used, which works because the callers hold RTNL and the device
        // cannot be unregistered meanwhile.
        ipv4_flow fl4{};
        fl4.daddr = imr->imr_multiaddr;
        rtable* rt = ip_route_output_key_hash(net, &fl4, nullptr);
        if (!IS_ERR(rt)) {
            dev = rt->dst.device;
            ip_rt_put(rt);
        }
    }
    if (!dev)
        return nullptr;
    imr->imr_ifindex = dev->ifindex;
    return __in_dev_get_rtnl(dev);
}

// Gives back the socket's memory charge at once but defers the free, since kfree_rcu knows nothing
// of the charge. The size comes from sl_max, the allocated capacity, and not from sl_count, which
// may be smaller; using the count would leave part of the charge behind.
void ip_sf_filter_release(struct sock* sk, ip_sf_filter* psl)
{
    atomic_sub(int(ip_sf_filter_size(psl->sl_max)), &sk->sk_omem_alloc);
    kfree_rcu(psl, rcu);
}

void ip_mc_membership_release(struct sock* sk, ip_mc_membership* iml)
{
    atomic_sub(int(sizeof(*iml)), &sk->sk_omem_alloc);
    kfree_rcu(iml, rcu);
}

// Withdraws the membership's filter from the device's group state: its mode together with its
// listed sources, or the mode alone if it has no filter. The filter pointer is cleared before the
// release so that new readers cannot pick it up. The membership itself stays linked; the callers
// unlink and release it.
int ip_mc_leave_src(struct sock* sk, ip_mc_membership* iml, in_device* in_dev)
{
    ip_sf_filter* psf = iml->source_filter;
    if (!psf)
        return ip_mc_del_src(in_dev, &iml->join_request.imr_multiaddr, int(iml->filter_mode), 0, nullptr, 0);
    int err = ip_mc_del_src(in_dev, &iml->join_request.imr_multiaddr, int(iml->filter_mode), int(psf->sl_count),
                            psf->sl_addr, 0);
    RCU_INIT_POINTER(iml->source_filter, static_cast<ip_sf_filter*>(nullptr));
    ip_sf_filter_release(sk, psf);
    return err;
}

// Expects a resolved interface index, as ip_mc_find_dev leaves it. At most one entry can match,
// because joining refuses a second membership with the same group and index.
ip_mc_membership* ip_mc_find_membership(inet_sock* inet, be32 group, int ifindex)
{
    for (ip_mc_membership* pmc = inet->mc_list; pmc; pmc = pmc->next)
        if (pmc->join_request.imr_multiaddr == group && pmc->join_request.imr_ifindex == ifindex)
            return pmc;
    return nullptr;
}

// Adds a membership without a source filter, so the mode alone decides at first what is received:
// MCAST_EXCLUDE accepts every source, MCAST_INCLUDE none until ip_mc_source adds one. Everything
// that can be refused is checked before the list or the device group changes.
int __ip_mc_join_group(struct sock* sk, mc_request* imr, unsigned int mode)
{
    ASSERT_RTNL();
    be32 addr = imr->imr_multiaddr;
    struct net* net = sock_net(sk);
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    in_device* in_dev = ip_mc_find_dev(net, imr);
    if (!in_dev)
        return -ENODEV;
    inet_sock* inet = inet_sk(sk);
    int count = 0;
    // One pass both rejects a duplicate and counts the memberships. The comparison uses the index
    // resolved above, so joining once by address and once by index on the same device counts as a
    // duplicate.
    for (ip_mc_membership* i = inet->mc_list; i; i = i->next) {
        if (i->join_request.imr_multiaddr == addr && i->join_request.imr_ifindex == imr->imr_ifindex)
            return -EADDRINUSE;
        count++;
    }
    // The count excludes the new entry. With a limit of 20, the join that finds 19 entries
    // succeeds and the next one, finding 20, fails. READ_ONCE is used because the sysctl can
    // change concurrently.
    if (count >= READ_ONCE(net->ipv4.sysctl_igmp_max_memberships))
        return -ENOBUFS;
    auto* iml = static_cast<ip_mc_membership*>(sock_kmalloc(sk, sizeof(ip_mc_membership), GFP_KERNEL));
    if (!iml)
        return -ENOBUFS;
    memcpy(&iml->join_request, imr, sizeof(*imr));
    iml->next = inet->mc_list;
    iml->source_filter = nullptr;
    iml->filter_mode = mode;
    // Publishes the entry at the head of the list. All its fields must be set before this, since
    // receive-path readers may follow the pointer immediately.
    rcu_assign_pointer(inet->mc_list, iml);
    ____ip_mc_inc_group(in_dev, addr, mode, GFP_KERNEL);
    return 0;
}

}  // namespace

int ip_mc_join_group(struct sock* sk, mc_request* imr) { return __ip_mc_join_group(sk, imr, MCAST_EXCLUDE); }

int ip_mc_join_group_ssm(struct sock* sk, mc_request* imr, unsigned int mode)
{
    return __ip_mc_join_group(sk, imr, mode);
}

// Removes the first membership matching the request. A missing device does not by itself prevent
// this: the socket's entry is still unlinked and freed, and just the device group's count is left
// alone. ip_mc_source and ip_mc_msfilter also end here when an include filter would become empty.
int ip_mc_leave_group(struct sock* sk, mc_request* imr)
{
    ASSERT_RTNL();
    inet_sock* inet = inet_sk(sk);
    be32 group = imr->imr_multiaddr;
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
    // Fails early only if the request names no interface at all and routing finds none. A request
    // with an index or address goes on, so a membership can be dropped after its device has gone.
    if (!imr->imr_ifindex && !u32(imr->imr_address) && !in_dev)
        return -ENODEV;
    int ifindex = imr->imr_ifindex;
    // imlp points at the link leading to the current entry, so unlinking is one store, the same
    // for the head as for later entries.
    for (ip_mc_membership** imlp = &inet->mc_list; *imlp; imlp = &(*imlp)->next) {
        ip_mc_membership* iml = *imlp;
        if (iml->join_request.imr_multiaddr != group)
            continue;
        if (ifindex) {
            // The index is zero here only if the lookup could not resolve the given address. The
            // address recorded at join time is then compared instead.
            if (iml->join_request.imr_ifindex != ifindex)
                continue;
        } else if (u32(imr->imr_address) && imr->imr_address != iml->join_request.imr_address) {
            continue;
        }
        (void)ip_mc_leave_src(sk, iml, in_dev);
        *imlp = iml->next;
        if (in_dev)
            __ip_mc_dec_group(in_dev, group, GFP_KERNEL);
        ip_mc_membership_release(sk, iml);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

// Adds or removes a single source in an existing membership, with omode naming the filter mode the
// caller expects. The device calls for that source pass 1 as last argument, as the mode stays the
// same; calls that bring in or withdraw a whole filter pass 0.
int ip_mc_source(int add, int omode, struct sock* sk, mc_source_request* mreqs, int ifindex)
{
    ASSERT_RTNL();
    be32 addr = mreqs->imr_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    mc_request imr;
    imr.imr_multiaddr = mreqs->imr_multiaddr;
    imr.imr_address = mreqs->imr_interface;
    imr.imr_ifindex = ifindex;
    struct net* net = sock_net(sk);
    in_device* in_dev = ip_mc_find_dev(net, &imr);
    if (!in_dev)
        return -ENODEV;
    inet_sock* inet = inet_sk(sk);
    ip_mc_membership* pmc = ip_mc_find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc)
        return -EINVAL;
    ip_sf_filter* psl = pmc->source_filter;
    if (psl) {
        // A filter fixes the mode even when its count has dropped to zero, which happens when the
        // last source of an exclude filter is removed.
        if (unsigned(omode) != pmc->filter_mode)
            return -EINVAL;
    } else if (pmc->filter_mode != unsigned(omode)) {
        // An any-source membership takes the new mode.
        ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 0, nullptr, 0);
        // The new mode is added before the old one is withdrawn, so the device group is not left
        // without this socket's mode in between.
        ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, int(pmc->filter_mode), 0, nullptr, 0);
        pmc->filter_mode = unsigned(omode);
    }

    if (!add) {
        if (!psl)
            return -EADDRNOTAVAIL;
        unsigned i;
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
                break;
        if (i == psl->sl_count)
            return -EADDRNOTAVAIL;
        // An include filter with no sources accepts nothing, so removing its last source is
        // handled as leaving the group. imr already carries the resolved index.
        if (psl->sl_count == 1 && unsigned(omode) == MCAST_INCLUDE)
            return ip_mc_leave_group(sk, &imr);
        ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
        // Closes the gap by shifting later sources down. Removing index 0 from {A, B, C} gives {B,
        // C, C}, and the decrement to 2 hides the stale last slot.
        for (unsigned j = i + 1; j < psl->sl_count; j++)
            psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
        return 0;
    }

    if (psl && psl->sl_count >= unsigned(READ_ONCE(net->ipv4.sysctl_igmp_max_msf)))
        return -ENOBUFS;
    // Storage grows by IP_SFBLOCK entries when there is no filter yet or the current one is full,
    // so most additions need no allocation. The larger copy is charged to the socket and may fail
    // with -ENOBUFS, leaving the old filter in place.
    if (!psl || psl->sl_count == psl->sl_max) {
        unsigned count = psl ? psl->sl_max + IP_SFBLOCK : IP_SFBLOCK;
        auto* newpsl = static_cast<ip_sf_filter*>(sock_kmalloc(sk, int(ip_sf_filter_size(count)), GFP_KERNEL));
        if (!newpsl)
            return -ENOBUFS;
        newpsl->sl_max = count;
        newpsl->sl_count = psl ? psl->sl_count : 0;
        if (psl) {
            memcpy(newpsl->sl_addr, psl->sl_addr, psl->sl_count * sizeof(be32));
            ip_sf_filter_release(sk, psl);
        }
        rcu_assign_pointer(pmc->source_filter, newpsl);
        psl = newpsl;
    }
    for (unsigned i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
            return -EADDRNOTAVAIL;
    // A source the device cannot record is not listed either.
    int err = ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
    if (err)
        return err;
    psl->sl_addr[psl->sl_count++] = mreqs->imr_sourceaddr;
    return 0;
}

// Replaces the membership's whole filter and mode in one call. The new state is added to the
// device before the old is withdrawn, so a failed allocation or a failed add of sources returns
// with the old filter still in force. An include filter without sources means leaving the group;
// an exclude filter without sources stores a null filter, which accepts every source.
int ip_mc_msfilter(struct sock* sk, mc_filter* msf, int ifindex)
{
    ASSERT_RTNL();
    be32 addr = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    mc_request imr;
    imr.imr_multiaddr = msf->imsf_multiaddr;
    imr.imr_address = msf->imsf_interface;
    imr.imr_ifindex = ifindex;
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev)
        return -ENODEV;
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
        return ip_mc_leave_group(sk, &imr);
    ip_mc_membership* pmc = ip_mc_find_membership(inet_sk(sk), addr, imr.imr_ifindex);
    if (!pmc)
        return -EINVAL;
    ip_sf_filter* newpsl = nullptr;
    if (msf->imsf_numsrc) {
        unsigned n = msf->imsf_numsrc;
        newpsl = static_cast<ip_sf_filter*>(sock_kmalloc(sk, int(ip_sf_filter_size(n)), GFP_KERNEL));
        if (!newpsl)
            return -ENOBUFS;
        newpsl->sl_max = newpsl->sl_count = n;
        memcpy(newpsl->sl_addr, msf->imsf_slist_flex, n * sizeof(be32));
        int err = ip_mc_add_src(in_dev, &msf->imsf_multiaddr, int(msf->imsf_fmode), int(n), newpsl->sl_addr, 0);
        if (err) {
            // The new filter was not yet published, so no reader can hold it and it is freed at
            // once, charge included, without a grace period.
            sock_kfree_s(sk, newpsl, int(ip_sf_filter_size(n)));
            return err;
        }
    } else {
        (void)ip_mc_add_src(in_dev, &msf->imsf_multiaddr, int(msf->imsf_fmode), 0, nullptr, 0);
    }
    ip_sf_filter* psl = pmc->source_filter;
    if (psl) {
        (void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, int(pmc->filter_mode), int(psl->sl_count), psl->sl_addr,
                            0);
        ip_sf_filter_release(sk, psl);
    } else {
        (void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, int(pmc->filter_mode), 0, nullptr, 0);
    }
    rcu_assign_pointer(pmc->source_filter, newpsl);
    pmc->filter_mode = msf->imsf_fmode;
    return 0;
}

// Reports the filter of the membership on the interface chosen by address or, failing that, by
// route. On input imsf_numsrc is the caller's room for sources; on return it is the full count.
int ip_mc_msfget(struct sock* sk, mc_filter* msf, void __user* optval, int __user* optlen)
{
    ASSERT_RTNL();
    be32 addr = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    mc_request imr;
    imr.imr_multiaddr = msf->imsf_multiaddr;
    imr.imr_address = msf->imsf_interface;
    imr.imr_ifindex = 0;
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
    if (!in_dev)
        return -ENODEV;
    ip_mc_membership* pmc = ip_mc_find_membership(inet_sk(sk), addr, imr.imr_ifindex);
    if (!pmc)
        return -EADDRNOTAVAIL;
    msf->imsf_fmode = pmc->filter_mode;
    ip_sf_filter* psl = pmc->source_filter;
    unsigned count = psl ? psl->sl_count : 0;
    // Must be computed before imsf_numsrc is overwritten. With 5 sources listed and room for 3,
    // three are copied, the length covers three, and the reported count is 5, which tells the
    // caller that the list was cut short.
    unsigned copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
    msf->imsf_numsrc = count;
    int len = int(mc_filter_size(copycount));
    if (put_user(len, optlen) || copy_to_user(optval, msf, sizeof(mc_filter)))
        return -EFAULT;
    if (copycount &&
        copy_to_user(static_cast<u8 __user*>(optval) + sizeof(mc_filter), psl->sl_addr, copycount * sizeof(be32)))
        return -EFAULT;
    return 0;
}

// The protocol-independent counterpart of ip_mc_msfget. It takes the interface index as given,
// without a device lookup. The mode and full count are left in gsf; only the source addresses are
// written to user memory here, starting at ss_offset.
int ip_mc_gsfget(struct sock* sk, mc_group_filter* gsf, void __user* optval, int ss_offset)
{
    ASSERT_RTNL();
    be32 addr;
    // The IPv4 address follows the two-byte port in the socket address data, hence the offset of 2
    // here and when sources are written out.
    memcpy(&addr, gsf->gf_group.ss_data + 2, 4);
    if (gsf->gf_group.ss_family != AF_INET || !ipv4_is_multicast(addr))
        return -EINVAL;
    ip_mc_membership* pmc = ip_mc_find_membership(inet_sk(sk), addr, int(gsf->gf_interface));
    if (!pmc)
        return -EADDRNOTAVAIL;
    gsf->gf_fmode = pmc->filter_mode;
    ip_sf_filter* psl = pmc->source_filter;
    unsigned count = psl ? psl->sl_count : 0;
    unsigned copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
    gsf->gf_numsrc = count;
    for (unsigned i = 0; i < copycount; i++) {
        // Zeroed for each source, so the unused bytes of the structure do not carry kernel stack
        // contents to user space.
        mc_sockaddr_storage ss{};
        ss.ss_family = AF_INET;
        memcpy(ss.ss_data + 2, &psl->sl_addr[i], 4);
        if (copy_to_user(static_cast<u8 __user*>(optval) + ss_offset + i * sizeof(ss), &ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
}

// Returns nonzero if the socket may receive the packet. Runs in an RCU read section instead of
// under RTNL, so the list and filter pointers are read with rcu_dereference. Destinations that are
// not multicast always pass.
int ip_mc_sf_allow(const struct sock* sk, be32 loc_addr, be32 rmt_addr, int dif, int sdif)
{
    if (!ipv4_is_multicast(loc_addr))
        return 1;
    inet_sock* inet = inet_sk(sk);
    ip_mc_membership* pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
        // Matches on the receiving device or on the second index, where zero means there is none.
        if (pmc->join_request.imr_multiaddr == loc_addr &&
            (pmc->join_request.imr_ifindex == dif || (sdif && pmc->join_request.imr_ifindex == sdif)))
            break;
    }
    // Without a membership for this group and device, the socket's MC_ALL flag decides.
    if (!pmc)
        return inet_test_bit(INET_FLAGS_MC_ALL, sk);
    ip_sf_filter* psl = rcu_dereference(pmc->source_filter);
    if (!psl)
        return pmc->filter_mode == MCAST_EXCLUDE;
    bool listed = false;
    for (unsigned i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == rmt_addr) {
            listed = true;
            break;
        }
    // With source A listed, include mode accepts A and rejects B; exclude mode rejects A and
    // accepts B.
    return pmc->filter_mode == MCAST_INCLUDE ? listed : !listed;
}

// Drops all of a socket's memberships. It takes RTNL itself, so callers must not hold it, and a
// socket without memberships returns without touching the lock.
void ip_mc_drop_socket(struct sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    if (!inet->mc_list)
        return;
    rtnl_lock();
    while (ip_mc_membership* iml = inet->mc_list) {
        inet->mc_list = iml->next;
        // The device may have disappeared since the join. The membership is still released then,
        // and only the group count is skipped.
        in_device* in_dev = inetdev_by_index(sock_net(sk), iml->join_request.imr_ifindex);
        (void)ip_mc_leave_src(sk, iml, in_dev);
        if (in_dev)
            __ip_mc_dec_group(in_dev, iml->join_request.imr_multiaddr, GFP_KERNEL);
        ip_mc_membership_release(sk, iml);
    }
    rtnl_unlock();
}

EXPORT_SYMBOL(ip_mc_join_group);
EXPORT_SYMBOL(ip_mc_leave_group);

}  // namespace orvek
