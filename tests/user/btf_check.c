/*
 * Run as /init: BTF through bpf() on the board (TAP). The type corpus of
 * the host's BTF tests, compiled with --target=bpfeb (/btf_eb.btf, its data
 * sections filled in as a loader does), loads with the header dump in its
 * log; a log too small gives ENOSPC with the true size. The --target=bpfel
 * build (/btf_el.btf) is refused: as it stands its header length is far
 * past the blob, and with the header length in this machine's order the
 * magic is refused after the header dump. Ids are walked and opened, the
 * information record and fdinfo read, and the id of an object gone with
 * its last descriptor no longer opens. Last, the object loader makes the
 * typed data section of /btf_values.o a map, which is pinned and read as a
 * file: after the file's warning lines, the text equals what the host
 * prints for the same values (/btf_values.txt). Then the data section of
 * /btf_locks.o holds a spin lock: its map gets the lock as a special
 * field, a program counts under it, and locked lookups and updates read
 * and set the count around the lock.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "tap.h"

static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

static uint64_t addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

/* The whole file, zero-terminated, or NULL. */
static unsigned char *read_file(const char *path, size_t *len)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return NULL;
    size_t cap = 4096, n = 0;
    unsigned char *buf = malloc(cap + 1);
    for (;;) {
        if (n == cap) {
            cap *= 2;
            buf = realloc(buf, cap + 1);
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r <= 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    buf[n] = 0;
    *len = n;
    return buf;
}

static char log_buf[65536];
static unsigned int true_size;

/* BPF_BTF_LOAD of the blob with a log of log_size bytes at level 1 (none
 * for 0): the descriptor or -errno; the log in log_buf. */
static long btf_load(const void *blob, size_t size, unsigned int log_size)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    memset(log_buf, 0, sizeof log_buf);
    a.btf_load.btf = addr(blob);
    a.btf_load.btf_size = (unsigned int)size;
    if (log_size) {
        a.btf_load.btf_log_buf = addr(log_buf);
        a.btf_load.btf_log_size = log_size;
        a.btf_load.btf_log_level = 1;
    }
    long r = sys_bpf(BPF_BTF_LOAD, &a, sizeof a, 0);
    true_size = a.btf_load.btf_log_true_size;
    return r;
}

/* BPF_OBJ_GET_INFO_BY_FD with an information record of len bytes. */
static long btf_info(long fd, struct bpf_btf_info *info, unsigned int len, unsigned int *len_back)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned int)fd;
    a.info.info_len = len;
    a.info.info = addr(info);
    long r = sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0);
    if (len_back)
        *len_back = a.info.info_len;
    return r;
}

static unsigned int btf_id_of(long fd)
{
    struct bpf_btf_info info;
    memset(&info, 0, sizeof info);
    return btf_info(fd, &info, sizeof info, 0) == 0 ? info.id : 0;
}

static long fd_by_id(unsigned int id)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.get_id.btf_id = id;
    return sys_bpf(BPF_BTF_GET_FD_BY_ID, &a, sizeof a, 0);
}

/* Whether walking the ids from 0 meets id. */
static int walk_finds(unsigned int id)
{
    unsigned int at = 0;
    for (int steps = 0; steps < 1000; steps++) {
        bpf_attr a;
        memset(&a, 0, sizeof a);
        a.get_id.start_id = at;
        if (sys_bpf(BPF_BTF_GET_NEXT_ID, &a, sizeof a, 0) < 0)
            return 0;
        if (a.get_id.next_id == id)
            return 1;
        if (a.get_id.next_id <= at)
            return 0;
        at = a.get_id.next_id;
    }
    return 0;
}

static const char HEADER_EB[] = "magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\n";
static const char HEADER_EL[] = "magic: 0x9feb\nversion: 1\nflags: 0x0\nhdr_len: 24\n";

static void check_loads(const unsigned char *eb, size_t eb_len, unsigned char *el, size_t el_len)
{
    char total[64];
    snprintf(total, sizeof total, "btf_total_size: %zu\n", eb_len);
    long fd = btf_load(eb, eb_len, sizeof log_buf);
    size_t len = strlen(log_buf);
    int ok = fd >= 0 && !strncmp(log_buf, HEADER_EB, strlen(HEADER_EB)) && strstr(log_buf, total) &&
             true_size == len + 1;
    if (!tap_ok(ok, "the bpfeb corpus loads, its log opening with the header dump"))
        tap_diag("result %ld, true size %u, log %zu bytes: %.200s", fd, true_size, len, log_buf);
    unsigned int full = true_size;
    if (fd >= 0)
        close((int)fd);

    long r = btf_load(eb, eb_len, 16);
    if (!tap_ok(r == -ENOSPC && true_size == full, "a 16-byte log: ENOSPC with the true size"))
        tap_diag("result %ld, true size %u, want %u", r, true_size, full);

    r = btf_load(el, el_len, sizeof log_buf);
    if (!tap_ok(r == -EINVAL && !strcmp(log_buf, "btf_header not found"),
                "the bpfel corpus: its header length is past the blob"))
        tap_diag("result %ld, log: %.200s", r, log_buf);

    /* The header length in this machine's order: bytes 4-7. */
    el[4] = 0;
    el[5] = 0;
    el[6] = 0;
    el[7] = 24;
    snprintf(total, sizeof total, "btf_total_size: %zu\nInvalid magic", el_len);
    r = btf_load(el, el_len, sizeof log_buf);
    len = strlen(log_buf);
    ok = r == -EINVAL && !strncmp(log_buf, HEADER_EL, strlen(HEADER_EL)) && len >= strlen(total) &&
         !strcmp(log_buf + len - strlen(total), total);
    if (!tap_ok(ok, "the bpfel corpus with this order's header length: Invalid magic after the header dump"))
        tap_diag("result %ld, log: %.300s", r, log_buf);
}

