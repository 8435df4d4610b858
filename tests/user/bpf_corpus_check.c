/*
 * Run as /init: the board's BPF corpus (TAP). /corpus.o (clang, bpfeb) is
 * loaded twice through the object loader, once with the JIT off and once
 * with it on, each load with its own maps. Every program loads both times
 * (the bpf_loop program only with the JIT, the interpreter having no
 * callbacks); the
 * programs that need what this kernel lacks (a trace print, a socket cast,
 * a kernel-function call, struct_ops programs) are refused with the
 * verifier's message and the kernel goes on. Each test-runnable program
 * then runs on both loads with the same inputs, and the return values,
 * output packets, contexts and map contents must agree; the maps and
 * packets are also checked against what the programs should have done.
 * Last, the JIT's programs are attached: the socket filter to a UDP
 * socket, the tcx classifier to lo's ingress, the socket-lookup program to
 * the network namespace, the XDP program to lo (redirecting through a
 * device map to a dummy device) and to a dummy device, the sk_msg and
 * sk_skb programs to socket maps of TCP sockets, and their effect on what
 * is sent over lo checked; a timer in a map value (a raw program with its
 * own BTF) fires its callback. The run times of a few programs with the
 * interpreter and the JIT are reported, not checked, and so are the
 * verifier's statistics and time for the corpus's largest program.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "orvek/netlink_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

/* Inside IFLA_XDP, what a request sets. */
#define IFLA_XDP_FD 1
#define IFLA_XDP_FLAGS 3

#define NR(a) (sizeof(a) / sizeof((a)[0]))

static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

static int set_jit(int on)
{
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    int ok = fd >= 0 && write(fd, on ? "1\n" : "0\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    return ok;
}

/* ---- The two loads ---- */

enum { INTERP, JIT };
static struct bpf_elf_obj objs[2];
static char log_buf[1 << 16];

/* The programs that need what this kernel lacks, and what the verifier
 * says of each. */
static const struct {
    const char *name;
    const char *message;
} refused[] = {
    {"print_len", "unknown func bpf_trace_printk#6"},
    {"cast_tcp", "invalid return type 8 of func bpf_skc_to_tcp_sock#137"},
};

static const char *refusal(const char *name)
{
    for (unsigned i = 0; i < NR(refused); i++)
        if (strcmp(refused[i].name, name) == 0)
            return refused[i].message;
    return 0;
}

/* Opens and loads the object with the JIT as given: every program loads
 * but the refused ones (and, in the interpreter, the callback one), which
 * must fail with their message. */
static int load_corpus(int which)
{
    struct bpf_elf_obj *obj = &objs[which];
    if (!set_jit(which == JIT)) {
        tap_diag("bpf_jit_enable cannot be written");
        return 0;
    }
    if (bpf_elf_open_file(obj, "/corpus.o") != 0 || bpf_elf_load_btf(obj, sys_bpf, 0) != 0 ||
        bpf_elf_create_maps(obj, sys_bpf, 0) != 0 || bpf_elf_relocate(obj) != 0) {
        tap_diag("%s", obj->err);
        return 0;
    }
    int ok = 1;
    for (unsigned i = 0; i < obj->nr_progs; i++) {
        struct bpf_elf_prog *p = &obj->progs[i];
        log_buf[0] = 0;
        int r = bpf_elf_load_prog(obj, p, sys_bpf, 0, log_buf, sizeof log_buf, 1);
        const char *want = refusal(p->name);
        if (!want && which == INTERP && strcmp(p->name, "use_loop") == 0)
            want = "callbacks are not allowed in non-JITed programs";
        if (want) {
            if (r == 0 || !strstr(log_buf, want)) {
                size_t n = strlen(log_buf);
                tap_diag("%s: loaded %d, log ends: %s", p->name, r == 0, log_buf + (n > 200 ? n - 200 : 0));
                ok = 0;
            }
        } else if (r != 0) {
            size_t n = strlen(log_buf);
            tap_diag("%s: %s; log ends: %s", p->name, obj->err, log_buf + (n > 300 ? n - 300 : 0));
            ok = 0;
        }
    }
    return ok;
}

static int prog_fd(int which, const char *name)
{
    struct bpf_elf_prog *p = bpf_elf_find_prog(&objs[which], name);
    return p ? p->fd : -1;
}

static struct bpf_elf_map *map_of(int which, const char *name) { return bpf_elf_find_map(&objs[which], name); }

static long elem(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)fd;
    a.map_elem.key = (uintptr_t)key;
    a.map_elem.value = (uintptr_t)value;
    a.map_elem.flags = flags;
    return sys_bpf(cmd, &a, sizeof a, 0);
}

static uint32_t count_of(int which, uint32_t slot)
{
    uint32_t v = 0;
    elem(BPF_MAP_LOOKUP_ELEM, map_of(which, "counts")->fd, &slot, &v, 0);
    return v;
}

static int prog_info(int fd, struct bpf_prog_info *info)
{
    memset(info, 0, sizeof *info);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof *info;
    a.info.info = (uintptr_t)info;
    return sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0) == 0;
}

/* ---- Test runs on both loads ---- */

struct run {
    long err;
    uint32_t retval;
    uint32_t size_out;
    unsigned char out[512];
    unsigned char ctx_out[256];
};

/* ctx_back: the context comes back in ctx_out (syscall programs take none). */
static void test_run(int fd, const void *data, unsigned size, const void *ctx, unsigned ctx_size, struct run *r,
                     int ctx_back)
{
    memset(r, 0, sizeof *r);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    if (data) {
        a.test.data_in = (uintptr_t)data;
        a.test.data_size_in = size;
        a.test.data_out = (uintptr_t)r->out;
        a.test.data_size_out = sizeof r->out;
    }
    if (ctx) {
        a.test.ctx_in = (uintptr_t)ctx;
        a.test.ctx_size_in = ctx_size;
        if (ctx_back && ctx_size <= sizeof r->ctx_out) {
            a.test.ctx_out = (uintptr_t)r->ctx_out;
            a.test.ctx_size_out = ctx_size;
        }
    }
    r->err = sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0);
    r->retval = a.test.retval;
    r->size_out = a.test.data_size_out;
}

/* The last runs, interpreter and JIT. */
static struct run runs[2];

