/*
 * The IPv6 layer as a program run as /init sees it, in TAP. Group "ipv6".
 * On a normal boot: the AF_INET6 family takes socket() calls (the protocol
 * range is its own check), and /proc/net holds snmp6, sockstat6, dev_snmp6,
 * ip6_flowlabel, anycast6, igmp6 (the loopback device's groups), mcfilter6
 * and raw6 in their formats; a raw
 * ICMPv6 socket keeps the type filter it is given and its fixed checksum,
 * and is refused to an unprivileged user. Booted with "ipv6.disable=1"
 * (init's argument "disabled" says so): socket() answers EAFNOSUPPORT and
 * none of the files exists.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tap.h"

#ifndef AF_INET6
#define AF_INET6 10
#endif

static char text[16384];

/* The whole file into text; its length, or -1 with errno. */
static long read_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, text + total, sizeof(text) - 1 - (size_t)total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    text[total] = 0;
    return total;
}

static int count_lines_starting(const char *prefix)
{
    int n = 0;
    size_t len = strlen(prefix);
    for (const char *p = text; *p;) {
        if (!strncmp(p, prefix, len))
            n++;
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return n;
}

static void disabled_boot(void)
{
    errno = 0;
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    tap_syscall_fails(fd, EAFNOSUPPORT, "socket(AF_INET6, SOCK_DGRAM, 0) fails with EAFNOSUPPORT");
    const char *files[] = {"/proc/net/snmp6",   "/proc/net/sockstat6", "/proc/net/dev_snmp6", "/proc/net/ip6_flowlabel",
                           "/proc/net/anycast6", "/proc/net/igmp6",    "/proc/net/mcfilter6", "/proc/net/raw6"};
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        struct stat st;
        char name[64];
        snprintf(name, sizeof(name), "%s does not exist", files[i]);
        tap_syscall_fails(stat(files[i], &st), ENOENT, name);
    }
    tap_ok(1, "the layer stays absent");
}

static void raw_icmpv6(void);

static void normal_boot(void)
{
    errno = 0;
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    tap_ok(fd >= 0 || errno != EAFNOSUPPORT, "the AF_INET6 family is registered (errno %d)", fd >= 0 ? 0 : errno);
    if (fd >= 0)
        close(fd);
    tap_syscall_fails(socket(AF_INET6, SOCK_DGRAM, 263), EINVAL, "socket(AF_INET6, SOCK_DGRAM, 263) fails with EINVAL");

    long n = read_file("/proc/net/snmp6");
    tap_ok(n > 0 && !strncmp(text, "Ip6InReceives", 13) && count_lines_starting("Ip6") == 33 &&
               count_lines_starting("Icmp6InEchos ") == 1 && count_lines_starting("Udp6InDatagrams ") == 1 &&
               strstr(text, "UdpLite6MemErrors"),
           "/proc/net/snmp6 lists the IPv6, ICMPv6 and UDP counters");
    n = read_file("/proc/net/sockstat6");
    tap_ok(n > 0 && !strncmp(text, "TCP6: inuse ", 12) && strstr(text, "\nUDP6: inuse ") &&
               strstr(text, "\nUDPLITE6: inuse ") && strstr(text, "\nRAW6: inuse ") &&
               strstr(text, "\nFRAG6: inuse 0 memory 0\n"),
           "/proc/net/sockstat6 has its five lines");
    struct stat st;
    tap_ok(stat("/proc/net/dev_snmp6", &st) == 0 && S_ISDIR(st.st_mode), "/proc/net/dev_snmp6 is a directory");
    n = read_file("/proc/net/ip6_flowlabel");
    tap_ok(n > 0 && !strcmp(text, "Label S Owner  Users  Linger Expires  Dst                              Opt\n"),
           "/proc/net/ip6_flowlabel holds its header and no label");
    n = read_file("/proc/net/anycast6");
    tap_ok(n == 0, "/proc/net/anycast6 is empty");
    /* The loopback device is the one device with IPv6 state: it has joined
     * the interface-local and link-local all-nodes groups, nothing else. */
    n = read_file("/proc/net/igmp6");
    if (!tap_ok(n > 0 && count_lines_starting("1    lo ") == 2 && count_lines_starting("") == 2 &&
                    strstr(text, " ff010000000000000000000000000001 ") &&
                    strstr(text, " ff020000000000000000000000000001 "),
                "/proc/net/igmp6 lists the loopback device's two all-nodes groups"))
        tap_diag("%s", text);
    n = read_file("/proc/net/mcfilter6");
    tap_ok(n > 0 && !strcmp(text, "Idx Device                Multicast Address                   Source Address    INC    "
                                  "EXC\n"),
           "/proc/net/mcfilter6 holds its header and no source");
    static const char raw6_header[] = "  sl  local_address                         remote_address                        st "
                                      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    n = read_file("/proc/net/raw6");
    tap_ok(n >= (long)strlen(raw6_header) && !strncmp(text, raw6_header, strlen(raw6_header)),
           "/proc/net/raw6 starts with its header");
    raw_icmpv6();
}

/* A raw ICMPv6 socket: the type filter it is given is read back whole, the
 * ICMPv6 checksum cannot be moved at level IPPROTO_IPV6 and is at offset 2;
 * an unprivileged user gets none. */
static void raw_icmpv6(void)
{
    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    tap_ok(fd >= 0, "a raw ICMPv6 socket opens (errno %d)", fd >= 0 ? 0 : errno);
    struct icmp6_filter set, got;
    ICMP6_FILTER_SETPASSALL(&set);
    ICMP6_FILTER_SETBLOCK(ICMP6_ECHO_REQUEST, &set);
    memset(&got, 0, sizeof(got));
    socklen_t len = sizeof(got);
    tap_ok(fd >= 0 && setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &set, sizeof(set)) == 0 &&
               getsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &got, &len) == 0 && len == sizeof(got) &&
               !memcmp(&set, &got, sizeof(got)) && ICMP6_FILTER_WILLBLOCK(ICMP6_ECHO_REQUEST, &got) &&
               ICMP6_FILTER_WILLPASS(ICMP6_ECHO_REPLY, &got),
           "ICMP6_FILTER is kept and read back");
    int off = 4;
    errno = 0;
    int r = setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &off, sizeof(off));
    int err = errno;
    off = 0;
    len = sizeof(off);
    tap_ok(r < 0 && err == EINVAL && getsockopt(fd, 255, IPV6_CHECKSUM, &off, &len) == 0 && off == 2,
           "the ICMPv6 checksum stays at offset 2 (errno %d, offset %d)", err, off);
    if (fd >= 0)
        close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534))
            _exit(10);
        int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        _exit(s < 0 && errno == EPERM ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "user 65534 gets EPERM for a raw socket");
}

int main(int argc, char **argv)
{
    int disabled = argc > 1 && !strcmp(argv[1], "disabled");
    tap_plan(disabled ? 10 : 14);
    tap_diag("group ipv6");
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);
    if (disabled)
        disabled_boot();
    else
        normal_boot();
    tap_done();
    return 0;
}
