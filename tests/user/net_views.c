/*
 * Run as /init: mounts "proc" at /proc and "sysfs" at /sys and checks the
 * network views a process reads: the net.core defaults under
 * /proc/sys/net/core, an out-of-range write refused with EINVAL and the
 * value kept, a write within the bounds taken, the two header lines of
 * /proc/net/dev, an empty /proc/net/dev_mcast header, the "net" class
 * directory, and lo's attributes there: its identity, its operational state
 * and flags down and up, and writes to its MTU and queue length. Ends with 42 when every check held, else with 100 plus the
 * number of the step that failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[4096];

/* The whole file at path, NUL-terminated, in buf: its length or -1. */
static long slurp(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf + total, sizeof(buf) - 1 - (size_t)total);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        total += n;
    }
    close(fd);
    buf[total] = 0;
    return total;
}

/* The result of writing text to path: the byte count, or -errno. */
static long put(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text, strlen(text));
    long r = n < 0 ? -errno : n;
    close(fd);
    return r;
}

static const struct {
    const char* name;
    const char* text;
} defaults[] = {
    {"wmem_max", "180224\n"},   {"rmem_default", "180224\n"}, {"dev_weight", "64\n"},
    {"netdev_max_backlog", "1000\n"}, {"netdev_budget", "300\n"}, {"message_cost", "5\n"},
    {"max_skb_frags", "17\n"},  {"default_qdisc", "fq_codel\n"}, {"somaxconn", "4096\n"},
    {"txrehash", "1\n"},
};

static const char dev_header[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

/* lo's attributes that do not change with its state. */
static const struct {
    const char* name;
    const char* text;
} lo_attrs[] = {
    {"ifindex", "1\n"}, {"iflink", "1\n"}, {"type", "772\n"}, {"address", "00:00:00:00:00:00\n"},
    {"addr_len", "6\n"}, {"mtu", "65536\n"}, {"tx_queue_len", "1000\n"},
};

static int lo_reads(const char* name, const char* text)
{
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/lo/%s", name);
    return slurp(path) >= 0 && strcmp(buf, text) == 0;
}

/* lo up or down through the interface ioctls: 0, or -1. */
static int set_lo_up(int up)
{
    struct ifreq ifr;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        ifr.ifr_flags = up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP);
        r = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    return r;
}

int main(void)
{
    char path[128];
    if (mount("proc", "/proc", "proc", 0, 0) != 0)
        _exit(101);
    for (unsigned i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
        snprintf(path, sizeof path, "/proc/sys/net/core/%s", defaults[i].name);
        if (slurp(path) < 0 || strcmp(buf, defaults[i].text) != 0)
            _exit(102);
    }
    if (put("/proc/sys/net/core/max_skb_frags", "18") != -EINVAL)
        _exit(103);
    if (slurp("/proc/sys/net/core/max_skb_frags") < 0 || strcmp(buf, "17\n") != 0)
        _exit(104);
    if (put("/proc/sys/net/core/dev_weight", "0") != -EINVAL)
        _exit(105);
    if (put("/proc/sys/net/core/dev_weight", "128") != 3 || slurp("/proc/sys/net/core/dev_weight") < 0 ||
        strcmp(buf, "128\n") != 0)
        _exit(106);
    if (slurp("/proc/net/dev") < (long)strlen(dev_header) || strncmp(buf, dev_header, strlen(dev_header)) != 0)
        _exit(107);
    if (slurp("/proc/net/dev_mcast") < 0 || strstr(buf, "Inter-"))
        _exit(108);
    mkdir("/sys", 0755);
    if (mount("sysfs", "/sys", "sysfs", 0, 0) != 0)
        _exit(109);
    struct stat st;
    if (stat("/sys/class/net", &st) != 0 || !S_ISDIR(st.st_mode))
        _exit(110);
    for (unsigned i = 0; i < sizeof(lo_attrs) / sizeof(lo_attrs[0]); i++) {
        snprintf(path, sizeof path, "/sys/class/net/lo/%s", lo_attrs[i].name);
        if (slurp(path) < 0 || strcmp(buf, lo_attrs[i].text) != 0)
            _exit(111);
    }
    if (set_lo_up(0) != 0 || !lo_reads("operstate", "down\n") || !lo_reads("flags", "0x8\n"))
        _exit(112);
    if (set_lo_up(1) != 0 || !lo_reads("operstate", "unknown\n") || !lo_reads("flags", "0x9\n"))
        _exit(113);
    if (put("/sys/class/net/lo/mtu", "1500") != 4 || !lo_reads("mtu", "1500\n"))
        _exit(114);
    if (put("/sys/class/net/lo/tx_queue_len", "500") != 3 || !lo_reads("tx_queue_len", "500\n"))
        _exit(115);
    if (put("/sys/class/net/lo/mtu", "abc") != -EINVAL || !lo_reads("mtu", "1500\n"))
        _exit(116);
    /* lo's line in /proc/net/dev, after the header. */
    if (slurp("/proc/net/dev") < 0 || !strstr(buf + strlen(dev_header), "    lo:"))
        _exit(117);
    _exit(42);
}
