/* A small ip for the board's shell, over NETLINK_ROUTE:
 *
 *   ip [-4|-6] link [show [DEV]] | link set DEV [up|down] [mtu N]...
 *   ip [-4|-6] addr [show [dev DEV]] | addr add|del ADDR/LEN dev DEV
 *   ip [-4|-6] route [show] | route add|del PREFIX|default [via GW] [dev DEV] [metric N]
 *   ip [-4|-6] neigh [show [dev DEV]]
 *
 * Words may be shortened to their first letter (l, a, r, n; s, a, d).
 * Listings go to standard output; a refused request is said as
 * "ip: WHAT: reason" (with the kernel's message where it sent one) and
 * exit status 1; a wrong command line gives the usage line and status 2. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvek/if_addr_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/route_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tool.h"

/* Turns one command line into netlink requests and prints the answers as text. main picks an
   object and a verb, and a show, set or change function fills a struct request through req_start
   and req_attr. nl_talk sends it and hands each answering message to a callback such as link_line
   or route_line, which picks out attributes with parse_attrs and prints one entry. The socket, the
   sequence number and the reply buffer are shared by all requests, so one exchange has to end
   before the next begins. */
static const char usage_args[] = "[-4|-6] link|addr|route|neigh [show|set|add|del] [ARGUMENT]...";

/* Serves two purposes: parse_prefix reads addresses in this family, and the listings skip the
   other one. AF_UNSPEC lets the address text decide and lists both IPv4 and IPv6. */
static int family = AF_UNSPEC; /* -4 / -6 */
static int nl_fd = -1;
/* Number of the latest request. req_start raises it and nl_talk compares replies with it, so a
   request has to be sent before another one is started. */
static unsigned int nl_seq;
/* Replies: a dump's messages come in batches of up to a page each. */
static char reply[32768];

static _Noreturn void usage(void) { tool_usage(usage_args, 2); }

/* One request being built: header, family header, attributes. */
struct request {
    /* Bytes used so far, kept at a multiple of 4 so that the next attribute starts aligned.
       nl_send copies it into nlmsg_len, which stays 0 while the request is being built. */
    size_t len;
    /* The union gives the byte buffer the alignment of a message header, so the header fields can
       be written in place. */
    union {
        struct nlmsghdr h;
        char bytes[1024];
    } u;
};

/* Clears the request, fills its header and returns a pointer to the family header, which the
   caller completes. That pointer leads into r itself, so r must stay where it is until it is sent.
   Fields the caller leaves alone go out as zero. */
static void* req_start(struct request* r, unsigned short type, unsigned short flags, size_t body)
{
    memset(r, 0, sizeof *r);
    r->u.h.nlmsg_type = type;
    r->u.h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    r->u.h.nlmsg_seq = ++nl_seq;
    r->len = NLMSG_HDRLEN + ((body + 3) & ~(size_t)3);
    return r->u.bytes + NLMSG_HDRLEN;
}

/* Appends one attribute: a 4-byte header, the data, then zero bytes up to the next multiple of 4.
   The length in the header leaves the padding out, while r->len counts it. For 6 bytes of data
   nla_len is 10, 2 zero bytes follow and r->len grows by 12. */
static void req_attr(struct request* r, unsigned short type, const void* data, size_t len)
{
    struct nl_attr_hdr a = {(unsigned short)(4 + len), type};
    /* The 3 extra bytes reserve room for the largest possible padding, so the memset below stays
       inside the buffer too. */
    if (r->len + 4 + len + 3 > sizeof r->u.bytes)
        return;
    memcpy(r->u.bytes + r->len, &a, 4);
    memcpy(r->u.bytes + r->len + 4, data, len);
    memset(r->u.bytes + r->len + 4 + len, 0, ((len + 3) & ~(size_t)3) - len);
    r->len += 4 + ((len + 3) & ~(size_t)3);
}

static void req_u32(struct request* r, unsigned short type, uint32_t v) { req_attr(r, type, &v, 4); }

static void nl_open(void)
{
    nl_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl_fd < 0) {
        tool_error("netlink socket");
        exit(1);
    }
    int one = 1;
    /* The result is not checked because the option only adds detail: without it a refusal is still
       reported, with the errno text alone. */
    setsockopt(nl_fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
}

static int nl_send(struct request* r)
{
    /* Port 0 addresses the kernel itself, and no multicast group is named. */
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    /* The socket is opened by the first request, so a command line rejected earlier never needs
       one. */
    if (nl_fd < 0)
        nl_open();
    r->u.h.nlmsg_len = (unsigned int)r->len;
    if (sendto(nl_fd, r->u.bytes, r->len, 0, (struct sockaddr*)&to, sizeof to) < 0)
        return -errno;
    return 0;
}

