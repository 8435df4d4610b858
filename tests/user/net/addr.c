/*
 * Network group "addr", run as /init: IPv4 addresses of dummy0 (from
 * dummy.ko) through routing netlink and the interface ioctls.
 * - RTM_NEWADDR refusals (prefix 33, no local address, bad lifetimes, no
 *   such device) and a strict dump with a scope in its header;
 * - 10.20.0.1/24 then 10.20.0.2/24: the second is secondary, as the
 *   notifications of the IPv4 address group and a dump filtered by device
 *   show; deleting the primary takes the secondary with it, or, with
 *   promote_secondaries, makes it the primary (delete, then new);
 * - an address with a preferred lifetime of 1 s and a valid one of 3 s is
 *   deprecated and then removed by the kernel, both seen as notifications;
 * - SIOCSIFADDR on aliases gives the class prefix and broadcast,
 *   SIOCGIFNETMASK and SIOCGIFBRDADDR read them back, SIOCSIFNETMASK
 *   refuses a mask with holes and moves the broadcast, SIOCGIFCONF lists
 *   the aliases, and SIOCSIFFLAGS without IFF_UP on an alias removes only
 *   that alias's address;
 * - of two IPv6 addresses on dummy0, a socket connected to a host of both
 *   prefixes takes the preferred one as its source, though the deprecated
 *   one matches the destination with the longer prefix, and takes that one
 *   once it is preferred again.
 * Reported in TAP.
 */
#include "netcheck.h"

#include <netinet/in.h>
#include <time.h>

enum {
    GROUP_IPV4_IFADDR = 5,
    F_SECONDARY = 0x01,
    F_DEPRECATED = 0x20,
    F_PERMANENT = 0x80,
};

struct addr {
    uint16_t type, nl_flags;
    uint32_t local, flags;
    unsigned prefix;
    int index;
    char label[16];
    int has_cache;
    struct ifa_cacheinfo cache;
};

static void addr_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct addr *a = arg;
    if (type == IFA_LOCAL && len == 4)
        memcpy(&a->local, data, 4);
    else if (type == IFA_FLAGS && len == 4)
        memcpy(&a->flags, data, 4);
    else if (type == IFA_LABEL && len >= 1 && len <= 16)
        snprintf(a->label, sizeof a->label, "%.*s", (int)len, (const char *)data);
    else if (type == IFA_CACHEINFO && len == sizeof a->cache) {
        memcpy(&a->cache, data, len);
        a->has_cache = 1;
    }
}

static struct addr parse_addr(const struct nlmsghdr *h)
{
    struct addr a;
    memset(&a, 0, sizeof a);
    a.type = h->nlmsg_type;
    a.nl_flags = h->nlmsg_flags;
    if (h->nlmsg_len < 24)
        return a;
    struct ifaddrmsg ifa;
    memcpy(&ifa, (const unsigned char *)h + 16, sizeof ifa);
    a.prefix = ifa.ifa_prefixlen;
    a.index = (int)ifa.ifa_index;
    net_walk_attrs((const unsigned char *)h + 24, h->nlmsg_len - 24, addr_attr, &a);
    return a;
}

struct addr_list {
    struct addr a[8];
    int count;
};

static void on_addr(const struct nlmsghdr *h, void *arg)
{
    struct addr_list *l = arg;
    if (h->nlmsg_type == RTM_NEWADDR && l->count < 8)
        l->a[l->count++] = parse_addr(h);
}

/* Dumps the IPv4 addresses; with a non-zero index and strict checking on
   the socket the kernel filters by device. Keeps those of index. */
static int dump_addrs(int fd, int index, struct addr_list *l)
{
    struct ifaddrmsg ifa = {AF_INET, 0, 0, 0, (unsigned)index};
    struct addr_list all;
    memset(&all, 0, sizeof all);
    net_put_hdr(RTM_GETADDR, NLM_F_REQUEST, &ifa, sizeof ifa);
    int n = net_dump(fd, on_addr, &all);
    memset(l, 0, sizeof *l);
    for (int i = 0; i < all.count; ++i)
        if (all.a[i].index == index)
            l->a[l->count++] = all.a[i];
    return n;
}

/* One address request on index: local (host order, 0 for none), the
   prefix length, and a cache-info record when cache is given. */
