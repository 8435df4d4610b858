/*
 * Run as /init under a deterministic instruction count: what the paths every
 * program pays for cost, in guest instructions (the timebase advances 0.4
 * ticks per instruction under the count). Each figure is the least of
 * several runs of many iterations, with the cost of the same loop around no
 * call taken off, and is printed on the console after all runs; the figures
 * are shown, not checked:
 * - a null system call, getppid and a number the table does not have, from
 *   the sc instruction to the next one;
 * - clock_gettime through the vDSO's entry point, when the process has one;
 * - a one-byte pipe ping-pong between two processes (a round trip: two
 *   writes, two reads, two switches), and the same over a connected pair of
 *   AF_UNIX stream sockets and of datagram sockets;
 * - 64- and 1472-byte datagram ping-pongs over UDP on 127.0.0.1 (lo brought
 *   up first) and over a pair of AF_UNIX datagram sockets, in the same run;
 * - one ping of 127.0.0.1: an ICMP echo request sent on a raw socket and the
 *   kernel's reply read back on it;
 * - a 64-byte ping-pong over a TCP connection on 127.0.0.1 (no Nagle delay),
 *   and a bulk transfer over one, as bytes per instruction;
 * - fork of a child that exits at once, and the wait for it;
 * - a minor fault: the first store to a page of fresh anonymous memory;
 * - mmap and munmap of one anonymous page.
 * init exits with 0, or with the number of the failed step.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <orvek/raw_abi.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define RUNS 8

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

/* A system call straight from the sc instruction, without the C library's
 * wrapper: only r0 and r3 carry values, the rest are clobbered as the
 * system-call convention allows. */
static inline long raw_call0(long nr)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3");
    __asm__ __volatile__("sc"
                         : "+r"(r0), "=r"(r3)
                         :
                         : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
    return r3;
}

/* The same loop body with a no-op in place of the sc. */
static inline long raw_nop0(long nr)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3");
    __asm__ __volatile__("nop"
                         : "+r"(r0), "=r"(r3)
                         :
                         : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
    return r3;
}

struct figure {
    const char *what;
    unsigned long ticks; /* least of the runs, loop included */
    unsigned long base;  /* least of the runs of the empty loop */
    unsigned long n;     /* iterations of one run */
    int extra;           /* instructions the empty loop had that the measured one has not */
    unsigned long bytes; /* when set, the figure is bytes per instruction over n runs of this many */
};

#define MAX_FIGURES 20
static struct figure figures[MAX_FIGURES];
static int nfigures;

static struct figure *figure(const char *what, unsigned long n, int extra)
{
    struct figure *f = &figures[nfigures++];
    f->what = what;
    f->ticks = f->base = ~0ul;
    f->n = n;
    f->extra = extra;
    f->bytes = 0;
    return f;
}

static void least(unsigned long *best, unsigned long t)
{
    if (t < *best)
        *best = t;
}

/* Timebase ticks of n raw calls of nr, or of the loop with a no-op. */
static unsigned long call_loop(long nr, unsigned long n, int nop)
{
    unsigned long t0 = timebase();
    if (nop)
        for (unsigned long i = 0; i < n; i++)
            raw_nop0(nr);
    else
        for (unsigned long i = 0; i < n; i++)
            raw_call0(nr);
    return timebase() - t0;
}

