/*
 * Run as /init: the interface requests on the loopback device through an
 * AF_UNIX socket. lo is interface 1 and named back from its index, an
 * unknown index has no device, a label after ':' comes back with the
 * request, and its MTU, hardware address, queue length and the refused
 * requests are those of the loopback device. No console is needed: init
 * exits with 0 when every check holds, else with the number of the first
 * that does not, and start-up ends in the panic that reports init's exit
 * status.
 */
#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int request(int fd, unsigned long cmd, struct ifreq *ifr, const char *name)
{
    memset(ifr, 0, sizeof *ifr);
    if (name)
        strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
    return ioctl(fd, cmd, ifr) == 0 ? 0 : -errno;
}

static int check(void)
{
    struct ifreq ifr;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;

    /* 2-4: the index and the name from it. */
    if (request(fd, SIOCGIFINDEX, &ifr, "lo") != 0 || ifr.ifr_ifindex != 1)
        return 2;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = 1;
    if (ioctl(fd, SIOCGIFNAME, &ifr) != 0 || strcmp(ifr.ifr_name, "lo") != 0)
        return 3;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = 99;
    if (ioctl(fd, SIOCGIFNAME, &ifr) != -1 || errno != ENODEV)
        return 4;

    /* 5: a label is kept in the answer. */
    if (request(fd, SIOCGIFFLAGS, &ifr, "lo:1") != 0 || strcmp(ifr.ifr_name, "lo:1") != 0 ||
        !(ifr.ifr_flags & IFF_LOOPBACK))
        return 5;

    /* 6-8: MTU, hardware address and queue length. */
    if (request(fd, SIOCGIFMTU, &ifr, "lo") != 0 || ifr.ifr_mtu != 65536)
        return 6;
    if (request(fd, SIOCGIFHWADDR, &ifr, "lo") != 0 || ifr.ifr_hwaddr.sa_family != 772)
        return 7;
    for (int i = 0; i < 6; i++)
        if (ifr.ifr_hwaddr.sa_data[i] != 0)
            return 7;
    if (request(fd, SIOCGIFTXQLEN, &ifr, "lo") != 0 || ifr.ifr_qlen != 1000)
        return 8;

    /* 9-11: the refused requests. */
    if (request(fd, SIOCSIFMETRIC, &ifr, "lo") != -EOPNOTSUPP)
        return 9;
    if (request(fd, SIOCADDMULTI, &ifr, "lo") != -EINVAL)
        return 10;
    if (request(fd, 0x89cf, &ifr, "lo") != -ENOTTY)
        return 11;
    close(fd);
    return 0;
}

int main(void)
{
    return check();
}
