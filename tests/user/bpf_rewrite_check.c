/*
 * Run as /init: what the verifier's rewriting and the BTF of programs give
 * on the board (TAP). Narrow context reads: raw programs of the classifier
 * and socket-filter types read 1, 2 and 4 bytes at each aligned offset of
 * __sk_buff's len, mark, priority and protocol, with the JIT off and on;
 * each read must give those bytes of the whole field as this big-endian
 * machine stores it (but a 2-byte read of protocol, whose kernel field is
 * 2 bytes, gives it whole), and misaligned or wider reads are refused. Value
 * types of /rewrite.o (clang, --target=bpfeb, bpf/rewrite_progs.c): a
 * spin lock with a timer makes maps whose lock locked lookups and updates
 * take, that programs may not be limited to reading, that an LRU hash may
 * not hold; a timer alone is no lock; a kernel pointer, with no kernel BTF,
 * is no field at all, and a program swapping it is refused. CO-RE: a field
 * relocation fails the load, there being no kernel BTF to search; a local
 * type id relocation loads and the program answers the type's id.
 */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "btf_find.h"
#include "tap.h"

static char log_buf[1 << 16];

/* bpf(); the map "kptrs" gets its key and value types from the object's
 * BTF (ctx is the object). */
static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    struct bpf_elf_obj *obj = ctx;
    bpf_attr a = *attr;
    if (cmd == BPF_MAP_CREATE && obj && obj->btf_fd >= 0 && !strcmp(a.map_create.map_name, "kptrs")) {
        a.map_create.btf_fd = (unsigned)obj->btf_fd;
        a.map_create.btf_key_type_id = btf_find(obj->btf, obj->btf_size, "unsigned int", 1);
        a.map_create.btf_value_type_id = btf_find(obj->btf, obj->btf_size, "kptr_val", 4);
    }
    long r = syscall(361, cmd, &a, size);
    if (r < 0)
        return -errno;
    memcpy(attr, &a, size < sizeof a ? size : sizeof a);
    return r;
}

static int set_jit(int on)
{
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    int ok = fd >= 0 && write(fd, on ? "1\n" : "0\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    return ok;
}

#define I(c, d, s, o, k) {.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (k)}

/* A load of a program: its descriptor, or -errno with the log in log_buf. */
static long load(unsigned type, const bpf_insn *insns, unsigned cnt)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = type;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = cnt;
    a.prog_load.log_buf = (uintptr_t)log_buf;
    a.prog_load.log_size = sizeof log_buf;
    a.prog_load.log_level = 1;
    log_buf[0] = 0;
    return sys_bpf(BPF_PROG_LOAD, &a, sizeof a, 0);
}

static void diag_log(long r)
{
    size_t n = strlen(log_buf);
    tap_diag("got %ld; log ends: %s", r, log_buf + (n > 300 ? n - 300 : 0));
}

static unsigned char frame[74];

/* A test run on the frame with mark and priority set: 0 and the return
 * value, or the error. */
static long run(int fd, uint32_t *ret)
{
    struct __sk_buff ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.mark = 0x11223344;
    ctx.priority = 0xa1b2c3d4;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.data_in = (uintptr_t)frame;
    a.test.data_size_in = sizeof frame;
    a.test.ctx_in = (uintptr_t)&ctx;
    a.test.ctx_size_in = sizeof ctx;
    long r = sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0);
    *ret = a.test.retval;
    return r;
}

static uint32_t jited_len(int fd)
{
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof info;
    a.info.info = (uintptr_t)&info;
    return sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0) ? 0 : info.jited_prog_len;
}

/* Whether the programs must run compiled (1) or interpreted (0). */
static int jit_on;

/* r0 = the size-byte context read at off; exit. A program compiled when it
 * should not be, or the other way round, answers -EPROTO. */
static long read_ctx(unsigned type, unsigned off, unsigned size, uint32_t *ret)
{
    static const unsigned char modes[] = {[1] = 0x10, [2] = 0x08, [4] = 0x00, [8] = 0x18};
    const bpf_insn insns[] = {I(0x61 | modes[size], 0, 1, (short)off, 0), I(0x95, 0, 0, 0, 0)};
    long fd = load(type, insns, 2);
    if (fd < 0)
        return fd;
    long r = !jit_on != !jited_len((int)fd) ? -EPROTO : run((int)fd, ret);
    close((int)fd);
    return r;
}

static const struct {
    const char *name;
    unsigned off;
} fields[] = {
    {"len", offsetof(struct __sk_buff, len)},
    {"mark", offsetof(struct __sk_buff, mark)},
    {"priority", offsetof(struct __sk_buff, priority)},
    {"protocol", offsetof(struct __sk_buff, protocol)},
};
#define NR_FIELDS (sizeof fields / sizeof fields[0])