/* The kernel's text of an error reply (NLMSGERR_ATTR_MSG), or NULL. */
static const char* ack_message(const struct nlmsghdr* h)
{
    /* An error reply holds its header, the error number and the request echoed back; the
       attributes come after that. With NLM_F_CAPPED just the header of the request is echoed. For
       a 28-byte request they start at 16 + 4 + 28 = 48, or at 16 + 4 + 16 = 36 when capped. */
    const struct nlmsgerr* e = (const void*)(h + 1);
    size_t at =
        NLMSG_HDRLEN + sizeof(int) + ((h->nlmsg_flags & NLM_F_CAPPED) ? NLMSG_HDRLEN : ((e->msg.nlmsg_len + 3) & ~3u));
    if (!(h->nlmsg_flags & NLM_F_ACK_TLVS))
        return NULL;
    while (at + 4 <= h->nlmsg_len) {
        const struct nl_attr_hdr* a = (const void*)((const char*)h + at);
        if (a->nla_len < 4 || at + a->nla_len > h->nlmsg_len)
            break;
        if (a->nla_type == NLMSGERR_ATTR_MSG && a->nla_len > 4) {
            const char* text = (const char*)(a + 1);
            /* The text is used as a C string, so its terminator must lie inside the attribute. The
               returned pointer leads into the reply buffer and holds until the next recv. */
            if (memchr(text, 0, a->nla_len - 4u))
                return text;
        }
        at += (a->nla_len + 3u) & ~3u;
    }
    return NULL;
}

/* Says a refused request: "ip: WHAT: reason[: kernel message]" (nothing
 * for a NULL WHAT, a request whose refusal means only "none"). */
static int refused(const char* what, int err, const char* message)
{
    if (!what)
        return 1;
    /* Listing lines still buffered go out first, so that the error appears after them when both
       streams share a terminal. The result is 1 in either case, which lets callers return it
       directly as their status. */
    fflush(stdout);
    if (message && message[0])
        fprintf(stderr, "%s: %s: %s: %s\n", tool_name, what, strerror(err), message);
    else
        fprintf(stderr, "%s: %s: %s\n", tool_name, what, strerror(err));
    return 1;
}

/* Sends a request and reads its answer: each message of the reply to fn
 * (when given) until the acknowledgement or the dump's end. 0, or 1 with
 * the refusal said as WHAT's. */
static int nl_talk(struct request* r, const char* what, void (*fn)(const struct nlmsghdr*, void*), void* arg)
{
    int err = nl_send(r);
    if (err)
        return refused(what, -err, NULL);
    /* One recv may bring several messages and a dump may need several recvs, so the loop ends on a
       message, not on a byte count. fn gets a pointer into the shared reply buffer: it must copy
       what it wants to keep, and must not start a request of its own, which would overwrite the
       buffer and change nl_seq in the middle of the dump. */
    for (;;) {
        ssize_t n = recv(nl_fd, reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(what, errno, NULL);
        /* Both checks keep the walk inside the bytes received: a whole header must fit, and then
           the length it claims. A length below the header size would otherwise let the walk stall
           or read the wrong data. */
        for (size_t at = 0; at + NLMSG_HDRLEN <= (size_t)n;) {
            const struct nlmsghdr* h = (const void*)(reply + at);
            if (h->nlmsg_len < NLMSG_HDRLEN || at + h->nlmsg_len > (size_t)n)
                break;
            /* Messages carrying another sequence number, such as leftovers of an earlier exchange,
               are stepped over. */
            if (h->nlmsg_seq == nl_seq) {
                if (h->nlmsg_type == NLMSG_DONE)
                    return 0;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    /* An error number of 0 is the acknowledgement of a successful request. Other
                       values are negative errno codes, hence the sign change for refused. */
                    int e = ((const struct nlmsgerr*)(h + 1))->error;
                    return e ? refused(what, -e, ack_message(h)) : 0;
                }
                if (fn)
                    fn(h, arg);
            }
            at += (h->nlmsg_len + 3u) & ~3u;
        }
    }
}

/* Sends a change and waits for its acknowledgement; 0 or 1 (said). */
static int nl_change(struct request* r, const char* what)
{
    /* A successful change has no answer of its own, so without this flag nl_talk would wait in
       recv for a message that never comes. */
    r->u.h.nlmsg_flags |= NLM_F_ACK;
    return nl_talk(r, what, NULL, NULL);
}

