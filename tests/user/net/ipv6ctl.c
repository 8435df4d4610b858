/*
 * Network group "ipv6ctl", run as /init: IPv6 reassembly limits and the
 * segment routing and IOAM controls. Over lo with its MTU lowered to 1280,
 * a 3000-byte UDPv6 datagram to ::1 leaves in fragments and arrives whole;
 * with both ip6frag thresholds at 0 it is lost (a datagram that fits still
 * arrives), and with the thresholds restored it arrives again. The "SEG6"
 * and "IOAM6" generic-netlink families, found by name: the tunnel source
 * set is the one read back, one missing or of the wrong size is refused;
 * IOAM namespaces and schemas are added, tied, dumped with their data and
 * deleted, with the errors of duplicates, unknown ids and a schema id wider
 * than 24 bits; a dump of 1000 namespaces gives each once; uid 65534 is
 * refused every command with EPERM. Reported in TAP.
 */
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "netcheck.h"
#include "orvek/seg6_ioam6_abi.h"

enum { PORT = 7100, LO_MTU = 1280, BIG = 3000 };

static unsigned char out_buf[BIG], in_buf[BIG + 1];

/* ---- Reassembly thresholds ---- */

/* Sends n bytes from a fresh socket to ::1 and waits up to a second for
   them on another: whether they arrived whole. */
static int arrives(size_t n)
{
    int rx = socket(AF_INET6, SOCK_DGRAM, 0);
    int tx = socket(AF_INET6, SOCK_DGRAM, 0);
    struct timeval tv = {1, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in6 at = {.sin6_family = AF_INET6, .sin6_port = htons(PORT), .sin6_addr = IN6ADDR_LOOPBACK_INIT};
    int ok = 0;
    if (rx >= 0 && tx >= 0 && bind(rx, (struct sockaddr *)&at, sizeof at) == 0) {
        for (size_t i = 0; i < n; i++)
            out_buf[i] = (unsigned char)(i * 7 + n);
        ssize_t sent = sendto(tx, out_buf, n, 0, (struct sockaddr *)&at, sizeof at);
        ssize_t got = recv(rx, in_buf, sizeof in_buf, 0);
        ok = sent == (ssize_t)n && got == (ssize_t)n && !memcmp(in_buf, out_buf, n);
    }
    close(tx);
    close(rx);
    return ok;
}

/* A packet socket on lo that sees the IPv6 packets it carries. */
static int lo_watch(void)
{
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(0x86dd));
    if (fd < 0)
        return -1;
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x86dd);
    ll.sll_ifindex = (int)if_nametoindex("lo");
    if (bind(fd, (struct sockaddr *)&ll, sizeof ll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The fragments (next header 44) lo received since the last call, or -1
   when one was larger than the MTU. */
static int fragments_seen(int fd)
{
    static unsigned char frame[2048];
    int count = 0;
    ssize_t n;
    struct sockaddr_ll from;
    socklen_t len = sizeof from;
    while ((n = recvfrom(fd, frame, sizeof frame, MSG_DONTWAIT, (struct sockaddr *)&from, &len)) >= 0) {
        len = sizeof from;
        if (from.sll_pkttype == PACKET_OUTGOING || n < 40 || frame[6] != 44)
            continue;
        if (n > LO_MTU)
            return -1;
        count++;
    }
    return count;
}

static void thresholds(void)
{
    const char *high_path = "/proc/sys/net/ipv6/ip6frag_high_thresh";
    const char *low_path = "/proc/sys/net/ipv6/ip6frag_low_thresh";
    int lo = net_lo_ready();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = LO_MTU;
    int mtu = net_ifreq(SIOCSIFMTU, "lo", &ifr);
    int watch = lo_watch();
    fragments_seen(watch);
    int before = arrives(BIG);
    /* 3008 bytes after the IPv6 header, 1232 to a fragment: three. */
    int frags = fragments_seen(watch);
    close(watch);
    tap_ok(lo == 0 && mtu == 0 && before && frags == 3,
           "lo at MTU 1280: a 3000-byte UDPv6 datagram arrives, carried in fragments (%d, %d, %d, %d fragments)", lo,
           mtu, before, frags);

    char high[32], low[32];
    snprintf(high, sizeof high, "%s", net_slurp(high_path));
    snprintf(low, sizeof low, "%s", net_slurp(low_path));
    /* The low threshold may not exceed the high one: lowered first, raised
       last. */
    int el = net_write_file(low_path, "0\n");
    int eh = net_write_file(high_path, "0\n");
    int zero = !strcmp(net_slurp(high_path), "0\n") && !strcmp(net_slurp(low_path), "0\n");
    int lost = !arrives(BIG);
    int small = arrives(LO_MTU - 40 - 8);
    tap_ok(el == 0 && eh == 0 && zero && lost && small,
           "both ip6frag thresholds at 0: the fragmented datagram is lost, one that fits arrives (%d, %d, %d, %d, %d)",
           el, eh, zero, lost, small);

    int rh = net_write_file(high_path, high);
    int rl = net_write_file(low_path, low);
    int kept = !strcmp(net_slurp(high_path), high) && high[0] != '0';
    int after = arrives(BIG);
    tap_ok(rh == 0 && rl == 0 && kept && after, "thresholds restored (high %.*s): the datagram arrives again (%d, %d, %d)",
           (int)strcspn(high, "\n"), high, rh, rl, after);
    ifr.ifr_mtu = 65536;
    net_ifreq(SIOCSIFMTU, "lo", &ifr);
}

/* ---- Generic netlink ---- */

static void family_id_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == CTRL_ATTR_FAMILY_ID && len == 2)
        memcpy(arg, data, 2);
}

