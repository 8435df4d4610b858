/*
 * Network group "xfrm", run as /init: the IPsec settings and socket
 * policies with no key manager registered. net.core's xfrm_aevent_etime,
 * xfrm_aevent_rseqth, xfrm_larval_drop and xfrm_acq_expires and
 * net.ipv4.xfrm4_gc_thresh and net.ipv6.xfrm6_gc_thresh show their defaults
 * in the initial namespace and in one made by unshare(CLONE_NEWNET), and a
 * write in either stays there. IP_XFRM_POLICY (and IPV6_XFRM_POLICY) with a
 * policy and no key manager is refused with EINVAL, 4097 bytes with
 * EMSGSIZE, a null value of length 0 (removing the socket's policies)
 * succeeds, and a caller without CAP_NET_ADMIN (uid 65534) gets EPERM.
 * Reported in TAP.
 */
#include "netcheck.h"

#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>

/* The settings and their defaults. */
static const struct {
    const char *path, *value;
} setting[] = {
    {"/proc/sys/net/core/xfrm_aevent_etime", "10\n"},
    {"/proc/sys/net/core/xfrm_aevent_rseqth", "2\n"},
    {"/proc/sys/net/core/xfrm_larval_drop", "1\n"},
    {"/proc/sys/net/core/xfrm_acq_expires", "30\n"},
    {"/proc/sys/net/ipv4/xfrm4_gc_thresh", "32768\n"},
    {"/proc/sys/net/ipv6/xfrm6_gc_thresh", "32768\n"},
};
enum { SETTINGS = sizeof setting / sizeof setting[0] };

/* The value each setting is given in a namespace (a value of its own per
   setting, so that a write landing in the wrong entry shows). */
static const char *const written[SETTINGS] = {"11\n", "3\n", "0\n", "31\n", "1000\n", "2000\n"};

/* 1 when path reads want; otherwise says what it read. */
static int reads(const char *path, const char *want)
{
    const char *got = net_slurp(path);
    if (!strcmp(got, want))
        return 1;
    tap_diag("%s: \"%s\", not \"%s\"", path, got, want);
    return 0;
}

/* 1 when every setting reads its default, except index changed (-1 for
   none), which reads its written value. */
static int all_read(int changed)
{
    int ok = 1;
    for (int i = 0; i < SETTINGS; ++i)
        ok &= reads(setting[i].path, i == changed ? written[i] : setting[i].value);
    return ok;
}

/* 0 or the errno of one setsockopt of level/name with value (len bytes). */
static int set_policy(int family, int level, int name, const void *value, socklen_t len)
{
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return errno;
    int err = setsockopt(fd, level, name, value, len) == 0 ? 0 : errno;
    close(fd);
    return err;
}

/* A policy's bytes: no key manager reads them, so any content will do. */
static unsigned char policy[4097];

/* What a child running as uid and gid 65534 gets for a policy of len
   bytes (and for a null value of length 0 when len is 0). */
static int as_nobody(int family, int level, int name, socklen_t len)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(100);
        _exit(set_policy(family, level, name, len ? policy : NULL, len));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(void)
{
    tap_plan(14);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group xfrm");
    memset(policy, 0x5a, sizeof policy);

    tap_ok(all_read(-1), "the six IPsec settings show their defaults");

    /* Each setting written in the initial namespace changes it alone. */
    int ok = 1;
    for (int i = 0; i < SETTINGS; ++i) {
        int err = net_write_file(setting[i].path, written[i]);
        ok &= err == 0 && all_read(i);
        if (err)
            tap_diag("%s: writing %d", setting[i].path, err);
        ok &= net_write_file(setting[i].path, setting[i].value) == 0;
    }
    tap_ok(ok && all_read(-1), "each takes a write that changes it alone, and its default back");

    /* A namespace of its own starts from the defaults whatever the initial
       one holds, and keeps its writes. */
    for (int i = 0; i < SETTINGS; ++i)
        net_write_file(setting[i].path, written[i]);
    int home = open("/proc/self/ns/net", O_RDONLY);
    int unshared = home >= 0 && unshare(CLONE_NEWNET) == 0;
    tap_ok(unshared && all_read(-1), "unshare(CLONE_NEWNET): the new namespace starts from the defaults");
    ok = 1;
    for (int i = 0; i < SETTINGS; ++i)
        ok &= net_write_file(setting[i].path, written[i]) == 0 && reads(setting[i].path, written[i]);
    for (int i = 0; i < SETTINGS; ++i)
        ok &= net_write_file(setting[i].path, setting[i].value) == 0;
    tap_ok(unshared && ok && all_read(-1), "it takes writes of its own");
    int back = home >= 0 && setns(home, CLONE_NEWNET) == 0;
    ok = back;
    for (int i = 0; i < SETTINGS; ++i)
        ok &= reads(setting[i].path, written[i]);
    tap_ok(ok, "the initial namespace kept its own values");
    ok = 1;
    for (int i = 0; i < SETTINGS; ++i)
        ok &= net_write_file(setting[i].path, setting[i].value) == 0;
    tap_ok(ok && all_read(-1), "the initial namespace's defaults restored");
    if (home >= 0)
        close(home);

    /* Socket policies, for both families. */
    static const struct {
        int family, level, name;
        const char *what;
    } opt[] = {
        {AF_INET, IPPROTO_IP, IP_XFRM_POLICY, "IP_XFRM_POLICY"},
        {AF_INET6, IPPROTO_IPV6, IPV6_XFRM_POLICY, "IPV6_XFRM_POLICY"},
    };
    for (int i = 0; i < 2; ++i) {
        int none = set_policy(opt[i].family, opt[i].level, opt[i].name, policy, 64);
        int max = set_policy(opt[i].family, opt[i].level, opt[i].name, policy, 4096);
        tap_ok(none == EINVAL && max == EINVAL, "%s: a policy of 64 or 4096 bytes with no key manager: EINVAL (%d, %d)",
               opt[i].what, none, max);
        int big = set_policy(opt[i].family, opt[i].level, opt[i].name, policy, 4097);
        tap_ok(big == EMSGSIZE, "%s: 4097 bytes: EMSGSIZE (%d)", opt[i].what, big);
        int clear = set_policy(opt[i].family, opt[i].level, opt[i].name, NULL, 0);
        tap_ok(clear == 0, "%s: a null value of length 0 removes the policies (%d)", opt[i].what, clear);
        int policy_nobody = as_nobody(opt[i].family, opt[i].level, opt[i].name, 64);
        int clear_nobody = as_nobody(opt[i].family, opt[i].level, opt[i].name, 0);
        tap_ok(policy_nobody == EPERM && clear_nobody == EPERM, "%s: uid 65534 is refused with EPERM (%d, %d)",
               opt[i].what, policy_nobody, clear_nobody);
    }
    return tap_done();
}