/* Runs the program on both loads: 1 when they agree. */
static int run_both(const char *prog, const void *data, unsigned size, const void *ctx, unsigned ctx_size)
{
    for (int w = INTERP; w <= JIT; w++) {
        const struct bpf_elf_prog *p = bpf_elf_find_prog(&objs[w], prog);
        test_run(p ? p->fd : -1, data, size, ctx, ctx_size, &runs[w], p && p->prog_type != BPF_PROG_TYPE_SYSCALL);
    }
    const struct run *i = &runs[INTERP], *j = &runs[JIT];
    int same = i->err == j->err && i->retval == j->retval && i->size_out == j->size_out &&
               memcmp(i->out, j->out, i->size_out < sizeof i->out ? i->size_out : sizeof i->out) == 0 &&
               memcmp(i->ctx_out, j->ctx_out, sizeof i->ctx_out) == 0;
    if (!same || i->err)
        tap_diag("%s: interpreter err %ld ret %#x size %u, JIT err %ld ret %#x size %u", prog, i->err, i->retval,
                 i->size_out, j->err, j->retval, j->size_out);
    return same && i->err == 0;
}

struct args {
    uint32_t key;
    uint32_t n;
    uint64_t val;
};

static int run_args(const char *prog, uint32_t key, uint32_t n, uint64_t val)
{
    struct args a = {key, n, val};
    return run_both(prog, 0, 0, &a, sizeof a);
}

/* The same record as the packet of an XDP program. */
static int run_packet(const char *prog, uint32_t key, uint32_t n, uint64_t val)
{
    struct args a = {key, n, val};
    return run_both(prog, &a, sizeof a, 0, 0);
}

/* An Ethernet IPv4 UDP frame of the given payload size to the port. */
static unsigned udp_frame(unsigned char *f, unsigned short dport, unsigned payload)
{
    static const unsigned char head[34] = {
        0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00, 0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 17,
        0,    0, 10, 0, 0, 1, 10, 0, 0, 2};
    unsigned len = 34 + 8 + payload;
    memcpy(f, head, sizeof head);
    f[16] = (unsigned char)((len - 14) >> 8);
    f[17] = (unsigned char)(len - 14);
    f[34] = 0x30;
    f[35] = 0x39; /* 12345 */
    f[36] = (unsigned char)(dport >> 8);
    f[37] = (unsigned char)dport;
    f[38] = (unsigned char)((payload + 8) >> 8);
    f[39] = (unsigned char)(payload + 8);
    f[40] = f[41] = 0;
    for (unsigned i = 0; i < payload; i++)
        f[42 + i] = (unsigned char)(i * 7 + 1);
    return len;
}

/* ---- Map contents ---- */

/* Room for the values of all possible CPUs of a per-CPU map. */
#define VALUE_MAX (8 * 64)

struct dump {
    unsigned char bytes[8192];
    unsigned len;
    unsigned entries;
};

static void dump_add(struct dump *d, const void *p, unsigned n)
{
    if (d->len + n <= sizeof d->bytes)
        memcpy(d->bytes + d->len, p, n);
    d->len += n;
}

/* The map's contents as bytes: arrays by index, hashes and tries sorted by
 * key, queues and stacks in the order they pop (emptying them). */
static int dump_map(const struct bpf_elf_map *m, struct dump *d)
{
    memset(d, 0, sizeof *d);
    unsigned char key[16], next[16], value[VALUE_MAX];
    switch (m->type) {
    case BPF_MAP_TYPE_ARRAY:
    case BPF_MAP_TYPE_PERCPU_ARRAY:
    case BPF_MAP_TYPE_DEVMAP:
        for (uint32_t k = 0; k < m->max_entries; k++) {
            memset(value, 0, sizeof value);
            if (elem(BPF_MAP_LOOKUP_ELEM, m->fd, &k, value, 0) == 0) {
                dump_add(d, &k, 4);
                dump_add(d, value, sizeof value);
                d->entries++;
            }
        }
        return 1;
    case BPF_MAP_TYPE_QUEUE:
    case BPF_MAP_TYPE_STACK:
        while (memset(value, 0, sizeof value), elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, m->fd, 0, value, 0) == 0) {
            dump_add(d, value, m->value_size);
            d->entries++;
        }
        return 1;
    case BPF_MAP_TYPE_HASH:
    case BPF_MAP_TYPE_LRU_HASH:
    case BPF_MAP_TYPE_PERCPU_HASH:
    case BPF_MAP_TYPE_LPM_TRIE: {
        /* Collected, then sorted by key (iteration order follows the
         * map's own hashing). */
        static unsigned char keys[64][16], values[64][VALUE_MAX];
        unsigned n = 0;
        const void *prev = 0;
        while (n < 64 && elem(BPF_MAP_GET_NEXT_KEY, m->fd, prev, next, 0) == 0) {
            memcpy(keys[n], next, m->key_size);
            memset(values[n], 0, VALUE_MAX);
            if (elem(BPF_MAP_LOOKUP_ELEM, m->fd, next, values[n], 0) != 0)
                return 0;
            memcpy(key, next, m->key_size);
            prev = key;
            n++;
        }
        for (unsigned i = 0; i < n; i++)
            for (unsigned j = i + 1; j < n; j++)
                if (memcmp(keys[j], keys[i], m->key_size) < 0) {
                    memcpy(key, keys[i], 16);
                    memcpy(keys[i], keys[j], 16);
                    memcpy(keys[j], key, 16);
                    memcpy(value, values[i], VALUE_MAX);
                    memcpy(values[i], values[j], VALUE_MAX);
                    memcpy(values[j], value, VALUE_MAX);
                }
        for (unsigned i = 0; i < n; i++) {
            dump_add(d, keys[i], m->key_size);
            dump_add(d, values[i], VALUE_MAX);
        }
        d->entries = n;
        return 1;
    }
    default:
        return -1; /* not compared: socket maps, the ring (read below) */
    }
}

/* The bytes of the ring's records: the consumer and producer positions,
 * then each record's header and data. */
static int dump_ring(const struct bpf_elf_map *m, struct dump *d)
{
    memset(d, 0, sizeof *d);
    unsigned char *all = mmap(0, 4 * 4096, PROT_READ, MAP_SHARED, m->fd, 0);
    if (all == MAP_FAILED)
        return 0;
    const volatile uint32_t *cons = (const uint32_t *)all, *prod = (const uint32_t *)(all + 4096);
    uint32_t c = cons[0], p = prod[0];
    dump_add(d, &c, 4);
    dump_add(d, &p, 4);
    for (uint32_t at = c; at < p;) {
        const unsigned char *rec = all + 8192 + (at & 4095);
        uint32_t len;
        memcpy(&len, rec, 4);
        uint32_t data = len & 0x3fffffff;
        dump_add(d, rec, 8 + data);
        d->entries++;
        at += (8 + data + 7) & ~7u;
    }
    munmap(all, 4 * 4096);
    return 1;
}

