/*
 * Run as /init: the bridge's sysfs files as configuration programs use
 * them. It loads dummy.ko with three devices, makes br0 over dummy1 and
 * dummy2 through the socket ioctls, then reads every file of
 * /sys/class/net/br0/bridge and /sys/class/net/dummy1/brport and writes
 * every writable one as root (values read back, refusals with their errno,
 * whole-number parsing for the bridge, leading-number parsing for the
 * port). A process that drops to uid 65534 can still read them, cannot
 * open them for writing, and gets EPERM writing through files it opened
 * before. The "brif" links lead to the ports' "brport" directories and
 * follow a rename; "brport/bridge" leads back. "brforward" gives 16-byte
 * records: the ports' own addresses and a dynamic entry added by
 * RTM_NEWNEIGH, with its age in big-endian order. TAP on the console.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/netlink_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

/* The argument is the new bridge's name in a 16-byte buffer. SIOCBRADDIF below takes a struct
   ifreq instead, with the bridge's name and the port's index. */
#define SIOCBRADDBR 0x89a0
#define SIOCBRADDIF 0x89a2

/* The one socket behind the interface ioctls. main opens it before the first call of set_up,
   add_port or rename_dev and keeps it open to the end. */
static int ctl;

/* The file's text (cut to size), or -errno. */
static int read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    /* One read has to deliver the whole text, with a byte held back for the terminator. */
    ssize_t n = read(fd, buf, size - 1);
    /* close may overwrite errno, so the read's error is kept first. */
    int err = errno;
    close(fd);
    if (n < 0)
        return -err;
    /* The text is terminated only on success. An error return leaves buf as it was. */
    buf[n] = '\0';
    return (int)n;
}

/* The write's result: the length written, or -errno. */
static int write_file(const char *path, const char *text)
{
    /* Without O_CREAT a missing file fails here, so a misspelt name in a table shows up as an
       errno. */
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    /* The value goes out in a single write and without its terminating null, so the count to
       expect is strlen(text). */
    ssize_t n = write(fd, text, strlen(text));
    int err = errno;
    close(fd);
    return n < 0 ? -err : (int)n;
}

static int set_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    /* The current flags were read first so that only IFF_UP is added and the others are handed
       back unchanged. */
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

/* Two devices share one request: ifr_name holds the bridge and ifr_ifindex the port. Port numbers
   follow the order of these calls, so dummy1, added first, is port 1. */
static int add_port(const char *br, const char *port)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, br);
    ifr.ifr_ifindex = (int)if_nametoindex(port);
    return ioctl(ctl, SIOCBRADDIF, &ifr) < 0 ? -errno : 0;
}

/* Both names are copied with strcpy, so each must fit in 15 characters and a null. */
static int rename_dev(const char *from, const char *to)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, from);
    strcpy(ifr.ifr_newname, to);
    return ioctl(ctl, SIOCSIFNAME, &ifr) < 0 ? -errno : 0;
}

static long finit(const char *path, const char *args)
{
    /* finit_module takes the module as an open file, and the descriptor is no longer needed once
       the call has returned. */
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return ret;
}

/* ---- the files ---- */

struct file_case {
    /* The name is appended directly to run_cases' dir, which therefore ends in a slash. */
    const char *file;
    const char *text; /* written */
    int want;         /* 0: the length; else -errno */
    /* Compared with the whole text, newline included. Rows that expect a refusal use it too, to
       show that the old value survived. */
    const char *after; /* read back (null: not read) */
};

#define BR "/sys/class/net/br0/bridge/"
#define PORT "/sys/class/net/dummy1/brport/"

/* The order is free, but check_unprivileged counts the files here that open for writing. A new
   writable file changes the 35 there, and one in port_files changes the 21. */
