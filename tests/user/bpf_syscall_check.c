/*
 * Run as /init: the bpf() system call from user space, in TAP. The entry's
 * size rule (a record longer than the kernel's needs a zero tail, one over a
 * page is refused, a short one reads as zero-filled), unknown commands and
 * the reserved bytes after a command's member; map commands on a hash map
 * (update, lookup, the key walk, delete) and program commands on a socket
 * filter and an XDP program (load, test run, information and its size
 * rule); the id walks of programs and maps, their bounds, and opening by
 * id, read-only included; pinning in the BPF file system; a map descriptor
 * passed to another process over a UNIX socket; the commands another user
 * is refused while unprivileged use is off, and what it may still ask of a
 * descriptor it holds. With the JIT on, a loaded program is listed in
 * /proc/kallsyms as bpf_prog_<tag>_<name>, and the symbol goes when the
 * program is freed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/bpf_abi.h"
#include "tap.h"

#define NR_BPF 361
#define ROOT "/sys/fs/bpf"

static long bpf_sized(int cmd, void *attr, unsigned size) { return syscall(NR_BPF, cmd, attr, size); }

static long sys_bpf(int cmd, union bpf_attr *attr) { return bpf_sized(cmd, attr, sizeof *attr); }

static long hash_map(const char *name)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.map_create.map_type = BPF_MAP_TYPE_HASH;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 8;
    attr.map_create.max_entries = 16;
    snprintf(attr.map_create.map_name, sizeof attr.map_create.map_name, "%s", name);
    return sys_bpf(BPF_MAP_CREATE, &attr);
}

static long elem(int cmd, long fd, const void *key, void *value)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.map_elem.map_fd = (unsigned)fd;
    attr.map_elem.key = (uintptr_t)key;
    attr.map_elem.value = (uintptr_t)value;
    return sys_bpf(cmd, &attr);
}

/* A two-instruction program of the type that returns `ret`. */
static long load_prog(unsigned type, int ret, const char *name)
{
    static struct bpf_insn insns[2];
    memset(insns, 0, sizeof insns);
    insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
    insns[0].imm = ret;
    insns[1].code = BPF_JMP | BPF_EXIT;
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.prog_load.prog_type = type;
    attr.prog_load.insns = (uintptr_t)insns;
    attr.prog_load.insn_cnt = 2;
    snprintf(attr.prog_load.prog_name, sizeof attr.prog_load.prog_name, "%s", name);
    return sys_bpf(BPF_PROG_LOAD, &attr);
}

/* The program's return value on a 64-byte packet, or -1. */
static long test_run(long prog)
{
    unsigned char pkt[64];
    memset(pkt, 0, sizeof pkt);
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.test.prog_fd = (unsigned)prog;
    attr.test.data_in = (uintptr_t)pkt;
    attr.test.data_size_in = sizeof pkt;
    return sys_bpf(BPF_PROG_TEST_RUN, &attr) == 0 ? (long)attr.test.retval : -1;
}

/* BPF_OBJ_GET_INFO_BY_FD into `info` of `len` bytes; the written length in *out_len. */
static long get_info(long fd, void *info, unsigned len, unsigned *out_len)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.info.bpf_fd = (unsigned)fd;
    attr.info.info_len = len;
    attr.info.info = (uintptr_t)info;
    long r = sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &attr);
    if (out_len)
        *out_len = attr.info.info_len;
    return r;
}

static uint32_t map_id(long fd)
{
    struct bpf_map_info info;
    memset(&info, 0, sizeof info);
    return get_info(fd, &info, sizeof info, 0) == 0 ? info.id : 0;
}

static uint32_t prog_id(long fd)
{
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    return get_info(fd, &info, sizeof info, 0) == 0 ? info.id : 0;
}

/* The next id above `start` of a walk command, or -errno. */
static long next_id(int cmd, uint32_t start)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.get_id.start_id = start;
    long r = sys_bpf(cmd, &attr);
    return r == 0 ? (long)attr.get_id.next_id : -errno;
}

