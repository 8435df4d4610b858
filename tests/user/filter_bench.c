/*
 * Run as /init under a deterministic instruction count: what one UDP frame
 * to port 53 costs through the loopback device between two packet sockets
 * when the reader has no filter and when it has the classic program
 * tcpdump -dd makes of "udp port 53" (filter_bench_prog.h, made at build
 * time), in guest instructions (the timebase advances 0.4 ticks per
 * instruction under the count), compiled by the JIT with the knob on and
 * in the interpreter with it off; a refused attach is reported instead of
 * a figure. Each figure is the least of
 * several runs of many iterations; the figures are shown, not checked.
 * init exits with 0, or with the number of the failed step.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvek/bpf_abi.h"
#include "orvek/packet_abi.h"

#define RUNS 8
#define ITERATIONS 300

static struct bpf_classic_insn udp53[] = {
#include "filter_bench_prog.h"
};

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static void say(int fd, const char *text) { (void)!write(fd, text, strlen(text)); }

static void report(int fd, const char *what, unsigned long ticks)
{
    unsigned long long insns = (unsigned long long)ticks * 250 / ITERATIONS;
    char text[160];
    snprintf(text, sizeof text, "filter_bench: %s: %llu.%02llu instructions\n", what, insns / 100, insns % 100);
    say(fd, text);
}

static int lo_up(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0 || ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        return -1;
    close(s);
    return ifr.ifr_ifindex;
}

static int bound(int index, unsigned proto)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(proto);
    a.sll_ifindex = index;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0)
        return -1;
    return fd;
}

static int set_jit(int on)
{
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    if (fd < 0)
        return -1;
    int r = (int)write(fd, on ? "1\n" : "0\n", 2);
    close(fd);
    return r == 2 ? 0 : -1;
}

/* An IPv4/UDP frame to port 53 between lo's all-zero addresses. */
static unsigned char frame[64];

static void make_frame(void)
{
    static const unsigned char hdr[] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00,                                      /* Ethernet */
        0x45, 0, 0, 50, 0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 2, 127, 0, 0, 1,              /* IPv4 */
        0x13, 0x88, 0, 53, 0, 30, 0, 0,                                                      /* UDP */
    };
    memcpy(frame, hdr, sizeof(hdr));
    for (unsigned i = sizeof(hdr); i < sizeof(frame); i++)
        frame[i] = (unsigned char)i;
}

static unsigned long best_of(int tx, int rx)
{
    unsigned char buf[sizeof(frame) + 16];
    unsigned long best = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (int i = 0; i < ITERATIONS; i++)
            if (send(tx, frame, sizeof(frame), 0) != (int)sizeof(frame) ||
                recv(rx, buf, sizeof(buf), 0) != (int)sizeof(frame))
                _exit(5);
        unsigned long t = timebase() - t0;
        best = t < best ? t : best;
    }
    return best;
}

int main(void)
{
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);
    int lo = lo_up();
    if (lo < 0)
        _exit(2);
    int tx = bound(lo, 0), rx = bound(lo, 0x0800);
    int one = 1;
    if (tx < 0 || rx < 0 || setsockopt(rx, SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, &one, sizeof(one)))
        _exit(3);
    make_frame();
    report(con, "a UDP frame to port 53 through lo, no filter", best_of(tx, rx));

    struct bpf_fprog f;
    memset(&f, 0, sizeof(f));
    f.len = (unsigned short)(sizeof(udp53) / sizeof(udp53[0]));
    f.filter = udp53;
    if (set_jit(1) == 0) {
        if (setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof(f)) == 0) {
            report(con, "the same with tcpdump's \"udp port 53\", JIT on", best_of(tx, rx));
            setsockopt(rx, SOL_SOCKET, SO_DETACH_FILTER, &one, sizeof(one));
        } else {
            char text[120];
            snprintf(text, sizeof text, "filter_bench: JIT on: the filter is refused (%d)\n",
                     -errno);
            say(con, text);
        }
    }
    if (set_jit(0) || setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof(f)))
        _exit(4);
    report(con, "the same with tcpdump's \"udp port 53\", JIT off", best_of(tx, rx));
    say(con, "filter_bench: done\n");
    return 0;
}
