/*
 * Run as /init: classic socket filters on the loopback device (TAP). The
 * programs tcpdump compiled at build time, with the frames and datagrams
 * it kept from the same captures, are in /etc/filters.txt. Each Ethernet
 * program is attached to a packet socket on lo while every frame of the
 * capture is replayed through another packet socket; the socket must read
 * exactly the kept frames, cut to the program's length. Each raw-IP
 * program, relocated to the network header by SKF_NET_OFF, is attached to
 * a UDP socket while the datagrams are replayed through a raw socket; the
 * socket must read the kept datagrams' payloads. The Ethernet programs,
 * and the programs of tagged frames (VLAN), are then attached to packet
 * sockets on a dummy device, which read what another socket sends there
 * (a sending device leaves the tag in the frame; a receiving one takes it
 * out, so tagged frames are not replayed on lo). Then SO_GET_FILTER gives
 * back the program, SO_LOCK_FILTER keeps it from being replaced or
 * detached, SO_DETACH_FILTER removes it; and PACKET_FANOUT groups spread
 * frames over their members by a classic and an eBPF program. The JIT
 * knob is turned off first: converted programs run in the interpreter.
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
#include <sys/syscall.h>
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
    int vlan;        /* a program of the tagged frames */
    unsigned snap;
    int n;
    struct bpf_classic_insn prog[MAX_INSNS];
    int keep[MAX_FRAMES];
    int nkeep;
};

static struct frame frames[MAX_FRAMES], datagrams[MAX_FRAMES], vframes[MAX_FRAMES];
static int nframes, ndatagrams, nvframes;
static struct filter filters[MAX_FILTERS];
static int nfilters;
static int lo_index, dummy_index;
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
        else if (!strncmp(line, "vframe ", 7) && nvframes < MAX_FRAMES)
            read_hex(&vframes[nvframes++], strchr(line + 7, ' ') + 1);
        else if ((!strncmp(line, "filter ", 7) || !strncmp(line, "ipfilter ", 9) || !strncmp(line, "vfilter ", 8)) &&
                 nfilters < MAX_FILTERS) {
            filters[nfilters].ip = line[0] == 'i';
            filters[nfilters].vlan = line[0] == 'v';
            char copy[8192];
            snprintf(copy, sizeof(copy), "%s", line);
            read_filter(&filters[nfilters++], copy);
        }
    }
    return 0;
}

/* Brings the device up: its index, or -1. */
static int dev_up(const char *name)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, name);
    int index = -1;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) == 0 && ioctl(s, SIOCGIFINDEX, &ifr) == 0)
            index = ifr.ifr_ifindex;
    }
    close(s);
    return index;
}

static int lo_up(void)
{
    lo_index = dev_up("lo");
    return lo_index < 0 ? -1 : 0;
}

/* Loads the dummy device driver and brings dummy0 up: 0 or -1. */
static int dummy_up(void)
{
    int mod = open("/lib/modules/dummy.ko", O_RDONLY);
    if (mod < 0)
        return -1;
    int r = (int)syscall(SYS_finit_module, mod, "numdummies=1", 0);
    close(mod);
    if (r != 0)
        return -1;
    dummy_index = dev_up("dummy0");
    return dummy_index < 0 ? -1 : 0;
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

/* A packet socket of every protocol on the device, or -1. */
static int packet_socket_on(int ifindex, unsigned protocol)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons((unsigned short)protocol);
    a.sll_ifindex = ifindex;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

static int packet_socket(void) { return packet_socket_on(lo_index, 0x0003); }

static int attach(int fd, struct bpf_classic_insn *prog, int n)
{
    struct bpf_fprog f;
    memset(&f, 0, sizeof(f));
    f.len = (unsigned short)n;
    f.filter = prog;
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof(f));
}

/* Sends the frames through sender and reads fd: 0 when fd reads exactly
 * the frames of keep (all frames when keep is none), cut to snap bytes. */