static void check_narrow(unsigned type, const char *type_name, const char *mode)
{
    int ok = 1;
    /* A socket filter's packet starts behind the Ethernet header. */
    uint32_t len = sizeof frame - (type == BPF_PROG_TYPE_SOCKET_FILTER ? 14 : 0);
    uint32_t expect[NR_FIELDS] = {len, 0x11223344, 0xa1b2c3d4, 0x0800};
    for (unsigned f = 0; f < NR_FIELDS; f++) {
        uint32_t whole = 0;
        long r = read_ctx(type, fields[f].off, 4, &whole);
        if (r || whole != expect[f]) {
            tap_diag("%s: the whole field: %ld, %#x, want %#x", fields[f].name, r, whole, expect[f]);
            if (r)
                diag_log(r);
            ok = 0;
            continue;
        }
        for (unsigned size = 1; size <= 2; size *= 2) {
            for (unsigned at = 0; at < 4; at += size) {
                uint32_t got = ~0u;
                r = read_ctx(type, fields[f].off + at, size, &got);
                /* Big-endian: byte 0 is the most significant. The
                 * kernel's protocol is 2 bytes wide: a 2-byte read is not
                 * narrower than it and gives it whole at either offset. */
                uint32_t want = (whole >> (8 * (4 - size - at))) & ((1u << (8 * size)) - 1);
                if (fields[f].off == offsetof(struct __sk_buff, protocol) && size == 2)
                    want = whole;
                if (r || got != want) {
                    tap_diag("%s: %u bytes at +%u: %ld, %#x, want %#x", fields[f].name, size, at, r, got, want);
                    if (r < 0)
                        diag_log(r);
                    ok = 0;
                }
            }
        }
    }
    tap_ok(ok, "%s, %s: 1-, 2- and 4-byte reads of len, mark, priority and protocol give the field's bytes", mode,
           type_name);
}

static void check_narrow_refusals(void)
{
    static const struct {
        const char *name;
        unsigned off, size;
        const char *msg;
    } cases[] = {
        {"a 2-byte read at byte 1 of mark is refused", offsetof(struct __sk_buff, mark) + 1, 2,
         "invalid bpf_context access off=9 size=2"},
        {"an 8-byte read of mark is refused", offsetof(struct __sk_buff, mark), 8,
         "invalid bpf_context access off=8 size=8"},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        uint32_t ret;
        long r = read_ctx(BPF_PROG_TYPE_SCHED_CLS, cases[i].off, cases[i].size, &ret);
        if (!tap_ok(r == -EACCES && strstr(log_buf, cases[i].msg), "%s", cases[i].name))
            diag_log(r);
    }
}

/* ---- Value types ---- */

static struct bpf_elf_obj obj;
static int opened;

static long create(unsigned type, const char *value, unsigned size, unsigned flags)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = type;
    a.map_create.key_size = 4;
    a.map_create.value_size = size;
    a.map_create.max_entries = 2;
    a.map_create.map_flags = flags;
    a.map_create.btf_fd = (unsigned)obj.btf_fd;
    a.map_create.btf_key_type_id = btf_find(obj.btf, obj.btf_size, "unsigned int", 1);
    a.map_create.btf_value_type_id = btf_find(obj.btf, obj.btf_size, value, 4);
    return sys_bpf(BPF_MAP_CREATE, &a, sizeof a, 0);
}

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

static void check_value_types(void)
{
    opened = bpf_elf_open_file(&obj, "/rewrite.o") == 0 && bpf_elf_load_btf(&obj, sys_bpf, &obj) == 0 &&
             bpf_elf_create_maps(&obj, sys_bpf, &obj) == 0 && bpf_elf_relocate(&obj) == 0;
    if (!opened)
        tap_diag("/rewrite.o: %s", obj.err);

    /* A spin lock and a timer: both maps take locked updates and lookups,
     * which leave the lock word out. */
    int ok = opened;
    for (unsigned type = BPF_MAP_TYPE_HASH; ok && type <= BPF_MAP_TYPE_ARRAY; type++) {
        long fd = create(type, "lock_timer_val", 32, 0);
        uint32_t key = 1;
        unsigned char v[32], got[32];
        memset(v, 0x5a, sizeof v);
        memset(got, 0, sizeof got);
        long u = fd >= 0 ? elem(BPF_MAP_UPDATE_ELEM, (int)fd, &key, v, BPF_F_LOCK) : fd;
        long l = u == 0 ? elem(BPF_MAP_LOOKUP_ELEM, (int)fd, &key, got, BPF_F_LOCK) : u;
        /* The lock (bytes 0-3) and the timer (8-23) read as zeros. */
        static const unsigned char zero[16];
        if (l || memcmp(got, zero, 4) || memcmp(got + 4, v + 4, 4) || memcmp(got + 8, zero, 16) ||
            memcmp(got + 24, v + 24, 8)) {
            tap_diag("map type %u: create %ld update %ld lookup %ld", type, fd, u, l);
            ok = 0;
        }
        if (fd >= 0)
            close((int)fd);
    }
    tap_ok(ok, "a value type with a spin lock and a timer makes hash and array maps with locked updates and lookups");

    long ro = opened ? create(BPF_MAP_TYPE_ARRAY, "lock_timer_val", 32, BPF_F_RDONLY_PROG) : 0;
    long lru = opened ? create(BPF_MAP_TYPE_LRU_HASH, "lock_timer_val", 32, 0) : 0;
    long size = opened ? create(BPF_MAP_TYPE_ARRAY, "lock_timer_val", 24, 0) : 0;
    if (!tap_ok(ro == -EACCES && lru == -EOPNOTSUPP && size == -EINVAL,
                "the lock and timer value: read-only for programs EACCES, an LRU hash EOPNOTSUPP, "
                "a wrong size EINVAL"))
        tap_diag("got %ld, %ld, %ld", ro, lru, size);
    const long made[] = {ro, lru, size};
    for (unsigned i = 0; i < 3; i++)
        if (made[i] >= 0)
            close((int)made[i]);

    /* A timer alone: the value has no lock for locked lookups. */
    long fd = opened ? create(BPF_MAP_TYPE_ARRAY, "timer_val", 24, 0) : -1;
    uint32_t key = 0;
    unsigned char v[24];
    long l = fd >= 0 ? elem(BPF_MAP_LOOKUP_ELEM, (int)fd, &key, v, BPF_F_LOCK) : fd;
    long plain = fd >= 0 ? elem(BPF_MAP_LOOKUP_ELEM, (int)fd, &key, v, 0) : fd;
    if (!tap_ok(fd >= 0 && l == -EINVAL && plain == 0,
                "a timer value type makes an array without a lock: locked lookups EINVAL"))
        tap_diag("create %ld, locked lookup %ld, lookup %ld", fd, l, plain);
    if (fd >= 0)
        close((int)fd);
}

