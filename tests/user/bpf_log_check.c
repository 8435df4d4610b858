/*
 * Run as /init: the verifier's level-2 log through bpf() on the board
 * (TAP). Each program of the log corpus (/log_corpus.o, compiled with
 * --target=bpfeb) is loaded through the object loader with a log large
 * enough for it, and the log, with kernel addresses (a map's) written as
 * 0xADDR, must equal the machine's log of the same source built for its
 * own byte order (/<program>.log, which the host's tests check against
 * their own load). Then a 64-byte log: the load fails with ENOSPC, the
 * true size written back is still the whole log's, and the buffer holds
 * the log's last 63 bytes, or in the fixed mode its first 63.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "tap.h"

/* The last load's result and the true log size the kernel wrote back. */
static long last_ret;
static unsigned int last_true_size;

static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    if (cmd == BPF_PROG_LOAD)
        attr->prog_load.log_true_size = 0;
    long r = syscall(361, cmd, attr, size);
    r = r < 0 ? -errno : r;
    if (cmd == BPF_PROG_LOAD) {
        last_ret = r;
        last_true_size = attr->prog_load.log_true_size;
    }
    return r;
}

/* The whole file, zero-terminated, or NULL. */
static char *read_file(const char *path, size_t *len)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return NULL;
    size_t cap = 4096, n = 0;
    char *buf = malloc(cap + 1);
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

/* Names the first line where got and want part. */
static void diag_difference(const char *got, const char *want)
{
    unsigned line = 1;
    const char *g = got, *w = want;
    while (*g && *g == *w) {
        if (*g == '\n') {
            line++;
            got = g + 1;
            want = w + 1;
        }
        g++;
        w++;
    }
    const char *ge = strchr(got, '\n'), *we = strchr(want, '\n');
    tap_diag("line %u differs:", line);
    tap_diag("  got:  %.*s", ge ? (int)(ge - got) : (int)strlen(got), got);
    tap_diag("  want: %.*s", we ? (int)(we - want) : (int)strlen(want), want);
}

enum { LOG_SIZE = 65536, SMALL = 64 };

static char log_buf[LOG_SIZE];
static char masked[LOG_SIZE];

/* Copies text to masked with every 8-digit hexadecimal number that begins
 * with c, d, e or f (a kernel address) written as 0xADDR. */
static void mask_addresses(const char *text)
{
    size_t o = 0;
    for (size_t i = 0; text[i] && o < sizeof(masked) - 8; i++) {
        int addr = text[i] == '0' && text[i + 1] == 'x' && text[i + 2] && strchr("cdef", text[i + 2]);
        for (size_t k = 3; addr && k < 10; k++)
            addr = isxdigit((unsigned char)text[i + k]);
        addr = addr && !isxdigit((unsigned char)text[i + 10]);
        if (addr) {
            memcpy(masked + o, "0xADDR", 6);
            o += 6;
            i += 9;
        } else {
            masked[o++] = text[i];
        }
    }
    masked[o] = 0;
}

static void close_fd(int fd, void *ctx)
{
    (void)ctx;
    close(fd);
}

static void close_prog(struct bpf_elf_prog *p)
{
    if (p->fd >= 0)
        close(p->fd);
    p->fd = -1;
}

static void check_prog(struct bpf_elf_obj *obj, const char *name)
{
    char path[80];
    snprintf(path, sizeof(path), "/%s.log", name);
    size_t want_len = 0;
    char *want = read_file(path, &want_len);
    struct bpf_elf_prog *p = bpf_elf_find_prog(obj, name);
    if (!want || !p) {
        tap_diag("%s: %s", name, !want ? "no recorded log" : "no such program");
        tap_ok(0, "%s: the level-2 log equals the machine's", name);
        tap_ok(0, "%s: a 64-byte log: ENOSPC, the true size and the log's end", name);
        tap_ok(0, "%s: a 64-byte fixed log: ENOSPC, the true size and the log's start", name);
        free(want);
        return;
    }

    memset(log_buf, 0, sizeof(log_buf));
    int loaded = bpf_elf_load_prog(obj, p, sys_bpf, 0, log_buf, sizeof(log_buf), BPF_LOG_LEVEL2) == 0;
    if (!loaded)
        tap_diag("%s", obj->err);
    close_prog(p);
    size_t len = strlen(log_buf);
    mask_addresses(log_buf);
    int same = loaded && strlen(masked) == want_len && !memcmp(masked, want, want_len);
    if (!tap_ok(same && last_true_size == len + 1, "%s: the level-2 log equals the machine's", name)) {
        if (!same)
            diag_difference(masked, want);
        tap_diag("log %zu bytes, recorded %zu, true size %u", len, want_len, last_true_size);
    }

    /* The rotating log keeps the end of the text, the fixed one its start. */
    for (int fixed = 0; fixed < 2; fixed++) {
        char small[SMALL + 8];
        memset(small, 'x', sizeof(small));
        unsigned level = BPF_LOG_LEVEL2 | (fixed ? BPF_LOG_FIXED : 0);
        int r = bpf_elf_load_prog(obj, p, sys_bpf, 0, small, SMALL, level);
        close_prog(p);
        const char *expect = fixed ? log_buf : log_buf + len - (SMALL - 1);
        int text_ok = len >= SMALL && !memcmp(small, expect, SMALL - 1) && small[SMALL - 1] == 0 &&
                      small[SMALL] == 'x';
        int ok = r == -1 && last_ret == -ENOSPC && last_true_size == len + 1 && text_ok;
        if (!tap_ok(ok, "%s: a 64-byte %slog: ENOSPC, the true size and the log's %s", name, fixed ? "fixed " : "",
                    fixed ? "start" : "end"))
            tap_diag("result %ld, true size %u (want %zu), text %s", last_ret, last_true_size, len + 1,
                     text_ok ? "as in the whole log" : "differs");
    }
    free(want);
}

int main(void)
{
    static const char *const progs[] = {"calls", "spills", "loop", "lookup"};
    const unsigned n = sizeof progs / sizeof progs[0];
    tap_plan(1 + 3 * (int)n);
    tap_timeout(60);
    /* No program runs here; the JIT stays out of the loads all the same. */
    mount("proc", "/proc", "proc", 0, 0);
    int knob = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    if (knob < 0 || write(knob, "0\n", 2) != 2)
        tap_diag("bpf_jit_enable: errno %d", errno);
    if (knob >= 0)
        close(knob);

    struct bpf_elf_obj obj;
    int opened = bpf_elf_open_file(&obj, "/log_corpus.o") == 0;
    if (!tap_ok(opened, "the log corpus opens")) {
        tap_diag("%s", obj.err);
        for (unsigned i = 0; i < 3 * n; i++)
            tap_ok(0, "corpus program");
        return tap_done();
    }
    if (bpf_elf_create_maps(&obj, sys_bpf, 0))
        tap_diag("%s", obj.err);
    for (unsigned i = 0; i < n; i++)
        check_prog(&obj, progs[i]);
    bpf_elf_close(&obj, close_fd, 0);
    return tap_done();
}
