/*
 * Run as /init: socket-local storage on the board (TAP), with the JIT on.
 * The programs of /skstorage.o (clang, --target=bpfeb) are loaded through
 * the object loader, its storage map typed by a BTF object of one integer
 * type made here, and each must come out JIT-compiled. Then, over lo:
 * - a TCP listener's value written by descriptor through bpf() is raised
 *   by a traffic-control program that finds the listener by its tuple
 *   (test run of a scapy frame) and read back; the update flag rules;
 * - an accepted socket starts with a copy of the listener's value (the map
 *   has BPF_F_CLONE), independent of it; the connecting socket has none;
 * - a UDP socket's value is written, read and deleted; a descriptor that
 *   is no socket is refused; the map cannot be walked by key;
 * - on the test run's own socket a program creates a value from its
 *   initial one, raises it and deletes it.
 * init exits with 0 when every check passed.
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
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "netbpf_frames.h"
#include "tap.h"

#define BTF_KIND_INT_ 1

static int btf_fd = -1;

static long raw_bpf(int cmd, bpf_attr *attr, unsigned int size)
{
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

/* The loader's system call: storage maps get the BTF key and value types
 * they need (both [1] int). */
static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    if (cmd == BPF_MAP_CREATE && attr->map_create.map_type == BPF_MAP_TYPE_SK_STORAGE) {
        attr->map_create.btf_fd = (unsigned)btf_fd;
        attr->map_create.btf_key_type_id = 1;
        attr->map_create.btf_value_type_id = 1;
    }
    return raw_bpf(cmd, attr, size);
}

/* A BTF object with one type: [1] int, 4 bytes, 32 bits. */
static int load_int_btf(void)
{
    struct {
        uint16_t magic;
        uint8_t version, flags;
        uint32_t hdr_len, type_off, type_len, str_off, str_len;
        uint32_t name_off, info, size, enc;
        char strs[5];
    } __attribute__((packed)) raw = {0xeb9f, 1, 0, 24, 0, 16, 16, 5, 1, BTF_KIND_INT_ << 24, 4, 32, "\0int"};
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.btf_load.btf = (uintptr_t)&raw;
    a.btf_load.btf_size = sizeof raw;
    return (int)raw_bpf(BPF_BTF_LOAD, &a, sizeof a);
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

static int if_up(const char *name)
{
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    int r = -1;
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        r = ioctl(ctl, SIOCSIFFLAGS, &ifr);
    }
    close(ctl);
    return r;
}

static struct bpf_elf_obj obj;
static int counts = -1;
static char log[65536];

static int prog_fd(const char *name)
{
    struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, name);
    return p ? p->fd : -1;
}

static int load_all(void)
{
    btf_fd = load_int_btf();
    if (btf_fd < 0) {
        tap_diag("BPF_BTF_LOAD: %d", btf_fd);
        return -1;
    }
    if (bpf_elf_open_file(&obj, "/skstorage.o") || bpf_elf_create_maps(&obj, sys_bpf, 0) || bpf_elf_relocate(&obj)) {
        tap_diag("%s", obj.err);
        return -1;
    }
    struct bpf_elf_map *m = bpf_elf_find_map(&obj, "counts");
    counts = m ? m->fd : -1;
    const char *const names[] = {"tc_count_peer", "tc_count_own"};
    for (unsigned i = 0; i < 2; i++) {
        struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, names[i]);
        if (!p || bpf_elf_load_prog(&obj, p, sys_bpf, 0, log, sizeof log, 1)) {
            tap_diag("%s: %s", names[i], obj.err);
            size_t len = strlen(log);
            tap_diag("%s", len > 600 ? log + len - 600 : log);
            return -1;
        }
        struct bpf_prog_info info;
        bpf_attr a;
        memset(&a, 0, sizeof a);
        memset(&info, 0, sizeof info);
        a.info.bpf_fd = (unsigned)p->fd;
        a.info.info_len = sizeof info;
        a.info.info = (uintptr_t)&info;
        if (raw_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a) < 0 || info.jited_prog_len == 0) {
            tap_diag("%s: not JIT-compiled", names[i]);
            return -1;
        }
    }
    return counts >= 0 ? 0 : -1;
}

static long elem(int cmd, int sock_fd, uint32_t *value, uint64_t flags)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)counts;
    a.map_elem.key = (uintptr_t)&sock_fd;
    if (cmd != BPF_MAP_DELETE_ELEM)
        a.map_elem.value = (uintptr_t)value;
    a.map_elem.flags = flags;
    return raw_bpf(cmd, &a, sizeof a);
}

static long update(int fd, uint32_t v, uint64_t flags) { return elem(BPF_MAP_UPDATE_ELEM, fd, &v, flags); }

/* The socket's value, or the lookup's error. */
static long lookup(int fd)
{
    uint32_t v = 0;
    long r = elem(BPF_MAP_LOOKUP_ELEM, fd, &v, 0);
    return r ? r : (long)v;
}