/* The id of the family of that name, or a negative error. */
static int family_id(int fd, const char *name)
{
    struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
    net_put_hdr(GENL_ID_CTRL, NLM_F_REQUEST, &g, sizeof g);
    net_put_attr(CTRL_ATTR_FAMILY_NAME, name, (uint16_t)(strlen(name) + 1));
    struct nlmsghdr *h;
    int err = net_get(fd, GENL_ID_CTRL, 24, &h);
    if (err)
        return err;
    uint16_t id = 0;
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, family_id_attr, &id);
    return id ? id : -EPROTO;
}

static void put_cmd(uint16_t family, uint8_t cmd)
{
    struct genlmsghdr g = {cmd, 1, 0};
    net_put_hdr(family, NLM_F_REQUEST, &g, sizeof g);
}

static const struct in6_addr tun_src = {{{0x20, 0x01, 0x0d, 0xb8, 0, 0x5e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}}};

/* SEG6_CMD_SET_TUNSRC of addr (len bytes of it; none when len is 0):
   the acknowledged error. */
static int set_tunsrc(int fd, uint16_t seg6, const void *addr, uint16_t len)
{
    put_cmd(seg6, SEG6_CMD_SET_TUNSRC);
    if (len)
        net_put_attr(SEG6_ATTR_DST, addr, len);
    return net_request(fd);
}

static void dst_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == SEG6_ATTR_DST && len == 16)
        memcpy(arg, data, 16);
}

/* SEG6_CMD_GET_TUNSRC: 0 with the address in *out, or the error. */
static int get_tunsrc(int fd, uint16_t seg6, struct in6_addr *out)
{
    memset(out, 0xee, sizeof *out);
    put_cmd(seg6, SEG6_CMD_GET_TUNSRC);
    struct nlmsghdr *h;
    int err = net_get(fd, seg6, 20 + 20, &h);
    if (err)
        return err;
    if (((struct genlmsghdr *)(h + 1))->cmd != SEG6_CMD_GET_TUNSRC)
        return -EPROTO;
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, dst_attr, out);
    return 0;
}

static void seg6_checks(int fd, uint16_t seg6)
{
    struct in6_addr got;
    int e0 = get_tunsrc(fd, seg6, &got);
    int unset = e0 == 0 && IN6_IS_ADDR_UNSPECIFIED(&got);
    int set = set_tunsrc(fd, seg6, &tun_src, 16);
    int e1 = get_tunsrc(fd, seg6, &got);
    tap_ok(unset && set == 0 && e1 == 0 && !memcmp(&got, &tun_src, 16),
           "SEG6: the tunnel source starts as ::; SET_TUNSRC 2001:db8:5e::42, GET_TUNSRC returns it (%d, %d, %d)", e0,
           set, e1);
    int none = set_tunsrc(fd, seg6, NULL, 0);
    int shortl = set_tunsrc(fd, seg6, &tun_src, 8);
    int e2 = get_tunsrc(fd, seg6, &got);
    /* An address of 8 bytes is outside the attribute's size range. */
    tap_ok(none == -EINVAL && shortl == -ERANGE && e2 == 0 && !memcmp(&got, &tun_src, 16),
           "SEG6: SET_TUNSRC without an address: EINVAL; with 8 bytes: ERANGE; the source kept (%d, %d)", none,
           shortl);
}