/* The attributes after a family header of hlen bytes, by type (up to max). */
static void parse_attrs(const struct nlmsghdr* h, size_t hlen, const struct nl_attr_hdr** tb, int max)
{
    /* tb must have max + 1 entries, since types index it directly. Types that do not occur stay
       NULL, a repeated type leaves its last occurrence, and the stored pointers lead into the
       message, so they live no longer than it does. */
    memset(tb, 0, sizeof(*tb) * (size_t)(max + 1));
    size_t at = NLMSG_HDRLEN + ((hlen + 3) & ~(size_t)3);
    while (at + 4 <= h->nlmsg_len) {
        const struct nl_attr_hdr* a = (const void*)((const char*)h + at);
        if (a->nla_len < 4 || at + a->nla_len > h->nlmsg_len)
            break;
        /* The two top bits of the type are flags (nested, network byte order) and would otherwise
           spoil the index. */
        int type = a->nla_type & 0x3fff;
        if (type <= max)
            tb[type] = a;
        at += (a->nla_len + 3u) & ~3u;
    }
}

static const void* attr_data(const struct nl_attr_hdr* a) { return a + 1; }

static size_t attr_len(const struct nl_attr_hdr* a) { return a->nla_len - 4u; }

/* Gives 0 for an attribute that is absent or shorter than 4 bytes. Callers for which 0 and absent
   differ test the pointer first. */
static uint32_t attr_u32(const struct nl_attr_hdr* a)
{
    uint32_t v = 0;
    if (a && attr_len(a) >= 4)
        memcpy(&v, attr_data(a), 4);
    return v;
}

/* An address of either family as text ("?" for a wrong length). */
static const char* addr_text(int af, const struct nl_attr_hdr* a, char* buf, size_t size)
{
    /* The length is checked before inet_ntop, which reads 4 or 16 bytes by family whatever the
       attribute really holds. A missing attribute also ends as "?". */
    if (!a || attr_len(a) != (af == AF_INET6 ? 16u : 4u) || !inet_ntop(af, attr_data(a), buf, (socklen_t)size))
        snprintf(buf, size, "?");
    return buf;
}

/* buf must hold IF_NAMESIZE bytes. An index without a name, for instance of a device that has just
   gone, is shown as "if7" for index 7. */
static const char* dev_name(int ifindex, char* buf)
{
    if (!if_indextoname((unsigned)ifindex, buf))
        snprintf(buf, IF_NAMESIZE, "if%d", ifindex);
    return buf;
}

/* Ends the program with status 1 on an unknown name, so callers use the result without a test and
   can keep 0 to mean no device. */
static int dev_index(const char* name)
{
    unsigned idx = if_nametoindex(name);
    if (!idx) {
        fflush(stdout);
        fprintf(stderr, "%s: %s: %s\n", tool_name, name, "no such device");
        exit(1);
    }
    return (int)idx;
}

/* "ADDR[/LEN]" of the family asked or the one it reads as; false if neither. */
static int parse_prefix(const char* text, unsigned char* addr, int* af, int* len)
{
    char buf[INET6_ADDRSTRLEN + 8];
    if (strlen(text) >= sizeof buf)
        return 0;
    strcpy(buf, text);
    char* slash = strchr(buf, '/');
    if (slash)
        *slash++ = 0;
    int f = family != AF_UNSPEC ? family : (strchr(buf, ':') ? AF_INET6 : AF_INET);
    if (inet_pton(f, buf, addr) != 1)
        return 0;
    int max = f == AF_INET6 ? 128 : 32;
    *len = max;
    if (slash) {
        char* end;
        long n = strtol(slash, &end, 10);
        if (!*slash || *end || n < 0 || n > max)
            return 0;
        *len = (int)n;
    }
    *af = f;
    return 1;
}

static _Noreturn void bad_word(const char* what, const char* word)
{
    fflush(stdout);
    fprintf(stderr, "%s: %s: '%s'\n", tool_name, what, word);
    usage();
}

/* True when arg is a non-empty beginning of word: "a" and "addr" both match "address", while
   "links" does not match "link". Several words can match one abbreviation, so the order in which
   callers test them decides. */
static int is_word(const char* arg, const char* word)
{
    size_t n = strlen(arg);
    return n && n <= strlen(word) && strncmp(arg, word, n) == 0;
}

/* ---- link ---- */