/* Every map of both loads holds the same bytes. */
static int maps_agree(void)
{
    static struct dump di, dj;
    int ok = 1;
    for (unsigned i = 0; i < objs[INTERP].nr_maps; i++) {
        const struct bpf_elf_map *mi = &objs[INTERP].maps[i], *mj = map_of(JIT, mi->name);
        int ri = mi->type == BPF_MAP_TYPE_RINGBUF ? dump_ring(mi, &di) : dump_map(mi, &di);
        int rj = mi->type == BPF_MAP_TYPE_RINGBUF ? dump_ring(mj, &dj) : dump_map(mj, &dj);
        if (ri < 0 && rj < 0)
            continue;
        if (ri != 1 || rj != 1 || di.len != dj.len || memcmp(di.bytes, dj.bytes, di.len < sizeof di.bytes ? di.len : sizeof di.bytes)) {
            tap_diag("map %s: interpreter %u entries %u bytes, JIT %u entries %u bytes", mi->name, di.entries, di.len,
                     dj.entries, dj.len);
            ok = 0;
        }
    }
    return ok;
}

static uint64_t u64_at(int which, const char *map, uint32_t key)
{
    unsigned char v[VALUE_MAX];
    memset(v, 0, sizeof v);
    uint64_t x = 0;
    if (elem(BPF_MAP_LOOKUP_ELEM, map_of(which, map)->fd, &key, v, 0) == 0)
        memcpy(&x, v, 8);
    else
        x = ~0ull;
    return x;
}

/* The sum over the CPUs of a per-CPU map's 8-byte value. */
static uint64_t percpu_sum(int which, const char *map, uint32_t key, int *found)
{
    uint64_t v[VALUE_MAX / 8], sum = 0;
    memset(v, 0, sizeof v);
    *found = elem(BPF_MAP_LOOKUP_ELEM, map_of(which, map)->fd, &key, v, 0) == 0;
    for (unsigned i = 0; i < NR(v); i++)
        sum += v[i];
    return sum;
}

/* ---- The checks ---- */

static void check_network_runs(void)
{
    unsigned char f[128];
    int agree = 1;
    static const struct {
        unsigned short port;
        uint32_t verdict;
    } xdp[] = {{9000, XDP_PASS}, {9001, XDP_DROP}, {9002, XDP_ABORTED}, {9003, XDP_TX}, {9004, XDP_PASS}};
    int verdicts = 1;
    for (unsigned i = 0; i < NR(xdp); i++) {
        unsigned n = udp_frame(f, xdp[i].port, 16);
        agree &= run_both("xdp_ports", f, n, 0, 0);
        if (runs[JIT].retval != xdp[i].verdict || runs[JIT].size_out != n) {
            tap_diag("port %u: verdict %u, want %u", xdp[i].port, runs[JIT].retval, xdp[i].verdict);
            verdicts = 0;
        }
        if (xdp[i].port == 9003) {
            unsigned char want[128];
            memcpy(want, f, n);
            memcpy(want, f + 6, 6);
            memcpy(want + 6, f, 6);
            memcpy(want + 26, f + 30, 4);
            memcpy(want + 30, f + 26, 4);
            memcpy(want + 34, f + 36, 2);
            memcpy(want + 36, f + 34, 2);
            if (memcmp(runs[JIT].out, want, n) != 0) {
                tap_diag("the XDP_TX frame is not the swapped one");
                verdicts = 0;
            }
        }
    }
    /* With lo in the device map the redirect is taken. */
    uint32_t zero = 0, lo = if_nametoindex("lo");
    int set = 1;
    for (int w = INTERP; w <= JIT; w++)
        set &= elem(BPF_MAP_UPDATE_ELEM, map_of(w, "tx_ports")->fd, &zero, &lo, 0) == 0;
    unsigned n = udp_frame(f, 9004, 16);
    agree &= run_both("xdp_ports", f, n, 0, 0);
    tap_ok(verdicts && set && runs[JIT].retval == XDP_REDIRECT && count_of(JIT, 2 + XDP_DROP) == 1 &&
               count_of(JIT, 2 + XDP_PASS) == 2 && count_of(JIT, 2 + XDP_TX) == 1 &&
               count_of(JIT, 2 + XDP_REDIRECT) == 1 && count_of(JIT, 2 + XDP_ABORTED) == 1,
           "XDP by test run: pass, drop, aborted, tx (addresses swapped), redirect through the device map; each "
           "verdict counted");

    /* tcx: port 9101 dropped, others on to the next program; the mark is
     * the port (the context comes back). */
    struct __sk_buff ctx;
    int tcx = 1;
    static const unsigned short tcx_ports[] = {9100, 9101, 53};
    for (unsigned i = 0; i < NR(tcx_ports); i++) {
        n = udp_frame(f, tcx_ports[i], 24);
        memset(&ctx, 0, sizeof ctx);
        agree &= run_both("tcx_ports", f, n, &ctx, sizeof ctx);
        struct __sk_buff out;
        memcpy(&out, runs[JIT].ctx_out, sizeof out);
        uint32_t want = tcx_ports[i] == 9101 ? 2 : (uint32_t)-1;
        if (runs[JIT].retval != want || out.mark != tcx_ports[i]) {
            tap_diag("tcx port %u: %#x mark %u", tcx_ports[i], runs[JIT].retval, out.mark);
            tcx = 0;
        }
    }
    tap_ok(tcx && count_of(JIT, 7) == 3 && count_of(JIT, 8) == 1,
           "tcx classifier by test run: port 9101 dropped, others passed on, the mark set to the port");

    /* The flow dissector's keys. */
    n = udp_frame(f, 4242, 8);
    agree &= run_both("flow_ports", f, n, 0, 0);
    uint16_t keys[28];
    memcpy(keys, runs[JIT].out, sizeof keys);
    tap_ok(runs[JIT].retval == 0 && keys[0] == 14 && keys[1] == 34 && keys[2] == 0x0800 && keys[6] == 12345 &&
               keys[7] == 4242 && memcmp(runs[JIT].out + 16, f + 26, 8) == 0,
           "flow dissector: offsets, protocol, ports and addresses of a UDP packet");

    /* The socket filter keeps a short packet and drops a long one. */
    n = udp_frame(f, 7000, 20);
    agree &= run_both("sock_short", f, n, 0, 0);
    uint32_t keep = runs[JIT].retval;
    n = udp_frame(f, 7000, 120);
    agree &= run_both("sock_short", f, n, 0, 0);
    tap_ok(keep == 0xffffffffu && runs[JIT].retval == 0, "socket filter by test run: short kept whole, long dropped");

    /* Socket lookup with nothing in the socket map: port 9201 dropped,
     * others passed. */
    struct sk_lookup_md lk;
    memset(&lk, 0, sizeof lk);
    lk.family = AF_INET;
    lk.protocol = IPPROTO_UDP;
    lk.remote_ip4 = htonl(0x7f000001);
    lk.local_ip4 = htonl(0x7f000001);
    lk.local_port = 9201;
    agree &= run_both("sk_steer", 0, 0, &lk, sizeof lk);
    uint32_t drop = runs[JIT].retval;
    lk.local_port = 9202;
    agree &= run_both("sk_steer", 0, 0, &lk, sizeof lk);
    tap_ok(drop == 0 && runs[JIT].retval == 1, "socket lookup by test run: the steered port with no socket dropped");

    tap_ok(agree, "network programs: interpreter and JIT give the same verdicts, packets and contexts");
}