/* The vDSO's symbol of that name in its dynamic symbol table, or NULL. */
static void *vdso_symbol(const char *name)
{
    const unsigned char *base = (const unsigned char *)getauxval(AT_SYSINFO_EHDR);
    if (!base)
        return NULL;
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)base;
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(base + eh->e_phoff);
    const Elf32_Dyn *dyn = NULL;
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == PT_DYNAMIC)
            dyn = (const Elf32_Dyn *)(base + ph[i].p_offset);
    if (!dyn)
        return NULL;
    const Elf32_Sym *syms = NULL;
    const char *strs = NULL;
    const Elf32_Word *hash = NULL;
    for (; dyn->d_tag != DT_NULL; dyn++) {
        if (dyn->d_tag == DT_SYMTAB)
            syms = (const Elf32_Sym *)(base + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_STRTAB)
            strs = (const char *)(base + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_HASH)
            hash = (const Elf32_Word *)(base + dyn->d_un.d_ptr);
    }
    if (!syms || !strs || !hash)
        return NULL;
    /* The hash table's second word is the number of symbols. */
    for (Elf32_Word i = 1; i < hash[1]; i++)
        if (syms[i].st_shndx != SHN_UNDEF && strcmp(strs + syms[i].st_name, name) == 0)
            return (void *)(base + syms[i].st_value);
    return NULL;
}

struct ts64 {
    long long sec, nsec;
};
typedef int (*vdso_gettime64)(clockid_t, struct ts64 *);

static void bench_vdso(vdso_gettime64 fn, struct figure *f)
{
    const unsigned long n = 1000;
    struct ts64 ts;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (unsigned long i = 0; i < n; i++) {
            fn(CLOCK_MONOTONIC, &ts);
            __asm__ __volatile__("" ::: "memory");
        }
        least(&f->ticks, timebase() - t0);
        /* The empty loop keeps the call's argument set-up out. */
        t0 = timebase();
        for (unsigned long i = 0; i < n; i++)
            __asm__ __volatile__("" ::"r"(&ts) : "memory");
        least(&f->base, timebase() - t0);
    }
}

/* len bytes to the child and back, n times: the parent writes to pw and
 * reads pr, the child echoes from cr to cw until the first byte is 'q'. */
static void bench_echo_len(struct figure *f, int pw, int pr, int cr, int cw, size_t len, unsigned long n)
{
    static char buf[1472];
    pid_t child = fork();
    if (child < 0)
        _exit(21);
    if (child == 0) {
        close(pw);
        if (pr != pw)
            close(pr);
        while (read(cr, buf, len) == (ssize_t)len && buf[0] != 'q')
            if (write(cw, buf, len) != (ssize_t)len)
                _exit(1);
        _exit(0);
    }
    close(cr);
    if (cw != cr)
        close(cw);
    memset(buf, 'x', len);
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (unsigned long i = 0; i < n; i++)
            if (write(pw, buf, len) != (ssize_t)len || read(pr, buf, len) != (ssize_t)len)
                _exit(22);
        least(&f->ticks, timebase() - t0);
    }
    f->base = 0;
    buf[0] = 'q';
    int status;
    if (write(pw, buf, len) != (ssize_t)len || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        _exit(23);
    close(pw);
    if (pr != pw)
        close(pr);
}

/* A byte to the child and back, n times: the parent writes to pw and reads
 * pr, the child echoes from cr to cw until it reads 'q'. */
static void bench_echo(struct figure *f, int pw, int pr, int cr, int cw)
{
    const unsigned long n = 200;
    pid_t child = fork();
    if (child < 0)
        _exit(21);
    if (child == 0) {
        close(pw);
        if (pr != pw)
            close(pr);
        char c;
        while (read(cr, &c, 1) == 1 && c != 'q')
            if (write(cw, &c, 1) != 1)
                _exit(1);
        _exit(0);
    }
    close(cr);
    if (cw != cr)
        close(cw);
    char c = 'x';
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (unsigned long i = 0; i < n; i++)
            if (write(pw, &c, 1) != 1 || read(pr, &c, 1) != 1)
                _exit(22);
        least(&f->ticks, timebase() - t0);
    }
    f->base = 0;
    c = 'q';
    int status;
    if (write(pw, &c, 1) != 1 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        _exit(23);
    close(pw);
    if (pr != pw)
        close(pr);
}

/* Over one pipe and back over the other. */
static void bench_pipe(struct figure *f)
{
    int to_child[2], to_parent[2];
    if (pipe(to_child) || pipe(to_parent))
        _exit(20);
    bench_echo(f, to_child[1], to_parent[0], to_child[0], to_parent[1]);
}