/* Whether the walk from 0 meets `id`; *last gets the largest id seen. */
static int walk_finds(int cmd, uint32_t id, uint32_t *last)
{
    int found = 0;
    long n = 0;
    for (int guard = 0; guard < 100000; guard++) {
        n = next_id(cmd, (uint32_t)n);
        if (n < 0)
            break;
        found |= (uint32_t)n == id;
        *last = (uint32_t)n;
    }
    return found && n == -ENOENT;
}

static long fd_by_id(int cmd, uint32_t id, unsigned open_flags)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.get_id.start_id = id;
    attr.get_id.open_flags = open_flags;
    return sys_bpf(cmd, &attr);
}

static long obj(int cmd, long fd, const char *path)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.obj.bpf_fd = (unsigned)fd;
    attr.obj.pathname = (uintptr_t)path;
    return sys_bpf(cmd, &attr);
}

/* ---- The entry ---------------------------------------------------------- */

static void check_entry(void)
{
    static unsigned char big[4200];
    union bpf_attr *attr = (union bpf_attr *)big;
    memset(big, 0, sizeof big);
    attr->map_create.map_type = BPF_MAP_TYPE_ARRAY;
    attr->map_create.key_size = 4;
    attr->map_create.value_size = 4;
    attr->map_create.max_entries = 1;
    long fd = bpf_sized(BPF_MAP_CREATE, big, 4096);
    tap_ok(fd >= 0, "a record of 4096 bytes with a zero tail is taken");
    if (fd >= 0)
        close((int)fd);
    tap_syscall_fails(bpf_sized(BPF_MAP_CREATE, big, 4097), E2BIG, "a record over 4096 bytes: E2BIG");
    big[200] = 1;
    tap_syscall_fails(bpf_sized(BPF_MAP_CREATE, big, 256), E2BIG, "a non-zero byte past the kernel's record: E2BIG");
    big[200] = 0;
    /* Only the map type, sizes and capacity: the rest reads as zero. */
    fd = bpf_sized(BPF_MAP_CREATE, big, 16);
    tap_ok(fd >= 0, "a 16-byte record reads as zero-filled");
    if (fd >= 0)
        close((int)fd);
    tap_syscall_fails(bpf_sized(36, big, sizeof(union bpf_attr)), EINVAL, "command 36: EINVAL");
    tap_syscall_fails(bpf_sized(-1, big, sizeof(union bpf_attr)), EINVAL, "command -1: EINVAL");

    /* The tail rule of each member: the first byte after its end. */
    struct {
        int cmd;
        unsigned end;
        const char *name;
    } tails[] = {
        {BPF_MAP_CREATE, 72, "map creation"},
        {BPF_MAP_DELETE_ELEM, 16, "element delete"},
        {BPF_OBJ_GET, 20, "object get"},
        {BPF_PROG_TEST_RUN, 76, "test run"},
        {BPF_MAP_GET_NEXT_ID, 8, "map id walk"},
        {BPF_OBJ_GET_INFO_BY_FD, 16, "information"},
        {BPF_LINK_DETACH, 4, "link detach"},
    };
    for (size_t i = 0; i < sizeof tails / sizeof tails[0]; i++) {
        union bpf_attr a;
        memset(&a, 0, sizeof a);
        ((unsigned char *)&a)[tails[i].end] = 1;
        char name[96];
        snprintf(name, sizeof name, "%s: a byte after its member (offset %u): EINVAL", tails[i].name, tails[i].end);
        tap_syscall_fails(sys_bpf(tails[i].cmd, &a), EINVAL, name);
    }
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.obj.bpf_fd = 3;
    a.obj.pathname = (uintptr_t)ROOT "/none";
    tap_syscall_fails(sys_bpf(BPF_OBJ_GET, &a), EINVAL, "object get with a descriptor given: EINVAL");
}

/* ---- Maps and programs -------------------------------------------------- */

static long map_fd = -1, filter_fd = -1;