static void check_map_runs(void)
{
    int agree = 1;
    /* hash */
    int hash = 1;
    for (uint32_t k = 1; k <= 5; k++) {
        agree &= run_args("use_hash", k, 0, 0x100000000ull * k + k * 11);
        hash &= runs[JIT].retval == (uint32_t)(k * 33 + 1);
    }
    agree &= run_args("use_hash", 2, 0, 0); /* deletes 3 */
    hash &= u64_at(JIT, "hash", 1) == 0x300000000ull + 34 && u64_at(JIT, "hash", 3) == ~0ull &&
            u64_at(JIT, "hash", 2) == 1 && u64_at(JIT, "hash", 5) == 0xf00000000ull + 166;
    tap_ok(hash, "hash map: the stored values read back by the program and from user space, a deleted key gone");

    /* LRU: 40 keys into 16 entries; the newest are there. */
    agree &= run_args("use_lru", 100, 40, 0xabc0);
    uint32_t stored = runs[JIT].retval;
    tap_ok(stored == 32 && u64_at(JIT, "lru", 131) == (0xabc0 ^ 31) && u64_at(JIT, "lru", 100) == ~0ull,
           "LRU hash: 32 updates into 16 entries, the last key present, the first evicted");

    /* LPM: /8 and /16 routes put in from user space. */
    struct {
        uint32_t plen;
        uint32_t addr;
    } k8 = {8, htonl(0x0a000000)}, k16 = {16, htonl(0x0a010000)};
    uint64_t v8 = 8, v16 = 16;
    int lpm = 1;
    for (int w = INTERP; w <= JIT; w++)
        lpm &= elem(BPF_MAP_UPDATE_ELEM, map_of(w, "lpm")->fd, &k8, &v8, 0) == 0 &&
               elem(BPF_MAP_UPDATE_ELEM, map_of(w, "lpm")->fd, &k16, &v16, 0) == 0;
    static const struct {
        uint32_t addr;
        uint32_t want;
    } lpm_cases[] = {{0x0a010203, 16}, {0x0a020304, 8}, {0x0b000001, (uint32_t)-1}, {0x0a01ffff, 16}};
    for (unsigned i = 0; i < NR(lpm_cases); i++) {
        agree &= run_packet("use_lpm", htonl(lpm_cases[i].addr), 0, 0);
        lpm &= runs[JIT].retval == lpm_cases[i].want;
    }
    tap_ok(lpm, "LPM trie: the longest prefix found by the program, no match without a prefix");

    /* array */
    for (uint32_t k = 0; k < 12; k++)
        agree &= run_args("use_array", k, 0, 0x1000000000ull + k);
    tap_ok(u64_at(JIT, "array", 1) == 0x2000000000ull + 1 + 9 && u64_at(JIT, "array", 7) == 0x1000000007ull &&
               runs[JIT].retval == (uint32_t)(0x2000000000ull + 3 + 11),
           "array: values added by the program, read from user space");

    /* per-CPU array and hash */
    for (uint32_t k = 0; k < 6; k++)
        agree &= run_args("use_percpu", k, 0, 5 + k);
    int f0, f1, f9;
    uint64_t a0 = percpu_sum(JIT, "pcpu_array", 0, &f0), h5 = percpu_sum(JIT, "pcpu_hash", 5, &f1);
    percpu_sum(JIT, "pcpu_hash", 9, &f9);
    tap_ok(f0 && f1 && !f9 && a0 == 5 + 9 && h5 == 10 << 4, "per-CPU array and hash: the CPUs' values sum up");

    /* ring buffer */
    agree &= run_args("use_ring", 7, 8, 0x1122334455667788ull);
    agree &= run_args("use_ring", 9, 10, 42);
    struct dump d;
    int ring = dump_ring(map_of(JIT, "ring"), &d);
    struct args rec;
    memcpy(&rec, d.bytes + 8 + 8 + 16 + 8, sizeof rec);
    uint32_t len0;
    memcpy(&len0, d.bytes + 8, 4);
    tap_ok(ring && d.entries == 2 && len0 == 16 && rec.key == 9 && rec.n == 10 && rec.val == 42,
           "ring buffer: two 16-byte records read from the mapped ring");

    /* queue and stack */
    agree &= run_packet("use_queue_stack", 0, 0, 100);
    uint32_t popped = runs[JIT].retval;
    uint64_t q = 0, s = 0;
    int qs = elem(BPF_MAP_LOOKUP_ELEM, map_of(JIT, "queue")->fd, 0, &q, 0) == 0 &&
             elem(BPF_MAP_LOOKUP_ELEM, map_of(JIT, "stack")->fd, 0, &s, 0) == 0;
    tap_ok(qs && popped == 100 + 102 && q == 101 && s == 101,
           "queue and stack: first in first out, last in first out, the rest seen from user space");

    /* spin lock */
    for (uint64_t v = 1; v <= 4; v++)
        agree &= run_args("use_lock", 0, 0, v * 1000);
    tap_ok(runs[JIT].retval == 10000, "a counter under the data section's spin lock");

    /* bpf_loop: the JIT's load alone has it. */
    struct args la = {3, 10, 0};
    test_run(prog_fd(JIT, "use_loop"), 0, 0, &la, sizeof la, &runs[JIT], 0);
    tap_ok(runs[JIT].err == 0 && runs[JIT].retval == 285 + 30 + 10 * 0x10000,
           "bpf_loop: ten calls of the callback with the JIT");

    tap_ok(agree, "map programs: interpreter and JIT give the same return values");
    tap_ok(maps_agree(), "every map of the two loads holds the same contents");
}

/* ---- What needs the kernel's own BTF ---- */

#define INSN(c, d, s, o, k) {.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (k)}

/* The last raw load's error. */
static long last_load_err;

/* Loads raw instructions: 1 when refused with the message in the log (any
 * refusal for an empty message). */