/* Over a connected pair of local sockets of the type. */
static void bench_unix(struct figure *f, int type)
{
    int sv[2];
    if (socketpair(AF_UNIX, type, 0, sv))
        _exit(24);
    bench_echo(f, sv[0], sv[0], sv[1], sv[1]);
}

/* Datagrams of len bytes over a connected pair of local datagram sockets. */
static void bench_unix_dgram(struct figure *f, size_t len)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv))
        _exit(24);
    bench_echo_len(f, sv[0], sv[0], sv[1], sv[1], len, f->n);
}

/* lo up, which gives it 127.0.0.1. */
static void lo_up(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strcpy(r.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &r))
        _exit(25);
    r.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &r))
        _exit(26);
    close(s);
}

/* Datagrams of len bytes between two UDP sockets on 127.0.0.1, each
 * connected to the other. */
static void bench_udp(struct figure *f, size_t len)
{
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    struct sockaddr_in sb = sa;
    socklen_t l = sizeof sa;
    if (a < 0 || b < 0 || bind(a, (struct sockaddr *)&sa, sizeof sa) || bind(b, (struct sockaddr *)&sb, sizeof sb) ||
        getsockname(a, (struct sockaddr *)&sa, &l) || getsockname(b, (struct sockaddr *)&sb, &l) ||
        connect(a, (struct sockaddr *)&sb, sizeof sb) || connect(b, (struct sockaddr *)&sa, sizeof sa))
        _exit(27);
    bench_echo_len(f, a, a, b, b, len, f->n);
}

/* A connected pair of TCP sockets on 127.0.0.1: *c the connecting end, *s
 * the accepted one, both without the Nagle delay. */
static void tcp_pair(int *c, int *s)
{
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof sa;
    if (l < 0 || bind(l, (struct sockaddr *)&sa, sizeof sa) || getsockname(l, (struct sockaddr *)&sa, &len) ||
        listen(l, 1))
        _exit(35);
    *c = socket(AF_INET, SOCK_STREAM, 0);
    if (*c < 0 || connect(*c, (struct sockaddr *)&sa, sizeof sa))
        _exit(36);
    *s = accept(l, NULL, NULL);
    if (*s < 0 || setsockopt(*c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) ||
        setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one))
        _exit(37);
    close(l);
}

/* len bytes to the child and back over a TCP connection, as over UDP. */
static void bench_tcp(struct figure *f, size_t len)
{
    int c, s;
    tcp_pair(&c, &s);
    bench_echo_len(f, c, c, s, s, len, f->n);
}

/* All of count bytes read from fd, or a failed step. */
static void read_all(int fd, char *buf, size_t size, unsigned long count)
{
    while (count) {
        ssize_t got = read(fd, buf, count < size ? count : size);
        if (got <= 0)
            _exit(38);
        count -= (unsigned long)got;
    }
}

/* f->bytes over a TCP connection from the parent to the child in 64 KiB
 * writes, per run, until the child has read them all and said so with one
 * byte back; bytes per instruction. The buffer is a mapping of its own,
 * unmapped at the end, so that the benchmarks after this one (fork above
 * all, which copies and tears down every page the parent has) find the
 * process as it was before it. */