enum { NS_ID = 123, SC_ID = 777 };
static const uint32_t ns_data = 0xdeadbeef;
static const uint64_t ns_wide = 0x0102030405060708ull;

static int add_ns(int fd, uint16_t ioam, uint16_t id)
{
    put_cmd(ioam, IOAM6_CMD_ADD_NAMESPACE);
    net_put_attr(IOAM6_ATTR_NS_ID, &id, 2);
    net_put_attr(IOAM6_ATTR_NS_DATA, &ns_data, 4);
    net_put_attr(IOAM6_ATTR_NS_DATA_WIDE, &ns_wide, 8);
    return net_request(fd);
}

static int add_sc(int fd, uint16_t ioam, uint32_t id)
{
    put_cmd(ioam, IOAM6_CMD_ADD_SCHEMA);
    net_put_attr(IOAM6_ATTR_SC_ID, &id, 4);
    net_put_attr(IOAM6_ATTR_SC_DATA, "abcdef", 6);
    return net_request(fd);
}

static int del_ns(int fd, uint16_t ioam, uint16_t id)
{
    put_cmd(ioam, IOAM6_CMD_DEL_NAMESPACE);
    net_put_attr(IOAM6_ATTR_NS_ID, &id, 2);
    return net_request(fd);
}

static int del_sc(int fd, uint16_t ioam, uint32_t id)
{
    put_cmd(ioam, IOAM6_CMD_DEL_SCHEMA);
    net_put_attr(IOAM6_ATTR_SC_ID, &id, 4);
    return net_request(fd);
}

static int set_schema(int fd, uint16_t ioam, uint16_t ns, uint32_t sc)
{
    put_cmd(ioam, IOAM6_CMD_NS_SET_SCHEMA);
    net_put_attr(IOAM6_ATTR_NS_ID, &ns, 2);
    net_put_attr(IOAM6_ATTR_SC_ID, &sc, 4);
    return net_request(fd);
}

/* What a dump record carried (-1: absent). */
struct record {
    int cmd;
    long ns_id, sc_id;
    uint32_t data;
    int has_data, has_wide;
    uint64_t wide;
    unsigned char sc_data[16];
    int sc_len;
};

struct dumped {
    int count;
    struct record r; /* the first record */
};

static void record_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct record *r = arg;
    uint16_t u16;
    uint32_t u32;
    if (type == IOAM6_ATTR_NS_ID && len == 2) {
        memcpy(&u16, data, 2);
        r->ns_id = u16;
    } else if (type == IOAM6_ATTR_SC_ID && len == 4) {
        memcpy(&u32, data, 4);
        r->sc_id = u32;
    } else if (type == IOAM6_ATTR_NS_DATA && len == 4) {
        memcpy(&r->data, data, 4);
        r->has_data = 1;
    } else if (type == IOAM6_ATTR_NS_DATA_WIDE && len == 8) {
        memcpy(&r->wide, data, 8);
        r->has_wide = 1;
    } else if (type == IOAM6_ATTR_SC_DATA && len <= sizeof r->sc_data) {
        memcpy(r->sc_data, data, len);
        r->sc_len = (int)len;
    }
}

static void on_record(const struct nlmsghdr *h, void *arg)
{
    struct dumped *d = arg;
    if (d->count++)
        return;
    memset(&d->r, 0, sizeof d->r);
    d->r.ns_id = d->r.sc_id = -1;
    d->r.sc_len = -1;
    d->r.cmd = ((const struct genlmsghdr *)(h + 1))->cmd;
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, record_attr, &d->r);
}

/* A dump of that command: the number of records (the first in *d), or the
   error. */
static int dump(int fd, uint16_t ioam, uint8_t cmd, struct dumped *d)
{
    memset(d, 0, sizeof *d);
    put_cmd(ioam, cmd);
    return net_dump(fd, on_record, d);
}