static int addr_request(int fd, uint16_t type, uint16_t flags, int index, unsigned prefix, uint32_t local,
                        const struct ifa_cacheinfo *cache)
{
    struct ifaddrmsg ifa = {AF_INET, (unsigned char)prefix, 0, 0, (unsigned)index};
    uint32_t addr = htonl(local);
    net_put_hdr(type, NLM_F_REQUEST | flags, &ifa, sizeof ifa);
    if (local)
        net_put_attr(IFA_LOCAL, &addr, 4);
    if (cache)
        net_put_attr(IFA_CACHEINFO, cache, sizeof *cache);
    return net_request(fd);
}

/* The next notification of the listener, type 0 when none came in time. */
static unsigned char note_buf[4096] __attribute__((aligned(4)));
static size_t note_len, note_at;
static struct addr next_note(int fd)
{
    struct addr none;
    memset(&none, 0, sizeof none);
    if (note_at + 16 > note_len) {
        ssize_t n = recv(fd, note_buf, sizeof note_buf, 0);
        note_len = n > 0 ? (size_t)n : 0;
        note_at = 0;
    }
    if (note_at + 16 > note_len)
        return none;
    const struct nlmsghdr *h = (const struct nlmsghdr *)(note_buf + note_at);
    if (h->nlmsg_len < 16 || note_at + h->nlmsg_len > note_len) {
        note_len = 0;
        return none;
    }
    note_at += (h->nlmsg_len + 3u) & ~3u;
    return parse_addr(h);
}

static void drain_notes(int fd)
{
    while (next_note(fd).type)
        ;
}

static int is_note(struct addr a, uint16_t type, uint32_t local, uint32_t flags_mask, uint32_t flags)
{
    int ok = a.type == type && a.local == htonl(local) && (a.flags & flags_mask) == flags;
    if (!ok)
        tap_diag("notification: type %u, %08x, flags %#x; expected type %u, %08x", a.type, ntohl(a.local), a.flags,
                 type, local);
    return ok;
}

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static uint32_t ifreq_get(unsigned long request, const char *name, int *err)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_addr.sa_family = AF_INET;
    *err = net_ifreq(request, name, &ifr);
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return *err ? 0 : ntohl(sin.sin_addr.s_addr);
}

static int ifreq_set(unsigned long request, const char *name, uint32_t value)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    struct sockaddr_in sin = {AF_INET, 0, {htonl(value)}, {0}};
    memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return net_ifreq(request, name, &ifr);
}

/* Whether SIOCGIFCONF lists name with the address (host order). */
static int listed(const char *name, uint32_t addr)
{
    struct ifreq reqs[8];
    struct ifconf ifc = {sizeof reqs, {(char *)reqs}};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int ok = ioctl(fd, SIOCGIFCONF, &ifc) == 0;
    close(fd);
    for (int i = 0; ok && i < (int)(ifc.ifc_len / sizeof reqs[0]); ++i) {
        struct sockaddr_in sin;
        memcpy(&sin, &reqs[i].ifr_addr, sizeof sin);
        if (!strncmp(reqs[i].ifr_name, name, IFNAMSIZ) && sin.sin_family == AF_INET &&
            sin.sin_addr.s_addr == htonl(addr))
            return 1;
    }
    return 0;
}

/* An IPv6 address on index with the prefix length given, no duplicate
   address detection and the preferred lifetime pref (seconds; ~0 for
   ever); flags adds NLM_F_REPLACE to change an existing one. */
static int addr6_request(int fd, uint16_t flags, int index, const char *text, unsigned prefix, uint32_t pref)
{
    struct ifaddrmsg ifa = {AF_INET6, (unsigned char)prefix, 0, 0, (unsigned)index};
    struct in6_addr a;
    inet_pton(AF_INET6, text, &a);
    const struct ifa_cacheinfo cache = {pref, 0xffffffffu, 0, 0};
    const uint32_t nodad = 0x02;
    net_put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | flags, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &a, 16);
    net_put_attr(IFA_FLAGS, &nodad, 4);
    net_put_attr(IFA_CACHEINFO, &cache, sizeof cache);
    return net_request(fd);
}

/* The source address a UDP socket connected to text gets, printed into
   out; -errno when the connect fails. */
