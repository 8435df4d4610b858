/*
 * Run as /init under a deterministic instruction count: what forwarding one
 * IPv4 frame costs, in guest instructions (the timebase advances 0.4 ticks
 * per instruction under the count), through a JIT-compiled XDP program
 * against the IPv4 stack, in the same run. The frames (scapy's, made at
 * build time) are sent from a packet socket on lo, so each comes in again
 * through lo's receive path; 10.9.0.0/24 is routed via 10.8.0.2 on dummy0,
 * whose neighbour entry is permanent:
 * - the IPv4 stack forwarding each frame to dummy0 (ip_forward on);
 * - generic XDP on lo (attached through IFLA_XDP) running xdp_fib_redirect:
 *   bpf_fib_lookup, the TTL and the MAC addresses rewritten, bpf_redirect
 *   to dummy0, the stack never reached;
 * - as a floor, a frame of an Ethernet type nobody handles, which costs the
 *   send and lo's receive path only;
 * - then the same frame to three UDP ports with other programs on lo:
 *   xdp_verdict passing port 9000 to the stack (the reference), sending
 *   port 9004 through slot 0 of a device map (dummy0), and xdp_to_cpu
 *   handing port 9010 to a CPU map's entry, whose thread gives the frames
 *   to the stack; each of these runs ends when dummy0 has sent its frames,
 *   so that the thread's work is counted.
 * Each figure is the least of several runs of many frames, with the count
 * of frames dummy0 sent; the figures are shown, not checked. init exits
 * with 0, or with the number of the failed step.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "netbpf_frames.h"
#include "orvek/if_addr_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/packet_abi.h"
#include "orvek/route_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "timebase.h"

#define RUNS 5
#define FRAMES 200
#define XDP_FLAGS_SKB_MODE 2
#define IFLA_XDP_FD 1
#define IFLA_XDP_FLAGS 3

static int con = -1, nl = -1, ctl = -1;

static void say(const char *text) { (void)!write(con, text, strlen(text)); }

static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok ? 0 : -1;
}

static long read_number(const char *path)
{
    char text[64];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return atol(text);
}

/* ---- rtnetlink requests ---- */

static unsigned char msg[512], reply[4096];
static size_t msg_len;
static unsigned seq = 1;

static void msg_start(unsigned type, unsigned flags, const void *head, size_t head_len)
{
    memset(msg, 0, sizeof msg);
    struct nlmsghdr h = {0, (unsigned short)type, (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags), seq++, 0};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + 16, head, head_len);
    msg_len = 16 + ((head_len + 3) & ~3u);
}

static size_t attr_add(unsigned type, const void *data, size_t len)
{
    struct nl_attr_hdr a = {(unsigned short)(4 + len), (unsigned short)type};
    size_t at = msg_len;
    memcpy(msg + at, &a, 4);
    if (len)
        memcpy(msg + at + 4, data, len);
    msg_len += (4 + len + 3) & ~3u;
    return at;
}

static int nl_send(void)
{
    uint32_t len = (uint32_t)msg_len;
    memcpy(msg, &len, 4);
    if (send(nl, msg, msg_len, 0) < 0)
        return -1000;
    int n = (int)recv(nl, reply, sizeof reply, 0), err = -1000;
    if (n >= 36 && ((struct nlmsghdr *)reply)->nlmsg_type == NLMSG_ERROR)
        memcpy(&err, reply + 16, 4);
    return err;
}

static int set_up(int dummy0)
{
    struct in_addr a;
    struct ifaddrmsg am;
    memset(&am, 0, sizeof am);
    am.ifa_family = AF_INET;
    am.ifa_prefixlen = 24;
    am.ifa_index = (unsigned)dummy0;
    msg_start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &am, sizeof am);
    inet_pton(AF_INET, "10.8.0.1", &a);
    attr_add(IFA_LOCAL, &a, 4);
    attr_add(IFA_ADDRESS, &a, 4);
    if (nl_send())
        return -1;

    struct rtmsg rm;
    memset(&rm, 0, sizeof rm);
    rm.rtm_family = AF_INET;
    rm.rtm_dst_len = 24;
    rm.rtm_table = RT_TABLE_MAIN;
    rm.rtm_protocol = RTPROT_STATIC;
    rm.rtm_type = RTN_UNICAST;
    msg_start(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rm, sizeof rm);
    inet_pton(AF_INET, "10.9.0.0", &a);
    attr_add(RTA_DST, &a, 4);
    inet_pton(AF_INET, "10.8.0.2", &a);
    attr_add(RTA_GATEWAY, &a, 4);
    uint32_t oif = (uint32_t)dummy0;
    attr_add(RTA_OIF, &oif, 4);
    if (nl_send())
        return -2;

    static const unsigned char next_hop[6] = {2, 0, 0, 0, 0, 2};
    struct neigh_msghdr nm;
    memset(&nm, 0, sizeof nm);
    nm.ndm_family = AF_INET;
    nm.ndm_ifindex = dummy0;
    nm.ndm_state = NUD_PERMANENT;
    msg_start(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, &nm, sizeof nm);
    inet_pton(AF_INET, "10.8.0.2", &a);
    attr_add(NDA_DST, &a, 4);
    attr_add(NDA_LLADDR, next_hop, 6);
    return nl_send() ? -3 : 0;
}