static const char *const bridge_files[] = {
    "forward_delay", "hello_time", "max_age", "ageing_time", "stp_state", "group_fwd_mask", "priority",
    "bridge_id", "root_id", "root_path_cost", "root_port", "topology_change", "topology_change_detected",
    "hello_timer", "tcn_timer", "topology_change_timer", "gc_timer", "group_addr", "flush", "no_linklocal_learn",
    "multicast_router", "multicast_snooping", "multicast_querier", "multicast_query_use_ifaddr",
    "hash_elasticity", "hash_max", "multicast_last_member_count", "multicast_startup_query_count",
    "multicast_last_member_interval", "multicast_membership_interval", "multicast_querier_interval",
    "multicast_query_interval", "multicast_query_response_interval", "multicast_startup_query_interval",
    "multicast_stats_enabled", "multicast_igmp_version", "multicast_mld_version", "nf_call_iptables",
    "nf_call_ip6tables", "nf_call_arptables", "vlan_filtering", "vlan_protocol", "default_pvid",
    "vlan_stats_enabled", "vlan_stats_per_port",
};
#define N_BRIDGE_FILES (sizeof bridge_files / sizeof bridge_files[0])

static const char *const port_files[] = {
    "path_cost", "priority", "port_id", "port_no", "designated_root", "designated_bridge", "designated_port",
    "designated_cost", "state", "change_ack", "config_pending", "message_age_timer", "forward_delay_timer",
    "hold_timer", "flush", "hairpin_mode", "bpdu_guard", "root_block", "learning", "unicast_flood",
    "multicast_router", "multicast_fast_leave", "multicast_to_unicast", "multicast_wakeupcall", "proxyarp",
    "proxyarp_wifi", "multicast_flood", "broadcast_flood", "group_fwd_mask", "neigh_suppress", "isolated",
    "bpdu_filter", "backup_port",
};
#define N_PORT_FILES (sizeof port_files / sizeof port_files[0])

/* Every file but the write-only "flush" reads as one line; "flush" cannot
 * be opened for reading. Returns the first failing file, or null. */
static const char *read_all(const char *dir, const char *const *files, size_t n)
{
    /* Static because a failing path is returned to the caller. The next call overwrites it, so it
       has to be printed before then. */
    static char path[128];
    char buf[256];
    for (size_t i = 0; i < n; i++) {
        snprintf(path, sizeof path, "%s%s", dir, files[i]);
        int r = read_file(path, buf, sizeof buf);
        if (!strcmp(files[i], "flush")) {
            /* Root is expected to get EACCES here as well as uid 65534, so the same test serves
               both callers. */
            if (r != -EACCES)
                return path;
        } else if (!strcmp(files[i], "backup_port")) {
            /* This file may be empty: with no backup port set the read gives 0 bytes, which the
               one-line rule below would reject. */
            if (r < 0)
                return path;
        } else if (r <= 0 || buf[r - 1] != '\n' || strchr(buf, '\n') != buf + r - 1) {
            /* strchr finds the first newline, which is the last byte only if the text is a single
               line. "400\n" gives r = 4 with its newline at index 3. An empty read fails too. */
            return path;
        }
    }
    return NULL;
}

/* The rows run in order against one live directory, so a row may rely on the value an earlier one
   left. Each row gives one TAP line, which is how main can plan from the table sizes. */
static void run_cases(const char *dir, const struct file_case *c, size_t n)
{
    char path[128], buf[256];
    for (size_t i = 0; i < n; i++) {
        snprintf(path, sizeof path, "%s%s", dir, c[i].file);
        /* A want of 0 stands for full acceptance: "400" must return 3 and "0x1f4\n" must return 6,
           the newline counted. */
        int want = c[i].want ? c[i].want : (int)strlen(c[i].text);
        int r = write_file(path, c[i].text);
        int ok = r == want;
        /* The file is read back only when the write's result was right, whether that was a length
           or a refusal. */
        if (ok && c[i].after) {
            int got = read_file(path, buf, sizeof buf);
            ok = got >= 0 && !strcmp(buf, c[i].after);
        }
        tap_ok(ok, "%s <- \"%s\": %d (want %d)%s%s", c[i].file, c[i].text, r, want, c[i].after ? ", reads " : "",
               c[i].after ? buf : "");
    }
}

/* Numbers must be whole: "4x" is refused and 400 stays, while "0x1f4\n" is taken as 500, since hex
   and a final newline are allowed. An accepted write need not change anything: hash_elasticity
   takes 4 and still reads 16. The vlan_protocol and vlan_filtering rows end by putting 0x8100 and
   0 back. */