static void check_maps(void)
{
    map_fd = hash_map("sysmap");
    if (!tap_ok(map_fd >= 0, "a hash map"))
        return;
    uint32_t keys[3] = {7, 3, 11};
    int stored = 1;
    for (int i = 0; i < 3; i++) {
        uint64_t v = 100 + keys[i];
        stored &= elem(BPF_MAP_UPDATE_ELEM, map_fd, &keys[i], &v) == 0;
    }
    tap_ok(stored, "three elements stored");
    uint64_t v = 0;
    tap_ok(elem(BPF_MAP_LOOKUP_ELEM, map_fd, &keys[1], &v) == 0 && v == 103, "a lookup finds its value");
    uint32_t missing = 5;
    tap_syscall_fails(elem(BPF_MAP_LOOKUP_ELEM, map_fd, &missing, &v), ENOENT, "a missing key: ENOENT");
    /* The key walk from no key meets every key once, then ends. */
    unsigned seen = 0, steps = 0;
    uint32_t next;
    long r = elem(BPF_MAP_GET_NEXT_KEY, map_fd, 0, &next);
    while (r == 0 && steps++ < 10) {
        for (int i = 0; i < 3; i++)
            if (next == keys[i])
                seen |= 1u << i;
        uint32_t cur = next;
        r = elem(BPF_MAP_GET_NEXT_KEY, map_fd, &cur, &next);
    }
    tap_ok(seen == 7 && steps == 3 && r == -1 && errno == ENOENT, "the key walk meets the three keys, then ENOENT");
    tap_ok(elem(BPF_MAP_DELETE_ELEM, map_fd, &keys[0], 0) == 0, "a delete");
    tap_syscall_fails(elem(BPF_MAP_DELETE_ELEM, map_fd, &keys[0], 0), ENOENT, "the key is gone: ENOENT");
    struct bpf_map_info info;
    memset(&info, 0, sizeof info);
    tap_ok(get_info(map_fd, &info, sizeof info, 0) == 0 && info.type == BPF_MAP_TYPE_HASH && info.key_size == 4 &&
               info.value_size == 8 && info.max_entries == 16 && strcmp(info.name, "sysmap") == 0,
           "the map's information");
}

static void check_progs(void)
{
    filter_fd = load_prog(BPF_PROG_TYPE_SOCKET_FILTER, 55, "sysfilter");
    long xdp = load_prog(BPF_PROG_TYPE_XDP, 2, "sysxdp");
    tap_ok(filter_fd >= 0 && xdp >= 0, "a socket filter and an XDP program load");
    tap_ok(test_run(filter_fd) == 55 && test_run(xdp) == 2, "their test runs return 55 and XDP_PASS");
    static unsigned char rec[300];
    memset(rec, 0, sizeof rec);
    unsigned len = 0;
    struct bpf_prog_info *pi = (struct bpf_prog_info *)rec;
    tap_ok(get_info(filter_fd, rec, 232, &len) == 0 && len == 232 && pi->type == BPF_PROG_TYPE_SOCKET_FILTER &&
               pi->id != 0 && strcmp(pi->name, "sysfilter") == 0 && pi->xlated_prog_len == 16,
           "the program's information");
    memset(rec, 0xee, sizeof rec);
    tap_ok(get_info(filter_fd, rec, 16, &len) == 0 && len == 16 && rec[16] == 0xee,
           "information with room for 16 bytes writes 16");
    memset(rec, 0, sizeof rec);
    rec[230] = 1;
    tap_syscall_fails(get_info(filter_fd, rec, 232, 0), E2BIG, "a non-zero byte past the record's 228: E2BIG");
    memset(rec, 0, sizeof rec);
    tap_syscall_fails(get_info(999, rec, 232, 0), EBADFD, "information on a closed descriptor: EBADFD");
    int p[2];
    if (pipe(p))
        p[0] = p[1] = -1;
    tap_syscall_fails(get_info(p[0], rec, 232, 0), EINVAL, "information on a pipe: EINVAL");
    close(p[0]);
    close(p[1]);
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)map_fd;
    tap_syscall_fails(sys_bpf(BPF_PROG_TEST_RUN, &a), EINVAL, "a test run of a map: EINVAL");
    if (xdp >= 0)
        close((int)xdp);
}

/* ---- Ids, pins and passing --------------------------------------------- */

