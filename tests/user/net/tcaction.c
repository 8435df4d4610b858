/*
 * Network group "tcaction", run as /init: the test module act_test.ko
 * (the action kind "test") is inserted with finit_module. Over routing
 * netlink a standalone action is created, read back, replaced, dumped,
 * deleted and flushed, each change heard by a second socket in the TC
 * group. Without CAP_NET_ADMIN creation and deletion are refused while a
 * lookup is served. An unknown kind is asked of the module loader (the
 * initramfs' logging /sbin/modprobe) as "act_nosuch". Reported in TAP.
 */
#include "netcheck.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include "orvek/capability_abi.h"
#include "orvek/tc_act_abi.h"

enum { GROUP_TC = 4, OPT_INDEX = 1, OPT_VERDICT = 2, TC_ACT_OK_ = 0, TC_ACT_SHOT_ = 2, TCA_FCNT_ = 6 };

/* Appends an attribute to buf at at: the new length. */
static size_t put(unsigned char *buf, size_t at, uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(buf + at, &a, 4);
    memset(buf + at + 4, 0, (len + 3u) & ~3u);
    memcpy(buf + at + 4, data, len);
    return at + ((4u + len + 3u) & ~3u);
}

/* One-action request: with options (number and verdict) for creation, or
   the number alone for lookups and deletion; flush names the kind only. */
static void act_put(uint16_t type, uint16_t flags, const char *kind, uint32_t index, int verdict, int options)
{
    unsigned char opt[32], act[128], list[160];
    size_t ol = put(opt, 0, OPT_INDEX, &index, 4);
    ol = put(opt, ol, OPT_VERDICT, &verdict, 4);
    size_t al = put(act, 0, TCA_ACT_KIND, kind, (uint16_t)(strlen(kind) + 1));
    if (options)
        al = put(act, al, TCA_ACT_OPTIONS, opt, (uint16_t)ol);
    else if (index)
        al = put(act, al, TCA_ACT_INDEX, &index, 4);
    size_t ll = put(list, 0, 1, act, (uint16_t)al);
    struct tcamsg t = {0, 0, 0};
    net_put_hdr(type, NLM_F_REQUEST | flags, &t, sizeof t);
    net_put_attr(TCA_ACT_TAB, list, (uint16_t)ll);
}

/* What a message says of its actions. */
struct ainfo {
    int count;
    char kind[16];
    uint32_t index[8];
    int verdict[8];
    uint32_t fcnt;
};

static void on_opt(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct ainfo *a = arg;
    if (len < 4 || a->count >= 8)
        return;
    if (type == OPT_INDEX)
        memcpy(&a->index[a->count], data, 4);
    if (type == OPT_VERDICT)
        memcpy(&a->verdict[a->count], data, 4);
}

static void on_act(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct ainfo *a = arg;
    if (type == TCA_ACT_KIND)
        snprintf(a->kind, sizeof a->kind, "%.*s", (int)len, (const char *)data);
    if (type == TCA_ACT_OPTIONS)
        net_walk_attrs(data, len, on_opt, a);
    if (type == TCA_FCNT_ && len >= 4)
        memcpy(&a->fcnt, data, 4);
}

static void on_entry(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct ainfo *a = arg;
    (void)type;
    net_walk_attrs(data, len, on_act, a);
    a->count++;
}

static void on_root(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == TCA_ACT_TAB)
        net_walk_attrs(data, len, on_entry, arg);
}

static void read_actions(const struct nlmsghdr *h, struct ainfo *a)
{
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, on_root, a);
}

static void on_dumped(const struct nlmsghdr *h, void *arg) { read_actions(h, arg); }

/* The next message the listener hears: its type (0 when none came). */
static int heard(int mon, struct ainfo *a)
{
    static unsigned char buf[8192] __attribute__((aligned(4)));
    memset(a, 0, sizeof *a);
    ssize_t n = recv(mon, buf, sizeof buf, 0);
    if (n < 20)
        return 0;
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    read_actions(h, a);
    return h->nlmsg_type;
}

/* RTM_GETACTION of number index: 0 with what it says, or the error. */
static int get_action(int fd, uint32_t index, struct ainfo *a)
{
    struct nlmsghdr *reply;
    memset(a, 0, sizeof *a);
    act_put(RTM_GETACTION, 0, "test", index, 0, 0);
    int err = net_get(fd, RTM_GETACTION, 20, &reply);
    if (!err)
        read_actions(reply, a);
    return err;
}

/* In a child without CAP_NET_ADMIN: creation, deletion and a lookup of
   number 3; bit 0 creation refused, bit 1 deletion refused, bit 2 the
   lookup served. */