static int replay(int fd, int sender, const struct frame *fr, int n, const int *keep, int nkeep, unsigned snap)
{
    for (int i = 0; i < n; i++)
        if (send(sender, fr[i].data, (size_t)fr[i].len, 0) != fr[i].len)
            return 3;
    usleep(20000);
    if (!keep)
        nkeep = n;
    static unsigned char buf[2048];
    int got = 0, bad = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r < 0)
            break;
        if (got < nkeep) {
            const struct frame *want = &fr[keep ? keep[got] : got];
            int len = want->len < (int)snap ? want->len : (int)snap;
            if (r != len || memcmp(buf, want->data, (size_t)len) != 0)
                bad++;
        }
        got++;
    }
    if (got != nkeep) {
        tap_diag("read %d frames, %d wanted", got, nkeep);
        return 4;
    }
    return bad ? 5 : 0;
}

/* 0 when a capture socket on the device reads exactly the kept frames. On
 * lo the socket ignores what is sent, as each frame comes back received;
 * on the dummy device it reads what is sent. */
static int check_packet(const struct filter *f, int sender, int ifindex)
{
    int fd = packet_socket_on(ifindex, 0x0003), one = 1;
    if (fd < 0 || (ifindex == lo_index && setsockopt(fd, SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, &one, sizeof(one)) < 0))
        return 1;
    if (attach(fd, (struct bpf_classic_insn *)f->prog, f->n) < 0) {
        close(fd);
        return 2;
    }
    const struct frame *fr = f->vlan ? vframes : frames;
    int r = replay(fd, sender, fr, f->vlan ? nvframes : nframes, f->keep, f->nkeep, f->snap);
    close(fd);
    return r;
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

/* SO_GET_FILTER, SO_LOCK_FILTER and SO_DETACH_FILTER on packet sockets
 * on lo, with the first Ethernet program f. */
static void check_socket_options(const struct filter *f, int sender)
{
    int fd = packet_socket(), one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, &one, sizeof(one));
    static struct bpf_classic_insn got[MAX_INSNS];
    socklen_t len = 0;
    tap_ok(fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, got, &len) == 0 && len == 0,
           "SO_GET_FILTER without a program gives a length of 0");
    attach(fd, (struct bpf_classic_insn *)f->prog, f->n);
    len = 0;
    int count = getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, got, &len) == 0 && (int)len == f->n;
    len = (socklen_t)(f->n - 1);
    int short_buf = getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, got, &len) < 0 && errno == EINVAL;
    memset(got, 0, sizeof got);
    len = (socklen_t)(f->n * sizeof(got[0]));
    int copy = getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, got, &len) == 0 && (int)len == f->n &&
               memcmp(got, f->prog, (size_t)f->n * sizeof(got[0])) == 0;
    if (!tap_ok(count && short_buf && copy,
                "SO_GET_FILTER gives the program's instruction count, refuses a shorter length, copies the program"))
        tap_diag("count %d, shorter length refused %d, copy %d", count, short_buf, copy);

    static struct bpf_classic_insn drop_all[1] = {{BPF_RET | BPF_K, 0, 0, 0}};
    int val = 1;
    len = sizeof val;
    int locked = setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &val, sizeof val) == 0 &&
                 getsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &val, &len) == 0 && val == 1;
    int no_attach = attach(fd, drop_all, 1) < 0 && errno == EPERM;
    int no_detach = setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &val, sizeof val) < 0 && errno == EPERM;
    val = 0;
    int no_unlock = setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &val, sizeof val) < 0 && errno == EPERM;
    if (!tap_ok(locked && no_attach && no_detach && no_unlock,
                "SO_LOCK_FILTER: attaching, detaching and unlocking fail with EPERM"))
        tap_diag("locked %d, attach refused %d, detach refused %d, unlock refused %d", locked, no_attach, no_detach,
                 no_unlock);
    int r = replay(fd, sender, frames, nframes, f->keep, f->nkeep, f->snap);
    tap_ok(r == 0, "the locked socket still keeps tcpdump's %d frames (%d)", f->nkeep, r);
    close(fd);

    fd = packet_socket();
    setsockopt(fd, SOL_PACKET, PACKET_OPT_IGNORE_OUTGOING, &one, sizeof(one));
    int detached = attach(fd, drop_all, 1) == 0 && setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &val, sizeof val) == 0;
    r = replay(fd, sender, frames, nframes, 0, 0, 65535);
    tap_ok(detached && r == 0, "after SO_DETACH_FILTER of a drop-all program the socket reads every frame (%d)", r);
    tap_ok(setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &val, sizeof val) < 0 && errno == ENOENT,
           "SO_DETACH_FILTER without a program fails with ENOENT");
    len = 0;
    tap_ok(getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, got, &len) == 0 && len == 0,
           "after detaching SO_GET_FILTER gives a length of 0");
    close(fd);
}