static const struct {
    unsigned flag;
    const char* name;
} link_flags[] = {
    {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_BROADCAST, "BROADCAST"},
    {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_MULTICAST, "MULTICAST"},
    {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"},
    {IFF_UP, "UP"},
    {IFF_LOWER_UP, "LOWER_UP"},
};

/* Indexed by the number in IFLA_OPERSTATE, so the order is fixed by the kernel's numbering and a
   new name can only go where its number says. */
static const char* const oper_states[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                          "TESTING", "DORMANT",    "UP"};

struct link_filter {
    int ifindex;    /* 0: every device */
    int with_addrs; /* addr show: each device's addresses follow */
};

static void print_addrs_of(int ifindex);

static void link_line(const struct nlmsghdr* h, void* arg)
{
    const struct link_filter* f = arg;
    if (h->nlmsg_type != RTM_NEWLINK)
        return;
    const struct ifinfomsg* ifi = (const void*)(h + 1);
    /* The dump brings all devices, so the choice of a single one is made here. */
    if (f->ifindex && ifi->ifi_index != f->ifindex)
        return;
    const struct nl_attr_hdr* tb[IFLA_EXT_MASK + 1];
    parse_attrs(h, sizeof *ifi, tb, IFLA_EXT_MASK);
    const char* name = tb[IFLA_IFNAME] ? (const char*)attr_data(tb[IFLA_IFNAME]) : "?";
    printf("%d: %s: <", ifi->ifi_index, name);
    int first = 1;
    for (size_t i = 0; i < sizeof link_flags / sizeof link_flags[0]; i++)
        if (ifi->ifi_flags & link_flags[i].flag) {
            printf("%s%s", first ? "" : ",", link_flags[i].name);
            first = 0;
        }
    printf(">");
    if (tb[IFLA_MTU])
        printf(" mtu %u", attr_u32(tb[IFLA_MTU]));
    if (tb[IFLA_OPERSTATE] && attr_len(tb[IFLA_OPERSTATE]) >= 1) {
        unsigned char s = *(const unsigned char*)attr_data(tb[IFLA_OPERSTATE]);
        printf(" state %s", s < sizeof oper_states / sizeof oper_states[0] ? oper_states[s] : "?");
    }
    printf("\n");
    if (tb[IFLA_ADDRESS]) {
        const unsigned char* mac = attr_data(tb[IFLA_ADDRESS]);
        printf("    link/%s ", (ifi->ifi_flags & IFF_LOOPBACK) ? "loopback" : "ether");
        for (size_t i = 0; i < attr_len(tb[IFLA_ADDRESS]); i++)
            printf("%s%02x", i ? ":" : "", mac[i]);
        printf("\n");
    }
    /* Sends new requests, so with with_addrs set this function may run only on messages saved
       outside the reply buffer, as link_show arranges. Called straight from nl_talk it would break
       the dump being read. */
    if (f->with_addrs)
        print_addrs_of(ifi->ifi_index);
}

/* The links of a dump kept whole, for listings that ask for more per link
 * (each device's addresses) once the dump has ended. */
struct link_store {
    char bytes[65536];
    size_t used;
};

static void keep_link(const struct nlmsghdr* h, void* arg)
{
    struct link_store* st = arg;
    if (h->nlmsg_type == RTM_NEWLINK && st->used + h->nlmsg_len <= sizeof st->bytes) {
        memcpy(st->bytes + st->used, h, h->nlmsg_len);
        /* Advances by the padded length, so each saved header is aligned. link_show walks the
           store with the same step, and the two must stay alike. */
        st->used += (h->nlmsg_len + 3u) & ~3u;
    }
}

static int link_show(int ifindex, int with_addrs)
{
    struct request r;
    struct ifinfomsg* ifi = req_start(&r, RTM_GETLINK, NLM_F_DUMP, sizeof *ifi);
    ifi->ifi_family = AF_UNSPEC;
    struct link_filter f = {ifindex, with_addrs};
    if (!with_addrs)
        return nl_talk(&r, "link show", link_line, &f);
    /* Each device's addresses are asked for after the link dump ends. */
    static struct link_store links;
    /* The store is static, which keeps its 64 KiB off the stack, so it has to be emptied before
       each use. */
    links.used = 0;
    if (nl_talk(&r, "addr show", keep_link, &links))
        return 1;
    for (size_t at = 0; at < links.used;) {
        const struct nlmsghdr* h = (const void*)(links.bytes + at);
        link_line(h, &f);
        at += (h->nlmsg_len + 3u) & ~3u;
    }
    return 0;
}

static int link_set(char** argv, int argc)
{
    if (argc < 1)
        usage();
    int ifindex = dev_index(argv[0]);
    struct request r;
    struct ifinfomsg* ifi = req_start(&r, RTM_NEWLINK, 0, sizeof *ifi);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    int any = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "up") == 0 || strcmp(argv[i], "down") == 0) {
            /* ifi_change names the flag bits to be altered and ifi_flags gives their values. For
               "down" the bit is set in the mask and clear in the flags, and the device's other
               flags are left alone. When both words are given, the last one counts. */
            ifi->ifi_change |= IFF_UP;
            if (argv[i][0] == 'u')
                ifi->ifi_flags |= IFF_UP;
            else
                ifi->ifi_flags &= ~(unsigned)IFF_UP;
        } else if (strcmp(argv[i], "mtu") == 0 && i + 1 < argc) {
            char* end;
            unsigned long mtu = strtoul(argv[++i], &end, 10);
            if (!argv[i][0] || *end || mtu > 0xffffffffUL)
                bad_word("invalid mtu", argv[i]);
            req_u32(&r, IFLA_MTU, (uint32_t)mtu);
        } else {
            bad_word("unknown link setting", argv[i]);
        }
        any = 1;
    }
    if (!any)
        usage();
    char what[64];
    snprintf(what, sizeof what, "link set %s", argv[0]);
    return nl_change(&r, what);
}

