/*
 * Network group "loopback", run as /init: lo brought up and down with
 * SIOCSIFFLAGS, up again with an RTM_NEWLINK flag change; coming up gives
 * it 127.0.0.1/8, read with SIOCGIFADDR and SIOCGIFNETMASK; RTM_NEWADDR of
 * the same address is refused with EEXIST unless it asks to replace it; a
 * second address added and deleted; its operational state in sysfs.
 * Reported in TAP.
 */
#include "netcheck.h"

static uint32_t ifreq_addr(unsigned long request)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (net_ifreq(request, "lo", &ifr) != 0)
        return 0;
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return sin.sin_family == AF_INET ? sin.sin_addr.s_addr : 0;
}

static int address_request(int fd, uint16_t type, uint16_t extra_flags, uint32_t host_addr)
{
    /* Host scope, the scope lo's own address has: addresses of one
       prefix must share their scope. */
    struct ifaddrmsg ifa = {AF_INET, 8, 0, 254, 1};
    uint32_t addr = htonl(host_addr);
    net_put_hdr(type, NLM_F_REQUEST | extra_flags, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &addr, 4);
    net_put_attr(IFA_ADDRESS, &addr, 4);
    return net_request(fd);
}

/* Counts lo's IPv4 addresses in a SIOCGIFCONF listing. */
static int lo_addresses(void)
{
    struct ifreq reqs[8];
    struct ifconf ifc = {sizeof reqs, {(char *)reqs}};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int ok = ioctl(fd, SIOCGIFCONF, &ifc) == 0;
    close(fd);
    int count = 0;
    for (int i = 0; ok && i < (int)(ifc.ifc_len / sizeof reqs[0]); ++i)
        count += !strncmp(reqs[i].ifr_name, "lo", IFNAMSIZ);
    return ok ? count : -1;
}

int main(void)
{
    tap_plan(11);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group loopback");

    int flags = net_if_flags("lo");
    tap_ok(flags >= 0 && (flags & IFF_LOOPBACK) && !(flags & IFF_UP), "lo is a loopback device, down at start (%#x)",
           flags);
    int err = net_if_set_flags("lo", IFF_UP);
    flags = net_if_flags("lo");
    tap_ok(err == 0 && flags >= 0 && (flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) == (IFF_UP | IFF_RUNNING | IFF_LOOPBACK),
           "SIOCSIFFLAGS brings lo up and running (%d, %#x)", err, flags);
    err = net_if_set_flags("lo", 0);
    flags = net_if_flags("lo");
    tap_ok(err == 0 && flags >= 0 && !(flags & IFF_UP), "and takes it down again (%d, %#x)", err, flags);

    int fd = net_nl_socket(NETLINK_ROUTE);
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = 1;
    ifi.ifi_flags = IFF_UP;
    ifi.ifi_change = IFF_UP;
    net_put_hdr(RTM_NEWLINK, NLM_F_REQUEST, &ifi, sizeof ifi);
    err = net_request(fd);
    flags = net_if_flags("lo");
    tap_ok(err == 0 && flags >= 0 && (flags & IFF_UP), "RTM_NEWLINK with the up flag brings lo up (%d, %#x)", err, flags);
    tap_ok(!strcmp(net_slurp("/sys/class/net/lo/operstate"), "unknown\n"), "lo's operational state reads \"unknown\"");

    uint32_t addr = ifreq_addr(SIOCGIFADDR), mask = ifreq_addr(SIOCGIFNETMASK);
    tap_ok(addr == htonl(INADDR_LOOPBACK), "coming up gave lo 127.0.0.1: SIOCGIFADDR (%08x)", ntohl(addr));
    tap_ok(mask == htonl(0xff000000u), "with the mask 255.0.0.0: SIOCGIFNETMASK (%08x)", ntohl(mask));
    err = address_request(fd, RTM_NEWADDR, NLM_F_CREATE, INADDR_LOOPBACK);
    int excl = address_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, INADDR_LOOPBACK);
    tap_ok(err == -EEXIST && excl == -EEXIST, "RTM_NEWADDR of 127.0.0.1/8 again: EEXIST, with NLM_F_EXCL too (%d, %d)",
           err, excl);
    err = address_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, INADDR_LOOPBACK);
    tap_ok(err == 0 && lo_addresses() == 1, "with NLM_F_REPLACE it is taken, still one address (%d)", err);
    err = address_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, 0x7f000002u);
    tap_ok(err == 0 && lo_addresses() == 2, "127.0.0.2/8 added beside it (%d, %d addresses)", err, lo_addresses());
    err = address_request(fd, RTM_DELADDR, 0, 0x7f000002u);
    tap_ok(err == 0 && lo_addresses() == 1 && ifreq_addr(SIOCGIFADDR) == htonl(INADDR_LOOPBACK),
           "and deleted, 127.0.0.1 stays (%d)", err);
    close(fd);
    return tap_done();
}
