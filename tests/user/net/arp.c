/*
 * Network group "arp", run as /init: dummy.ko is loaded for one Ethernet
 * device, dummy0, brought up with 10.9.0.1/24. A permanent entry set with
 * SIOCSARP reads back through SIOCGARP as complete and permanent with its
 * hardware address, shows in /proc/net/arp and is removed by SIOCDARP; an
 * unprivileged caller may read the table but not change it. Reported in TAP.
 */
#include "netcheck.h"

#include <net/if_arp.h>
#include <sys/wait.h>

static void put_sin(struct sockaddr *sa, uint32_t addr)
{
    struct sockaddr_in sin = {AF_INET, 0, {htonl(addr)}, {0}};
    memcpy(sa, &sin, sizeof sin);
}

static struct arpreq entry(uint32_t addr, int flags)
{
    static const unsigned char mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    struct arpreq r;
    memset(&r, 0, sizeof r);
    put_sin(&r.arp_pa, addr);
    r.arp_ha.sa_family = ARPHRD_ETHER;
    memcpy(r.arp_ha.sa_data, mac, sizeof mac);
    r.arp_flags = flags;
    strcpy(r.arp_dev, "dummy0");
    return r;
}

/* The errno of one ARP ioctl run by a child as uid and gid 65534, 0 when it
   succeeds. */
static int as_nobody(unsigned long request, struct arpreq r)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(100);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        _exit(ioctl(fd, request, &r) < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(void)
{
    tap_plan(10);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group arp");

    int err = net_load_dummy();
    tap_ok(err == 0 && net_if_flags("dummy0") >= 0, "dummy.ko loaded with dummy0 (%d)", err);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    put_sin(&ifr.ifr_addr, 0x0a090001);
    int set = net_ifreq(SIOCSIFADDR, "dummy0", &ifr);
    int up = net_if_set_flags("dummy0", IFF_UP);
    tap_ok(set == 0 && up == 0, "dummy0 up with 10.9.0.1 (%d, %d)", set, up);

    const uint32_t peer = 0x0a090005;
    struct arpreq r = entry(peer, ATF_PERM);
    TAP_SYSCALL_OK(ioctl(fd, SIOCSARP, &r));

    struct arpreq got = entry(peer, 0);
    memset(got.arp_ha.sa_data, 0, sizeof got.arp_ha.sa_data);
    int get = ioctl(fd, SIOCGARP, &got);
    tap_ok(get == 0 && got.arp_flags == (ATF_COM | ATF_PERM) && got.arp_ha.sa_family == ARPHRD_ETHER &&
               !memcmp(got.arp_ha.sa_data, r.arp_ha.sa_data, 6),
           "SIOCGARP: flags 0x%x, the address set (%d)", got.arp_flags, get);

    const char *table = net_slurp("/proc/net/arp");
    tap_ok(strstr(table, "IP address       HW type     Flags       HW address            Mask     Device") == table,
           "/proc/net/arp starts with its header");
    tap_ok(strstr(table, "10.9.0.5         0x1         0x6         02:00:5e:10:20:30     *        dummy0") != NULL,
           "/proc/net/arp lists 10.9.0.5 as complete and permanent on dummy0");

    tap_ok(as_nobody(SIOCGARP, entry(peer, 0)) == 0, "an unprivileged caller reads the entry");
    tap_ok(as_nobody(SIOCDARP, entry(peer, 0)) == EPERM, "an unprivileged caller may not delete it: EPERM");

    struct arpreq del = entry(peer, 0);
    TAP_SYSCALL_OK(ioctl(fd, SIOCDARP, &del));
    struct arpreq gone = entry(peer, 0);
    errno = 0;
    tap_ok(ioctl(fd, SIOCGARP, &gone) < 0 && errno == ENXIO && !strstr(net_slurp("/proc/net/arp"), "10.9.0.5 "),
           "after SIOCDARP the entry is gone: ENXIO (%d)", errno);
    close(fd);
    return tap_done();
}
