/*
 * Run as /init: socket maps on the board (TAP), with the JIT on. The
 * programs of /sockmap.o (clang, --target=bpfeb) are loaded through the
 * object loader and each must come out JIT-compiled. Then, over lo with
 * TCP connections, UDP and AF_UNIX sockets:
 * - verdicts on received data redirect it to another socket's receive side
 *   (a socket array and a socket hash) or out through it;
 * - message verdicts pass, drop (the send fails with EACCES), cork 100
 *   bytes, limit a verdict to 4 bytes, redirect to a receive side and out
 *   through a socket found by key, and reshape what is sent (pop, push,
 *   pull);
 * - UDP datagrams and AF_UNIX data pass or go to a TCP socket;
 * - lookups give the sockets' cookies; closing a socket empties its slot;
 * - BPF_PROG_QUERY names the map's programs;
 * - sockets in states or of kinds a map does not take are refused, a
 *   redirect to a listener drops, and bad attach types, flags and indices
 *   are refused.
 * init exits with 0 when every check passed.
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
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "tap.h"

/* The trailing underscore keeps this name apart from SO_COOKIE, should a system header define that
   too. */
#define SO_COOKIE_ 57

/* Turns the -1 and errno of syscall() into one negative number, so the checks can compare a result
   directly with -ENOENT, -EBUSY and the like. Results of zero or more, such as new descriptors,
   pass through unchanged. */
static long raw_bpf(int cmd, bpf_attr *attr, unsigned int size)
{
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

/* Adapter to the callback form the object loader takes. These maps need nothing added to their
   attributes, so the call goes straight on and ctx, passed as 0 by load_all, is ignored. */
static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    return raw_bpf(cmd, attr, size);
}

/* The open has no O_CREAT, so a missing /proc entry is an error and no file is made in its place.
   A short write counts as failure as well. */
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
    /* The name must fit ifr_name with its terminator, as strcpy checks no length; the one caller
       passes "lo". */
    strcpy(ifr.ifr_name, name);
    int r = -1;
    /* The flags are read first because SIOCSIFFLAGS sets the whole word: IFF_UP has to be added to
       what is already there, or the other flags would be cleared. */
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        r = ioctl(ctl, SIOCSIFFLAGS, &ifr);
    }
    close(ctl);
    return r;
}

/* ---- The object ---- */

static struct bpf_elf_obj obj;
static char log_buf[65536];

static int prog_fd(const char *name)
{
    struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, name);
    return p ? p->fd : -1;
}

static int map_fd(const char *name)
{
    struct bpf_elf_map *m = bpf_elf_find_map(&obj, name);
    return m ? m->fd : -1;
}

/* Gives 0 both when the info call fails and when the program has no JIT image. load_all uses that
   as its test for compilation; the query checks later compare the id with what BPF_PROG_QUERY
   reports. */
static unsigned prog_id(int fd)
{
    struct bpf_prog_info info;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    memset(&info, 0, sizeof info);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof info;
    a.info.info = (uintptr_t)&info;
    if (raw_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a) < 0)
        return 0;
    return info.jited_prog_len ? info.id : 0;
}

/* Each program that a check later fetches through prog_fd has to be listed here, since load_all
   loads just these names. */
static const char *const prog_names[] = {
    "skb_to_ingress", "skb_to_egress", "skb_to_hash_ingress", "skb_mix",      "msg_pass",    "msg_drop",
    "msg_cork100",    "msg_apply4",    "msg_to_ingress",      "msg_to_hash_egress", "msg_reshape",
};

