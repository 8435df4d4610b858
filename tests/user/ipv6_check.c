/*
 * The IPv6 layer as a program run as /init sees it, in TAP. Group "ipv6".
 * On a normal boot: the AF_INET6 family takes socket() calls (the protocol
 * range is its own check), and /proc/net holds snmp6, sockstat6, dev_snmp6,
 * ip6_flowlabel and anycast6 in their formats. Booted with "ipv6.disable=1"
 * (init's argument "disabled" says so): socket() answers EAFNOSUPPORT and
 * none of the files exists.
 */
#include <errno.h>
#include <fcntl.h>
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
    const char *files[] = {"/proc/net/snmp6", "/proc/net/sockstat6", "/proc/net/dev_snmp6", "/proc/net/ip6_flowlabel",
                           "/proc/net/anycast6"};
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        struct stat st;
        char name[64];
        snprintf(name, sizeof(name), "%s does not exist", files[i]);
        tap_syscall_fails(stat(files[i], &st), ENOENT, name);
    }
    tap_ok(1, "the layer stays absent");
}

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
}

int main(int argc, char **argv)
{
    tap_plan(7);
    tap_diag("group ipv6");
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);
    if (argc > 1 && !strcmp(argv[1], "disabled"))
        disabled_boot();
    else
        normal_boot();
    tap_done();
    return 0;
}
