/*
 * Run as /init: classic socket filters on the loopback device (TAP). The
 * programs tcpdump compiled at build time, with the frames and datagrams
 * it kept from the same captures, are in /etc/filters.txt. Each Ethernet
 * program is attached to a packet socket on lo while every frame of the
 * capture is replayed through another packet socket; the socket must read
 * exactly the kept frames, cut to the program's length. Each raw-IP
 * program, relocated to the network header by SKF_NET_OFF, is attached to
 * a UDP socket while the datagrams are replayed through a raw socket; the
 * socket must read the kept datagrams' payloads. The JIT knob is turned
 * off first: converted programs run in the interpreter.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvek/bpf_abi.h"
#include "orvek/packet_abi.h"
#include "tap.h"

#define MAX_FRAMES 32
#define MAX_FILTERS 48
#define MAX_INSNS 64

struct frame {
    unsigned char data[1600];
    int len;
};

struct filter {
    int ip;          /* a raw-IP program */
    unsigned snap;
    int n;
    struct bpf_classic_insn prog[MAX_INSNS];
    int keep[MAX_FRAMES];
    int nkeep;
};

static struct frame frames[MAX_FRAMES], datagrams[MAX_FRAMES];
static int nframes, ndatagrams;
static struct filter filters[MAX_FILTERS];
static int nfilters;
static int lo_index;
static char text[256 * 1024];

static int hexval(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

static void read_hex(struct frame *f, const char *hex)
{
    f->len = 0;
    while (hex[0] && hex[0] != ' ' && hex[0] != '\n' && hex[1] && f->len < (int)sizeof(f->data)) {
        f->data[f->len++] = (unsigned char)(hexval(hex[0]) << 4 | hexval(hex[1]));
        hex += 2;
    }
}

static void read_filter(struct filter *f, char *line)
{
    char *save = 0, *w = strtok_r(line, " \n", &save);
    f->snap = (unsigned)strtoul(strtok_r(0, " \n", &save), 0, 10);
    f->n = atoi(strtok_r(0, " \n", &save));
    for (int i = 0; i < f->n && i < MAX_INSNS; i++) {
        unsigned code, jt, jf;
        unsigned long k;
        w = strtok_r(0, " \n", &save);
        sscanf(w, "%u,%u,%u,%lu", &code, &jt, &jf, &k);
        f->prog[i].code = (unsigned short)code;
        f->prog[i].jt = (unsigned char)jt;
        f->prog[i].jf = (unsigned char)jf;
        f->prog[i].k = (unsigned)k;
    }
    strtok_r(0, " \n", &save); /* KEEP */
    w = strtok_r(0, " \n", &save);
    f->nkeep = 0;
    if (w && strcmp(w, "-") != 0) {
        char *s2 = 0;
        for (char *x = strtok_r(w, ",", &s2); x && f->nkeep < MAX_FRAMES; x = strtok_r(0, ",", &s2))
            f->keep[f->nkeep++] = atoi(x);
    }
}

static int read_fixture(void)
{
    int fd = open("/etc/filters.txt", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    char *save = 0;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(0, "\n", &save)) {
        if (!strncmp(line, "frame ", 6) && nframes < MAX_FRAMES)
            read_hex(&frames[nframes++], strchr(line + 6, ' ') + 1);
        else if (!strncmp(line, "datagram ", 9) && ndatagrams < MAX_FRAMES)
            read_hex(&datagrams[ndatagrams++], strchr(line + 9, ' ') + 1);
        else if ((!strncmp(line, "filter ", 7) || !strncmp(line, "ipfilter ", 9)) && nfilters < MAX_FILTERS) {
            filters[nfilters].ip = line[0] == 'i';
            char copy[8192];
            snprintf(copy, sizeof(copy), "%s", line);
            read_filter(&filters[nfilters++], copy);
        }
    }
    return 0;
}

static int lo_up(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        return -1;
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        return -1;
    lo_index = ifr.ifr_ifindex;
    close(s);
    return 0;
}

static int jit_off(void)
{
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    if (fd < 0)
        return -1;
    int r = (int)write(fd, "0\n", 2);
    close(fd);
    return r == 2 ? 0 : -1;
}

static int packet_socket(void)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(0x0003);
    a.sll_ifindex = lo_index;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0)
        return -1;
    return fd;
}

static int attach(int fd, struct bpf_classic_insn *prog, int n)
{
    struct bpf_fprog f;
    memset(&f, 0, sizeof(f));
    f.len = (unsigned short)n;
    f.filter = prog;
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof(f));
}

