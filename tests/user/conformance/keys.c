/*
 * Key retention as programs use it through add_key, request_key and keyctl:
 * the commands and their errors, /proc/keys and /proc/key-users, requests
 * built by /sbin/request-key, the session handed to the parent, and the
 * collector reaping a revoked key's link.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"
#include "orvek/keyctl_abi.h"

/* Exercises the key calls through raw system calls and compares their results with what /proc/keys
   and the helper's log show. The helpers proc_line and upcalls both read their files into this one
   shared buffer, as do some checks directly, so text found in it is gone after the next such call.
   Upcalls are judged by how far the log grows from a count taken beforehand, not by its total. The
   order in main matters: check_session_to_parent replaces the session keyring of this process, and
   check_collector then works in the new one. */
static char buf[65536];

static long add_key(const char *type, const char *desc, const void *data, size_t len, long ring)
{
    return syscall(SYS_add_key, type, desc, data, len, ring);
}
/* Pointers are passed as long, which relies on both having the same width. Commands that take
   fewer arguments get zeros from the callers. */
static long keyctl(long cmd, long a, long b, long c, long d) { return syscall(SYS_keyctl, cmd, a, b, c, d); }
/* The final 0 names no destination keyring, so a key that is built goes to the default destination
   of the process. */
static long request_key(const char *type, const char *desc, const char *callout)
{
    return syscall(SYS_request_key, type, desc, callout, 0);
}

/* The /proc/keys line of a key, or an empty string. */
static const char *proc_line(long id, char *out, size_t size)
{
    char want[16];
    /* Eight hexadecimal digits and a space, 9 characters, which is the length compared below. The
       space belongs to the match: id 0x1a2b looks for "00001a2b ". */
    snprintf(want, sizeof want, "%08lx ", id);
    out[0] = 0;
    if (conf_read_file("/proc/keys", buf, sizeof buf) < 0)
        return out;
    for (char *l = buf; *l;) {
        size_t n = strcspn(l, "\n");
        if (strncmp(l, want, 9) == 0) {
            /* A line too long for out is cut to leave room for the terminator. */
            if (n >= size)
                n = size - 1;
            memcpy(out, l, n);
            out[n] = 0;
            return out;
        }
        /* Steps over the newline if there is one; a last line without it ends the loop at the
           terminator. */
        l += n + (l[n] ? 1 : 0);
    }
    return out;
}

/* Counts the lines of the helper's log, one for each run. A log that cannot be read counts as 0,
   as before the first upcall. */
static int upcalls(void)
{
    if (conf_read_file("/upcalls.log", buf, sizeof buf) < 0)
        return 0;
    int n = 0;
    for (char *p = buf; *p; ++p)
        n += *p == '\n';
    return n;
}

static void check_commands(void)
{
    long id = add_key("user", "conf:one", "hello", 5, KEY_SPEC_SESSION_KEYRING);
    tap_ok(id > 0, "add_key of a user key to the session keyring");
    char text[128];
    long n = keyctl(KEYCTL_DESCRIBE, id, (long)text, sizeof text, 0);
    /* In the mask, 3f grants the possessor all six rights and 01 lets the owner view the key. The
       returned length includes the terminating NUL, so sizeof is the right count to compare with. */
    const char want[] = "user;0;0;3f010000;conf:one";
    tap_ok(n == (long)sizeof want && memcmp(text, want, sizeof want) == 0, "describe gives type, ids, mask and name");
    tap_ok(keyctl(KEYCTL_READ, id, 0, 0, 0) == 5, "read with no buffer gives the payload length");
    /* Filled with 9 so that the two zeros expected at the end prove that the call cleared the
       bytes beyond the two it reports. */
    unsigned char caps[4] = {9, 9, 9, 9};
    tap_ok(keyctl(KEYCTL_CAPABILITIES, (long)caps, 4, 0, 0) == 2 && caps[0] == 0xe1 && caps[1] == 0x03 &&
               caps[2] == 0 && caps[3] == 0,
           "capabilities: e1 03 and the rest cleared");
    int unsupported = 1;
    /* Commands 29 to 31 are left out because they are supported; 31 is the capabilities call used
       above. The other eight are folded into one point, so a single different error fails it. */
    for (long cmd = 22; cmd <= 32; ++cmd) {
        if (cmd == 29 || cmd == 30 || cmd == 31)
            continue;
        errno = 0;
        unsupported &= keyctl(cmd, 0, 0, 0, 0) == -1 && errno == EOPNOTSUPP;
    }
    tap_ok(unsupported, "persistent, Diffie-Hellman, public-key and unknown commands are not supported");
    /* The loop got EOPNOTSUPP for this command with zeros. The non-zero reserved argument is
       checked earlier and gives EINVAL instead. */
    TAP_SYSCALL_FAILS(keyctl(KEYCTL_PKEY_QUERY, id, 1, 0, 0), EINVAL);
    TAP_SYSCALL_FAILS(keyctl(KEYCTL_REJECT, id, 10, 512, 0), EINVAL);
    TAP_SYSCALL_FAILS(keyctl(KEYCTL_REJECT, id, 10, 4095, 0), EINVAL);
    /* -1 asks for the current setting without changing it. The value 6 below stands for the group
       keyring, which cannot be chosen. */
    long old = keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0);
    tap_ok(old >= 0, "the default request destination can be queried");
    TAP_SYSCALL_FAILS(keyctl(KEYCTL_SET_REQKEY_KEYRING, 6, 0, 0, 0), EINVAL);
    /* Names with a leading dot are reserved for the kernel, both as key types and as keyring
       names. A logon key needs a prefix and a colon in its description. */
    TAP_SYSCALL_FAILS(add_key(".dead", "x", "v", 1, KEY_SPEC_SESSION_KEYRING), EPERM);
    TAP_SYSCALL_FAILS(add_key("keyring", ".hidden", NULL, 0, KEY_SPEC_SESSION_KEYRING), EPERM);
    TAP_SYSCALL_FAILS(add_key("logon", "nocolon", "v", 1, KEY_SPEC_SESSION_KEYRING), EINVAL);
}