static const struct file_case bridge_cases[] = {
    {"forward_delay", "400", 0, "400\n"},
    {"forward_delay", "4x", -EINVAL, "400\n"},
    {"forward_delay", "0x1f4\n", 0, "500\n"},
    {"hello_time", "300", 0, "300\n"},
    {"hello_time", "50", -ERANGE, "300\n"},
    {"max_age", "1000", 0, "1000\n"},
    {"ageing_time", "20000", 0, "20000\n"},
    {"stp_state", "0", 0, "0\n"},
    {"group_fwd_mask", "0x4", -EINVAL, "0x0\n"},
    {"group_fwd_mask", "0x8", 0, "0x8\n"},
    {"priority", "4096", 0, "4096\n"},
    {"bridge_id", "1", -EACCES, NULL},
    {"group_addr", "01:80:c2:00:00:02", -EINVAL, "01:80:c2:00:00:00\n"},
    {"group_addr", "01:80:c2:00:00:0e", 0, "01:80:c2:00:00:0e\n"},
    {"flush", "1", 0, NULL},
    {"no_linklocal_learn", "1", 0, "1\n"},
    {"multicast_router", "2", 0, "2\n"},
    {"multicast_router", "5", -EINVAL, "2\n"},
    {"multicast_snooping", "1", 0, "1\n"},
    {"multicast_querier", "0", 0, "0\n"},
    {"multicast_query_use_ifaddr", "1", 0, "1\n"},
    {"hash_elasticity", "4", 0, "16\n"},
    {"hash_max", "1024", 0, "1024\n"},
    {"multicast_last_member_count", "3", 0, "3\n"},
    {"multicast_startup_query_count", "3", 0, "3\n"},
    {"multicast_last_member_interval", "200", 0, "200\n"},
    {"multicast_membership_interval", "30000", 0, "30000\n"},
    {"multicast_querier_interval", "20000", 0, "20000\n"},
    {"multicast_query_interval", "6000", 0, "6000\n"},
    {"multicast_query_response_interval", "500", 0, "500\n"},
    {"multicast_startup_query_interval", "2000", 0, "2000\n"},
    {"multicast_stats_enabled", "1", 0, "1\n"},
    {"multicast_igmp_version", "3", 0, "3\n"},
    {"multicast_mld_version", "2", 0, "2\n"},
    {"nf_call_iptables", "1", 0, "1\n"},
    {"nf_call_ip6tables", "1", 0, "1\n"},
    {"nf_call_arptables", "1", 0, "1\n"},
    {"vlan_protocol", "0x88a8", 0, "0x88a8\n"},
    {"vlan_protocol", "0x8100", 0, "0x8100\n"},
    {"default_pvid", "5", 0, "5\n"},
    {"vlan_stats_enabled", "1", 0, "1\n"},
    {"vlan_stats_per_port", "1", -EBUSY, "0\n"}, /* the ports have VLANs */
    {"vlan_filtering", "1", 0, "1\n"},
    {"vlan_filtering", "0", 0, "0\n"},
};

/* Here a leading number is enough: "60 and more" stores 60, and "abc" has no digits to take and is
   refused. The backup_port rows need main's rename to have happened, as they name uplink0; a lone
   newline clears the setting, which then reads as empty text. */
static const struct file_case port_cases[] = {
    {"path_cost", "50", 0, "50\n"},
    {"path_cost", "60 and more", 0, "60\n"},
    {"path_cost", "abc", -EINVAL, "60\n"},
    {"priority", "7", 0, "7\n"},
    {"priority", "64", -ERANGE, "7\n"},
    {"port_no", "2", -EACCES, NULL},
    {"flush", "1", 0, NULL},
    {"hairpin_mode", "1", 0, "1\n"},
    {"bpdu_guard", "1", 0, "1\n"},
    {"root_block", "1", 0, "1\n"},
    {"learning", "1", 0, "1\n"},
    {"unicast_flood", "1", 0, "1\n"},
    {"multicast_router", "2", 0, "2\n"},
    {"multicast_fast_leave", "1", 0, "1\n"},
    {"multicast_to_unicast", "1", 0, "1\n"},
    {"multicast_wakeupcall", "3", 0, "3\n"},
    {"multicast_wakeupcall", "300", -EINVAL, "3\n"},
    {"proxyarp", "1", 0, "1\n"},
    {"proxyarp_wifi", "1", 0, "1\n"},
    {"multicast_flood", "0", 0, "0\n"},
    {"broadcast_flood", "1", 0, "1\n"},
    {"group_fwd_mask", "0x4", 0, "0x4\n"},
    {"group_fwd_mask", "0x2", -EINVAL, "0x4\n"},
    {"neigh_suppress", "1", 0, "1\n"},
    {"isolated", "1", 0, "1\n"},
    {"bpdu_filter", "1", 0, "1\n"},
    {"backup_port", "nosuch\n", -ENOENT, ""},
    {"backup_port", "uplink0\n", 0, "uplink0\n"},
    {"backup_port", "\n", 0, ""},
    /* Back to defaults the rest of the run relies on. */
    {"bpdu_filter", "0", 0, "0\n"},
    {"isolated", "0", 0, "0\n"},
    {"multicast_flood", "1", 0, "1\n"},
};