static int source_for(const char *text, char *out, size_t size)
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 to = {.sin6_family = AF_INET6, .sin6_port = htons(9)};
    inet_pton(AF_INET6, text, &to.sin6_addr);
    struct sockaddr_in6 self;
    socklen_t len = sizeof self;
    int err = 0;
    if (s < 0 || connect(s, (struct sockaddr *)&to, sizeof to) != 0 ||
        getsockname(s, (struct sockaddr *)&self, &len) != 0)
        err = -errno;
    else
        inet_ntop(AF_INET6, &self.sin6_addr, out, (socklen_t)size);
    if (s >= 0)
        close(s);
    return err;
}

/* A deprecated address is left for a preferred one: the deprecated one,
   2001:db8:5::98/120, shares its whole 120-bit prefix with the destination
   2001:db8:5::99, the preferred one, 2001:db8:5:0:8000::1/64, only 64
   bits, which would otherwise make the first the better match. */
static void source_preference(int fd, int index)
{
    char got[INET6_ADDRSTRLEN] = "", again[INET6_ADDRSTRLEN] = "";
    /* The loader leaves IPv6 off on dummy0. */
    int on = net_write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "0");
    int e1 = on ? on : addr6_request(fd, NLM_F_EXCL, index, "2001:db8:5::98", 120, 0);
    int e2 = addr6_request(fd, NLM_F_EXCL, index, "2001:db8:5:0:8000::1", 64, 0xffffffffu);
    int err = source_for("2001:db8:5::99", got, sizeof got);
    tap_ok(e1 == 0 && e2 == 0 && err == 0 && !strcmp(got, "2001:db8:5:0:8000::1"),
           "connected to 2001:db8:5::99, a socket takes the preferred 2001:db8:5:0:8000::1 over the deprecated "
           "2001:db8:5::98: %s (%d, %d, %d)",
           got, e1, e2, err);
    int e3 = addr6_request(fd, NLM_F_REPLACE, index, "2001:db8:5::98", 120, 0xffffffffu);
    err = source_for("2001:db8:5::99", again, sizeof again);
    tap_ok(e3 == 0 && err == 0 && !strcmp(again, "2001:db8:5::98"),
           "preferred again, 2001:db8:5::98 matches the longer prefix and is taken: %s (%d, %d)", again, e3, err);
}