static int refused_with(unsigned type, const struct bpf_insn *insns, unsigned cnt, unsigned attach_btf_id,
                        const char *message)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = type;
    a.prog_load.insn_cnt = cnt;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.log_level = 1;
    a.prog_load.log_size = sizeof log_buf;
    a.prog_load.log_buf = (uintptr_t)log_buf;
    a.prog_load.attach_btf_id = attach_btf_id;
    log_buf[0] = 0;
    long r = sys_bpf(BPF_PROG_LOAD, &a, sizeof a, 0);
    last_load_err = r;
    if (r >= 0) {
        close((int)r);
        tap_diag("loaded");
        return 0;
    }
    if (*message && !strstr(log_buf, message)) {
        tap_diag("error %ld, log: %.200s", r, log_buf);
        return 0;
    }
    return 1;
}

static void check_kernel_btf(void)
{
    /* The C programs: their loads failed above with these messages. */
    for (unsigned i = 0; i < NR(refused); i++)
        tap_ok(prog_fd(JIT, refused[i].name) < 0 && prog_fd(INTERP, refused[i].name) < 0,
               "%s is refused: \"%s\"", refused[i].name, refused[i].message);
    /* A kernel-function call (id 1), with the JIT on. */
    const struct bpf_insn kfunc[] = {
        INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 1),
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
        INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    tap_ok(refused_with(BPF_PROG_TYPE_SCHED_CLS, kfunc, NR(kfunc), 0,
                        "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF"),
           "a kernel-function call is refused: no kernel BTF");
    /* A congestion-control member of struct_ops. */
    const struct bpf_insn ret0[] = {
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
        INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    tap_ok(refused_with(BPF_PROG_TYPE_STRUCT_OPS, ret0, NR(ret0), 0, "attach_btf_id 0 is not a supported struct") &&
               last_load_err == -524,
           "a struct_ops program is refused: no kernel BTF to find its table in (ENOTSUPP)");
    tap_ok(refused_with(BPF_PROG_TYPE_STRUCT_OPS, ret0, NR(ret0), 7, "") && last_load_err == -EINVAL,
           "a struct_ops program naming a congestion-control member: no kernel BTF object to take (EINVAL)");
    /* The kernel goes on: a program still loads and runs. */
    struct args x = {1, 0, 3};
    test_run(prog_fd(JIT, "use_hash"), 0, 0, &x, sizeof x, &runs[JIT], 0);
    tap_ok(runs[JIT].err == 0 && runs[JIT].retval == 10, "the kernel still runs programs after the refusals");
}

/* ---- A timer in a map value ---- */

/* The program's BTF: int, u64, struct bpf_timer (16 bytes) and the value
 * struct elem { struct bpf_timer t; u64 fired; } (24 bytes), and the
 * two functions of the program. */
static int timer_btf(void)
{
    static const char strs[] = "\0int\0u64\0bpf_timer\0a\0b\0elem\0t\0fired\0prog\0cb";
    enum { S_INT = 1, S_U64 = 5, S_TIMER = 9, S_A = 19, S_B = 21, S_ELEM = 23, S_T = 28, S_FIRED = 30, S_PROG = 36,
           S_CB = 41 };
    const uint32_t types[] = {
        S_INT,   1u << 24, 4,  (1u << 24) | 32,              /* 1: int */
        S_U64,   1u << 24, 8,  64,                           /* 2: u64 */
        S_TIMER, (4u << 24) | 2, 16, S_A, 2, 0, S_B, 2, 64,  /* 3: struct bpf_timer */
        S_ELEM,  (4u << 24) | 2, 24, S_T, 3, 0, S_FIRED, 2, 128, /* 4: struct elem */
        0,       13u << 24, 1,                               /* 5: int (void) */
        S_PROG,  12u << 24, 5,                               /* 6: the program */
        S_CB,    12u << 24, 5,                               /* 7: the callback */
    };
    static unsigned char blob[24 + sizeof types + sizeof strs];
    const uint32_t hdr[6] = {0xeb9f0100u, 24, 0, sizeof types, sizeof types, sizeof strs};
    memcpy(blob, hdr, 24);
    memcpy(blob + 24, types, sizeof types);
    memcpy(blob + 24 + sizeof types, strs, sizeof strs);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.btf_load.btf = (uintptr_t)blob;
    a.btf_load.btf_size = sizeof blob;
    a.btf_load.btf_log_buf = (uintptr_t)log_buf;
    a.btf_load.btf_log_size = sizeof log_buf;
    a.btf_load.btf_log_level = 1;
    log_buf[0] = 0;
    long fd = sys_bpf(BPF_BTF_LOAD, &a, sizeof a, 0);
    if (fd < 0)
        tap_diag("timer BTF: %ld %.200s", fd, log_buf);
    return (int)fd;
}

/* An XDP program arming the timer of elem 0 for a millisecond; the
 * callback sets the element's fired word. */
static long timer_prog(int map, int btf)
{
    const struct bpf_insn insns[] = {
        INSN(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 0),
        INSN(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, map),
        INSN(0, 0, 0, 0, 0),
        INSN(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),
        INSN(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
        INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
        INSN(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 14, 0), /* to 21 */
        INSN(BPF_ALU64 | BPF_MOV | BPF_X, 6, 0, 0, 0),
        INSN(BPF_ALU64 | BPF_MOV | BPF_X, 1, 6, 0, 0),
        INSN(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_MAP_FD, 0, map),
        INSN(0, 0, 0, 0, 0),
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 1), /* monotonic clock */
        INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_timer_init),
        INSN(BPF_ALU64 | BPF_MOV | BPF_X, 1, 6, 0, 0),
        INSN(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_FUNC, 0, 8), /* the callback at 23 */
        INSN(0, 0, 0, 0, 0),
        INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_timer_set_callback),
        INSN(BPF_ALU64 | BPF_MOV | BPF_X, 1, 6, 0, 0),
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 50000000), /* 50 ms */
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0),
        INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_timer_start),
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS),
        INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        /* callback(map, key, value) */
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
        INSN(BPF_STX | BPF_MEM | BPF_DW, 3, 0, 16, 0),
        INSN(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
        INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    bpf_attr a;
    memset(&a, 0, sizeof a);
    const uint32_t funcs[] = {0, 6, 23, 7};
    a.prog_load.prog_type = BPF_PROG_TYPE_XDP;
    a.prog_load.prog_btf_fd = (unsigned)btf;
    a.prog_load.func_info = (uintptr_t)funcs;
    a.prog_load.func_info_cnt = 2;
    a.prog_load.func_info_rec_size = 8;
    a.prog_load.insn_cnt = NR(insns);
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.log_level = 1;
    a.prog_load.log_size = sizeof log_buf;
    a.prog_load.log_buf = (uintptr_t)log_buf;
    log_buf[0] = 0;
    return sys_bpf(BPF_PROG_LOAD, &a, sizeof a, 0);
}