static void ioam6_checks(int fd, uint16_t ioam)
{
    int ns = add_ns(fd, ioam, NS_ID);
    int again = add_ns(fd, ioam, NS_ID);
    int sc = add_sc(fd, ioam, SC_ID);
    int sc_again = add_sc(fd, ioam, SC_ID);
    int wide = add_sc(fd, ioam, IOAM6_MAX_SCHEMA_ID + 1);
    tap_ok(ns == 0 && again == -EEXIST && sc == 0 && sc_again == -EEXIST && wide == -EINVAL,
           "IOAM6: namespace 123 and schema 777 added; again: EEXIST; schema id 0x1000000: EINVAL (%d, %d, %d, %d, %d)",
           ns, again, sc, sc_again, wide);

    int tie = set_schema(fd, ioam, NS_ID, SC_ID);
    int no_ns = set_schema(fd, ioam, NS_ID + 1, SC_ID);
    int no_sc = set_schema(fd, ioam, NS_ID, SC_ID + 1);
    tap_ok(tie == 0 && no_ns == -ENOENT && no_sc == -ENOENT,
           "IOAM6: NS_SET_SCHEMA ties them; an unknown namespace or schema: ENOENT (%d, %d, %d)", tie, no_ns, no_sc);

    struct dumped d;
    int n = dump(fd, ioam, IOAM6_CMD_DUMP_NAMESPACES, &d);
    tap_ok(n == 1 && d.r.cmd == IOAM6_CMD_DUMP_NAMESPACES && d.r.ns_id == NS_ID && d.r.has_data &&
               d.r.data == ns_data && d.r.has_wide && d.r.wide == ns_wide && d.r.sc_id == SC_ID,
           "IOAM6: the namespace dump gives 123 with its data, wide data and schema 777 (%d, id %ld, schema %ld)", n,
           d.r.ns_id, d.r.sc_id);
    n = dump(fd, ioam, IOAM6_CMD_DUMP_SCHEMAS, &d);
    tap_ok(n == 1 && d.r.cmd == IOAM6_CMD_DUMP_SCHEMAS && d.r.sc_id == SC_ID && d.r.sc_len == 8 &&
               !memcmp(d.r.sc_data, "abcdef\0\0", 8) && d.r.ns_id == NS_ID,
           "IOAM6: the schema dump gives 777 with its data padded to 8 bytes and namespace 123 (%d, id %ld, length %d)",
           n, d.r.sc_id, d.r.sc_len);

    int dsc = del_sc(fd, ioam, SC_ID);
    n = dump(fd, ioam, IOAM6_CMD_DUMP_NAMESPACES, &d);
    int untied = n == 1 && d.r.ns_id == NS_ID && d.r.sc_id == -1;
    int dns = del_ns(fd, ioam, NS_ID);
    int dns2 = del_ns(fd, ioam, NS_ID);
    int dsc2 = del_sc(fd, ioam, SC_ID);
    int nns = dump(fd, ioam, IOAM6_CMD_DUMP_NAMESPACES, &d);
    int nsc = dump(fd, ioam, IOAM6_CMD_DUMP_SCHEMAS, &d);
    tap_ok(dsc == 0 && untied && dns == 0 && dns2 == -ENOENT && dsc2 == -ENOENT && nns == 0 && nsc == 0,
           "IOAM6: deleting the schema unties the namespace; both deleted, again: ENOENT; the dumps are empty "
           "(%d, %d, %d, %d, %d, %d, %d)",
           dsc, untied, dns, dns2, dsc2, nns, nsc);
}

/* Enough namespaces that their dump (about 50 bytes a record) spans
   several of the kernel's dump messages. */
enum { MANY_FIRST = 1000, MANY = 1000 };
static unsigned char many_seen[MANY];
static int many_batches; /* the receives the dump took */

static void on_many(const struct nlmsghdr *h, void *arg)
{
    struct record r;
    memset(&r, 0, sizeof r);
    r.ns_id = -1;
    /* Each receive puts its first message at the start of the buffer. */
    many_batches += (const unsigned char *)h == net_rbuf;
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, record_attr, &r);
    if (r.ns_id >= MANY_FIRST && r.ns_id < MANY_FIRST + MANY && r.has_data && r.data == ns_data)
        many_seen[r.ns_id - MANY_FIRST]++;
    else
        ++*(int *)arg;
}

