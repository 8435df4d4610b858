/*
 * Run as /init (TAP): /proc/kallsyms against the listing the build made
 * from the image's own symbol table (/etc/kallsyms.expected, one
 * "address type name" line per symbol). A reader with CAP_SYSLOG sees every
 * address at kptr_restrict 0 and 1, and zeros at 2; after the program drops
 * CAP_SYSLOG a new open shows zeros, while a file it opened before still
 * shows the addresses (the opener's credentials decide). A read that starts
 * in the middle of the file, after a seek, gives the same text.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvek/capability_abi.h"
#include "tap.h"

struct text {
    char *data;
    size_t len;
};

/* The rest of the file behind fd, NUL-terminated; data is null on an error. */
static struct text read_rest(int fd)
{
    struct text t = {0, 0};
    size_t cap = 0;
    for (;;) {
        if (cap - t.len < 65536) {
            cap = cap ? 2 * cap : 1 << 20;
            char *more = realloc(t.data, cap + 1);
            if (!more)
                goto fail;
            t.data = more;
        }
        ssize_t n = read(fd, t.data + t.len, cap - t.len);
        if (n < 0)
            goto fail;
        if (n == 0)
            break;
        t.len += (size_t)n;
    }
    t.data[t.len] = 0;
    return t;
fail:
    tap_diag("read: errno %d (%s)", errno, strerror(errno));
    free(t.data);
    t.data = 0;
    return t;
}

static struct text read_file(const char *path)
{
    struct text t = {0, 0};
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        tap_diag("open %s: errno %d (%s)", path, errno, strerror(errno));
        return t;
    }
    t = read_rest(fd);
    close(fd);
    return t;
}

/* The expected text with every address written as zeros. */
static struct text hidden(struct text want)
{
    struct text t = {0, 0};
    if (!want.data || !(t.data = malloc(want.len + 1)))
        return t;
    t.len = want.len;
    memcpy(t.data, want.data, want.len + 1);
    for (char *line = t.data; line < t.data + t.len;) {
        memset(line, '0', 8);
        char *end = strchr(line, '\n');
        line = end ? end + 1 : t.data + t.len;
    }
    return t;
}

/* Whether got equals want; else a diagnostic with the first line that differs. */
static int same_text(struct text got, struct text want)
{
    if (!got.data || !want.data)
        return 0;
    if (got.len == want.len && memcmp(got.data, want.data, got.len) == 0)
        return 1;
    size_t i = 0, line = 1, start = 0;
    while (i < got.len && i < want.len && got.data[i] == want.data[i]) {
        if (got.data[i] == '\n') {
            ++line;
            start = i + 1;
        }
        ++i;
    }
    const char *g = got.data + start, *w = want.data + start;
    tap_diag("%zu bytes read, %zu expected; line %zu differs", got.len, want.len, line);
    tap_diag("read:     %.*s", (int)strcspn(g, "\n"), start < got.len ? g : "");
    tap_diag("expected: %.*s", (int)strcspn(w, "\n"), start < want.len ? w : "");
    return 0;
}

static int set_kptr_restrict(const char *value)
{
    int fd = open("/proc/sys/kernel/kptr_restrict", O_WRONLY);
    int ok = fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value);
    if (fd >= 0)
        close(fd);
    if (!ok)
        tap_diag("kptr_restrict %s: errno %d (%s)", value, errno, strerror(errno));
    return ok;
}

/* Clears CAP_SYSLOG from the effective and permitted sets of this task. */
static int drop_syslog(void)
{
    struct user_cap_header header = {_ORVEK_CAPABILITY_VERSION_3, 0};
    struct user_cap_data data[2];
    if (syscall(SYS_capget, &header, data) != 0)
        return 0;
    unsigned int bit = 1u << (CAP_SYSLOG % 32);
    data[CAP_SYSLOG / 32].effective &= ~bit;
    data[CAP_SYSLOG / 32].permitted &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0)
        return 0;
    return syscall(SYS_capget, &header, data) == 0 && !(data[CAP_SYSLOG / 32].effective & bit);
}

int main(void)
{
    tap_plan(7);
    tap_timeout(60);
    if (mount("proc", "/proc", "proc", 0, 0) != 0)
        tap_diag("mount proc: errno %d (%s)", errno, strerror(errno));
    struct text want = read_file("/etc/kallsyms.expected");
    struct text zeros = hidden(want);
    if (want.data)
        tap_diag("%zu bytes of symbols expected", want.len);

    set_kptr_restrict("0");
    struct text got = read_file("/proc/kallsyms");
    tap_ok(same_text(got, want), "with CAP_SYSLOG at kptr_restrict 0, every symbol at its address");
    free(got.data);

    /* From a line in the middle: the same text from there on. */
    size_t middle = 0;
    if (want.data) {
        const char *p = want.data + want.len / 2;
        p = strchr(p, '\n');
        middle = p ? (size_t)(p + 1 - want.data) : 0;
    }
    int fd = open("/proc/kallsyms", O_RDONLY);
    struct text tail = {0, 0};
    if (fd >= 0 && lseek(fd, (off_t)middle, SEEK_SET) == (off_t)middle)
        tail = read_rest(fd);
    if (fd >= 0)
        close(fd);
    struct text want_tail = {want.data ? want.data + middle : 0, want.len - middle};
    tap_ok(middle && same_text(tail, want_tail), "a read after a seek to line start %zu gives the same text",
           middle);
    free(tail.data);

    set_kptr_restrict("1");
    got = read_file("/proc/kallsyms");
    tap_ok(same_text(got, want), "with CAP_SYSLOG at kptr_restrict 1, the addresses");
    free(got.data);

    set_kptr_restrict("2");
    got = read_file("/proc/kallsyms");
    tap_ok(same_text(got, zeros), "at kptr_restrict 2, zeros even with CAP_SYSLOG");
    free(got.data);

    set_kptr_restrict("0");
    int before = open("/proc/kallsyms", O_RDONLY);
    if (!tap_ok(drop_syslog(), "CAP_SYSLOG dropped"))
        tap_diag("errno %d (%s)", errno, strerror(errno));
    got = read_file("/proc/kallsyms");
    tap_ok(same_text(got, zeros), "without CAP_SYSLOG, zeros");
    free(got.data);

    got = before >= 0 ? read_rest(before) : (struct text){0, 0};
    tap_ok(same_text(got, want), "a file opened with CAP_SYSLOG still shows the addresses");
    free(got.data);
    if (before >= 0)
        close(before);
    return tap_done();
}