static void check_timer(void)
{
    int btf = timer_btf();
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = BPF_MAP_TYPE_ARRAY;
    a.map_create.key_size = 4;
    a.map_create.value_size = 24;
    a.map_create.max_entries = 1;
    a.map_create.btf_fd = (unsigned)btf;
    a.map_create.btf_key_type_id = 1;
    a.map_create.btf_value_type_id = 4;
    long map = btf >= 0 ? sys_bpf(BPF_MAP_CREATE, &a, sizeof a, 0) : -1;
    long prog = map >= 0 ? timer_prog((int)map, btf) : -1;
    if (prog < 0) {
        size_t n = strlen(log_buf);
        tap_diag("timer map %ld program %ld: %s", map, prog, log_buf + (n > 300 ? n - 300 : 0));
    }
    unsigned char f[64];
    unsigned n = udp_frame(f, 9000, 8);
    struct run r;
    if (prog >= 0)
        test_run((int)prog, f, n, 0, 0, &r, 0);
    uint32_t zero = 0;
    unsigned char v[24];
    uint64_t before = ~0ull, fired = 0;
    if (map >= 0 && elem(BPF_MAP_LOOKUP_ELEM, (int)map, &zero, v, 0) == 0)
        memcpy(&before, v + 16, 8);
    /* The callback runs 50 ms after the program armed the timer: wait for
     * it for up to 2 s, as a loaded emulator may be slow to deliver it. */
    for (int i = 0; i < 200 && map >= 0 && fired == 0; i++) {
        usleep(10000);
        if (elem(BPF_MAP_LOOKUP_ELEM, (int)map, &zero, v, 0) == 0)
            memcpy(&fired, v + 16, 8);
    }
    tap_ok(prog >= 0 && r.err == 0 && r.retval == XDP_PASS && before == 0 && fired == 1,
           "a timer in a map value: armed by the program, its callback marks the value after it fires");
    if (prog >= 0 && (before != 0 || fired != 1))
        tap_diag("before %llu after %llu", (unsigned long long)before, (unsigned long long)fired);
    if (prog >= 0)
        close((int)prog);
    if (map >= 0)
        close((int)map);
    if (btf >= 0)
        close(btf);
}

/* The JIT's image of each program: compiled, and its size against the
 * instruction count (reported). */
static void check_jited(void)
{
    int ok = 1;
    for (unsigned i = 0; i < objs[JIT].nr_progs; i++) {
        const struct bpf_elf_prog *p = &objs[JIT].progs[i];
        if (p->fd < 0)
            continue;
        struct bpf_prog_info info;
        if (!prog_info(p->fd, &info) || !info.jited_prog_len || !info.xlated_prog_len) {
            tap_diag("%s: not compiled", p->name);
            ok = 0;
            continue;
        }
        tap_diag("%s: %u instructions, %u bytes of code", p->name, info.xlated_prog_len / 8, info.jited_prog_len);
    }
    for (unsigned i = 0; i < objs[INTERP].nr_progs; i++) {
        const struct bpf_elf_prog *p = &objs[INTERP].progs[i];
        struct bpf_prog_info info;
        if (p->fd >= 0 && (!prog_info(p->fd, &info) || info.jited_prog_len)) {
            tap_diag("%s: compiled with the JIT off", p->name);
            ok = 0;
        }
    }
    tap_ok(ok, "the JIT's load compiled every program, the interpreter's none");
}

/* ---- Attached programs ---- */

static int udp_socket(unsigned short port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr *)&sin, sizeof sin) != 0)
        return -1;
    return s;
}

static int send_to(unsigned short port, unsigned size)
{
    static char payload[512];
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long n = sendto(s, payload, size, 0, (struct sockaddr *)&sin, sizeof sin);
    close(s);
    return n == (long)size;
}

/* The size of the next datagram waiting on the socket, or -1 after a short
 * wait. */
static long received(int s)
{
    static char buf[512];
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 200) != 1)
        return -1;
    return recv(s, buf, sizeof buf, MSG_DONTWAIT);
}

static long read_number(const char *path)
{
    char buf[32];
    int fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    return strtol(buf, 0, 10);
}

static int if_up(int ctl, const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0)
        return 0;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
}

static int nl = -1;
static unsigned nl_seq = 1;
static unsigned char msg[256], reply[1024];
static size_t msg_len;

/* Attaches (fd) or detaches (-1) an XDP program on the device in generic
 * mode: 0 or -errno. */
static int xdp_set(int ifindex, int fd)
{
    memset(msg, 0, sizeof msg);
    struct nlmsghdr h = {0, RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, nl_seq++, 0};
    memcpy(msg, &h, sizeof h);
    struct ifinfomsg m;
    memset(&m, 0, sizeof m);
    m.ifi_family = AF_UNSPEC;
    m.ifi_index = ifindex;
    memcpy(msg + 16, &m, sizeof m);
    msg_len = 16 + ((sizeof m + 3) & ~3u);
    /* IFLA_XDP, nested: the descriptor and the generic mode. */
    struct nl_attr_hdr nest = {4 + 8 + 8, IFLA_XDP | 0x8000}, fd_attr = {8, IFLA_XDP_FD}, fl = {8, IFLA_XDP_FLAGS};
    uint32_t v = (uint32_t)fd, mode = 1u << 1;
    memcpy(msg + msg_len, &nest, 4);
    memcpy(msg + msg_len + 4, &fd_attr, 4);
    memcpy(msg + msg_len + 8, &v, 4);
    memcpy(msg + msg_len + 12, &fl, 4);
    memcpy(msg + msg_len + 16, &mode, 4);
    msg_len += 20;
    uint32_t len = (uint32_t)msg_len;
    memcpy(msg, &len, 4);
    if (send(nl, msg, msg_len, 0) < 0)
        return -1000;
    int n = (int)recv(nl, reply, sizeof reply, 0);
    struct nlmsghdr *r = (struct nlmsghdr *)reply;
    if (n < 36 || r->nlmsg_type != NLMSG_ERROR)
        return -1000;
    int err;
    memcpy(&err, reply + 16, 4);
    return err;
}

static long link_create(int prog, int target, unsigned type)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.link_create.prog_fd = (unsigned)prog;
    a.link_create.target_fd = (unsigned)target;
    a.link_create.attach_type = type;
    return sys_bpf(BPF_LINK_CREATE, &a, sizeof a, 0);
}