static int load_all(void)
{
    /* The || chain stops at the first step that fails, and obj.err then holds the text for the
       diagnostic. */
    if (bpf_elf_open_file(&obj, "/sockmap.o") || bpf_elf_create_maps(&obj, sys_bpf, 0) || bpf_elf_relocate(&obj)) {
        tap_diag("%s", obj.err);
        return -1;
    }
    for (unsigned i = 0; i < sizeof prog_names / sizeof prog_names[0]; i++) {
        struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, prog_names[i]);
        if (!p || bpf_elf_load_prog(&obj, p, sys_bpf, 0, log_buf, sizeof log_buf, 1)) {
            tap_diag("%s: %s", prog_names[i], p ? obj.err : "missing");
            size_t len = strlen(log_buf);
            /* A verifier log ends with the reason for the refusal, so a long one is cut to its
               last 600 characters. */
            tap_diag("%s", len > 600 ? log_buf + len - 600 : log_buf);
            return -1;
        }
        if (!prog_id(p->fd)) {
            tap_diag("%s: not JIT-compiled", prog_names[i]);
            return -1;
        }
    }
    return 0;
}

/* ---- Map calls ---- */

static int map_create(unsigned type, unsigned key_size, unsigned max_entries)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = type;
    a.map_create.key_size = key_size;
    /* Eight-byte values let a lookup return the 64-bit socket cookie. With four-byte values the
       kernel takes updates of a socket map but refuses lookups from user space. */
    a.map_create.value_size = 8;
    a.map_create.max_entries = max_entries;
    return (int)raw_bpf(BPF_MAP_CREATE, &a, sizeof a);
}

/* Puts the socket behind a descriptor under key. The checks pass flags 0 (through update),
   BPF_NOEXIST, BPF_EXIST and the invalid 3. */
static long update_key(int map, uint32_t key, int sock, uint64_t flags)
{
    /* The map's values are 8 bytes wide, so the descriptor is widened before its address is handed
       over; on a big-endian machine an int's address would put it in the wrong half. Going through
       unsigned keeps -1 at 0xffffffff, without sign bits in the upper half. */
    uint64_t value = (uint64_t)(unsigned)sock;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map;
    a.map_elem.key = (uintptr_t)&key;
    a.map_elem.value = (uintptr_t)&value;
    a.map_elem.flags = flags;
    return raw_bpf(BPF_MAP_UPDATE_ELEM, &a, sizeof a);
}

static long update(int map, uint32_t key, int sock) { return update_key(map, key, sock, 0); }

/* The cookie under key, or the lookup's error (as a negative number). */
static long long lookup(int map, uint32_t key)
{
    uint64_t value = 0;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map;
    a.map_elem.key = (uintptr_t)&key;
    a.map_elem.value = (uintptr_t)&value;
    long r = raw_bpf(BPF_MAP_LOOKUP_ELEM, &a, sizeof a);
    /* An update stores a descriptor but a lookup returns a cookie, so the two values are not
       comparable. Callers test for a result above 0 to tell a cookie from an error. */
    return r ? r : (long long)value;
}

static long remove_key(int map, uint32_t key)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map;
    a.map_elem.key = (uintptr_t)&key;
    return raw_bpf(BPF_MAP_DELETE_ELEM, &a, sizeof a);
}

/* For a socket map the target is the map itself, not a socket. A socket takes on the map's
   programs when it is entered, so the checks attach first and update afterwards. */
static long attach(int prog, int map, unsigned type)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_attach.target_fd = (unsigned)map;
    a.prog_attach.attach_bpf_fd = (unsigned)prog;
    a.prog_attach.attach_type = type;
    return raw_bpf(BPF_PROG_ATTACH, &a, sizeof a);
}

/* The query of one attach type: the count, the id in *id. */
static long query(int map, unsigned type, unsigned *id)
{
    uint32_t ids[2] = {0, 0};
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.query.target_fd = (unsigned)map;
    a.query.attach_type = type;
    a.query.prog_ids = (uintptr_t)ids;
    /* On the way in prog_cnt is the room in ids, on the way out the number of programs attached.
       With none attached the result is 0 and *id becomes 0, whatever the caller had in it. */
    a.query.prog_cnt = 2;
    long r = raw_bpf(BPF_PROG_QUERY, &a, sizeof a);
    *id = ids[0];
    return r ? r : (long)a.query.prog_cnt;
}

/* Returns 0 on failure. The comparisons with lookups either demand a positive lookup result or
   expect a value that cannot be 0, so a failed getsockopt does not pass for a match. */