static void check_proc(void)
{
    long id = add_key("user", "conf:proc", "abc", 3, KEY_SPEC_SESSION_KEYRING);
    char line[256];
    proc_line(id, line, sizeof line);
    /* The columns are fixed: flags start at 9 and the timeout at 23. The length test comes first
       so that an empty line from proc_line is not read past its end. */
    tap_ok(strlen(line) > 40 && strncmp(line + 9, "I--Q---", 7) == 0 && strncmp(line + 23, "perm", 4) == 0 &&
               strstr(line, "user      conf:proc: 3") != NULL,
           "/proc/keys: flags, no timeout, type and description");
    tap_diag("%s", line);
    static const struct {
        long seconds;
        /* The time is shown in its largest whole unit, rounded down: 90 s is 1m, and 10 days are
           1w. */
        const char *shown;
    } timeouts[] = {{90, "  1m"}, {3 * 3600, "  3h"}, {10 * 86400, "  1w"}};
    for (unsigned i = 0; i < sizeof timeouts / sizeof timeouts[0]; ++i) {
        keyctl(KEYCTL_SET_TIMEOUT, id, timeouts[i].seconds, 0, 0);
        proc_line(id, line, sizeof line);
        tap_ok(strncmp(line + 23, timeouts[i].shown, 4) == 0, "/proc/keys shows a %lds timeout as %s",
               timeouts[i].seconds, timeouts[i].shown);
    }
    /* Revoking turns the second flag to R and drops the payload, so the length goes from 3 to 0,
       while the key itself is still listed. */
    keyctl(KEYCTL_REVOKE, id, 0, 0, 0);
    proc_line(id, line, sizeof line);
    tap_ok(strncmp(line + 9, "IR-Q---", 7) == 0 && strstr(line, "conf:proc: 0") != NULL,
           "/proc/keys: a revoked user key keeps its place with length 0");
    tap_ok(conf_read_file("/proc/key-users", buf, sizeof buf) > 0 && strstr(buf, "    0: ") != NULL &&
               strstr(buf, "/1000000 ") != NULL,
           "/proc/key-users lists root with its limits");
}

static int request_pair_child(void *arg)
{
    (void)arg;
    return request_key("user", "conf:pair", "slow-pair") > 0 ? 0 : 1;
}