static void check_kptr(void)
{
    /* The kernel pointer's pointee is looked up in the kernel's BTF, of
     * which there is none: the field fails its record, which counts as no
     * fields, so the map is created and is an ordinary one. */
    struct bpf_elf_map *m = opened ? bpf_elf_find_map(&obj, "kptrs") : 0;
    uint32_t key = 0;
    unsigned char v[16];
    long l = m ? elem(BPF_MAP_LOOKUP_ELEM, m->fd, &key, v, BPF_F_LOCK) : -1;
    if (!tap_ok(m && m->fd >= 0 && l == -EINVAL, "a kernel-pointer value type makes an ordinary array"))
        tap_diag("lookup %ld", l);
    struct bpf_elf_prog *p = opened ? bpf_elf_find_prog(&obj, "swap_kptr") : 0;
    log_buf[0] = 0;
    int r = p ? bpf_elf_load_prog(&obj, p, sys_bpf, 0, log_buf, sizeof log_buf, 1) : 0;
    if (!tap_ok(r != 0 && strstr(log_buf, "map 'kptrs' has no valid kptr"),
                "a program swapping the kernel pointer is refused: the map has no such field"))
        diag_log(r);
}

static void check_core(int jit, const char *mode)
{
    if (!jit) {
        struct bpf_elf_prog *p = opened ? bpf_elf_find_prog(&obj, "field_offset") : 0;
        log_buf[0] = 0;
        int r = p ? bpf_elf_load_prog(&obj, p, sys_bpf, 0, log_buf, sizeof log_buf, 1) : 0;
        if (!tap_ok(r != 0 && strstr(log_buf, "target candidate search failed"),
                    "a CO-RE field relocation fails the load: no kernel BTF to search"))
            diag_log(r);
    }
    struct bpf_elf_prog *p = opened ? bpf_elf_find_prog(&obj, "local_type_id") : 0;
    if (p && p->fd >= 0) {
        close(p->fd);
        p->fd = -1;
    }
    log_buf[0] = 0;
    int r = p ? bpf_elf_load_prog(&obj, p, sys_bpf, 0, log_buf, sizeof log_buf, 1) : -1;
    uint32_t id = 0, want = opened ? btf_find(obj.btf, obj.btf_size, "task_info", 4) : 0;
    long t = r == 0 && p->fd >= 0 ? (!jit != !jited_len(p->fd) ? -EPROTO : run(p->fd, &id)) : -1;
    if (!tap_ok(t == 0 && want && id == want, "%s: a local type id relocation loads and gives the type's id", mode)) {
        tap_diag("load %d run %ld: id %u, want %u", r, t, id, want);
        if (r)
            diag_log(r);
    }
}

int main(void)
{
    tap_plan(4 + 2 + 3 + 2 + 1 + 2);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);
    /* An IPv4 frame: protocol reads 0x0800. */
    for (unsigned i = 0; i < sizeof frame; i++)
        frame[i] = (unsigned char)(i * 5 + 1);
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame[14] = 0x45;
    for (int jit = 0; jit < 2; jit++) {
        const char *mode = jit ? "JIT" : "interpreter";
        if (!set_jit(jit))
            tap_diag("bpf_jit_enable cannot be written");
        jit_on = jit;
        check_narrow(BPF_PROG_TYPE_SCHED_CLS, "classifier", mode);
        check_narrow(BPF_PROG_TYPE_SOCKET_FILTER, "socket filter", mode);
    }
    jit_on = 0;
    set_jit(0);
    check_narrow_refusals();
    check_value_types();
    check_kptr();
    check_core(0, "interpreter");
    set_jit(1);
    check_core(1, "JIT");
    return tap_done();
}