static unsigned long long cookie_of(int fd)
{
    unsigned long long c = 0;
    socklen_t len = sizeof c;
    if (getsockopt(fd, SOL_SOCKET, SO_COOKIE_, &c, &len) != 0)
        return 0;
    return c;
}

/* ---- Sockets ---- */

static struct sockaddr_in lo_addr(unsigned port)
{
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static int tcp_listener(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = lo_addr(port);
    int one = 1;
    /* Lets the bind succeed although connections of an earlier run on the same port may still be
       in TIME_WAIT. */
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) || listen(fd, 8)) {
        tap_diag("listener on %u: %s", port, strerror(errno));
        return -1;
    }
    return fd;
}

/* A connection to the listener: the connecting side, the accepted side in
 * *server (-1 on failure). */
static int tcp_pair(int listener, unsigned port, int *server)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = lo_addr(port);
    *server = -1;
    /* One thread can play both sides: the kernel completes the handshake for a listening socket,
       so connect returns before accept is called. If connect fails, c may still be a valid
       descriptor, and the caller sees the failure by *server being -1. */
    if (c < 0 || connect(c, (struct sockaddr *)&a, sizeof a)) {
        tap_diag("connect to %u: %s", port, strerror(errno));
        return c;
    }
    *server = accept(listener, 0, 0);
    return c;
}

/* Two connections to one listener. */
struct pairs {
    int l, c1, s1, c2, s2;
};

static int make_pairs(struct pairs *p, unsigned port)
{
    /* No step is skipped when an earlier one fails, so all five fields are set in any case and
       close_pairs can follow a failed make_pairs. */
    p->l = tcp_listener(port);
    p->c1 = tcp_pair(p->l, port, &p->s1);
    p->c2 = tcp_pair(p->l, port, &p->s2);
    return p->l >= 0 && p->c1 >= 0 && p->s1 >= 0 && p->c2 >= 0 && p->s2 >= 0 ? 0 : -1;
}

/* Skips fields that are -1. A check that closes a socket itself must set its field to -1,
   otherwise the number would be closed a second time here, possibly after it was given to another
   file. */
static void close_pairs(struct pairs *p)
{
    int *fds[] = {&p->c1, &p->s1, &p->c2, &p->s2, &p->l};
    for (unsigned i = 0; i < 5; i++)
        if (*fds[i] >= 0) {
            close(*fds[i]);
            *fds[i] = -1;
        }
}

/* Reads until want bytes are there or ms pass without more: the count
 * read (buf is terminated). */
static int read_for(int fd, char *buf, int want, int ms)
{
    int got = 0;
    while (got < want) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN};
        if (poll(&pfd, 1, ms) <= 0)
            break;
        ssize_t n = recv(fd, buf + got, (size_t)(want - got), MSG_DONTWAIT);
        /* End of stream and errors end the loop too; the caller sees them as a count below want. */
        if (n <= 0)
            break;
        got += (int)n;
    }
    buf[got] = 0;
    return got;
}

/* Whether the socket stays without data for ms. */
static int quiet(int fd, int ms)
{
    char c;
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    /* MSG_PEEK leaves the data in place for a later read. A wakeup without data, such as end of
       stream, still counts as quiet, because recv then returns no bytes. */
    if (poll(&pfd, 1, ms) > 0 && recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0)
        return 0;
    return 1;
}

/* Returns the number of bytes taken, which can be less than the text's length, or the negative
   errno. The message verdict checks depend on both: a drop shows as -EACCES, a partly dropped send
   as a short count. */
static long send_text(int fd, const char *s)
{
    long r = send(fd, s, strlen(s), MSG_DONTWAIT);
    return r < 0 ? -errno : r;
}

/* Reads exactly the text, within a second. */
static int reads(int fd, const char *want)
{
    /* Texts can be up to 511 bytes long, leaving one for the terminator. Bytes beyond the wanted
       length stay queued in the socket. */
    static char buf[512];
    int n = read_for(fd, buf, (int)strlen(want), 1000);
    if (n != (int)strlen(want) || memcmp(buf, want, (size_t)n)) {
        tap_diag("read \"%s\" (%d bytes), wanted \"%s\"", buf, n, want);
        return 0;
    }
    return 1;
}