int main(void)
{
    tap_plan(28);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group addr");

    int err = net_load_dummy();
    int up = err ? err : net_if_set_flags("dummy0", IFF_UP);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    int index = net_ifreq(SIOCGIFINDEX, "dummy0", &ifr) == 0 ? ifr.ifr_ifindex : 0;
    tap_ok(err == 0 && up == 0 && index > 1, "dummy.ko loaded, dummy0 up with index %d (%d, %d)", index, err, up);

    int fd = net_nl_socket(NETLINK_ROUTE);
    int one = 1;
    int strict = setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
    int notes = net_nl_listener(GROUP_IPV4_IFADDR, 500);
    tap_ok(fd >= 0 && strict == 0 && notes >= 0, "a strict routing socket and a listener of the address group");

    const struct ifa_cacheinfo valid0 = {0, 0, 0, 0}, pref_above = {20, 10, 0, 0};
    const struct {
        const char *what;
        int index;
        unsigned prefix;
        uint32_t local;
        const struct ifa_cacheinfo *cache;
        int want;
    } refused[] = {
        {"prefix length 33", index, 33, 0x0a140001, NULL, -EINVAL},
        {"no local address", index, 24, 0, NULL, -EINVAL},
        {"a valid lifetime of 0", index, 24, 0x0a140001, &valid0, -EINVAL},
        {"preferred 20 s above valid 10 s", index, 24, 0x0a140001, &pref_above, -EINVAL},
        {"no device of index 9999", 9999, 24, 0x0a140001, NULL, -ENODEV},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        err = addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, refused[i].index, refused[i].prefix,
                           refused[i].local, refused[i].cache);
        tap_ok(err == refused[i].want, "RTM_NEWADDR with %s is refused: %d (%d)", refused[i].what, refused[i].want,
               err);
    }
    struct ifaddrmsg scoped = {AF_INET, 0, 0, 254, 0};
    net_put_hdr(RTM_GETADDR, NLM_F_REQUEST, &scoped, sizeof scoped);
    struct addr_list l;
    memset(&l, 0, sizeof l);
    int n = net_dump(fd, on_addr, &l);
    tap_ok(n == -EINVAL, "a strict address dump with a scope in its header: EINVAL (%d)", n);
    n = dump_addrs(fd, index, &l);
    tap_ok(n == 0 && next_note(notes).type == 0, "nothing was added: the filtered dump is empty, no notification (%d)",
           n);

    /* Primary and secondary. */
    int e1 = addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, 24, 0x0a140001, NULL);
    int e2 = addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, 24, 0x0a140002, NULL);
    struct addr n1 = next_note(notes), n2 = next_note(notes);
    tap_ok(e1 == 0 && e2 == 0 && is_note(n1, RTM_NEWADDR, 0x0a140001, F_SECONDARY, 0) &&
               is_note(n2, RTM_NEWADDR, 0x0a140002, F_SECONDARY, F_SECONDARY),
           "10.20.0.1/24 then 10.20.0.2/24: notified as primary, then secondary (%d, %d)", e1, e2);
    n = dump_addrs(fd, index, &l);
    tap_ok(n == 2 && l.count == 2 && l.a[0].local == htonl(0x0a140001) && !(l.a[0].flags & F_SECONDARY) &&
               l.a[1].local == htonl(0x0a140002) && (l.a[1].flags & F_SECONDARY) &&
               (l.a[0].nl_flags & l.a[1].nl_flags & (NLM_F_MULTI | NLM_F_DUMP_FILTERED)) ==
                   (NLM_F_MULTI | NLM_F_DUMP_FILTERED) &&
               !strcmp(l.a[0].label, "dummy0") && l.a[0].prefix == 24,
           "the dump filtered by dummy0 lists the primary first, both labelled dummy0 (%d)", n);
    tap_ok(l.a[0].has_cache && l.a[0].cache.ifa_valid == 0xffffffffu && l.a[0].cache.ifa_prefered == 0xffffffffu &&
               (l.a[0].flags & F_PERMANENT),
           "an address without lifetimes is permanent, with infinite lifetimes in its cache info");

    err = addr_request(fd, RTM_DELADDR, 0, index, 24, 0x0a140001, NULL);
    n1 = next_note(notes);
    n2 = next_note(notes);
    n = dump_addrs(fd, index, &l);
    tap_ok(err == 0 && is_note(n1, RTM_DELADDR, 0x0a140002, 0, 0) && is_note(n2, RTM_DELADDR, 0x0a140001, 0, 0) &&
               n == 0,
           "deleting the primary without promotion removes the secondary too: two deletions (%d, %d)", err, n);

    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/dummy0/promote_secondaries");
    err = net_write_file(path, "1\n");
    e1 = addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, 24, 0x0a140001, NULL);
    e2 = addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, 24, 0x0a140002, NULL);
    drain_notes(notes);
    int del = addr_request(fd, RTM_DELADDR, 0, index, 24, 0x0a140001, NULL);
    n1 = next_note(notes);
    n2 = next_note(notes);
    n = dump_addrs(fd, index, &l);
    tap_ok(err == 0 && e1 == 0 && e2 == 0 && del == 0 && is_note(n1, RTM_DELADDR, 0x0a140001, 0, 0) &&
               is_note(n2, RTM_NEWADDR, 0x0a140002, F_SECONDARY, 0),
           "with promote_secondaries the deletion is followed by the secondary's promotion (%d, %d)", err, del);
    tap_ok(n == 1 && l.a[0].local == htonl(0x0a140002) && !(l.a[0].flags & F_SECONDARY),
           "10.20.0.2 is now the one primary of the subnet (%d)", n);
    err = addr_request(fd, RTM_DELADDR, 0, index, 24, 0x0a140002, NULL);
    drain_notes(notes);

    /* Lifetimes: deprecated after 1 s, gone after 3 s. */
    const struct ifa_cacheinfo life = {1, 3, 0, 0};
    double t0 = now_s();
    err = addr_request(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, 24, 0x0a150001, &life);
    n = dump_addrs(fd, index, &l);
    tap_ok(err == 0 && n == 1 && l.a[0].has_cache && l.a[0].cache.ifa_valid <= 3 && l.a[0].cache.ifa_valid >= 2 &&
               l.a[0].cache.ifa_prefered <= 1 && !(l.a[0].flags & F_PERMANENT),
           "10.21.0.1/24 with lifetimes 1 s and 3 s: not permanent, valid %u, preferred %u (%d)",
           l.a[0].cache.ifa_valid, l.a[0].cache.ifa_prefered, err);
    struct addr seen = next_note(notes); /* its own addition */
    struct addr deprecated, removed;
    double t_dep = 0, t_del = 0;
    memset(&deprecated, 0, sizeof deprecated);
    memset(&removed, 0, sizeof removed);
    while (now_s() - t0 < 8 && !removed.type) {
        seen = next_note(notes);
        if (seen.type == RTM_NEWADDR && (seen.flags & F_DEPRECATED) && !deprecated.type) {
            deprecated = seen;
            t_dep = now_s() - t0;
        } else if (seen.type == RTM_DELADDR) {
            removed = seen;
            t_del = now_s() - t0;
        }
    }
    tap_ok(deprecated.local == htonl(0x0a150001) && t_dep >= 0.9 && t_dep < 3.5,
           "the preferred lifetime ran out: a new-address notification with the deprecated flag after %.2f s", t_dep);
    tap_ok(removed.local == htonl(0x0a150001) && t_del >= 2.9 && t_del < 6.5,
           "the valid lifetime ran out: the kernel removed it, a delete notification after %.2f s", t_del);
    n = dump_addrs(fd, index, &l);
    tap_ok(n == 0, "and the dump no longer lists it (%d)", n);

    source_preference(fd, index);

    /* Interface ioctls on aliases. */
    err = ifreq_set(SIOCSIFADDR, "dummy0:1", 0xac100501);
    int merr, berr;
    uint32_t mask = ifreq_get(SIOCGIFNETMASK, "dummy0:1", &merr), brd = ifreq_get(SIOCGIFBRDADDR, "dummy0:1", &berr);
    tap_ok(err == 0 && merr == 0 && berr == 0 && mask == 0xffff0000u && brd == 0xac10ffffu,
           "SIOCSIFADDR 172.16.5.1 on dummy0:1: class mask %08x, broadcast %08x (%d)", mask, brd, err);
    err = ifreq_set(SIOCSIFNETMASK, "dummy0:1", 0xff00ff00u);
    int ok = ifreq_set(SIOCSIFNETMASK, "dummy0:1", 0xffffff00u);
    mask = ifreq_get(SIOCGIFNETMASK, "dummy0:1", &merr);
    brd = ifreq_get(SIOCGIFBRDADDR, "dummy0:1", &berr);
    tap_ok(err == -EINVAL && ok == 0 && mask == 0xffffff00u && brd == 0xac1005ffu,
           "SIOCSIFNETMASK refuses 255.0.255.0 (%d), takes 255.255.255.0 and moves the broadcast (%08x)", err, brd);
    err = ifreq_set(SIOCSIFADDR, "dummy0:2", 0xe0000001u);
    int other = ifreq_set(SIOCSIFADDR, "dummy0:2", 0x0a1e0001u);
    tap_ok(err == -EINVAL && other == 0, "SIOCSIFADDR of 224.0.0.1 is refused (%d); 10.30.0.1 on dummy0:2 is taken (%d)",
           err, other);
    n = dump_addrs(fd, index, &l);
    tap_ok(n == 2 && !strcmp(l.a[0].label, "dummy0:1") && l.a[0].prefix == 24 && !strcmp(l.a[1].label, "dummy0:2") &&
               l.a[1].prefix == 8,
           "the dump shows both aliases with their labels and prefixes (%d)", n);
    tap_ok(listed("dummy0:1", 0xac100501) && listed("dummy0:2", 0x0a1e0001), "SIOCGIFCONF lists both aliases");
    drain_notes(notes);
    err = net_if_set_flags("dummy0:1", 0);
    struct addr gone = next_note(notes);
    uint32_t left = ifreq_get(SIOCGIFADDR, "dummy0:1", &merr);
    uint32_t kept = ifreq_get(SIOCGIFADDR, "dummy0:2", &berr);
    int flags = net_if_flags("dummy0");
    tap_ok(err == 0 && is_note(gone, RTM_DELADDR, 0xac100501, 0, 0) && merr == -EADDRNOTAVAIL && left == 0 &&
               berr == 0 && kept == 0x0a1e0001 && flags >= 0 && (flags & IFF_UP),
           "SIOCSIFFLAGS without IFF_UP on dummy0:1 removes that alias only; dummy0 stays up (%d, %d)", err, merr);
    tap_ok(!listed("dummy0:1", 0xac100501) && listed("dummy0:2", 0x0a1e0001), "SIOCGIFCONF lists dummy0:2 alone");
    close(notes);
    close(fd);
    return tap_done();
}