/* uid 65534 reads every file, cannot open a writable one for writing, and
 * gets EPERM writing through a file opened before it dropped to it. */
static void check_unprivileged(void)
{
    /* The drop to uid 65534 cannot be undone, so a child makes it and the parent stays root for
       the checks that follow. */
    pid_t pid = fork();
    if (pid == 0) {
        int fds[N_BRIDGE_FILES + N_PORT_FILES];
        char paths[N_BRIDGE_FILES + N_PORT_FILES][96];
        int n = 0;
        /* One index runs through both lists: 0 to 44 are the bridge's files, and 45 is
           port_files[0], "path_cost". */
        for (size_t i = 0; i < N_BRIDGE_FILES + N_PORT_FILES; i++) {
            const char *f = i < N_BRIDGE_FILES ? bridge_files[i] : port_files[i - N_BRIDGE_FILES];
            snprintf(paths[n], sizeof paths[n], "%s%s", i < N_BRIDGE_FILES ? BR : PORT, f);
            /* Opened while still root. A file that refuses is read-only and its path slot is
               reused, because n moves on only after a successful open; so paths[i] always belongs
               to fds[i]. */
            int fd = open(paths[n], O_WRONLY);
            if (fd >= 0)
                fds[n++] = fd;
        }
        /* Without this count the loop below could pass by testing too few files, or none. */
        if (n != 35 + 21)
            _exit(20);
        /* Called by root, setuid replaces the real, effective and saved ids together. */
        if (setuid(65534))
            _exit(10);
        /* The exit status is a set of bits: 1 for a write that was not refused with EPERM, 2 for
           an open not refused with EACCES, 4 for a failed read. A status of 5 means 1 and 4
           together. The early exits 10 and 20 lie outside this range of 0 to 7. */
        int bad = 0;
        for (int i = 0; i < n; i++) {
            /* The descriptor already has write access, so this refusal has to come from a check
               made at the time of the write. */
            if (write(fds[i], "1", 1) != -1 || errno != EPERM) {
                printf("# %s written as uid 65534 (%d)\n", paths[i], errno);
                bad |= 1;
            }
            /* A new open is stopped by the file's mode instead, hence EACCES and not EPERM. */
            if (open(paths[i], O_WRONLY) >= 0 || errno != EACCES)
                bad |= 2;
        }
        if (read_all(BR, bridge_files, N_BRIDGE_FILES) || read_all(PORT, port_files, N_PORT_FILES))
            bad |= 4;
        _exit(bad);
    }
    /* If fork or waitpid fails, status stays -1, which WIFEXITED does not accept as a normal exit,
       so the test fails. */
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 65534 reads every file but may change none (%d)",
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

/* ---- links ---- */

static void check_links(void)
{
    char target[256], buf[256], id[64];
    ssize_t n = readlink("/sys/class/net/br0/brif/dummy1", target, sizeof target - 1);
    /* readlink adds no terminator, and a failure becomes an empty string. */
    target[n > 0 ? n : 0] = '\0';
    /* "/dummy1/brport" has 14 characters. strstr comes first because it proves the target is at
       least that long, so stepping back 14 from the end stays inside the buffer. */
    tap_ok(n > 0 && strstr(target, "/dummy1/brport") && !strcmp(target + strlen(target) - 14, "/dummy1/brport"),
           "brif/dummy1 links to dummy1's brport (%s)", target);
    tap_ok(read_file("/sys/class/net/br0/brif/dummy1/port_no", buf, sizeof buf) > 0 && !strcmp(buf, "0x1\n"),
           "read through brif/dummy1: port_no %s", buf);
    /* The id is read at run time, as it depends on the devices' addresses. In the path below, the
       first "bridge" is the port's link to br0 and the second is br0's own directory. */
    read_file(BR "bridge_id", id, sizeof id);
    tap_ok(read_file(PORT "bridge/bridge/bridge_id", buf, sizeof buf) > 0 && !strcmp(buf, id),
           "brport/bridge leads back to br0 (%s)", buf);
    /* Both halves matter: the new name must exist and the old one must be gone. */
    tap_ok(access("/sys/class/net/br0/brif/uplink0", F_OK) == 0 && access("/sys/class/net/br0/brif/dummy2", F_OK) != 0,
           "the link of the renamed dummy2 is brif/uplink0");
    tap_ok(read_file("/sys/class/net/br0/brif/uplink0/port_no", buf, sizeof buf) > 0 && !strcmp(buf, "0x2\n"),
           "brif/uplink0 is port 2 (%s)", buf);
}

/* ---- the forwarding table ---- */

static unsigned char msg[256] __attribute__((aligned(4)));
/* Aligned because replies are read through a struct nlmsghdr pointer. */
static unsigned char rbuf[4096] __attribute__((aligned(4)));
static const unsigned char host_mac[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9a};

/* A dynamic entry for host_mac on dummy1. */
static int neigh_add(int fd)
{
    struct neigh_msghdr ndm = {0};
    ndm.ndm_family = 7;
    ndm.ndm_ifindex = (int)if_nametoindex("dummy1");
    ndm.ndm_state = NUD_CONFIRMED;
    /* The length is filled in below, once the attribute is in place. NLM_F_ACK asks for a reply on
       success too, which the blocking recv depends on. */
    struct nlmsghdr h = {0, RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 1, 0};
    size_t len = 16 + sizeof ndm;
    memcpy(msg + 16, &ndm, sizeof ndm);
    /* The length 10 is the 4-byte header and the 6-byte address. The 2 bytes of padding are not
       counted in it, though len advances by 12. */
    struct nl_attr_hdr a = {10, NDA_LLADDR};
    memcpy(msg + len, &a, 4);
    memcpy(msg + len + 4, host_mac, 6);
    memset(msg + len + 10, 0, 2);
    len += 12;
    h.nlmsg_len = (uint32_t)len;
    memcpy(msg, &h, 16);
    /* -1000 is no errno value, so it cannot be mistaken for the kernel's answer. */
    if (send(fd, msg, len, 0) < 0)
        return -1000;
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    /* Stays 1 if the reply is not an acknowledgement, so only a real error field of 0 means
       success. */
    int err = 1;
    /* 36 bytes are the header (16), the error (4) and the echoed request header (16). */
    if (n >= 36 && ((struct nlmsghdr *)rbuf)->nlmsg_type == NLMSG_ERROR)
        memcpy(&err, rbuf + 16, 4);
    return err;
}

/* The addresses are not fixed, so they are taken from sysfs. On failure out is left unset. */
static int mac_of(const char *dev, unsigned char out[6])
{
    char path[64], buf[64];
    unsigned v[6];
    snprintf(path, sizeof path, "/sys/class/net/%s/address", dev);
    if (read_file(path, buf, sizeof buf) <= 0 ||
        sscanf(buf, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return -1;
    for (int i = 0; i < 6; i++)
        out[i] = (unsigned char)v[i];
    return 0;
}

static void check_brforward(void)
{
    int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    tap_ok(nl >= 0 && neigh_add(nl) == 0, "RTM_NEWNEIGH adds a dynamic entry on dummy1");
    /* Lets the entry age. In hundredths of a second it is then about 100, inside the 50 to 500
       accepted below; without the wait it would be near 0. */
    sleep(1);
    unsigned char recs[1024], m1[6], m2[6];
    mac_of("dummy1", m1);
    mac_of("uplink0", m2);
    int fd = open("/sys/class/net/br0/brforward", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, recs, sizeof recs) : -1;
    int seen1 = 0, seen2 = 0, seen_host = 0, bad = 0;
    unsigned age = 0;
    for (ssize_t i = 0; n > 0 && i + 16 <= n; i += 16) {
        const unsigned char *r = recs + i;
        /* The port number is split: its low byte is at 6 and its high byte at 12, so 0x02 and 0x01
           would mean port 258. Byte 7 tells a local address from a learnt one. */
        const unsigned port = r[6] | r[12] << 8;
        /* Bytes 00 00 00 64 give 100. In the opposite order they would give 1677721600 and fail
           the range check. The cast keeps a top byte of 128 or more from overflowing int. */
        const unsigned a = (unsigned)r[8] << 24 | r[9] << 16 | r[10] << 8 | r[11];
        if (r[13] | r[14] | r[15])
            bad = 1;
        if (!memcmp(r, m1, 6) && port == 1 && r[7] == 1 && a == 0)
            seen1 = 1;
        else if (!memcmp(r, m2, 6) && port == 2 && r[7] == 1 && a == 0)
            seen2 = 1;
        else if (!memcmp(r, host_mac, 6) && port == 1 && r[7] == 0) {
            /* The age is only recorded here, since its exact value depends on timing. */
            seen_host = 1;
            age = a;
        }
    }
    tap_ok(n > 0 && n % 16 == 0 && !bad, "brforward reads whole 16-byte records (%d)", (int)n);
    tap_ok(seen1 && seen2, "the ports' own addresses: local, ports 1 and 2, no age");
    tap_ok(seen_host && age >= 50 && age <= 500, "the dynamic entry on port 1, its age big-endian (%u)", age);
    /* Cleared so that the number printed cannot be left over from an earlier call. */
    errno = 0;
    tap_ok(fd >= 0 && pread(fd, recs, 64, 8) == -1 && errno == EINVAL, "a read at offset 8 is refused (%d)", errno);
    /* 20 bytes hold one whole record, and the 4 left over must not be filled with part of the
       next. */
    tap_ok(fd >= 0 && pread(fd, recs, 20, 0) == 16, "a 20-byte read gives one record");
    if (fd >= 0)
        close(fd);
    close(nl);
}

int main(void)
{
    /* The fixed numbers are main's own 6 tests, 1 in check_unprivileged, 5 in check_links and 6 in
       check_brforward. New table rows are counted automatically; a new tap_ok elsewhere is not. */
    tap_plan(6 + (int)(sizeof bridge_cases / sizeof bridge_cases[0]) +
             (int)(sizeof port_cases / sizeof port_cases[0]) + 1 + 5 + 6);
    tap_timeout(120);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);

    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=3"), "finit_module dummy.ko numdummies=3");
    char name[16] = "br0";
    tap_ok(ioctl(ctl, SIOCBRADDBR, name) == 0 && add_port("br0", "dummy1") == 0 && add_port("br0", "dummy2") == 0,
           "br0 over dummy1 and dummy2");
    /* Done after dummy2 has joined, so that an existing brif link has to follow the new name. */
    tap_ok(rename_dev("dummy2", "uplink0") == 0, "dummy2 renamed uplink0");
    tap_ok(set_up("dummy1") == 0 && set_up("uplink0") == 0 && set_up("br0") == 0, "the devices brought up");
    /* Both directories are read before any write, so this covers the values the bridge starts
       with. */
    const char *bad = read_all(BR, bridge_files, N_BRIDGE_FILES);
    tap_ok(!bad, "every bridge file reads as one line, flush not at all (%s)", bad ? bad : "");
    bad = read_all(PORT, port_files, N_PORT_FILES);
    tap_ok(!bad, "every port file reads as one line, flush not at all (%s)", bad ? bad : "");
    run_cases(BR, bridge_cases, sizeof bridge_cases / sizeof bridge_cases[0]);
    run_cases(PORT, port_cases, sizeof port_cases / sizeof port_cases[0]);
    check_unprivileged();
    check_links();
    /* Runs after the tables because their "flush" rows come before the entry it adds and so cannot
       remove it. */
    check_brforward();
    return 0;
}
