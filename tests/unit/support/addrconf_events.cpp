// Address configuration's device notifier taken off the chain, for the test
// programs that do not follow its events (lib/workqueue_boot.h): start-up
// registers it, and it would give every device those programs register an
// IPv6 state of its own, with its frames, joins and events. The references
// are weak, so that programs without address configuration link without it.
namespace orvek {
struct notifier_block;
struct workqueue;
extern notifier_block ipv6_dev_notf __attribute__((weak));
extern workqueue* addrconf_wq __attribute__((weak));
extern bool netdev_boot_pending __attribute__((weak));
int unregister_netdevice_notifier(notifier_block* nb) __attribute__((weak));
}  // namespace orvek

namespace unit_support {

// Weak as well: the support directory's own test program links this file a
// second time.
__attribute__((weak)) void addrconf_events_off();

void addrconf_events_off()
{
    static bool off = false;
    // Address configuration's start-up leaves its workqueue only once the
    // notifier is registered, and the notifier hears of devices only once
    // the device core has started: programs whose boot does neither have
    // nothing to take off.
    if (off || !&orvek::ipv6_dev_notf || !orvek::unregister_netdevice_notifier || !&orvek::addrconf_wq ||
        !orvek::addrconf_wq || !&orvek::netdev_boot_pending || orvek::netdev_boot_pending)
        return;
    off = true;
    // The devices registered so far lose the state registration gave them.
    orvek::unregister_netdevice_notifier(&orvek::ipv6_dev_notf);
}

}  // namespace unit_support