/* ---- addr ---- */

static const char* scope_name(unsigned char scope, char* buf)
{
    switch (scope) {
    case RT_SCOPE_UNIVERSE: return "global";
    case RT_SCOPE_SITE: return "site";
    case RT_SCOPE_LINK: return "link";
    case RT_SCOPE_HOST: return "host";
    case RT_SCOPE_NOWHERE: return "nowhere";
    }
    snprintf(buf, 8, "%u", scope);
    return buf;
}

/* Prints one address of the device whose index arg points to. The dump covers other devices too,
   so they are filtered out here. */
static void addr_line(const struct nlmsghdr* h, void* arg)
{
    int ifindex = *(const int*)arg;
    if (h->nlmsg_type != RTM_NEWADDR)
        return;
    const struct ifaddrmsg* ifa = (const void*)(h + 1);
    if ((int)ifa->ifa_index != ifindex)
        return;
    if (family != AF_UNSPEC && ifa->ifa_family != family)
        return;
    const struct nl_attr_hdr* tb[IFA_MAX + 1];
    parse_attrs(h, sizeof *ifa, tb, IFA_MAX);
    /* On a point-to-point link IFA_LOCAL is the device's own address and IFA_ADDRESS the other
       end's, which is printed as the peer when the two differ. IPv6 addresses usually come with
       IFA_ADDRESS alone, hence the fallback. */
    const struct nl_attr_hdr* local = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    char text[INET6_ADDRSTRLEN], peer[INET6_ADDRSTRLEN], sbuf[8];
    int af = ifa->ifa_family;
    printf("    %s %s", af == AF_INET6 ? "inet6" : "inet", addr_text(af, local, text, sizeof text));
    if (tb[IFA_LOCAL] && tb[IFA_ADDRESS] && attr_len(tb[IFA_LOCAL]) == attr_len(tb[IFA_ADDRESS]) &&
        memcmp(attr_data(tb[IFA_LOCAL]), attr_data(tb[IFA_ADDRESS]), attr_len(tb[IFA_LOCAL])) != 0)
        printf(" peer %s", addr_text(af, tb[IFA_ADDRESS], peer, sizeof peer));
    printf("/%u", ifa->ifa_prefixlen);
    if (tb[IFA_BROADCAST])
        printf(" brd %s", addr_text(af, tb[IFA_BROADCAST], peer, sizeof peer));
    printf(" scope %s", scope_name(ifa->ifa_scope, sbuf));
    /* The header's flags field has just 8 bits; IFA_FLAGS carries the full 32 and is preferred
       when present. */
    uint32_t flags = tb[IFA_FLAGS] ? attr_u32(tb[IFA_FLAGS]) : ifa->ifa_flags;
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {{0x01, "secondary"},  {0x02, "nodad"},     {0x04, "optimistic"}, {0x08, "dadfailed"},
                 {0x20, "deprecated"}, {0x40, "tentative"}, {0x80, "permanent"}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (flags & names[i].bit)
            printf(" %s", names[i].name);
    if (tb[IFA_LABEL])
        printf(" %s", (const char*)attr_data(tb[IFA_LABEL]));
    printf("\n");
}

static void print_addrs_of(int ifindex)
{
    static const int families[] = {AF_INET, AF_INET6};
    for (size_t i = 0; i < 2; i++) {
        if (family != AF_UNSPEC && family != families[i])
            continue;
        struct request r;
        struct ifaddrmsg* ifa = req_start(&r, RTM_GETADDR, NLM_F_DUMP, sizeof *ifa);
        ifa->ifa_family = (unsigned char)families[i];
        /* A family this board has no addresses of answers with an error:
         * nothing to list then. */
        nl_talk(&r, NULL, addr_line, &ifindex);
    }
}

static int addr_change(int add, char** argv, int argc)
{
    const char *prefix = NULL, *dev = NULL;
    /* The address and the "dev DEV" pair may come in either order; a second word that is not part
       of such a pair is refused. */
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "dev") == 0 && i + 1 < argc)
            dev = argv[++i];
        else if (!prefix)
            prefix = argv[i];
        else
            bad_word("unknown address setting", argv[i]);
    }
    if (!prefix || !dev)
        usage();
    unsigned char addr[16];
    int af, len;
    if (!parse_prefix(prefix, addr, &af, &len))
        bad_word("invalid address", prefix);
    int ifindex = dev_index(dev);
    struct request r;
    /* NLM_F_EXCL makes adding an address that is already there an error instead of a silent
       change. */
    struct ifaddrmsg* ifa =
        req_start(&r, add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_EXCL : 0, sizeof *ifa);
    ifa->ifa_family = (unsigned char)af;
    ifa->ifa_prefixlen = (unsigned char)len;
    ifa->ifa_index = (unsigned)ifindex;
    size_t alen = af == AF_INET6 ? 16 : 4;
    /* Own address and peer are sent alike, meaning an ordinary address without a peer; addr_line
       then prints no "peer" for it. */
    req_attr(&r, IFA_LOCAL, addr, alen);
    req_attr(&r, IFA_ADDRESS, addr, alen);
    char what[96];
    snprintf(what, sizeof what, "addr %s %s", add ? "add" : "del", prefix);
    return nl_change(&r, what);
}