/* ---- The checks ---- */

static void check_skb_redirects(void)
{
    struct pairs p;
    int in = map_fd("skb_in_map");
    /* Data goes from c1 to its peer s1 at index 0, where the verdict runs on receipt, and should
       surface at s2, index 1, though s2 belongs to the other connection. */
    int ok = make_pairs(&p, 6001) == 0 && attach(prog_fd("skb_to_ingress"), in, BPF_SK_SKB_VERDICT) == 0 &&
             update(in, 0, p.s1) == 0 && update(in, 1, p.s2) == 0;
    tap_ok(ok, "socket array: an skb verdict redirecting to index 1's receive side, two accepted sockets in it");
    if (!ok)
        return;
    long n = send_text(p.c1, "hello, other side");
    int got = reads(p.s2, "hello, other side");
    /* The wait on s1 shows that the data was moved and not copied: its own receive queue must stay
       empty. */
    tap_ok(n == 17 && got && quiet(p.s1, 100), "data received by index 0 is read from index 1, none stays");
    n = send_text(p.c1, "one ");
    long n2 = send_text(p.c1, "two");
    tap_ok(n == 4 && n2 == 3 && reads(p.s2, "one two"), "more data keeps its order");

    /* The cookies: as the sockets report them, the same twice; an empty
     * slot has none. */
    long long k0 = lookup(in, 0), k1 = lookup(in, 1), k1b = lookup(in, 1);
    unsigned long long want0 = cookie_of(p.s1), want1 = cookie_of(p.s2);
    if (!tap_ok(k0 > 0 && (unsigned long long)k0 == want0 && (unsigned long long)k1 == want1 && k1b == k1 &&
                    k0 != k1 && lookup(in, 2) == -ENOENT,
                "lookups give each socket's cookie (SO_COOKIE), twice the same; an empty slot ENOENT"))
        tap_diag("lookups %lld %lld %lld, cookies %llu %llu, slot 2 %lld", k0, k1, k1b, want0, want1, lookup(in, 2));

    unsigned id = 0, none = 1;
    /* The second query covers an attach type with nothing attached: it must succeed with count 0,
       not fail. */
    long q = query(in, BPF_SK_SKB_VERDICT, &id);
    long q2 = query(in, BPF_SK_SKB_STREAM_VERDICT, &none);
    if (!tap_ok(q == 1 && id == prog_id(prog_fd("skb_to_ingress")) && q2 == 0,
                "BPF_PROG_QUERY: the skb verdict by its id, no stream verdict"))
        tap_diag("query %ld id %u (want %u), stream verdict %ld", q, id, prog_id(prog_fd("skb_to_ingress")), q2);

    /* The two verdict types exclude each other in one map, hence EBUSY. EOPNOTSUPP is the answer
       of a kernel built without stream parser support. Neither refused attach may disturb the skb
       verdict, which the next steps still use. */
    long busy = attach(prog_fd("skb_to_egress"), in, BPF_SK_SKB_STREAM_VERDICT);
    long parser = attach(prog_fd("skb_to_egress"), in, BPF_SK_SKB_STREAM_PARSER);
    if (!tap_ok(busy == -EBUSY && parser == -EOPNOTSUPP,
                "a stream verdict beside the skb verdict EBUSY; a stream parser EOPNOTSUPP"))
        tap_diag("stream verdict %ld, parser %ld", busy, parser);

    /* A listener is taken, but data redirected to it is dropped. */
    long lu = update(in, 1, p.l);
    /* The send still reports all 15 bytes, because the drop happens on the receiving side after
       TCP has taken the data. s2 is watched as well: the update replaced it at index 1. */
    n = send_text(p.c1, "to the listener");
    tap_ok(lu == 0 && n == 15 && quiet(p.s1, 200) && quiet(p.s2, 50),
           "a listening socket enters the map; data redirected to it is dropped");

    /* Closing a socket removes its entry. */
    close(p.s2);
    p.s2 = -1;
    /* Index 1 has held the listener since the last update, so closing s2 must leave the slot
       filled. Closing the listener is what empties it. */
    long long after_listener = lookup(in, 1);
    close(p.l);
    p.l = -1;
    long long gone = lookup(in, 1);
    close(p.s1);
    p.s1 = -1;
    long long gone0 = lookup(in, 0);
    if (!tap_ok(after_listener > 0 && gone == -ENOENT && gone0 == -ENOENT,
                "closing a mapped socket empties its slot"))
        tap_diag("%lld %lld %lld", after_listener, gone, gone0);
    close_pairs(&p);
}

