/*
 * Network group "sysctl", run as /init: IPv4 forwarding through /proc/sys.
 * ip_forward starts at 0; writing 1 switches it on and with it the
 * "forwarding" of conf/all and of lo; a value that is not a number is
 * refused with EINVAL and changes nothing; writing 0 switches everything
 * off again. The net.ipv4 table: "udp_mem" shows three limits; out-of-range
 * values are refused with EINVAL and change nothing; a namespace made by
 * unshare(CLONE_NEWNET) starts from its own defaults, its writes stay its
 * own, and the global entries are not in it. net.core.default_qdisc reads
 * "fq_codel", takes "pfifo" and refuses a kind that does not exist with
 * ENOENT, changing nothing. Reported in TAP.
 */
#include "netcheck.h"

#include <sched.h>
#include <stdlib.h>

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
    tap_plan(16);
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

    const char *ipv4 = "/proc/sys/net/ipv4/";
    char path[128];
    long mem[3] = {0, 0, 0};
    snprintf(path, sizeof path, "%sudp_mem", ipv4);
    const char *text = net_slurp(path);
    int got = sscanf(text, "%ld\t%ld\t%ld\n", &mem[0], &mem[1], &mem[2]);
    tap_ok(got == 3 && mem[0] > 0 && mem[0] < mem[1] && mem[1] < mem[2], "udp_mem shows three rising limits (%s)",
           text);

    char ttl[128], range[128];
    snprintf(ttl, sizeof ttl, "%sip_default_ttl", ipv4);
    snprintf(range, sizeof range, "%sip_local_port_range", ipv4);
    err = net_write_file(ttl, "256\n");
    tap_ok(err == -EINVAL && reads(ttl, "64\n"), "ip_default_ttl 256 is refused with EINVAL (%d)", err);
    err = net_write_file(range, "40000 30000\n");
    tap_ok(err == -EINVAL && reads(range, "32768\t60999\n"), "a falling ip_local_port_range is refused (%d)", err);
    err = net_write_file(ttl, "100\n");
    tap_ok(err == 0 && reads(ttl, "100\n"), "ip_default_ttl takes 100 (%d)", err);

    const char *dflt = "/proc/sys/net/core/default_qdisc";
    tap_ok(reads(dflt, "fq_codel\n"), "the default queueing discipline is fq_codel");
    err = net_write_file(dflt, "pfifo\n");
    tap_ok(err == 0 && reads(dflt, "pfifo\n"), "it takes pfifo (%d)", err);
    err = net_write_file(dflt, "no_such_kind\n");
    tap_ok(err == -ENOENT && reads(dflt, "pfifo\n") && net_write_file(dflt, "fq_codel\n") == 0,
           "an unknown kind is refused with ENOENT and changes nothing (%d)", err);

    int home = open("/proc/self/ns/net", O_RDONLY);
    int shared = unshare(CLONE_NEWNET) == 0;
    tap_ok(home >= 0 && shared && reads(ttl, "64\n") && reads(range, "32768\t60999\n"),
           "a new namespace starts from its own net.ipv4 values");
    err = net_write_file(ttl, "32\n");
    snprintf(path, sizeof path, "%sudp_mem", ipv4);
    int no_global = open(path, O_RDONLY) < 0 && errno == ENOENT;
    tap_ok(err == 0 && reads(ttl, "32\n") && no_global, "it writes its own copy and has no global entries (%d)",
           err);
    int back = home >= 0 && setns(home, CLONE_NEWNET) == 0;
    tap_ok(back && reads(ttl, "100\n") && net_write_file(ttl, "64\n") == 0,
           "the initial namespace kept its own value");
    return tap_done();
}