static void check_attached(void)
{
    /* The socket filter on a UDP socket. */
    int s = udp_socket(7100);
    int fd = prog_fd(JIT, "sock_short");
    uint32_t kept = count_of(JIT, 0), dropped = count_of(JIT, 1);
    int ok = s >= 0 && setsockopt(s, SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof fd) == 0;
    ok = ok && send_to(7100, 200) && send_to(7100, 10);
    long first = received(s), second = received(s);
    tap_ok(ok && first == 10 && second == -1 && count_of(JIT, 0) == kept + 1 && count_of(JIT, 1) == dropped + 1,
           "socket filter on a UDP socket: the long datagram dropped, the short one received");
    if (!ok || first != 10)
        tap_diag("attached %d, received %ld then %ld", ok, first, second);

    /* tcx on lo's ingress: 9101 dropped. */
    int lo = (int)if_nametoindex("lo");
    int s1 = udp_socket(9100), s2 = udp_socket(9101);
    uint32_t runs0 = count_of(JIT, 7);
    long link = link_create(prog_fd(JIT, "tcx_ports"), lo, BPF_TCX_INGRESS);
    ok = link >= 0 && send_to(9101, 20) && send_to(9100, 20);
    long r1 = received(s1), r2 = received(s2);
    tap_ok(ok && r1 == 20 && r2 == -1 && count_of(JIT, 7) >= runs0 + 2 && count_of(JIT, 8) >= 2,
           "tcx classifier on lo's ingress: the datagram to 9101 dropped, to 9100 received");
    if (!ok || r1 != 20 || r2 != -1)
        tap_diag("link %ld, 9100 got %ld, 9101 got %ld", link, r1, r2);
    if (link >= 0)
        close((int)link);
    tap_ok(send_to(9101, 20) && received(s2) == 20, "the link closed, 9101 receives again");

    /* Socket lookup steering UDP for port 9201 to the socket on 9300. */
    int target = udp_socket(9300);
    uint32_t zero = 0;
    uint64_t sv = (uint64_t)target;
    int netns = open("/proc/self/ns/net", O_RDONLY);
    ok = target >= 0 && elem(BPF_MAP_UPDATE_ELEM, map_of(JIT, "steer_socks")->fd, &zero, &sv, 0) == 0;
    if (!ok)
        tap_diag("socket map update failed");
    link = ok ? link_create(prog_fd(JIT, "sk_steer"), netns, BPF_SK_LOOKUP) : -1;
    ok = ok && link >= 0 && send_to(9201, 33);
    long steered = received(target);
    tap_ok(ok && steered == 33, "socket lookup: a datagram to port 9201 steered to the socket on 9300");
    if (!ok || steered != 33)
        tap_diag("netns %d link %ld got %ld", netns, link, steered);
    if (link >= 0)
        close((int)link);
    if (netns >= 0)
        close(netns);

    /* XDP on lo (generic): 9001 dropped, 9000 passed. */
    int s3 = udp_socket(9000), s4 = udp_socket(9001);
    uint32_t drops = count_of(JIT, 2 + XDP_DROP);
    int err = xdp_set(lo, prog_fd(JIT, "xdp_ports"));
    ok = err == 0 && send_to(9001, 12) && send_to(9000, 12);
    long r3 = received(s3), r4 = received(s4);
    tap_ok(ok && r3 == 12 && r4 == -1 && count_of(JIT, 2 + XDP_DROP) >= drops + 1,
           "XDP on lo: the datagram to 9001 dropped, to 9000 received");
    if (!ok || r3 != 12 || r4 != -1)
        tap_diag("attach %d, 9000 got %ld, 9001 got %ld", err, r3, r4);
    /* Port 9004 redirected through the device map to dummy1, leaving by
     * it. */
    int s5 = udp_socket(9004);
    uint32_t zero4 = 0, dummy1 = if_nametoindex("dummy1");
    long tx0 = read_number("/sys/class/net/dummy1/statistics/tx_packets");
    int put = dummy1 && elem(BPF_MAP_UPDATE_ELEM, map_of(JIT, "tx_ports")->fd, &zero4, &dummy1, 0) == 0;
    int sent = put && send_to(9004, 12);
    long r5 = received(s5), tx1 = read_number("/sys/class/net/dummy1/statistics/tx_packets");
    tap_ok(sent && r5 == -1 && tx0 >= 0 && tx1 == tx0 + 1,
           "XDP on lo: the datagram to 9004 redirected through the device map, leaving by dummy1");
    if (!sent || r5 != -1 || tx1 != tx0 + 1)
        tap_diag("dummy1 %u put %d; 9004 got %ld; tx_packets %ld -> %ld", dummy1, put, r5, tx0, tx1);
    tap_ok(xdp_set(lo, -1) == 0 && send_to(9001, 12) && received(s4) == 12, "XDP detached, 9001 receives again");
    /* On a dummy device as well. */
    int d0 = (int)if_nametoindex("dummy0");
    tap_ok(d0 > 0 && xdp_set(d0, prog_fd(JIT, "xdp_ports")) == 0 && xdp_set(d0, -1) == 0,
           "the XDP program attaches to dummy0 and detaches");
}

/* A connected TCP pair over loopback: the client in c, the accepted end
 * in a. */
static int tcp_pair(int listener, unsigned short port, int *c, int *a)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *c = socket(AF_INET, SOCK_STREAM, 0);
    if (*c < 0 || connect(*c, (struct sockaddr *)&sin, sizeof sin) != 0)
        return 0;
    *a = accept(listener, 0, 0);
    return *a >= 0;
}

static long prog_attach(int cmd, int prog, int target, unsigned type)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_attach.target_fd = (unsigned)target;
    a.prog_attach.attach_bpf_fd = (unsigned)prog;
    a.prog_attach.attach_type = type;
    return sys_bpf(cmd, &a, sizeof a, 0);
}

static int sock_put(const char *map, uint32_t slot, int s)
{
    uint64_t v = (uint64_t)s;
    return elem(BPF_MAP_UPDATE_ELEM, map_of(JIT, map)->fd, &slot, &v, 0) == 0;
}

/* What the socket has to read within a short wait, as a string. */
static const char *read_text(int s)
{
    static char buf[64];
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 300) != 1)
        return "";
    long n = recv(s, buf, sizeof buf - 1, MSG_DONTWAIT);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

/* sk_msg and sk_skb on socket maps: two TCP pairs over loopback, what one
 * sends arriving at the other pair. */