static void check_skb_egress_and_hash(void)
{
    struct pairs p;
    int out = map_fd("skb_out_map");
    /* Here index 1 is an exit: the data s1 receives is sent by s2 over its own connection and
       arrives at c2, not in s2's receive queue. */
    int ok = make_pairs(&p, 6002) == 0 && attach(prog_fd("skb_to_egress"), out, BPF_SK_SKB_STREAM_VERDICT) == 0 &&
             update(out, 0, p.s1) == 0 && update(out, 1, p.s2) == 0;
    /* After a failed setup nothing is sent, and the && chain below stops at ok, so no time is
       spent waiting for data. */
    long n = ok ? send_text(p.c1, "forwarded") : -1;
    tap_ok(ok && n == 9 && reads(p.c2, "forwarded") && quiet(p.s1, 50),
           "a stream verdict sends data received by index 0 out through index 1, to its peer");
    close_pairs(&p);

    int h = map_fd("skb_hash");
    /* The keys are 1 and 7 rather than neighbouring indices: a hash finds its sockets by key
       value, where the array uses positions. */
    ok = make_pairs(&p, 6003) == 0 && attach(prog_fd("skb_to_hash_ingress"), h, BPF_SK_SKB_VERDICT) == 0 &&
         update(h, 1, p.s1) == 0 && update(h, 7, p.s2) == 0;
    n = ok ? send_text(p.c1, "by key seven") : -1;
    tap_ok(ok && n == 12 && reads(p.s2, "by key seven") && quiet(p.s1, 50),
           "socket hash: data received by key 1's socket is read from key 7's");
    long long k = lookup(h, 7);
    long long missing = lookup(h, 9);
    unsigned id = 0;
    long q = query(h, BPF_SK_SKB_VERDICT, &id);
    /* The cast is harmless for errors: a negative result becomes a huge number that equals no
       cookie, so the comparison fails. */
    if (!tap_ok((unsigned long long)k == cookie_of(p.s2) && missing == -ENOENT && q == 1 &&
                    id == prog_id(prog_fd("skb_to_hash_ingress")),
                "the hash's lookup by key gives the cookie, a missing key ENOENT; the query names its verdict"))
        tap_diag("%lld %lld query %ld id %u", k, missing, q, id);
    close(p.s2);
    p.s2 = -1;
    /* Key 1 is looked up too, since a removal that emptied more than the closed socket's element
       would otherwise go unseen. */
    tap_ok(lookup(h, 7) == -ENOENT && lookup(h, 1) > 0, "closing key 7's socket removes its element only");
    close_pairs(&p);
}

/* A map of its own with a message program attached, and c1 in it. */
static int msg_setup(struct pairs *p, unsigned port, const char *prog, int *map)
{
    *map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 4);
    /* A message verdict runs when a socket in the map sends, so the connecting side c1 is entered,
       unlike the skb checks, which enter the receiving side. */
    if (*map < 0 || make_pairs(p, port) || attach(prog_fd(prog), *map, BPF_SK_MSG_VERDICT))
        return -1;
    return (int)update(*map, 0, p->c1);
}

