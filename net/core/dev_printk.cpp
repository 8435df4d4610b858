// Messages about a network device: the prefix naming the driver, the bus
// device, the interface and its registration state, and one entry point
// per log level.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// Builds log messages about a network device and hands them to the log. The variadic entry points,
// netdev_printk and one generated function per level, wrap their format and arguments in a
// nested_format for __netdev_printk, which picks one of three prefixes by whether the device and
// its parent exist. The name and state helpers supply pieces of that prefix as printable strings,
// with fixed text for an unusable name or an unknown state.
const char* netdev_name(const net_device* dev)
{
    // A name still holding its template ("eth%d") was never given one.
    if (!dev->name[0] || strchr(dev->name, '%'))
        return "(unnamed net_device)";
    return dev->name;
}

const char* netdev_reg_state(const net_device* dev)
{
    switch (dev->reg_state) {
    case NETREG_UNINITIALIZED:
        return " (uninitialized)";
    case NETREG_REGISTERED:
        return "";
    case NETREG_UNREGISTERING:
        return " (unregistering)";
    case NETREG_UNREGISTERED:
        return " (unregistered)";
    case NETREG_RELEASED:
        return " (released)";
    case NETREG_DUMMY:
        return " (dummy)";
    }
    WARN_ONCE(true, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
    return " (unknown)";
}

void __netdev_printk(const char* level, const net_device* dev, nested_format* vaf)
{
    if (dev && dev->dev.parent) {
        // A level made of KERN_SOH and '4' gives '4' - '0' = 4; other text gives -1. level[1] is
        // read only once level[0] has matched, so an empty string is not read past its end.
        int lvl = (level[0] == KERN_SOH[0] && level[1] >= '0' && level[1] <= '7') ? level[1] - '0' : -1;
        dev_printk_emit(lvl, dev->dev.parent, "%s %s %s%s: %pV", dev_driver_string(dev->dev.parent),
                        dev_name(dev->dev.parent), netdev_name(dev), netdev_reg_state(dev), vaf);
    } else if (dev) {
        printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
    } else {
        printk("%s(NULL net_device): %pV", level, vaf);
    }
}

void netdev_printk(const char* level, const net_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf{fmt, &args};
    // vaf holds a pointer to args, so the message must be formatted inside this call, before
    // va_end.
    __netdev_printk(level, dev, &vaf);
    va_end(args);
}

#define DEFINE_NETDEV_PRINTER(fn, lvl)                        \
    void fn(const net_device* dev, const char* fmt, ...)      \
    {                                                         \
        va_list args;                                         \
        va_start(args, fmt);                                  \
        nested_format vaf{fmt, &args};                        \
        __netdev_printk(lvl, dev, &vaf);                      \
        va_end(args);                                         \
    }

DEFINE_NETDEV_PRINTER(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_PRINTER(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_PRINTER(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_PRINTER(netdev_err, KERN_ERR)
DEFINE_NETDEV_PRINTER(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_PRINTER(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_PRINTER(netdev_info, KERN_INFO)

}  // namespace orvek