/* 0 when the capture socket reads exactly the kept frames. */
static int check_packet(const struct filter *f, int sender)
{
    int fd = packet_socket(), one = 1;
    if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, &one, sizeof(one)) < 0)
        return 1;
    if (attach(fd, (struct bpf_classic_insn *)f->prog, f->n) < 0) {
        close(fd);
        return 2;
    }
    for (int i = 0; i < nframes; i++)
        if (send(sender, frames[i].data, (size_t)frames[i].len, 0) != frames[i].len)
            return 3;
    usleep(20000);
    static unsigned char buf[2048];
    int got = 0, bad = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r < 0)
            break;
        if (got < f->nkeep) {
            const struct frame *want = &frames[f->keep[got]];
            int len = want->len < (int)f->snap ? want->len : (int)f->snap;
            if (r != len || memcmp(buf, want->data, (size_t)len) != 0)
                bad++;
        }
        got++;
    }
    close(fd);
    if (got != f->nkeep) {
        tap_diag("read %d frames, tcpdump kept %d", got, f->nkeep);
        return 4;
    }
    return bad ? 5 : 0;
}

/* 0 when the UDP socket reads exactly the kept datagrams' payloads. */
static int check_udp(const struct filter *f, int raw)
{
    struct bpf_classic_insn prog[MAX_INSNS];
    memcpy(prog, f->prog, sizeof(prog));
    for (int i = 0; i < f->n; i++) {
        unsigned cls = prog[i].code & 7, mode = prog[i].code & 0xe0;
        if ((cls == BPF_LD && (mode == BPF_ABS || mode == BPF_IND)) || (cls == BPF_LDX && mode == BPF_MSH))
            prog[i].k += (unsigned)SKF_NET_OFF;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(5000);
    a.sin_addr.s_addr = htonl(0x7f000001);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0)
        return 1;
    if (attach(fd, prog, f->n) < 0) {
        close(fd);
        return 2;
    }
    a.sin_port = 0;
    for (int i = 0; i < ndatagrams; i++)
        if (sendto(raw, datagrams[i].data, (size_t)datagrams[i].len, 0, (struct sockaddr *)&a, sizeof(a)) !=
            datagrams[i].len)
            return 3;
    usleep(20000);
    static unsigned char buf[2048];
    int got = 0, bad = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r < 0)
            break;
        if (got < f->nkeep) {
            const struct frame *d = &datagrams[f->keep[got]];
            int ihl = (d->data[0] & 0xf) * 4, payload = d->len - ihl - 8;
            int room = (int)(f->snap < 8 ? 8 : f->snap) - 8;
            int len = payload < room ? payload : room;
            if (r != len || memcmp(buf, d->data + ihl + 8, (size_t)len) != 0)
                bad++;
        }
        got++;
    }
    close(fd);
    if (got != f->nkeep) {
        tap_diag("read %d datagrams, tcpdump kept %d", got, f->nkeep);
        return 4;
    }
    return bad ? 5 : 0;
}

int main(void)
{
    if (read_fixture() < 0 || nfilters == 0) {
        tap_plan(1);
        tap_ok(0, "/etc/filters.txt holds tcpdump's programs");
        return tap_done();
    }
    tap_plan(3 + nfilters);
    tap_ok(jit_off() == 0, "the JIT knob is turned off");
    if (!TAP_SYSCALL_OK(lo_up()))
        tap_skip_all("lo cannot be brought up");
    int sender = packet_socket();
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    for (int i = 0; i < nfilters; i++) {
        const struct filter *f = &filters[i];
        if (f->ip) {
            int r = check_udp(f, raw);
            tap_ok(r == 0, "raw-IP program %d relocated on a UDP socket keeps tcpdump's %d datagrams (%d)", i,
                   f->nkeep, r);
        } else {
            int r = check_packet(f, sender);
            tap_ok(r == 0, "program %d on a packet socket keeps tcpdump's %d frames, %u bytes each at most (%d)", i,
                   f->nkeep, f->snap, r);
        }
    }
    /* A length other than 8 is refused. */
    struct bpf_fprog f;
    memset(&f, 0, sizeof(f));
    tap_ok(setsockopt(sender, SOL_SOCKET, SO_ATTACH_FILTER, &f, 4) < 0 && errno == EINVAL,
           "SO_ATTACH_FILTER with 4 bytes fails with EINVAL");
    return tap_done();
}
