/*
 * Network group "sysctl", run as /init: IPv4 forwarding through /proc/sys.
 * ip_forward starts at 0; writing 1 switches it on and with it the
 * "forwarding" of conf/all and of lo; a value that is not a number is
 * refused with EINVAL and changes nothing; writing 0 switches everything
 * off again. Reported in TAP.
 */
#include "netcheck.h"

static int reads(const char *path, const char *want)
{
    const char *got = net_slurp(path);
    if (!strcmp(got, want))
        return 1;
    tap_diag("%s: \"%s\", not \"%s\"", path, got, want);
    return 0;
}

int main(void)
{
    tap_plan(6);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group sysctl");

    const char *fwd = "/proc/sys/net/ipv4/ip_forward";
    tap_ok(reads(fwd, "0\n") && reads("/proc/sys/net/ipv4/conf/all/forwarding", "0\n"), "ip_forward starts at 0");
    int err = net_write_file(fwd, "1\n");
    tap_ok(err == 0 && reads(fwd, "1\n"), "writing 1 switches it on (%d)", err);
    tap_ok(reads("/proc/sys/net/ipv4/conf/all/forwarding", "1\n") && reads("/proc/sys/net/ipv4/conf/lo/forwarding", "1\n"),
           "conf/all and conf/lo forward too");
    err = net_write_file(fwd, "yes\n");
    tap_ok(err == -EINVAL && reads(fwd, "1\n"), "\"yes\" is refused with EINVAL and changes nothing (%d)", err);
    err = net_write_file(fwd, "0\n");
    tap_ok(err == 0 && reads(fwd, "0\n") && reads("/proc/sys/net/ipv4/conf/lo/forwarding", "0\n"),
           "writing 0 switches it off everywhere (%d)", err);
    err = net_write_file("/proc/sys/net/ipv4/conf/lo/forwarding", "1\n");
    tap_ok(err == 0 && reads("/proc/sys/net/ipv4/conf/lo/forwarding", "1\n") && reads(fwd, "0\n"),
           "lo alone can forward, ip_forward stays 0 (%d)", err);
    return tap_done();
}