static void long_dump(int fd, uint16_t ioam)
{
    int added = 0, deleted = 0, stray = 0;
    for (int i = 0; i < MANY; i++)
        added += add_ns(fd, ioam, (uint16_t)(MANY_FIRST + i)) == 0;
    /* The namespace table grows in work of its own after the inserts; a
     * walk across a growth starts again and may see a namespace twice, as
     * the table's walkers are specified to. Let the growth finish first, so
     * that the dump walks a table at rest. */
    usleep(300000);
    memset(many_seen, 0, sizeof many_seen);
    many_batches = 0;
    put_cmd(ioam, IOAM6_CMD_DUMP_NAMESPACES);
    int n = net_dump(fd, on_many, &stray);
    int once = 0;
    for (int i = 0; i < MANY; i++)
        once += many_seen[i] == 1;
    for (int i = 0; i < MANY; i++)
        deleted += del_ns(fd, ioam, (uint16_t)(MANY_FIRST + i)) == 0;
    tap_ok(added == MANY && n == MANY && once == MANY && stray == 0 && deleted == MANY && many_batches > 1,
           "IOAM6: 1000 namespaces dumped across several messages, each exactly once (%d added, %d records, %d once, "
           "%d stray, %d deleted, %d messages)",
           added, n, once, stray, deleted, many_batches);
}

/* Each command run by a child as uid and gid 65534: a bit per command
   refused with EPERM, or -1 when the child could not run them. */
static int as_nobody(uint16_t seg6, uint16_t ioam)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(255);
        int fd = net_nl_socket(NETLINK_GENERIC);
        if (fd < 0)
            _exit(254);
        struct in6_addr got;
        struct dumped d;
        int bits = 0;
        bits |= (set_tunsrc(fd, seg6, &tun_src, 16) == -EPERM) << 0;
        bits |= (get_tunsrc(fd, seg6, &got) == -EPERM) << 1;
        bits |= (add_ns(fd, ioam, NS_ID) == -EPERM) << 2;
        bits |= (add_sc(fd, ioam, SC_ID) == -EPERM) << 3;
        bits |= (dump(fd, ioam, IOAM6_CMD_DUMP_NAMESPACES, &d) == -EPERM) << 4;
        bits |= (dump(fd, ioam, IOAM6_CMD_DUMP_SCHEMAS, &d) == -EPERM) << 5;
        bits |= (del_ns(fd, ioam, NS_ID) == -EPERM) << 6;
        _exit(bits);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(void)
{
    tap_plan(13);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group ipv6ctl");

    thresholds();

    int fd = net_nl_socket(NETLINK_GENERIC);
    int seg6 = family_id(fd, "SEG6");
    int ioam = family_id(fd, "IOAM6");
    tap_ok(seg6 > GENL_ID_CTRL && ioam > GENL_ID_CTRL && seg6 != ioam,
           "\"SEG6\" and \"IOAM6\" found by name (ids %d, %d)", seg6, ioam);
    if (seg6 < 0)
        seg6 = 0;
    if (ioam < 0)
        ioam = 0;
    seg6_checks(fd, (uint16_t)seg6);
    ioam6_checks(fd, (uint16_t)ioam);
    long_dump(fd, (uint16_t)ioam);

    /* A namespace the unprivileged child might delete, had it the right. */
    int ns = add_ns(fd, (uint16_t)ioam, NS_ID);
    int bits = as_nobody((uint16_t)seg6, (uint16_t)ioam);
    struct in6_addr got;
    int e = get_tunsrc(fd, (uint16_t)seg6, &got);
    struct dumped d;
    int n = dump(fd, (uint16_t)ioam, IOAM6_CMD_DUMP_NAMESPACES, &d);
    tap_ok(ns == 0 && bits == 0x7f && e == 0 && !memcmp(&got, &tun_src, 16) && n == 1 && d.r.ns_id == NS_ID,
           "uid 65534: every SEG6 and IOAM6 command refused with EPERM, nothing changed (%d, 0x%x, %d)", ns, bits, n);
    del_ns(fd, (uint16_t)ioam, NS_ID);
    close(fd);
    return tap_done();
}