static int xdp_set(int ifindex, int fd)
{
    struct ifinfomsg m;
    memset(&m, 0, sizeof m);
    m.ifi_index = ifindex;
    msg_start(RTM_SETLINK, 0, &m, sizeof m);
    size_t nest = attr_add(IFLA_XDP | 0x8000, 0, 0);
    uint32_t v = (uint32_t)fd;
    attr_add(IFLA_XDP_FD, &v, 4);
    v = XDP_FLAGS_SKB_MODE;
    attr_add(IFLA_XDP_FLAGS, &v, 4);
    unsigned short len = (unsigned short)(msg_len - nest);
    memcpy(msg + nest, &len, 2);
    return nl_send();
}

/* ---- devices ---- */

static int if_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

static int set_mac(const char *name)
{
    static const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    ifr.ifr_hwaddr.sa_family = 1;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    return ioctl(ctl, SIOCSIFHWADDR, &ifr);
}

static long load_module(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long r = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return r;
}

/* ---- measuring ---- */

static long tx_packets(void) { return read_number("/sys/class/net/dummy0/statistics/tx_packets"); }

/* Sends FRAMES frames RUNS times: the least run's ticks, and in *sent the
 * frames dummy0 sent over all runs. */
static unsigned long long best_of(int tx, const unsigned char *frame, unsigned size, long *sent)
{
    unsigned long long best = ~0ull;
    long before = tx_packets();
    for (int run = 0; run < RUNS; run++) {
        unsigned long long t0 = timebase();
        for (int i = 0; i < FRAMES; i++)
            if (send(tx, frame, size, 0) != (int)size)
                _exit(9);
        unsigned long long t = timebase() - t0;
        best = t < best ? t : best;
    }
    *sent = tx_packets() - before;
    return best;
}

/* As best_of, each run waiting (yielding) until dummy0 has sent the run's
 * frames, so that work a kernel thread does for them after the sends is
 * counted too. */
static unsigned long long best_of_drained(int tx, const unsigned char *frame, unsigned size, long *sent)
{
    unsigned long long best = ~0ull;
    long before = tx_packets();
    for (int run = 0; run < RUNS; run++) {
        long start = tx_packets();
        unsigned long long t0 = timebase();
        for (int i = 0; i < FRAMES; i++)
            if (send(tx, frame, size, 0) != (int)size)
                _exit(9);
        for (int spin = 0; spin < 100000 && tx_packets() - start < FRAMES; spin++)
            sched_yield();
        unsigned long long t = timebase() - t0;
        best = t < best ? t : best;
    }
    *sent = tx_packets() - before;
    return best;
}

static void report(const char *what, unsigned long long ticks, long sent)
{
    unsigned long long insns = ticks * 250 / FRAMES;
    char text[200];
    snprintf(text, sizeof text, "xdp_fwd_bench: %s: %llu.%02llu instructions per frame (%ld of %d out of dummy0)\n",
             what, insns / 100, insns % 100, sent, RUNS * FRAMES);
    say(text);
}