/* ---- route ---- */

static const char* const route_types[] = {"none",      "unicast",     "local",    "broadcast", "anycast", "multicast",
                                          "blackhole", "unreachable", "prohibit", "throw",     "nat",     "xresolve"};

static void route_line(const struct nlmsghdr* h, void* arg)
{
    (void)arg;
    if (h->nlmsg_type != RTM_NEWROUTE)
        return;
    const struct rtmsg* rtm = (const void*)(h + 1);
    const struct nl_attr_hdr* tb[RTA_MAX + 1];
    parse_attrs(h, sizeof *rtm, tb, RTA_MAX);
    /* rtm_table has room for 8 bits, so the attribute wins when present. The dump also brings
       other tables, such as the local one with the kernel's own entries; those are dropped. */
    uint32_t table = tb[RTA_TABLE] ? attr_u32(tb[RTA_TABLE]) : rtm->rtm_table;
    if (table != RT_TABLE_MAIN)
        return;
    int af = rtm->rtm_family;
    char text[INET6_ADDRSTRLEN], dev[IF_NAMESIZE], sbuf[8];
    if (rtm->rtm_type != RTN_UNICAST && rtm->rtm_type < sizeof route_types / sizeof route_types[0])
        printf("%s ", route_types[rtm->rtm_type]);
    /* A prefix length of 0 matches any destination, so no address needs to be read from the
       message. */
    if (rtm->rtm_dst_len == 0)
        printf("default");
    else
        printf("%s/%u", addr_text(af, tb[RTA_DST], text, sizeof text), rtm->rtm_dst_len);
    if (tb[RTA_GATEWAY])
        printf(" via %s", addr_text(af, tb[RTA_GATEWAY], text, sizeof text));
    if (tb[RTA_OIF])
        printf(" dev %s", dev_name((int)attr_u32(tb[RTA_OIF]), dev));
    if (rtm->rtm_protocol == RTPROT_KERNEL)
        printf(" proto kernel");
    else if (rtm->rtm_protocol == RTPROT_STATIC)
        printf(" proto static");
    if (rtm->rtm_scope != RT_SCOPE_UNIVERSE)
        printf(" scope %s", scope_name(rtm->rtm_scope, sbuf));
    if (tb[RTA_PREFSRC])
        printf(" src %s", addr_text(af, tb[RTA_PREFSRC], text, sizeof text));
    if (tb[RTA_PRIORITY])
        printf(" metric %u", attr_u32(tb[RTA_PRIORITY]));
    printf("\n");
}