static void check_msg_verdicts(void)
{
    struct pairs p;
    int m;
    int ok = msg_setup(&p, 6010, "msg_pass", &m) == 0;
    long n = ok ? send_text(p.c1, "through") : -1;
    unsigned id = 0;
    long q = query(m, BPF_SK_MSG_VERDICT, &id);
    tap_ok(ok && n == 7 && reads(p.s1, "through") && q == 1 && id == prog_id(prog_fd("msg_pass")),
           "a message verdict of pass: the data goes out; the query names the program");
    close_pairs(&p);
    close(m);

    ok = msg_setup(&p, 6011, "msg_drop", &m) == 0;
    n = ok ? send_text(p.c1, "refused") : -1;
    /* The verdict runs inside the sender's own send call, so a drop is reported there at once, in
       contrast to the silent drop of redirected skb data. */
    if (!tap_ok(ok && n == -EACCES && quiet(p.s1, 200), "a verdict of drop: the send fails with EACCES, nothing sent"))
        tap_diag("send %ld", n);
    close_pairs(&p);
    close(m);

    ok = msg_setup(&p, 6012, "msg_cork100", &m) == 0;
    /* The arrays have one byte more than the 60 letters because send_text measures them with
       strlen; all has room for 120 bytes and the terminator of read_for. */
    char a[61], b[61], all[130];
    memset(a, 'a', 60);
    memset(b, 'b', 60);
    a[60] = b[60] = 0;
    n = ok ? send_text(p.c1, a) : -1;
    /* This must come before the second send. 60 bytes are under the cork of 100 and stay back
       although the send reports them as taken; the second send makes 120 and releases everything. */
    int held = quiet(p.s1, 200);
    long n2 = send_text(p.c1, b);
    int got = read_for(p.s1, all, 120, 1000);
    if (!tap_ok(ok && n == 60 && held && n2 == 60 && got == 120 && memcmp(all, a, 60) == 0 &&
                    memcmp(all + 60, b, 60) == 0,
                "cork 100: the first 60 bytes wait, both sends leave together"))
        tap_diag("sends %ld %ld, held %d, read %d", n, n2, held, got);
    close_pairs(&p);
    close(m);

    ok = msg_setup(&p, 6013, "msg_apply4", &m) == 0;
    n = ok ? send_text(p.c1, "abcdxyz") : -1;
    /* The first verdict passes "abcd", so that send returns 4. The next one drops 4 bytes: "xyz"
       uses up three and the "e" here is the fourth. Then "fgh" passes, this send returns 3, and
       the peer reads "abcdfgh". */
    n2 = send_text(p.c1, "efgh");
    got = reads(p.s1, "abcdfgh");
    if (!tap_ok(ok && n == 4 && n2 == 3 && got,
                "apply 4 bytes: \"abcd\" passes, the drop covers \"xyz\" and the next send's first byte"))
        tap_diag("sends %ld %ld", n, n2);
    close_pairs(&p);
    close(m);

    ok = msg_setup(&p, 6014, "msg_reshape", &m) == 0;
    /* The count is only required to be positive, as the program changes the message on its way;
       what counts is the text received. Of the original letters a, d, g and h remain. */
    n = ok ? send_text(p.c1, "abcdefgh") : -1;
    tap_ok(ok && n > 0 && reads(p.s1, "<>ad[]gh"),
           "pop, push and pull: \"abcdefgh\" is received as \"<>ad[]gh\"");
    close_pairs(&p);
    close(m);
}