static int unprivileged_requests(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct user_cap_header hdr = {_ORVEK_CAPABILITY_VERSION_3, 0};
        struct user_cap_data data[2];
        memset(data, 0, sizeof data);
        if (syscall(SYS_capset, &hdr, data) != 0)
            _exit(64);
        int fd = net_nl_socket(NETLINK_ROUTE);
        int bits = 0;
        act_put(RTM_NEWACTION, NLM_F_CREATE, "test", 9, TC_ACT_OK_, 1);
        if (net_request(fd) == -EPERM)
            bits |= 1;
        act_put(RTM_DELACTION, 0, "test", 3, 0, 0);
        if (net_request(fd) == -EPERM)
            bits |= 2;
        struct ainfo a;
        if (get_action(fd, 3, &a) == 0 && a.count == 1 && a.index[0] == 3)
            bits |= 4;
        _exit(bits);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int main(void)
{
    tap_plan(12);
    tap_timeout(60);
    net_mount_views();
    mkdir("/tmp", 0755);
    tap_diag("group tcaction");

    int mfd = open("/lib/modules/act_test.ko", O_RDONLY | O_CLOEXEC);
    long ins = mfd < 0 ? -1 : syscall(SYS_finit_module, mfd, "", 0);
    tap_ok(ins == 0, "act_test.ko inserted with finit_module (%d)", ins == 0 ? 0 : -errno);
    if (mfd >= 0)
        close(mfd);

    int fd = net_nl_socket(NETLINK_ROUTE);
    int mon = net_nl_listener(GROUP_TC, 500);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    struct ainfo a, h;

    /* Create number 1 (shoot), heard and read back. */
    act_put(RTM_NEWACTION, NLM_F_CREATE, "test", 1, TC_ACT_SHOT_, 1);
    int created = net_request(fd);
    int type = heard(mon, &h);
    tap_ok(created == 0 && type == RTM_NEWACTION && h.count == 1 && !strcmp(h.kind, "test") && h.index[0] == 1,
           "test 1 created and heard (%d, type %d)", created, type);
    int got = get_action(fd, 1, &a);
    tap_ok(got == 0 && a.count == 1 && a.index[0] == 1 && a.verdict[0] == TC_ACT_SHOT_,
           "test 1 read back with its verdict (%d, %d)", got, a.verdict[0]);

    /* The same number again: refused without NLM_F_REPLACE, changed with it. */
    act_put(RTM_NEWACTION, NLM_F_CREATE, "test", 1, TC_ACT_OK_, 1);
    int again = net_request(fd);
    act_put(RTM_NEWACTION, NLM_F_CREATE | NLM_F_REPLACE, "test", 1, TC_ACT_OK_, 1);
    int replaced = net_request(fd);
    heard(mon, &h);
    got = get_action(fd, 1, &a);
    tap_ok(again == -EEXIST && replaced == 0 && got == 0 && a.verdict[0] == TC_ACT_OK_,
           "test 1 replaced only with NLM_F_REPLACE (%d, %d, verdict %d)", again, replaced, a.verdict[0]);

    /* Numbers 2 and 3; the dump lists all three. */
    act_put(RTM_NEWACTION, NLM_F_CREATE, "test", 2, TC_ACT_OK_, 1);
    int second = net_request(fd);
    act_put(RTM_NEWACTION, NLM_F_CREATE, "test", 3, TC_ACT_OK_, 1);
    int third = net_request(fd);
    heard(mon, &h);
    heard(mon, &h);
    struct ainfo d;
    memset(&d, 0, sizeof d);
    act_put(RTM_GETACTION, 0, "test", 0, 0, 0);
    int dumped = net_dump(fd, on_dumped, &d);
    tap_ok(second == 0 && third == 0 && dumped >= 1 && d.count == 3 && d.index[0] == 1 && d.index[1] == 2 &&
               d.index[2] == 3,
           "the dump lists test 1, 2 and 3 (%d, %d actions)", dumped, d.count);

    /* Without CAP_NET_ADMIN. */
    int bits = unprivileged_requests();
    tap_ok(bits >= 0 && (bits & 3) == 3, "without CAP_NET_ADMIN creation and deletion give -EPERM (%d)", bits);
    tap_ok(bits >= 0 && (bits & 4), "without CAP_NET_ADMIN a lookup is served (%d)", bits);

    /* Delete number 1: heard, gone. */
    act_put(RTM_DELACTION, 0, "test", 1, 0, 0);
    int deleted = net_request(fd);
    type = heard(mon, &h);
    got = get_action(fd, 1, &a);
    tap_ok(deleted == 0 && type == RTM_DELACTION && h.index[0] == 1 && got == -ENOENT,
           "test 1 deleted, heard, then not found (%d, type %d, %d)", deleted, type, got);

    /* Flush the rest: one notification counting two. */
    act_put(RTM_DELACTION, NLM_F_ROOT, "test", 0, 0, 0);
    int flushed = net_request(fd);
    type = heard(mon, &h);
    int got2 = get_action(fd, 2, &a);
    tap_ok(flushed == 0 && type == RTM_DELACTION && h.fcnt == 2 && got2 == -ENOENT,
           "the flush deletes 2 actions (%d, type %d, count %u, %d)", flushed, type, h.fcnt, got2);
    memset(&d, 0, sizeof d);
    act_put(RTM_GETACTION, 0, "test", 0, 0, 0);
    dumped = net_dump(fd, on_dumped, &d);
    tap_ok(dumped == 0 && d.count == 0, "an empty kind dumps nothing (%d, %d)", dumped, d.count);

    /* An unknown kind. */
    char text[128];
    act_put(RTM_NEWACTION, NLM_F_CREATE, "nosuch", 1, TC_ACT_OK_, 1);
    int unknown = net_request_ext(fd, NULL, 0, text, sizeof text);
    tap_ok(unknown == -ENOENT && !strcmp(text, "Failed to load TC action module"), "an unknown kind: \"%s\" (%d)",
           text, unknown);
    char log[4096] = "";
    int lf = open("/tmp/modprobe.log", O_RDONLY);
    if (lf >= 0) {
        ssize_t n = read(lf, log, sizeof log - 1);
        log[n > 0 ? n : 0] = 0;
        close(lf);
    }
    tap_ok(strstr(log, "act_nosuch") != NULL, "the module loader was asked for act_nosuch");
    close(mon);
    close(fd);
    return tap_done();
}