static int route_show(void)
{
    static const int families[] = {AF_INET, AF_INET6};
    int status = 0;
    for (size_t i = 0; i < 2; i++) {
        if (family != AF_UNSPEC && family != families[i])
            continue;
        struct request r;
        struct rtmsg* rtm = req_start(&r, RTM_GETROUTE, NLM_F_DUMP, sizeof *rtm);
        rtm->rtm_family = (unsigned char)families[i];
        /* The second family is still asked for when the first is refused, and either refusal makes
           the result 1. */
        status |= nl_talk(&r, "route show", route_line, NULL);
    }
    return status;
}

static int route_change(int add, char** argv, int argc)
{
    if (argc < 1)
        usage();
    unsigned char dst[16] = {0}, gw[16];
    int af = family != AF_UNSPEC ? family : AF_INET, len = 0, have_gw = 0, ifindex = 0, gw_af;
    int gw_len;
    uint32_t metric = 0;
    int have_metric = 0;
    /* For "default" dst stays zero and len 0, and the family is provisional: a gateway given later
       may replace it. */
    if (strcmp(argv[0], "default") != 0 && !parse_prefix(argv[0], dst, &af, &len))
        bad_word("invalid prefix", argv[0]);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "via") == 0 && i + 1 < argc) {
            if (!parse_prefix(argv[++i], gw, &gw_af, &gw_len) || gw_len != (gw_af == AF_INET6 ? 128 : 32) ||
                strchr(argv[i], '/'))
                bad_word("invalid gateway", argv[i]);
            /* "default" has no family of its own and takes the gateway's: "default via fe80::1 dev
               eth0" becomes an IPv6 route. With a real prefix both families must agree, because
               alen below sizes both addresses. */
            if (strcmp(argv[0], "default") == 0)
                af = gw_af;
            else if (gw_af != af)
                bad_word("gateway of another family", argv[i]);
            have_gw = 1;
        } else if (strcmp(argv[i], "dev") == 0 && i + 1 < argc) {
            ifindex = dev_index(argv[++i]);
        } else if (strcmp(argv[i], "metric") == 0 && i + 1 < argc) {
            char* end;
            unsigned long m = strtoul(argv[++i], &end, 10);
            if (!argv[i][0] || *end || m > 0xffffffffUL)
                bad_word("invalid metric", argv[i]);
            metric = (uint32_t)m;
            have_metric = 1;
        } else {
            bad_word("unknown route setting", argv[i]);
        }
    }
    /* A new route needs a gateway or a device to lead to. A deletion may name the prefix alone. */
    if (add && !have_gw && !ifindex)
        usage();
    struct request r;
    struct rtmsg* rtm =
        req_start(&r, add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0, sizeof *rtm);
    rtm->rtm_family = (unsigned char)af;
    rtm->rtm_dst_len = (unsigned char)len;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = add ? RTPROT_BOOT : 0;
    /* With a gateway the destination lies beyond the link, without one it is directly on it. For a
       deletion RT_SCOPE_NOWHERE, like the zero protocol and type, asks for no particular value. */
    rtm->rtm_scope = add ? (have_gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK) : RT_SCOPE_NOWHERE;
    rtm->rtm_type = add ? RTN_UNICAST : 0;
    size_t alen = af == AF_INET6 ? 16 : 4;
    if (len)
        req_attr(&r, RTA_DST, dst, alen);
    if (have_gw)
        req_attr(&r, RTA_GATEWAY, gw, alen);
    if (ifindex)
        req_u32(&r, RTA_OIF, (uint32_t)ifindex);
    /* A flag of its own, not a test of metric against 0, so that an explicit "metric 0" is still
       sent. */
    if (have_metric)
        req_u32(&r, RTA_PRIORITY, metric);
    char what[96];
    snprintf(what, sizeof what, "route %s %s", add ? "add" : "del", argv[0]);
    return nl_change(&r, what);
}

/* ---- neigh ---- */