static void check_sockmap(void)
{
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9400);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int c1, a1, c2, a2;
    int ok = l >= 0 && bind(l, (struct sockaddr *)&sin, sizeof sin) == 0 && listen(l, 4) == 0 &&
             tcp_pair(l, 9400, &c1, &a1) && tcp_pair(l, 9400, &c2, &a2);
    if (!ok) {
        tap_diag("no TCP pairs over loopback");
        tap_ok(0, "sk_msg: a message sent on one socket leaves by the other socket of the map");
        tap_ok(0, "sk_skb: what one socket receives leaves by the other socket of the map");
        return;
    }
    /* sk_msg: c1 in slot 0, c2 in slot 1; c1's message leaves by c2 and
     * reaches a2. */
    long at = prog_attach(BPF_PROG_ATTACH, prog_fd(JIT, "msg_to_peer"), map_of(JIT, "tcp_socks")->fd,
                          BPF_SK_MSG_VERDICT);
    int put = at == 0 && sock_put("tcp_socks", 0, c1) && sock_put("tcp_socks", 1, c2);
    uint32_t runs0 = count_of(JIT, 9);
    int sent = put && send(c1, "hello", 5, 0) == 5;
    const char *got2 = read_text(a2);
    int at2 = strcmp(got2, "hello") == 0;
    const char *got1 = read_text(a1);
    tap_ok(sent && at2 && !*got1 && count_of(JIT, 9) == runs0 + 1,
           "sk_msg: a message sent on one socket leaves by the other socket of the map");
    if (!sent || !at2 || *got1)
        tap_diag("attach %ld put %d sent %d; peer got \"%s\", own end got \"%s\"", at, put, sent, at2 ? "hello" : "",
                 got1);
    elem(BPF_MAP_DELETE_ELEM, map_of(JIT, "tcp_socks")->fd, &(uint32_t){0}, 0, 0);
    elem(BPF_MAP_DELETE_ELEM, map_of(JIT, "tcp_socks")->fd, &(uint32_t){1}, 0, 0);
    prog_attach(BPF_PROG_DETACH, prog_fd(JIT, "msg_to_peer"), map_of(JIT, "tcp_socks")->fd, BPF_SK_MSG_VERDICT);

    /* sk_skb: a1 in slot 0, c2 in slot 1; what c1 sends, a1 receives and
     * hands to c2's sending side, reaching a2. */
    at = prog_attach(BPF_PROG_ATTACH, prog_fd(JIT, "skb_to_peer"), map_of(JIT, "skb_socks")->fd,
                     BPF_SK_SKB_STREAM_VERDICT);
    put = at == 0 && sock_put("skb_socks", 0, a1) && sock_put("skb_socks", 1, c2);
    runs0 = count_of(JIT, 10);
    sent = put && send(c1, "world", 5, 0) == 5;
    got2 = read_text(a2);
    at2 = strcmp(got2, "world") == 0;
    got1 = read_text(a1);
    tap_ok(sent && at2 && !*got1 && count_of(JIT, 10) >= runs0 + 1,
           "sk_skb: what one socket receives leaves by the other socket of the map");
    if (!sent || !at2 || *got1)
        tap_diag("attach %ld put %d sent %d; peer got \"%s\", receiver got \"%s\"", at, put, sent, at2 ? "world" : "",
                 got1);
    elem(BPF_MAP_DELETE_ELEM, map_of(JIT, "skb_socks")->fd, &(uint32_t){0}, 0, 0);
    elem(BPF_MAP_DELETE_ELEM, map_of(JIT, "skb_socks")->fd, &(uint32_t){1}, 0, 0);
    close(c1);
    close(a1);
    close(c2);
    close(a2);
    close(l);
}

/* Reported, not checked: the time of one run of a few programs with the
 * interpreter and the JIT (under a counted-instruction emulator, guest
 * time stands for instructions). */
static void report_speed(void)
{
    unsigned char f[128];
    unsigned n = udp_frame(f, 9000, 16);
    static const char *const progs[] = {"xdp_ports", "flow_ports", "sock_short", "tcx_ports", "use_lpm"};
    for (unsigned i = 0; i < NR(progs); i++) {
        uint32_t d[2] = {0, 0};
        for (int w = INTERP; w <= JIT; w++) {
            bpf_attr a;
            memset(&a, 0, sizeof a);
            a.test.prog_fd = (unsigned)prog_fd(w, progs[i]);
            a.test.repeat = 1000;
            a.test.data_in = (uintptr_t)f;
            a.test.data_size_in = n;
            if (sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0) == 0)
                d[w] = a.test.duration;
        }
        tap_diag("speed %s: %u ns a run interpreted, %u ns compiled", progs[i], d[INTERP], d[JIT]);
    }
}

/* Reported, not checked: the verifier's statistics for the largest
 * program of the corpus (by instructions loaded), loaded once more with
 * the JIT on at log level BPF_LOG_STATS, and the guest time the whole
 * BPF_PROG_LOAD took. */
static void report_verification(void)
{
    struct bpf_elf_obj *obj = &objs[JIT];
    struct bpf_elf_prog *big = 0;
    for (unsigned i = 0; i < obj->nr_progs; i++)
        if (obj->progs[i].fd >= 0 && (!big || obj->progs[i].loaded_cnt > big->loaded_cnt))
            big = &obj->progs[i];
    if (!big)
        return;
    int kept = big->fd;
    struct timespec t0, t1;
    log_buf[0] = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int r = bpf_elf_load_prog(obj, big, sys_bpf, 0, log_buf, sizeof log_buf, BPF_LOG_STATS);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (r == 0)
        close(big->fd);
    big->fd = kept;
    long long us = (long long)(t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000;
    tap_diag("verification of %s (%u instructions): load %s, %lld us through BPF_PROG_LOAD", big->name,
             big->loaded_cnt, r == 0 ? "ok" : "failed", us);
    for (char *line = strtok(log_buf, "\n"); line; line = strtok(0, "\n"))
        if (strstr(line, "processed") || strstr(line, "verification time"))
            tap_diag("verification of %s: %s", big->name, line);
}

int main(void)
{
    tap_plan(37);
    tap_timeout(100);
    mount("proc", "/proc", "proc", 0, 0);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    nl = socket(AF_NETLINK, SOCK_RAW, 0);
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    if_up(ctl, "lo");
    int mod = open("/lib/modules/dummy.ko", O_RDONLY);
    if (mod < 0 || syscall(SYS_finit_module, mod, "numdummies=2", 0) != 0 || !if_up(ctl, "dummy0") ||
        !if_up(ctl, "dummy1"))
        tap_diag("dummy.ko: no dummy0 and dummy1");
    if (mod >= 0)
        close(mod);
    if (!tap_ok(load_corpus(INTERP), "with the JIT off the corpus loads (the refused programs and bpf_loop aside)") |
        !tap_ok(load_corpus(JIT), "with the JIT on the corpus loads (the refused programs aside)"))
        return tap_done();
    check_jited();
    check_network_runs();
    check_map_runs();
    check_kernel_btf();
    check_attached();
    check_sockmap();
    check_timer();
    report_speed();
    report_verification();
    return tap_done();
}
