// Address configuration on device events, its start-up and shutdown.
//
// TODO(interim): start-up makes only the address-label table of every
// namespace and registers its messages; device events change nothing and
// the "ipv6_addrconf" workqueue is not created, so no DAD work is queued.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

namespace orvek {

int addrconf_notify(notifier_block* nb, unsigned long event, void* ptr)
{
    return NOTIFY_DONE;
}

int addrconf_ifdown(net_device* dev, bool unregister)
{
    return -EAFNOSUPPORT;
}

int addrconf_init()
{
    int err = ipv6_addr_label_init();
    if (err < 0) {
        printk(KERN_CRIT "IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
        return err;
    }
    err = ipv6_addr_label_rtnl_register();
    if (err < 0) {
        rtnl_unregister_all(AF_INET6);
        ipv6_addr_label_cleanup();
    }
    return err;
}

void addrconf_cleanup() { ipv6_addr_label_cleanup(); }

}  // namespace orvek
