// TODO(interim): the interface-address ioctls until IPv4 device addresses
// exist: a named device that exists has no address (-EADDRNOTAVAIL), one
// that does not gives -ENODEV, and changes are refused (-EOPNOTSUPP).
#include <orvek/errno.h>
#include <orvek/if.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>

namespace orvek {

int devinet_ioctl(struct net* net, unsigned int cmd, ifreq* ifr)
{
    ifr->ifr_name[IFREQ_NAMSIZ - 1] = 0;
    {
        rcu_read_guard g;
        if (!dev_get_by_name_rcu(net, ifr->ifr_name))
            return -ENODEV;
    }
    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFPFLAGS:
        return -EADDRNOTAVAIL;
    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace orvek
