// Address configuration on device events, its start-up and shutdown.
//
// TODO(interim): not built yet; until it is, device events change nothing and start-up registers
// nothing (-EAFNOSUPPORT).
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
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
    return -EAFNOSUPPORT;
}

void addrconf_cleanup() {}

}  // namespace orvek
