// TODO(interim): the link watch's set-up gives a device the operational state
// its carrier and dormant bits say; events are applied at once instead of
// being queued, and there is never a queue to run or a pending event to
// forget, until the link watch exists.
#include <orvek/netdevice.h>

namespace orvek {

namespace {

unsigned char default_operstate(const net_device* dev)
{
    if (netif_testing(dev))
        return IF_OPER_TESTING;
    if (!netif_carrier_ok(dev))
        return IF_OPER_DOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

}  // namespace

void linkwatch_init_dev(net_device* dev) { dev->operstate = default_operstate(dev); }

void linkwatch_fire_event(net_device* dev)
{
    if (dev->reg_state == NETREG_REGISTERED)
        dev->operstate = default_operstate(dev);
}

void linkwatch_forget_dev(net_device* dev) { clear_bit(LINK_STATE_LINKWATCH_PENDING, &dev->state); }

void linkwatch_run_queue() {}

}  // namespace orvek