static void check_ids(void)
{
    uint32_t mid = map_id(map_fd), pid = prog_id(filter_fd), last = 0;
    tap_ok(walk_finds(BPF_MAP_GET_NEXT_ID, mid, &last), "the map id walk meets the map and ends with ENOENT");
    tap_ok(next_id(BPF_MAP_GET_NEXT_ID, last) == -ENOENT, "from the largest map id: ENOENT");
    tap_ok(walk_finds(BPF_PROG_GET_NEXT_ID, pid, &last), "the program id walk meets the program");
    tap_ok(next_id(BPF_MAP_GET_NEXT_ID, 2147483647u) == -EINVAL, "a walk from 2147483647: EINVAL");
    long p = fd_by_id(BPF_PROG_GET_FD_BY_ID, pid, 0);
    tap_ok(p >= 0 && prog_id(p) == pid && test_run(p) == 55, "the program opened by its id runs");
    if (p >= 0)
        close((int)p);
    long ro = fd_by_id(BPF_MAP_GET_FD_BY_ID, mid, BPF_F_RDONLY);
    uint32_t key = 3;
    uint64_t v = 0;
    tap_ok(ro >= 0 && elem(BPF_MAP_LOOKUP_ELEM, ro, &key, &v) == 0 && v == 103,
           "the map opened read-only by its id reads");
    v = 1;
    tap_syscall_fails(elem(BPF_MAP_UPDATE_ELEM, ro, &key, &v), EPERM, "and cannot write: EPERM");
    if (ro >= 0)
        close((int)ro);
    tap_syscall_fails(fd_by_id(BPF_MAP_GET_FD_BY_ID, mid, 0x1), EINVAL, "open flags other than the access bits: EINVAL");
    tap_syscall_fails(fd_by_id(BPF_MAP_GET_FD_BY_ID, mid, BPF_F_RDONLY | BPF_F_WRONLY), EINVAL,
                      "both access bits: EINVAL");
    tap_syscall_fails(fd_by_id(BPF_PROG_GET_FD_BY_ID, 0, 0), ENOENT, "program id 0: ENOENT");
}

static void check_pin(void)
{
    mkdir("/sys", 0755);
    if (!tap_syscall_ok(mount("bpf", ROOT, "bpf", 0, 0), "the BPF file system mounted"))
        return;
    tap_ok(obj(BPF_OBJ_PIN, map_fd, ROOT "/sysmap") == 0, "the map pinned");
    long got = obj(BPF_OBJ_GET, 0, ROOT "/sysmap");
    tap_ok(got >= 0 && map_id(got) == map_id(map_fd), "the pin opens the same map");
    if (got >= 0)
        close((int)got);
    tap_syscall_fails(obj(BPF_OBJ_PIN, map_fd, ROOT "/sysmap"), EEXIST, "pinning on a taken name: EEXIST");
    unlink(ROOT "/sysmap");
}

/* The child end of the socket pair: receives a descriptor and checks it. */
static int child_receives(void *arg)
{
    int sock = *(int *)arg;
    /* The copy that fork made goes: the map is reached only through what
     * arrives. */
    close((int)map_fd);
    char byte;
    struct iovec iov = {&byte, 1};
    union {
        struct cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof ctl.buf;
    if (recvmsg(sock, &msg, 0) != 1)
        return 1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return 2;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    uint32_t key = 11;
    uint64_t v = 0;
    if (elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &v) != 0 || v != 111)
        return 3;
    v = 4242;
    if (elem(BPF_MAP_UPDATE_ELEM, fd, &key, &v) != 0)
        return 4;
    return 0;
}

static void check_passing(void)
{
    int sv[2];
    if (!tap_syscall_ok(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), "a UNIX socket pair"))
        return;
    /* The descriptor goes before the child starts reading; the child is a
     * fresh process that holds no copy of the map until it receives one. */
    char byte = 'm';
    struct iovec iov = {&byte, 1};
    union {
        struct cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof ctl.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = (int)map_fd;
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    tap_ok(sendmsg(sv[0], &msg, 0) == 1, "the map descriptor sent over the socket");
    tap_child("the receiver reads the map through the passed descriptor and writes it", child_receives, &sv[1],
              TAP_CHILD_EXITS, 0);
    uint32_t key = 11;
    uint64_t v = 0;
    tap_ok(elem(BPF_MAP_LOOKUP_ELEM, map_fd, &key, &v) == 0 && v == 4242, "the sender reads the receiver's value");
    close(sv[0]);
    close(sv[1]);
}

/* ---- Privileges ---------------------------------------------------------- */