static long test_run(const char *prog, const void *data, unsigned size, unsigned *retval)
{
    static unsigned char out[256];
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)prog_fd(prog);
    a.test.data_in = (uintptr_t)data;
    a.test.data_size_in = size;
    a.test.data_out = (uintptr_t)out;
    a.test.data_size_out = sizeof out;
    long r = raw_bpf(BPF_PROG_TEST_RUN, &a, sizeof a);
    *retval = a.test.retval;
    return r;
}

static void check_tcp(void)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(5001)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!tap_ok(ls >= 0 && bind(ls, (struct sockaddr *)&a, sizeof a) == 0 && listen(ls, 4) == 0,
                "a TCP listener on 127.0.0.1:5001"))
        return;
    long e = update(ls, 1, BPF_EXIST);
    long n = update(ls, 41, BPF_NOEXIST);
    long x = update(ls, 7, BPF_NOEXIST);
    tap_ok(e == -ENOENT && n == 0 && x == -EEXIST && lookup(ls) == 41,
           "the listener's value by descriptor: EXIST without one ENOENT, NOEXIST makes 41, a second EEXIST");
    unsigned r1 = 0, r2 = 0;
    long t1 = test_run("tc_count_peer", frame_tcp_listen, sizeof frame_tcp_listen, &r1);
    long t2 = test_run("tc_count_peer", frame_tcp_listen, sizeof frame_tcp_listen, &r2);
    if (!tap_ok(t1 == 0 && t2 == 0 && r1 == 42 && r2 == 43 && lookup(ls) == 43,
                "a program finding the listener by the frame's tuple raises its value: 42, 43, read back 43"))
        tap_diag("runs %ld %ld, retvals %u %u, value %ld", t1, t2, r1, r2, lookup(ls));

    int c = socket(AF_INET, SOCK_STREAM, 0);
    int s = -1;
    if (c >= 0 && connect(c, (struct sockaddr *)&a, sizeof a) == 0)
        s = accept(ls, 0, 0);
    long child = s >= 0 ? lookup(s) : -1;
    long client = c >= 0 ? lookup(c) : -1;
    if (!tap_ok(s >= 0 && child == 43 && client == -ENOENT,
                "the accepted socket starts with a copy of the listener's value; the connecting one has none"))
        tap_diag("accepted %d: %ld, client %ld", s, child, client);
    long u1 = update(s, 100, BPF_EXIST);
    tap_ok(u1 == 0 && lookup(s) == 100 && lookup(ls) == 43, "the copy is the accepted socket's own");
    close(c);
    close(s);
    close(ls);
}

static void check_udp_and_errors(void)
{
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    long w = update(u, 9, BPF_ANY);
    long r = lookup(u);
    long d = elem(BPF_MAP_DELETE_ELEM, u, 0, 0);
    long d2 = elem(BPF_MAP_DELETE_ELEM, u, 0, 0);
    long r2 = lookup(u);
    if (!tap_ok(u >= 0 && w == 0 && r == 9 && d == 0 && d2 == -ENOENT && r2 == -ENOENT,
                "a UDP socket's value written, read and deleted; deleted again ENOENT"))
        tap_diag("update %ld lookup %ld delete %ld %ld lookup %ld", w, r, d, d2, r2);
    close(u);
    long bad = lookup(counts);
    long none = lookup(999);
    uint32_t next;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)counts;
    a.map_elem.next_key = (uintptr_t)&next;
    long nk = raw_bpf(BPF_MAP_GET_NEXT_KEY, &a, sizeof a);
    if (!tap_ok(bad == -ENOTSOCK && none == -EBADF && nk == -524,
                "a map descriptor as key ENOTSOCK, a closed one EBADF; next key ENOTSUPP"))
        tap_diag("%ld %ld %ld", bad, none, nk);
}

static void check_own_socket(void)
{
    unsigned r = 0;
    long t = test_run("tc_count_own", frame_tcp_listen, sizeof frame_tcp_listen, &r);
    unsigned r2 = 0;
    long t2 = test_run("tc_count_own", frame_tcp_listen, sizeof frame_tcp_listen, &r2);
    if (!tap_ok(t == 0 && r == 1006 && t2 == 0 && r2 == 1006,
                "the test run's socket: a value created from 5, raised to 6, deleted (1006), twice"))
        tap_diag("runs %ld %ld, retvals %d %d", t, t2, (int)r, (int)r2);
}

int main(void)
{
    tap_plan(10);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);
    tap_ok(write_file("/proc/sys/net/core/bpf_jit_enable", "1\n") == 0 && if_up("lo") == 0,
           "the JIT knob is on, lo up");
    if (!tap_ok(load_all() == 0, "the storage map and the programs of /skstorage.o load, JIT-compiled"))
        return tap_done();
    check_tcp();
    check_udp_and_errors();
    check_own_socket();
    return tap_done();
}