static void check_objects(const unsigned char *eb, size_t eb_len)
{
    long a = btf_load(eb, eb_len, 0);
    long b = btf_load(eb, eb_len, 0);
    unsigned int ida = btf_id_of(a), idb = btf_id_of(b);
    if (!tap_ok(a >= 0 && b >= 0 && ida && idb && ida != idb, "two loads get two ids"))
        tap_diag("descriptors %ld %ld, ids %u %u", a, b, ida, idb);
    tap_ok(walk_finds(ida) && walk_finds(idb), "walking the ids meets both");

    /* The whole record: the blob, its size, the id, no name, no kernel flag. */
    static unsigned char blob[65536];
    char name[8];
    memset(blob, 0, sizeof blob);
    memset(name, 'x', sizeof name);
    struct bpf_btf_info info;
    memset(&info, 0, sizeof info);
    info.btf = addr(blob);
    info.btf_size = sizeof blob;
    info.name = addr(name);
    info.name_len = sizeof name;
    unsigned int back = 0;
    long r = btf_info(a, &info, sizeof info, &back);
    int ok = r == 0 && back == sizeof info && info.btf_size == eb_len && !memcmp(blob, eb, eb_len) &&
             info.id == ida && info.name_len == 0 && name[0] == 0 && name[1] == 'x' && info.kernel_btf == 0;
    if (!tap_ok(ok, "the information record: the blob, its size and id, an empty name"))
        tap_diag("result %ld, length %u, size %u, id %u, name length %u, kernel %u", r, back, info.btf_size, info.id,
                 info.name_len, info.kernel_btf);

    /* A short blob buffer gets a prefix; the full size is still told. */
    memset(blob, 0, sizeof blob);
    memset(&info, 0, sizeof info);
    info.btf = addr(blob);
    info.btf_size = 10;
    r = btf_info(a, &info, sizeof info, 0);
    ok = r == 0 && info.btf_size == eb_len && !memcmp(blob, eb, 10) && blob[10] == 0;
    if (!tap_ok(ok, "a 10-byte blob buffer: a prefix and the full size"))
        tap_diag("result %ld, size %u", r, info.btf_size);

    /* An 8-byte record: only the blob address is read and written back. */
    memset(blob, 0, sizeof blob);
    memset(&info, 0x5a, sizeof info);
    info.btf = addr(blob);
    r = btf_info(a, &info, 8, &back);
    ok = r == 0 && back == 8 && info.btf == addr(blob) && info.btf_size == 0x5a5a5a5a && blob[0] == 0;
    if (!tap_ok(ok, "an 8-byte record: nothing past it is read or written"))
        tap_diag("result %ld, length %u, size %#x", r, back, info.btf_size);

    memset(&info, 0, sizeof info);
    info.name = addr(name);
    r = btf_info(a, &info, sizeof info, 0);
    if (!tap_ok(r == -EINVAL, "a name address without a size: EINVAL"))
        tap_diag("result %ld", r);

    char path[64], want[32];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", a);
    snprintf(want, sizeof want, "btf_id:\t%u\n", ida);
    size_t n = 0;
    unsigned char *text = read_file(path, &n);
    if (!tap_ok(text && strstr((char *)text, want), "fdinfo names the id"))
        tap_diag("%s: %s", path, text ? (char *)text : "unreadable");
    free(text);

    long c = fd_by_id(idb);
    if (!tap_ok(c >= 0 && btf_id_of(c) == idb, "the second id opens as the same object"))
        tap_diag("result %ld", c);
    if (b >= 0)
        close((int)b);
    if (c >= 0)
        close((int)c);
    r = fd_by_id(idb);
    if (!tap_ok(r == -ENOENT, "its id is gone with its last descriptor: ENOENT"))
        tap_diag("result %ld", r);
    tap_ok(btf_id_of(a) == ida && walk_finds(ida) && !walk_finds(idb), "the first object keeps its id");
    if (a >= 0)
        close((int)a);
}

static void close_fd(int fd, void *ctx)
{
    (void)ctx;
    close(fd);
}