#define FANOUT_MEMBERS 3
#define FANOUT_FRAMES 12
#define FANOUT_PROTO 0x88b5

/* Frames of the fanout checks: protocol FANOUT_PROTO, a mark in byte 14,
 * the first after the Ethernet header. A group's program sees a received
 * frame from there (its network header), so it reads the mark at 0. */
static void fanout_frame(unsigned char *f, unsigned mark)
{
    static const unsigned char head[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0x99, FANOUT_PROTO >> 8,
                                           FANOUT_PROTO & 0xff};
    memcpy(f, head, sizeof head);
    memset(f + 14, 0, 46);
    f[14] = (unsigned char)mark;
}

static long load_ebpf_fanout(void)
{
    /* r6 = ctx; r0 = the mark; r0 += 1; exit */
    static struct bpf_insn insns[4];
    memset(insns, 0, sizeof insns);
    insns[0].code = BPF_ALU64 | BPF_MOV | BPF_X;
    insns[0].dst_reg = 6;
    insns[0].src_reg = 1;
    insns[1].code = BPF_LD | BPF_ABS | BPF_B;
    insns[1].imm = 0;
    insns[2].code = BPF_ALU64 | BPF_ADD | BPF_K;
    insns[2].imm = 1;
    insns[3].code = BPF_JMP | BPF_EXIT;
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = 4;
    long fd = syscall(361, BPF_PROG_LOAD, &a, sizeof a);
    return fd < 0 ? -errno : fd;
}

/* A fanout group of FANOUT_MEMBERS sockets on lo with the program (classic
 * or eBPF, set through the first member): member k must read exactly the
 * frames whose mark plus shift is k modulo the group's size. */
