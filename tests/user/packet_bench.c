/*
 * Run as /init under a deterministic instruction count: what one Ethernet
 * frame costs through the loopback device between two packet sockets, in
 * guest instructions, against the same bytes through a pipe in the same
 * run (the timebase advances 0.4 ticks per instruction under the count).
 * One raw socket sends a 64-byte frame of a local ethertype to lo, another,
 * bound to that ethertype and ignoring outgoing frames, reads it back; the
 * pipe gets a 64-byte write and read. Each figure is the least of several
 * runs of many iterations, loop included, printed after all runs; the
 * figures are shown, not checked. init exits with 0, or with the number of
 * the failed step.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvek/packet_abi.h"

#define RUNS 8
#define ITERATIONS 300
#define FRAME 64
#define ETHERTYPE_LOCAL 0x88b5

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static void report(int fd, const char *what, unsigned long ticks)
{
    /* Ticks to hundredths of an instruction: 2.5 instructions a tick. */
    unsigned long long insns = (unsigned long long)ticks * 250 / ITERATIONS;
    char text[160];
    int len = snprintf(text, sizeof text, "packet_bench: %s: %llu.%02llu instructions\n", what, insns / 100,
                       insns % 100);
    (void)!write(fd, text, (size_t)len);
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

int main(void)
{
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    int lo = lo_up();
    if (lo < 0)
        _exit(2);
    /* The sender receives nothing (protocol 0); the reader takes the
     * ethertype and not the outgoing copy. */
    int tx = bound(lo, 0), rx = bound(lo, ETHERTYPE_LOCAL);
    int one = 1;
    if (tx < 0 || rx < 0 || setsockopt(rx, SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, &one, sizeof(one)))
        _exit(3);
    int p[2];
    if (pipe(p))
        _exit(4);
    unsigned char frame[FRAME], buf[FRAME + 16];
    memset(frame, 0, 12);  /* to and from the all-zero address of lo */
    frame[12] = ETHERTYPE_LOCAL >> 8;
    frame[13] = ETHERTYPE_LOCAL & 0xff;
    for (int i = 14; i < FRAME; i++)
        frame[i] = (unsigned char)i;
    unsigned long pkt_best = ~0ul, pipe_best = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (int i = 0; i < ITERATIONS; i++)
            if (send(tx, frame, FRAME, 0) != FRAME || recv(rx, buf, sizeof(buf), 0) != FRAME)
                _exit(5);
        unsigned long t = timebase() - t0;
        pkt_best = t < pkt_best ? t : pkt_best;
        t0 = timebase();
        for (int i = 0; i < ITERATIONS; i++)
            if (write(p[1], frame, FRAME) != FRAME || read(p[0], buf, FRAME) != FRAME)
                _exit(6);
        t = timebase() - t0;
        pipe_best = t < pipe_best ? t : pipe_best;
    }
    if (memcmp(buf, frame, FRAME))
        _exit(7);
    report(con, "a 64-byte frame through lo between packet sockets", pkt_best);
    report(con, "a pipe write and read of 64 bytes", pipe_best);
    (void)!write(con, "packet_bench: done\n", 19);
    return 0;
}