static void check_values(void)
{
    size_t want_len = 0;
    unsigned char *want = read_file("/btf_values.txt", &want_len);
    struct bpf_elf_obj obj;
    int ok = bpf_elf_open_file(&obj, "/btf_values.o") == 0;
    if (ok)
        ok = bpf_elf_load_btf(&obj, sys_bpf, 0) == 0 && bpf_elf_create_maps(&obj, sys_bpf, 0) == 0;
    struct bpf_elf_map *data = ok ? bpf_elf_find_map(&obj, ".data") : 0;
    int pinned = 0;
    if (data && data->fd >= 0) {
        mkdir("/sys", 0555);
        mount("sysfs", "/sys", "sysfs", 0, 0);
        mount("bpf", "/sys/fs/bpf", "bpf", 0, 0);
        bpf_attr a;
        memset(&a, 0, sizeof a);
        a.obj.pathname = addr("/sys/fs/bpf/values");
        a.obj.bpf_fd = (unsigned int)data->fd;
        pinned = sys_bpf(BPF_OBJ_PIN, &a, sizeof a, 0) == 0;
    }
    size_t len = 0;
    unsigned char *text = pinned ? read_file("/sys/fs/bpf/values", &len) : 0;
    /* The file's two warning lines, then the elements. */
    static const char head[] = "# WARNING!! The output is for debug purpose only\n"
                               "# WARNING!! The output format will change\n";
    size_t hl = sizeof head - 1;
    int same = want && text && len == hl + want_len && !memcmp(text, head, hl) && !memcmp(text + hl, want, want_len);
    if (!tap_ok(same, "a pinned map typed by its data section prints what the host prints")) {
        if (!ok)
            tap_diag("%s", obj.err);
        else if (!pinned)
            tap_diag("pinning failed: errno %d", errno);
        tap_diag("got:  %s", text ? (char *)text : "(nothing)");
        tap_diag("want: %s", want ? (char *)want : "(no record)");
    }
    unlink("/sys/fs/bpf/values");
    free(text);
    free(want);
    bpf_elf_close(&obj, close_fd, 0);
}

static long run_prog(int fd)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned int)fd;
    long r = sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0);
    return r < 0 ? r : (long)a.test.retval;
}

static long locked_elem(int cmd, int map_fd, void *value)
{
    bpf_attr a;
    unsigned int zero = 0;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned int)map_fd;
    a.map_elem.key = addr(&zero);
    a.map_elem.value = addr(value);
    a.map_elem.flags = BPF_F_LOCK;
    return sys_bpf(cmd, &a, sizeof a, 0);
}

/* The count is the word that is not the lock (which reads as 0). */
static unsigned int count_of(const unsigned int v[2])
{
    return v[0] ? v[0] : v[1];
}

static void check_locks(void)
{
    struct bpf_elf_obj obj;
    int ok = bpf_elf_open_file(&obj, "/btf_locks.o") == 0 && bpf_elf_load(&obj, sys_bpf, 0, 0) == 0;
    struct bpf_elf_map *bss = ok ? bpf_elf_find_map(&obj, ".bss") : 0;
    struct bpf_elf_prog *prog = ok ? bpf_elf_find_prog(&obj, "count_locked") : 0;
    long runs = 0;
    for (int i = 0; prog && i < 3; i++)
        runs += run_prog(prog->fd) == 0;
    unsigned int v[2] = {0xeeeeeeee, 0xeeeeeeee};
    long r = bss ? locked_elem(BPF_MAP_LOOKUP_ELEM, bss->fd, v) : -1;
    if (!tap_ok(ok && runs == 3 && r == 0 && (v[0] == 0 || v[1] == 0) && count_of(v) == 3,
                "a program counts under the data section's spin lock; a locked lookup reads 3"))
        tap_diag("%s runs %ld lookup %ld words %#x %#x", ok ? "" : obj.err, runs, r, v[0], v[1]);
    /* A locked update sets the count and leaves the lock free. */
    unsigned int set[2] = {0, 0};
    if (v[0] == 0)
        set[1] = 10;
    else
        set[0] = 10;
    long u = bss ? locked_elem(BPF_MAP_UPDATE_ELEM, bss->fd, set) : -1;
    long again = prog ? run_prog(prog->fd) : -1;
    memset(v, 0xee, sizeof v);
    r = bss ? locked_elem(BPF_MAP_LOOKUP_ELEM, bss->fd, v) : -1;
    if (!tap_ok(u == 0 && again == 0 && r == 0 && count_of(v) == 11, "a locked update sets the count, the program goes on from it"))
        tap_diag("update %ld run %ld lookup %ld words %#x %#x", u, again, r, v[0], v[1]);
    if (ok)
        bpf_elf_close(&obj, close_fd, 0);
}

int main(void)
{
    tap_plan(4 + 10 + 1 + 2);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);
    size_t eb_len = 0, el_len = 0;
    unsigned char *eb = read_file("/btf_eb.btf", &eb_len);
    unsigned char *el = read_file("/btf_el.btf", &el_len);
    static unsigned char none[8];
    if (!eb || !el)
        tap_diag("the corpus blobs are missing");
    check_loads(eb ? eb : none, eb ? eb_len : 0, el ? el : none, el ? el_len : sizeof none);
    check_objects(eb ? eb : none, eb ? eb_len : 0);
    check_values();
    check_locks();
    free(eb);
    free(el);
    return tap_done();
}