static void bench_tcp_bulk(struct figure *f)
{
    enum { BULK_CHUNK = 65536 };
    char *buf = mmap(NULL, BULK_CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED)
        _exit(28);
    int c, s;
    tcp_pair(&c, &s);
    pid_t child = fork();
    if (child < 0)
        _exit(21);
    if (child == 0) {
        close(c);
        for (int run = 0; run < RUNS; run++) {
            read_all(s, buf, BULK_CHUNK, f->bytes);
            if (write(s, buf, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }
    close(s);
    memset(buf, 'b', BULK_CHUNK);
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (unsigned long sent = 0; sent < f->bytes;) {
            size_t chunk = f->bytes - sent < BULK_CHUNK ? f->bytes - sent : BULK_CHUNK;
            ssize_t put = write(c, buf, chunk);
            if (put <= 0)
                _exit(22);
            sent += (unsigned long)put;
        }
        read_all(c, buf, 1, 1);
        least(&f->ticks, timebase() - t0);
    }
    f->base = 0;
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        _exit(23);
    close(c);
    if (munmap(buf, BULK_CHUNK))
        _exit(29);
}

/* One's-complement sum of an ICMP message, as its checksum field wants. */
static uint16_t icmp_sum(const uint8_t *p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (len & 1)
        sum += (uint32_t)(p[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

/* Echo requests of 56 data bytes to 127.0.0.1 on a raw ICMP socket that
 * lets only echo replies through: a request and the kernel's reply per
 * iteration. */
static void bench_ping(struct figure *f)
{
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    uint32_t only_replies = ~(uint32_t)1; /* type 0, echo reply */
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (s < 0 || setsockopt(s, SOL_RAW, ICMP_FILTER, &only_replies, sizeof only_replies))
        _exit(33);
    uint8_t req[64] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
    uint8_t reply[20 + 64];
    memset(req + 8, 'p', sizeof req - 8);
    uint16_t sum = icmp_sum(req, sizeof req);
    req[2] = (uint8_t)(sum >> 8);
    req[3] = (uint8_t)sum;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (unsigned long i = 0; i < f->n; i++)
            if (sendto(s, req, sizeof req, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)sizeof req ||
                recv(s, reply, sizeof reply, 0) != (ssize_t)sizeof reply || reply[20] != 0)
                _exit(34);
        least(&f->ticks, timebase() - t0);
    }
    f->base = 0;
    close(s);
}

/* The fork loop (bench_fork runs it from the middle of a stack page). */
static void __attribute__((noinline)) fork_loop(struct figure *f)
{
    const unsigned long n = 20;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (unsigned long i = 0; i < n; i++) {
            pid_t child = fork();
            if (child < 0)
                _exit(30);
            if (child == 0)
                _exit(0);
            int status;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
                _exit(31);
        }
        least(&f->ticks, timebase() - t0);
    }
    f->base = 0;
}

/* After fork the parent's first store to each stack page it shares with the
 * child copies that page. The loop's frames and those of the calls it makes
 * (fork, waitpid and their system calls) take a few hundred bytes, which
 * the stack's randomised start puts across a page boundary for some boots
 * (one more copy and fault in every iteration, about a tenth more): the
 * loop runs from the middle of a page, so that each boot measures one. */
static void bench_fork(struct figure *f)
{
    unsigned long sp = (unsigned long)__builtin_frame_address(0);
    volatile char *pad = __builtin_alloca(((sp & 4095) - 2048) & 4095);
    pad[0] = 0;
    fork_loop(f);
}

/* The first store to each page of a fresh anonymous mapping, against the
 * same stores to the pages once they are there. */
static void bench_fault(struct figure *f)
{
    const unsigned long n = 64;
    for (int run = 0; run < RUNS; run++) {
        volatile char *area = mmap(NULL, n * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED)
            _exit(40);
        unsigned long t0 = timebase();
        for (unsigned long i = 0; i < n; i++)
            area[i * 4096] = 1;
        least(&f->ticks, timebase() - t0);
        t0 = timebase();
        for (unsigned long i = 0; i < n; i++)
            area[i * 4096] = 2;
        least(&f->base, timebase() - t0);
        if (munmap((void *)area, n * 4096))
            _exit(41);
    }
}

static void bench_mmap(struct figure *f)
{
    const unsigned long n = 200;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (unsigned long i = 0; i < n; i++) {
            void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED || munmap(p, 4096))
                _exit(50);
        }
        least(&f->ticks, timebase() - t0);
    }
    f->base = 0;
}

static void report(int fd, const struct figure *f)
{
    char text[160];
    if (f->bytes) {
        /* Bytes per instruction in hundredths: 0.4 ticks an instruction. */
        unsigned long long rate = (unsigned long long)f->bytes * 100 * 100 / ((unsigned long long)f->ticks * 250);
        int len = snprintf(text, sizeof text, "fastpath_bench: %s: %llu.%02llu bytes per instruction\n", f->what,
                           rate / 100, rate % 100);
        (void)!write(fd, text, (size_t)len);
        return;
    }
    /* Ticks to hundredths of an instruction: 2.5 instructions a tick. */
    unsigned long long insns = (unsigned long long)(f->ticks - f->base) * 250 / f->n + (unsigned long long)f->extra * 100;
    int len = snprintf(text, sizeof text, "fastpath_bench: %s: %llu.%02llu instructions\n", f->what, insns / 100,
                       insns % 100);
    (void)!write(fd, text, (size_t)len);
}

int main(void)
{
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);

    const unsigned long calls = 1000;
    struct figure *getppid_f = figure("null system call, getppid", calls, 1);
    struct figure *unknown_f = figure("null system call, unknown number", calls, 1);
    for (int run = 0; run < RUNS; run++) {
        least(&getppid_f->ticks, call_loop(64, calls, 0));
        least(&getppid_f->base, call_loop(64, calls, 1));
        least(&unknown_f->ticks, call_loop(1000, calls, 0));
        least(&unknown_f->base, call_loop(1000, calls, 1));
    }
    if (raw_call0(1000) != 38 || raw_call0(64) != getppid())
        _exit(2);

    vdso_gettime64 gettime = (vdso_gettime64)vdso_symbol("__kernel_clock_gettime64");
    if (gettime) {
        struct ts64 ts = {-1, -1};
        if (gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.sec < 0 || ts.nsec < 0 || ts.nsec >= 1000000000)
            _exit(3);
        bench_vdso(gettime, figure("clock_gettime through the vDSO", 1000, 0));
    }
    bench_pipe(figure("pipe ping-pong between two processes, one round trip", 200, 0));
    bench_unix(figure("AF_UNIX stream ping-pong between two processes, one round trip", 200, 0), SOCK_STREAM);
    bench_unix(figure("AF_UNIX datagram ping-pong between two processes, one round trip", 200, 0), SOCK_DGRAM);
    lo_up();
    bench_udp(figure("UDP ping-pong over 127.0.0.1 between two processes, 64 bytes, one round trip", 100, 0), 64);
    bench_udp(figure("UDP ping-pong over 127.0.0.1 between two processes, 1472 bytes, one round trip", 100, 0), 1472);
    bench_unix_dgram(figure("AF_UNIX datagram ping-pong between two processes, 64 bytes, one round trip", 100, 0), 64);
    bench_unix_dgram(figure("AF_UNIX datagram ping-pong between two processes, 1472 bytes, one round trip", 100, 0),
                     1472);
    bench_ping(figure("ping of 127.0.0.1, echo request and reply on a raw socket", 100, 0));
    bench_tcp(figure("TCP ping-pong over 127.0.0.1 between two processes, 64 bytes, one round trip", 100, 0), 64);
    struct figure *bulk = figure("TCP bulk transfer over 127.0.0.1 between two processes, 1 MiB", 1, 0);
    bulk->bytes = 1 << 20;
    bench_tcp_bulk(bulk);
    bench_fork(figure("fork, exit and wait", 20, 0));
    bench_fault(figure("minor fault, first store to an anonymous page", 64, 0));
    bench_mmap(figure("mmap and munmap of one page", 200, 0));

    for (int i = 0; i < nfigures; i++)
        report(con, &figures[i]);
    if (!gettime)
        (void)!write(con, "fastpath_bench: no vDSO clock_gettime\n", 38);
    (void)!write(con, "fastpath_bench: done\n", 21);
    _exit(0);
}