static void check_msg_redirects(void)
{
    struct pairs p;
    int in = map_fd("msg_in_map");
    /* Both entries are connecting sockets. What c1 sends lands in c2's receive queue as if c2's
       peer had sent it, and c1's real peer s1 gets nothing. */
    int ok = make_pairs(&p, 6020) == 0 && attach(prog_fd("msg_to_ingress"), in, BPF_SK_MSG_VERDICT) == 0 &&
             update(in, 0, p.c1) == 0 && update(in, 1, p.c2) == 0;
    long n = ok ? send_text(p.c1, "to c2 itself") : -1;
    tap_ok(ok && n == 12 && reads(p.c2, "to c2 itself") && quiet(p.s1, 100),
           "a message redirected to index 1's receive side is read there, nothing on the wire");
    close_pairs(&p);

    int h = map_fd("msg_hash");
    /* Key 7 holds the accepted socket s2, which sends the message over its connection, so it is
       read at c2. Reading at s2 itself would mean a redirect to the receive side instead. */
    ok = make_pairs(&p, 6021) == 0 && attach(prog_fd("msg_to_hash_egress"), h, BPF_SK_MSG_VERDICT) == 0 &&
         update(h, 1, p.c1) == 0 && update(h, 7, p.s2) == 0;
    n = ok ? send_text(p.c1, "via key 7") : -1;
    tap_ok(ok && n == 9 && reads(p.c2, "via key 7") && quiet(p.s1, 100),
           "a message redirected out through key 7's socket reaches its peer");
    close_pairs(&p);
}

static void check_udp_and_unix(void)
{
    struct pairs p;
    int m = map_fd("mix_map");
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in ua = lo_addr(6030);
    int sv[2] = {-1, -1};
    /* make_pairs stands first in the chain so that p is filled in whatever fails later, as
       close_pairs at the end reads it. The UDP socket has to be bound before it is entered;
       check_refused shows an unbound one being turned away. */
    int ok = make_pairs(&p, 6031) == 0 && udp >= 0 && bind(udp, (struct sockaddr *)&ua, sizeof ua) == 0 &&
             socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && attach(prog_fd("skb_mix"), m, BPF_SK_SKB_VERDICT) == 0;
    long u = ok ? update(m, 0, udp) : -1;
    long t = ok ? update(m, 1, p.s1) : -1;
    /* The end that receives is entered: what is written to sv[0] arrives at sv[1], where the
       verdict runs. */
    long x = ok ? update(m, 2, sv[1]) : -1;
    if (!tap_ok(ok && u == 0 && t == 0 && x == 0, "a bound UDP socket, a TCP socket and an AF_UNIX stream socket enter"))
        tap_diag("udp %ld tcp %ld unix %ld", u, t, x);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    long s1 = sendto(tx, "pass me", 7, 0, (struct sockaddr *)&ua, sizeof ua);
    int got = reads(udp, "pass me");
    tap_ok(s1 == 7 && got, "a UDP datagram the verdict passes is read from the UDP socket");
    /* The same program now picks the other way: skb_mix passed the datagram before and redirects
       this one to index 1. The UDP socket must stay quiet, or the datagram was delivered twice or
       not redirected. */
    long s2 = sendto(tx, "over udp", 8, 0, (struct sockaddr *)&ua, sizeof ua);
    got = reads(p.s1, "over udp");
    tap_ok(s2 == 8 && got && quiet(udp, 100), "a UDP datagram redirected to the TCP socket's receive side");
    long long kc = lookup(m, 0);
    tap_ok(kc > 0 && (unsigned long long)kc == cookie_of(udp), "the UDP entry's lookup gives its cookie");
    long w1 = write(sv[0], "punix", 5);
    got = reads(sv[1], "punix");
    long w2 = write(sv[0], "unix to tcp", 11);
    int got2 = reads(p.s1, "unix to tcp");
    tap_ok(w1 == 5 && got && w2 == 11 && got2 && quiet(sv[1], 100),
           "AF_UNIX stream data passed to the socket, and redirected to the TCP socket");
    close(udp);
    close(sv[1]);
    /* The mapped ends are closed while sv[0] and the TCP socket are still open, so slot 1 must
       keep its entry when slots 0 and 2 lose theirs. */
    long long e0 = lookup(m, 0), e2 = lookup(m, 2);
    if (!tap_ok(e0 == -ENOENT && e2 == -ENOENT && lookup(m, 1) > 0, "closing the UDP and AF_UNIX sockets empties their slots"))
        tap_diag("%lld %lld", e0, e2);
    close(sv[0]);
    close(tx);
    close_pairs(&p);
}

