// The kernel's exports: the functions and data modules may bind to, each
// declared by its owner's header. Kept in one place so that what the kernel
// offers modules is reviewed there: this file, which the lookup below links
// into every program that loads modules, and exports_<group>.cpp beside it
// for the rest of each subsystem's calls. The few that only a subsystem's own
// header declares are exported beside their definitions, and the board's in
// arch/powerpc/kernel/exports.cpp.
#include <orvek/crypto/api.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/export.h>
#include <orvek/exportfs.h>
#include <orvek/interrupt.h>
#include <orvek/libfs.h>
#include <orvek/lzo.h>
#include <orvek/miscdevice.h>
#include <orvek/moduleparam.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nfs_ssc.h>
#include <orvek/nls.h>
#include <orvek/pagemap.h>
#include <orvek/percpu_alloc.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>
#include <orvek/rwsem.h>
#include <orvek/sched/core.h>
#include <orvek/skbuff.h>
#include <orvek/sprintf.h>
#include <orvek/swap.h>
#include <orvek/tcp.h>
#include <orvek/writeback.h>
#include <orvek/zlib.h>
#include <orvek/zstd.h>

#include "internal.h"

namespace orvek {

// The kernel's table, placed by the link: each array sorted by name. The
// lookup lives here so that every program that looks symbols up links
// this list.
extern "C" {
[[gnu::weak]] extern const export_entry __start___ksymtab[];
[[gnu::weak]] extern const export_entry __stop___ksymtab[];
[[gnu::weak]] extern const export_entry __start___ksymtab_gpl[];
[[gnu::weak]] extern const export_entry __stop___ksymtab_gpl[];
}

export_table kernel_exports(bool gpl)
{
    return gpl ? export_table{__start___ksymtab_gpl, __stop___ksymtab_gpl}
               : export_table{__start___ksymtab, __stop___ksymtab};
}

// Network devices.
EXPORT_SYMBOL(alloc_netdev_mqs);
EXPORT_SYMBOL(free_netdev);
EXPORT_SYMBOL(register_netdevice);
EXPORT_SYMBOL(register_netdev);
EXPORT_SYMBOL(unregister_netdev);
EXPORT_SYMBOL(netif_carrier_on);
EXPORT_SYMBOL(netif_carrier_off);
EXPORT_SYMBOL(dev_addr_mod);
EXPORT_SYMBOL(ether_setup);
EXPORT_SYMBOL(eth_mac_addr);
EXPORT_SYMBOL(eth_validate_addr);
EXPORT_SYMBOL(ethtool_op_get_ts_info);
EXPORT_SYMBOL(kfree_skb_reason);
EXPORT_SYMBOL(pskb_expand_head);
EXPORT_SYMBOL(__pskb_pull_tail);
EXPORT_SYMBOL(skb_put);
EXPORT_SYMBOL(skb_push);
EXPORT_SYMBOL(skb_pull);
EXPORT_SYMBOL(skb_over_panic);
EXPORT_SYMBOL(skb_under_panic);
EXPORT_SYMBOL(skb_trim);
EXPORT_SYMBOL(skb_copy_bits);
EXPORT_SYMBOL(skb_queue_tail);
EXPORT_SYMBOL(skb_dequeue);
EXPORT_SYMBOL(skb_queue_purge_reason);
EXPORT_SYMBOL(__netdev_alloc_skb);
EXPORT_SYMBOL(eth_type_trans);
EXPORT_SYMBOL(netif_rx);
EXPORT_SYMBOL(pernet_ops_rwsem);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
EXPORT_SYMBOL(__rtnl_link_register);
EXPORT_SYMBOL(__rtnl_link_unregister);
EXPORT_SYMBOL(rtnl_link_unregister);

// TCP's upper-layer protocols.
EXPORT_SYMBOL_GPL(tcp_register_ulp);
EXPORT_SYMBOL_GPL(tcp_unregister_ulp);

}  // namespace orvek