/* As nobody, with unprivileged use off (the default): a bit per outcome. */
static int child_unprivileged(void *arg)
{
    (void)arg;
    if (setgid(65534) || setuid(65534))
        return 100;
    int bits = 0;
    if (hash_map("nobody") == -1 && errno == EPERM)
        bits |= 1;
    if (load_prog(BPF_PROG_TYPE_SOCKET_FILTER, 0, "nobody") == -1 && errno == EPERM)
        bits |= 2;
    if (next_id(BPF_MAP_GET_NEXT_ID, 0) == -EPERM && next_id(BPF_PROG_GET_NEXT_ID, 0) == -EPERM)
        bits |= 4;
    if (fd_by_id(BPF_MAP_GET_FD_BY_ID, map_id(map_fd), 0) == -1 && errno == EPERM)
        bits |= 8;
    /* Its own descriptor (inherited) still answers, without the program's code. */
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    if (get_info(filter_fd, &info, sizeof info, 0) == 0 && info.id != 0 && info.xlated_prog_len == 0 &&
        info.jited_prog_len == 0)
        bits |= 16;
    if (test_run(filter_fd) == 55)
        bits |= 32;
    return bits == 63 ? 0 : bits + 1;
}

static void check_privileges(void)
{
    tap_child("nobody is refused creation, loading, the id walks and opening by id, and asks its descriptors",
              child_unprivileged, 0, TAP_CHILD_EXITS, 0);
}

/* ---- BPF symbols --------------------------------------------------------- */

/* Whether /proc/kallsyms lists `name`. */
static int kallsyms_has(const char *name)
{
    static char buf[1 << 20];
    int fd = open("/proc/kallsyms", O_RDONLY);
    if (fd < 0)
        return 0;
    size_t n = 0;
    ssize_t r;
    while (n < sizeof buf - 1 && (r = read(fd, buf + n, sizeof buf - 1 - n)) > 0)
        n += (size_t)r;
    close(fd);
    buf[n] = 0;
    size_t len = strlen(name);
    for (char *p = strstr(buf, name); p; p = strstr(p + 1, name))
        if ((p[-1] == ' ' || p[-1] == '\t') && (p[len] == '\n' || p[len] == ' ' || p[len] == '\t' || !p[len]))
            return 1;
    return 0;
}

static void check_symbols(void)
{
    mkdir("/proc", 0555);
    if (!tap_syscall_ok(mount("proc", "/proc", "proc", 0, 0), "/proc mounted"))
        return;
    char knob[8] = {0};
    int kfd = open("/proc/sys/net/core/bpf_jit_enable", O_RDONLY);
    ssize_t kn = kfd >= 0 ? read(kfd, knob, sizeof knob - 1) : -1;
    if (kfd >= 0)
        close(kfd);
    tap_ok(kn > 0 && knob[0] == '1', "the JIT is on");
    long fd = load_prog(BPF_PROG_TYPE_SOCKET_FILTER, 9, "symcheck");
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    char name[64] = "bpf_prog_";
    if (fd >= 0 && get_info(fd, &info, sizeof info, 0) == 0)
        for (int i = 0; i < 8; i++)
            snprintf(name + 9 + 2 * i, 3, "%02x", info.tag[i]);
    strcat(name, "_symcheck");
    tap_ok(fd >= 0 && info.jited_prog_len > 0, "the program is compiled");
    if (!tap_ok(kallsyms_has(name), "/proc/kallsyms lists %s", name))
        tap_diag("no such symbol");
    close((int)fd);
    /* The program goes after a grace period. */
    int gone = 0;
    for (int i = 0; i < 300 && !gone; i++) {
        gone = !kallsyms_has(name);
        if (!gone)
            usleep(10000);
    }
    tap_ok(gone, "the symbol goes when the program is freed");
}

int main(void)
{
    tap_plan(14 + 8 + 8 + 10 + 1 + 4 + 4 + 1 + 5);
    tap_timeout(60);
    check_entry();
    check_maps();
    check_progs();
    check_ids();
    mkdir("/sys", 0755);
    if (!TAP_SYSCALL_OK(mount("sysfs", "/sys", "sysfs", 0, 0)))
        return tap_done();
    check_pin();
    check_passing();
    check_privileges();
    check_symbols();
    return tap_done();
}