static void check_refused(void)
{
    int m = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 4);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    int raw = socket(AF_INET, SOCK_RAW, 255);
    int un[2] = {-1, -1};
    int us = socket(AF_UNIX, SOCK_STREAM, 0);
    int pipefd[2] = {-1, -1};
    int ok = m >= 0 && pipe(pipefd) == 0;
    /* All five updates aim at index 0. A refused one leaves the slot empty, so none depends on the
       result of another. */
    long r_tcp = update(m, 0, tcp), r_udp = update(m, 0, udp), r_raw = update(m, 0, raw),
         r_unix = update(m, 0, us), r_pipe = update(m, 0, pipefd[0]);
    if (!tap_ok(ok && r_tcp == -EOPNOTSUPP && r_udp == -EOPNOTSUPP && r_raw == -EOPNOTSUPP &&
                    r_unix == -EOPNOTSUPP && r_pipe == -ENOTSOCK,
                "refused: an unconnected TCP socket, an unbound UDP socket, a raw socket and an unconnected "
                "AF_UNIX stream socket EOPNOTSUPP; a pipe ENOTSOCK"))
        tap_diag("tcp %ld udp %ld raw %ld unix %ld pipe %ld", r_tcp, r_udp, r_raw, r_unix, r_pipe);
    /* A socketpair is connected from the start, which makes its ends acceptable where the lone
       AF_UNIX socket above was not. */
    int have_pair = socketpair(AF_UNIX, SOCK_STREAM, 0, un) == 0;
    /* The valid values are BPF_ANY (0), BPF_NOEXIST (1) and BPF_EXIST (2), so 3 is the first
       beyond them. */
    long flags = update_key(m, 0, un[0], 3);
    /* With 4 entries the indices run from 0 to 3, so this takes the last one. It also fills the
       slot that the BPF_NOEXIST update needs to find occupied, so it has to come first. */
    long last = update(m, 3, un[0]);
    long over = update(m, 4, un[0]);
    long exist = update_key(m, 3, un[1], BPF_NOEXIST);
    long absent = update_key(m, 2, un[1], BPF_EXIST);
    /* The same index out of range gives a different error here than on update: EINVAL, not E2BIG. */
    long del = remove_key(m, 4);
    if (!tap_ok(have_pair && flags == -EINVAL && last == 0 && over == -E2BIG && exist == -EEXIST && absent == -ENOENT &&
                    del == -EINVAL,
                "flags 3 EINVAL; index 3 taken, 4 E2BIG; NOEXIST on a full slot EEXIST, EXIST on an empty one "
                "ENOENT; deleting index 4 EINVAL"))
        tap_diag("%ld %ld %ld %ld %ld %ld", flags, last, over, exist, absent, del);
    close(tcp);
    close(udp);
    if (raw >= 0)
        close(raw);
    close(us);
    close(un[0]);
    close(un[1]);
    close(pipefd[0]);
    close(pipefd[1]);
    close(m);
}

int main(void)
{
    /* The plan is the sum of 2 checks here, 8 and 4 for the skb verdicts, 5 and 2 for the message
       verdicts, 6 for UDP and AF_UNIX and 2 for the refusals: 29. Adding or removing a tap_ok
       means changing it. */
    tap_plan(29);
    tap_timeout(60);
    /* Has to come before the write below, which needs /proc/sys. The result is not tested here;
       without /proc the write fails and the first check reports it. */
    mount("proc", "/proc", "proc", 0, 0);
    /* The knob must be set before load_all, because programs are compiled when they are loaded and
       load_all rejects one without a JIT image. lo has to be up before the checks open
       connections. */
    tap_ok(write_file("/proc/sys/net/core/bpf_jit_enable", "1\n") == 0 && if_up("lo") == 0,
           "the JIT knob is on, lo up");
    if (!tap_ok(load_all() == 0, "the socket maps and the programs of /sockmap.o load, each JIT-compiled"))
        return tap_done();
    check_skb_redirects();
    check_skb_egress_and_hash();
    check_msg_verdicts();
    check_msg_redirects();
    check_udp_and_unix();
    check_refused();
    return tap_done();
}