static void check_requests(void)
{
    int before = upcalls();
    /* Without a callout a missing key is simply ENOKEY. Keyrings are not built by the helper, so a
       callout for one is refused. */
    TAP_SYSCALL_FAILS(request_key("user", "conf:absent", NULL), ENOKEY);
    TAP_SYSCALL_FAILS(request_key("keyring", "conf:ring", "callout"), EPERM);
    tap_ok(upcalls() == before, "no upcall without a callout or for a keyring");

    long id = request_key("user", "conf:made", "made-by-helper");
    tap_ok(id > 0, "request_key with a callout gets a key built by /sbin/request-key");
    /* Zeroed because the payload of 14 bytes comes without a terminator and strcmp needs one. */
    char data[64] = {0};
    tap_ok(keyctl(KEYCTL_READ, id, (long)data, sizeof data, 0) == 14 && strcmp(data, "made-by-helper") == 0,
           "the key holds the callout as its payload");
    tap_ok(upcalls() == before + 1, "one upcall");
    /* The log is read again because the searches below need its text in buf. */
    int logged = conf_read_file("/upcalls.log", buf, sizeof buf) > 0;
    tap_ok(logged && strstr(buf, "bad-arguments") == NULL && strstr(buf, "uid=0 gid=0") != NULL,
               "the program saw eight arguments, its environment and the requester's ids");

    before = upcalls();
    /* Both processes share the session keyring. Whichever asks second either waits for the key
       under construction or finds it finished, so the log must grow by one in both cases. */
    pid_t child = fork();
    if (child == 0)
        _exit(request_pair_child(NULL));
    long mine = request_key("user", "conf:pair", "slow-pair");
    int status = 0;
    conf_wait(child, &status, 0);
    tap_ok(mine > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "two concurrent requests both get the key");
    tap_ok(upcalls() == before + 1, "two concurrent requests make one upcall");

    before = upcalls();
    TAP_SYSCALL_FAILS(request_key("user", "conf:neg", "neg"), ENOKEY);
    /* The first request leaves a negative key behind, and this one meets it, so it fails without
       running the helper again. */
    TAP_SYSCALL_FAILS(request_key("user", "conf:neg", "neg"), ENOKEY);
    tap_ok(upcalls() == before + 1, "a negated key fails at once without a new upcall");
    conf_sleep_ms(3000);
    TAP_SYSCALL_FAILS(request_key("user", "conf:neg", "neg"), ENOKEY);
    /* Still counted from before the first request: one upcall then and one after the negative key
       expired, which must happen within the 3 seconds slept. */
    tap_ok(upcalls() == before + 2, "after the negative timeout a new upcall runs");
}

static int session_child(void *arg)
{
    long *shared = arg;
    (void)shared;
    long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"conf-parent-session", 0, 0, 0);
    if (ring <= 0)
        return 1;
    /* The parent takes the keyring over when it next returns to user space, which has happened by
       the time its conf_wait is done. */
    if (keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0) < 0)
        return 2;
    return 0;
}

static void check_session_to_parent(void)
{
    /* The 1 creates the keyring if there is none, so there is a serial to compare with; the later
       query passes 0 and only looks. */
    long before = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1, 0, 0);
    pid_t child = fork();
    if (child == 0)
        _exit(session_child(NULL));
    int status = 0;
    conf_wait(child, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child hands its session keyring to its parent");
    long after = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
    char text[128] = {0};
    keyctl(KEYCTL_DESCRIBE, after, (long)text, sizeof text, 0);
    tap_ok(after != before && strstr(text, ";conf-parent-session") != NULL,
           "the parent has the child's session keyring once back in user space");
}

static void check_collector(void)
{
    /* Dead keys are normally kept for a while before they are collected. The short delay lets the
       reaping happen within the sleep below; the setting outlasts this program, so 300 is written
       back at the end. */
    int ok = conf_write_file("/proc/sys/kernel/keys/gc_delay", "1\n", 0644) == 0;
    tap_ok(ok, "gc_delay can be set to 1");
    long ring = add_key("keyring", "conf-gc", NULL, 0, KEY_SPEC_SESSION_KEYRING);
    long id = add_key("user", "conf:reaped", "v", 1, ring);
    /* Reading a keyring returns the serials of its links, 4 bytes each, so 4 means one link and 0
       none. */
    tap_ok(keyctl(KEYCTL_READ, ring, 0, 0, 0) == 4, "the keyring holds one link");
    keyctl(KEYCTL_REVOKE, id, 0, 0, 0);
    conf_sleep_ms(3500);
    tap_ok(keyctl(KEYCTL_READ, ring, 0, 0, 0) == 0, "with gc_delay 1 the revoked key's link is reaped");
    conf_write_file("/proc/sys/kernel/keys/gc_delay", "300\n", 0644);
}

int main(void)
{
    /* Has to equal the number of points the checks below report. */
    tap_plan(38);
    tap_timeout(50);
    check_commands();
    check_proc();
    check_requests();
    check_session_to_parent();
    check_collector();
    return tap_done();
}