int main(void)
{
    con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    ctl = socket(AF_INET, SOCK_DGRAM, 0);
    nl = socket(AF_NETLINK, SOCK_RAW, 0);
    if (load_module("/lib/modules/dummy.ko", "numdummies=1") != 0)
        _exit(2);
    int lo = (int)if_nametoindex("lo"), dummy0 = (int)if_nametoindex("dummy0");
    if (if_up("lo") || set_mac("dummy0") || if_up("dummy0") || set_up(dummy0) ||
        write_file("/proc/sys/net/ipv4/ip_forward", "1\n") || write_file("/proc/sys/net/core/bpf_jit_enable", "1\n"))
        _exit(3);

    static struct bpf_elf_obj obj;
    /* Only the programs measured are loaded, without a log: the forwarder,
     * the verdict program (its port 9004 goes through a device map) and the
     * CPU-map hand-off (port 9010). */
    struct bpf_elf_prog *fwd = 0, *verdict = 0, *to_cpu = 0;
    if (bpf_elf_open_file(&obj, "/netbpf.o") || bpf_elf_load_btf(&obj, sys_bpf, 0) ||
        bpf_elf_create_maps(&obj, sys_bpf, 0) || bpf_elf_relocate(&obj) ||
        !(fwd = bpf_elf_find_prog(&obj, "xdp_fib_redirect")) || bpf_elf_load_prog(&obj, fwd, sys_bpf, 0, 0, 0, 0) ||
        !(verdict = bpf_elf_find_prog(&obj, "xdp_verdict")) || bpf_elf_load_prog(&obj, verdict, sys_bpf, 0, 0, 0, 0) ||
        !(to_cpu = bpf_elf_find_prog(&obj, "xdp_to_cpu")) || bpf_elf_load_prog(&obj, to_cpu, sys_bpf, 0, 0, 0, 0)) {
        say("xdp_fwd_bench: ");
        say(obj.err);
        say("\n");
        _exit(4);
    }

    int tx = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll a;
    memset(&a, 0, sizeof a);
    a.sll_family = AF_PACKET;
    a.sll_ifindex = lo;
    if (tx < 0 || bind(tx, (struct sockaddr *)&a, sizeof a) < 0)
        _exit(6);

    /* The floor: an Ethernet type without a handler. */
    unsigned char other[sizeof frame_fib_in];
    memcpy(other, frame_fib_in, sizeof other);
    other[12] = 0x88;
    other[13] = 0xb5;
    long sent;
    unsigned long long t = best_of(tx, other, sizeof other, &sent);
    report("a frame of an unhandled Ethernet type sent on lo", t, sent);

    t = best_of(tx, frame_fib_in, sizeof frame_fib_in, &sent);
    report("IPv4 forwarding from lo to dummy0 by the stack", t, sent);

    if (xdp_set(lo, fwd->fd))
        _exit(7);
    t = best_of(tx, frame_fib_in, sizeof frame_fib_in, &sent);
    report("generic XDP on lo, FIB lookup, MAC rewrite and redirect to dummy0 (JIT)", t, sent);
    if (xdp_set(lo, -1))
        _exit(8);

    /* The same frame to UDP port 9000 (passed to the stack, which forwards
     * it), 9004 (through slot 0 of the device map, holding dummy0) and 9010
     * (to the CPU map's entry, whose thread hands it to the stack). The CPU
     * map's frames are counted once its thread has sent them on. */
    unsigned char to_port[sizeof frame_fib_in];
    memcpy(to_port, frame_fib_in, sizeof to_port);
    uint32_t key = 0, ifindex = (uint32_t)dummy0;
    struct bpf_elf_map *tx_ports = bpf_elf_find_map(&obj, "tx_ports"), *cpu_map = bpf_elf_find_map(&obj, "cpu_map");
    struct cpu_map_value entry = {.qsize = 16384};
    bpf_attr m;
    memset(&m, 0, sizeof m);
    m.map_elem.map_fd = tx_ports ? (unsigned)tx_ports->fd : ~0u;
    m.map_elem.key = (uintptr_t)&key;
    m.map_elem.value = (uintptr_t)&ifindex;
    if (sys_bpf(BPF_MAP_UPDATE_ELEM, &m, sizeof m, 0))
        _exit(10);
    m.map_elem.map_fd = cpu_map ? (unsigned)cpu_map->fd : ~0u;
    m.map_elem.value = (uintptr_t)&entry;
    if (sys_bpf(BPF_MAP_UPDATE_ELEM, &m, sizeof m, 0))
        _exit(11);
    static const struct {
        int fd_of;
        unsigned port;
        const char *what;
    } paths[] = {
        {0, 9000, "generic XDP on lo passing to the stack, which forwards to dummy0 (JIT)"},
        {0, 9004, "generic XDP on lo, redirect through a device map to dummy0 (JIT)"},
        {1, 9010, "generic XDP on lo, hand-off through a CPU map's thread to the stack, to dummy0 (JIT)"},
    };
    for (unsigned i = 0; i < sizeof paths / sizeof paths[0]; i++) {
        to_port[36] = (unsigned char)(paths[i].port >> 8);
        to_port[37] = (unsigned char)paths[i].port;
        if (xdp_set(lo, paths[i].fd_of ? to_cpu->fd : verdict->fd))
            _exit(12);
        t = best_of_drained(tx, to_port, sizeof to_port, &sent);
        report(paths[i].what, t, sent);
        if (xdp_set(lo, -1))
            _exit(13);
    }
    say("xdp_fwd_bench: done\n");
    return 0;
}