static void check_fanout(int mode, int sender_fd, const char *what)
{
    int fds[FANOUT_MEMBERS], joined = 1;
    int arg = (mode == FANOUT_MODE_CLASSIC_BPF ? 77 : 78) | ((mode | FANOUT_FLAG_IGNORE_OUTGOING) << 16);
    for (int k = 0; k < FANOUT_MEMBERS; k++) {
        fds[k] = packet_socket_on(lo_index, FANOUT_PROTO);
        joined = joined && fds[k] >= 0 && setsockopt(fds[k], SOL_PACKET, PACKET_OPT_FANOUT, &arg, sizeof arg) == 0;
    }
    int set = 0, shift = 0;
    if (mode == FANOUT_MODE_CLASSIC_BPF) {
        /* A = the mark; return A */
        static struct bpf_classic_insn prog[2] = {{BPF_LD | BPF_B | BPF_ABS, 0, 0, 0}, {BPF_RET | BPF_A, 0, 0, 0}};
        struct bpf_fprog fp;
        memset(&fp, 0, sizeof fp);
        fp.len = 2;
        fp.filter = prog;
        set = joined && setsockopt(fds[0], SOL_PACKET, PACKET_OPT_FANOUT_DATA, &fp, sizeof fp) == 0;
    } else {
        long prog = load_ebpf_fanout();
        int pfd = (int)prog;
        set = joined && prog >= 0 && setsockopt(fds[0], SOL_PACKET, PACKET_OPT_FANOUT_DATA, &pfd, sizeof pfd) == 0;
        if (prog >= 0)
            close(pfd);
        shift = 1;
    }
    if (!tap_ok(joined && set, "%s: three sockets join a group and the program is set", what))
        tap_diag("joined %d, program set %d, errno %d", joined, set, errno);
    unsigned char f[60];
    int sent = 0;
    for (unsigned m = 0; m < FANOUT_FRAMES; m++) {
        fanout_frame(f, m);
        sent += send(sender_fd, f, sizeof f, 0) == (ssize_t)sizeof f;
    }
    usleep(20000);
    int right = 0, wrong = 0;
    for (int k = 0; k < FANOUT_MEMBERS; k++) {
        unsigned char buf[128];
        ssize_t r;
        while (fds[k] >= 0 && (r = recv(fds[k], buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
            if (r >= 15 && (buf[14] + shift) % FANOUT_MEMBERS == k)
                right++;
            else
                wrong++;
        }
        if (fds[k] >= 0)
            close(fds[k]);
    }
    if (!tap_ok(sent == FANOUT_FRAMES && right == FANOUT_FRAMES && wrong == 0,
                "%s: each of %d frames reaches the member its program picks", what, FANOUT_FRAMES))
        tap_diag("sent %d, at the picked member %d, elsewhere %d", sent, right, wrong);
}

int main(void)
{
    if (read_fixture() < 0 || nfilters == 0) {
        tap_plan(1);
        tap_ok(0, "/etc/filters.txt holds tcpdump's programs");
        return tap_done();
    }
    int neth = 0, nip = 0, nvlan = 0;
    for (int i = 0; i < nfilters; i++) {
        if (filters[i].ip)
            nip++;
        else if (filters[i].vlan)
            nvlan++;
        else
            neth++;
    }
    tap_plan(3 + neth + nip + 1 + neth + nvlan + 7 + 4);
    tap_ok(jit_off() == 0, "the JIT knob is turned off");
    if (!TAP_SYSCALL_OK(lo_up()))
        return tap_done();
    int sender = packet_socket();
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    const struct filter *first = 0;
    for (int i = 0; i < nfilters; i++) {
        const struct filter *f = &filters[i];
        if (f->ip) {
            int r = check_udp(f, raw);
            tap_ok(r == 0, "raw-IP program %d relocated on a UDP socket keeps tcpdump's %d datagrams (%d)", i,
                   f->nkeep, r);
        } else if (!f->vlan) {
            if (!first)
                first = f;
            int r = check_packet(f, sender, lo_index);
            tap_ok(r == 0, "program %d on a packet socket keeps tcpdump's %d frames, %u bytes each at most (%d)", i,
                   f->nkeep, f->snap, r);
        }
    }
    /* A length other than 8 is refused. */
    struct bpf_fprog f;
    memset(&f, 0, sizeof(f));
    tap_ok(setsockopt(sender, SOL_SOCKET, SO_ATTACH_FILTER, &f, 4) < 0 && errno == EINVAL,
           "SO_ATTACH_FILTER with 4 bytes fails with EINVAL");

    tap_ok(dummy_up() == 0, "dummy.ko loaded and dummy0 up");
    int dsender = packet_socket_on(dummy_index, 0x0003);
    for (int i = 0; i < nfilters; i++) {
        const struct filter *fl = &filters[i];
        if (fl->ip)
            continue;
        int r = dsender < 0 ? -1 : check_packet(fl, dsender, dummy_index);
        tap_ok(r == 0, "%s program %d on a packet socket on dummy0 keeps tcpdump's %d frames of what is sent (%d)",
               fl->vlan ? "VLAN" : "Ethernet", i, fl->nkeep, r);
    }

    check_socket_options(first, sender);
    check_fanout(FANOUT_MODE_CLASSIC_BPF, sender, "PACKET_FANOUT_CBPF");
    check_fanout(FANOUT_MODE_EBPF, sender, "PACKET_FANOUT_EBPF");
    return tap_done();
}