static void neigh_line(const struct nlmsghdr* h, void* arg)
{
    int ifindex = *(const int*)arg;
    if (h->nlmsg_type != RTM_NEWNEIGH)
        return;
    const struct neigh_msghdr* nd = (const void*)(h + 1);
    /* Index 0 means no device was asked for and lets each entry through. */
    if (ifindex && nd->ndm_ifindex != ifindex)
        return;
    const struct nl_attr_hdr* tb[NDA_LLADDR + 1];
    parse_attrs(h, sizeof *nd, tb, NDA_LLADDR);
    char text[INET6_ADDRSTRLEN], dev[IF_NAMESIZE];
    printf("%s dev %s", addr_text(nd->ndm_family, tb[NDA_DST], text, sizeof text), dev_name(nd->ndm_ifindex, dev));
    if (tb[NDA_LLADDR]) {
        const unsigned char* mac = attr_data(tb[NDA_LLADDR]);
        printf(" lladdr ");
        for (size_t i = 0; i < attr_len(tb[NDA_LLADDR]); i++)
            printf("%s%02x", i ? ":" : "", mac[i]);
    }
    static const char* const states[] = {"RESOLVING", "CONFIRMED",   "AGED",       "WAITING",
                                         "PROBING",   "UNREACHABLE", "NO_RESOLVE", "PERMANENT"};
    /* ndm_state is a bit mask and the names stand in bit order: 0x02 is bit 1 and prints
       "CONFIRMED", 0x80 is bit 7 and prints "PERMANENT". With no bit set no state is printed. */
    for (int i = 0; i < 8; i++)
        if (nd->ndm_state & (1u << i))
            printf(" %s", states[i]);
    printf("\n");
}

static int neigh_show(int ifindex)
{
    static const int families[] = {AF_INET, AF_INET6};
    int status = 0;
    for (size_t i = 0; i < 2; i++) {
        if (family != AF_UNSPEC && family != families[i])
            continue;
        struct request r;
        struct neigh_msghdr* nd = req_start(&r, RTM_GETNEIGH, NLM_F_DUMP, sizeof *nd);
        nd->ndm_family = (unsigned char)families[i];
        status |= nl_talk(&r, "neigh show", neigh_line, &ifindex);
    }
    return status;
}

/* "show [dev] DEV" operands: the device's index, or 0. */
static int show_dev(char** argv, int argc)
{
    int i = 0;
    if (i < argc && strcmp(argv[i], "dev") == 0)
        i++;
    /* No operands at all means every device, returned as 0. A lone "dev" without a name also ends
       up here, but with argc 1, and gets the usage line. */
    if (i >= argc) {
        if (argc)
            usage();
        return 0;
    }
    if (i + 1 < argc)
        bad_word("unknown argument", argv[i + 1]);
    return dev_index(argv[i]);
}

int main(int argc, char** argv)
{
    tool_start(argv, "ip");
    int opt;
    /* The leading "+" stops option parsing at the first operand, so words after the object are
       left to the code below. */
    while ((opt = getopt(argc, argv, "+46")) != -1) {
        if (opt == '4')
            family = AF_INET;
        else if (opt == '6')
            family = AF_INET6;
        else
            tool_bad_option("46", usage_args, 2);
    }
    argv += optind;
    argc -= optind;
    if (argc < 1)
        usage();
    const char* object = argv[0];
    const char* verb = argc > 1 ? argv[1] : "show";
    char** rest = argv + 2;
    /* With no verb or nothing after it the count is 0, and rest must then not be read. */
    int nrest = argc > 2 ? argc - 2 : 0;
    enum {
        LINK,
        ADDR,
        ROUTE,
        NEIGH
    } which;
    if (is_word(object, "link"))
        which = LINK;
    else if (is_word(object, "address"))
        which = ADDR;
    else if (is_word(object, "route"))
        which = ROUTE;
    else if (is_word(object, "neighbour") || is_word(object, "neighbor"))
        which = NEIGH;
    else
        bad_word("unknown object", object);
    /* "s" begins both "show" and "set"; show is tested first when the action is chosen below, so
       "ip link s" lists the devices. */
    int show = is_word(verb, "show") || is_word(verb, "list");
    int add = is_word(verb, "add");
    int del = is_word(verb, "delete");
    int set = which == LINK && is_word(verb, "set");
    if (!show && !add && !del && !set)
        bad_word("unknown command", verb);
    /* Links can be shown or set but not added or deleted, and neighbours can just be shown. After
       these checks a verb that is neither show nor add means delete for addresses and routes,
       which is why passing add alone is enough below. */
    if ((which == LINK && (add || del)) || (which == NEIGH && !show))
        bad_word("unknown command", verb);
    if (show && which == ROUTE && nrest)
        bad_word("unknown argument", rest[0]);

    int status;
    if (which == LINK)
        status = show ? link_show(show_dev(rest, nrest), 0) : link_set(rest, nrest);
    else if (which == ADDR)
        status = show ? link_show(show_dev(rest, nrest), 1) : addr_change(add, rest, nrest);
    else if (which == ROUTE)
        status = show ? route_show() : route_change(add, rest, nrest);
    else
        status = neigh_show(show_dev(rest, nrest));
    return tool_finish(status);
}
