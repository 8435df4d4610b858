/*
 * Run as /init: networking BPF on the board (TAP), with the JIT on. The
 * programs of /netbpf.o (clang, --target=bpfeb) are loaded through the
 * object loader and each must come out JIT-compiled. Then:
 * - routes added over rtnetlink (10.9.0.0/24 via 10.8.0.2 on dummy0, a
 *   blackhole, an unreachable and a prohibit route) and an XDP forwarder
 *   run by BPF_PROG_TEST_RUN: no neighbour yet (7), the frame scapy
 *   forwards once the neighbour is added over rtnetlink, the MTU of dummy0
 *   (8), the route types (1, 2, 3), no route and a local address (4),
 *   forwarding off on the receiving device (5); live frames passed to the
 *   stack, which forwards them out of dummy0, and redirected to dummy0,
 *   which has no XDP transmit;
 * - a route with realms (RTA_FLOW) through dummy0, whose egress program
 *   reads them with bpf_get_route_realm;
 * - generic XDP on lo attached through IFLA_XDP: the mode and program id
 *   RTM_GETLINK reports, UDP datagrams passed, dropped, aborted and
 *   redirected to dummy0 by port, by index and through a device map, each
 *   verdict counted; detached, the dropped port is delivered again;
 * - a CPU map on lo: an entry with a queue of 64 and its own program, its
 *   thread "cpumap/0/map:<id>" in /proc, UDP datagrams handed to it by
 *   generic XDP reaching their socket (or dropped by the entry's program),
 *   the thread gone once the entry is deleted;
 * - socket lookups from traffic control by test run: a TCP listener, an
 *   established connection, a bound UDP socket, and a port nobody holds;
 * - packet rewrites by test run against scapy's frames: a destination NAT
 *   through the checksum helpers, a VLAN tag popped in XDP;
 * - the test-run output of each other network type: socket filter, traffic
 *   control with its context written back, action, lightweight-tunnel
 *   input, output and transmit, flow dissector, socket lookup; and none
 *   for a stream verdict program;
 * - tcx on lo's ingress: programs attached by link and directly, before
 *   and after others by descriptor, id or link, replaced, at expected
 *   revisions, and the refusals, each change checked in the query (order,
 *   link ids, revision, a short array); TCX_NEXT, TCX_PASS and TCX_DROP in
 *   the run order the programs record per datagram; a link updated and
 *   detached;
 * - tcx on lo's egress: a port and payload rewrite by the checksum helpers,
 *   seen by a socket and, for a raw frame, as scapy's frame on the wire;
 *   redirects to dummy0, into dummy1's receive side, to the neighbour on
 *   dummy0 and to dummy0's missing peer; dummy1 redirecting to itself until
 *   the nesting limit stops it with its message; dummy1 deleted under a
 *   link and a program only its hook held.
 * init exits with 0 when every check passed.
 */
#include <arpa/inet.h>
#include <dirent.h>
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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "netbpf_frames.h"
#include "orvek/if_addr_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/packet_abi.h"
#include "orvek/route_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

/* Bit 1 of the IFLA_XDP_FLAGS word, which asks for the generic mode on socket buffers. RTM_GETLINK
   reports that same mode as 2 in IFLA_XDP_ATTACHED, the value check_generic_xdp expects. */
#define XDP_FLAGS_SKB_MODE 2
#define IFLA_XDP_FD 1
#define IFLA_XDP_FLAGS 3

/* Has the signature the object loader takes as its callback, hence the unused ctx. libc's
   syscall() returns -1 and sets errno; folding that into -errno lets callers compare a refusal
   directly, as in r == -ENOLINK. The system call number 361 belongs to the target architecture's
   table and would be another call elsewhere. */
static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    /* The kernel writes its answers (retval, counts, revision) back into *attr, so callers read
       results from the same union they filled in. */
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

/* Succeeds when a single write takes the whole text. The file is opened without O_CREAT, so a
   missing setting gives -1 instead of a new file. */
static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok ? 0 : -1;
}

/* Reads a decimal counter or setting. -1 means the file could not be opened; an empty or failed
   read gives 0, since atol sees an empty string. Callers use differences of two readings, so
   counts left by earlier checks do not matter. */
static long read_number(const char *path)
{
    char text[64];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return atol(text);
}

/* ---- rtnetlink ---- */

static int nl = -1;
static unsigned nl_seq = 1;
/* One message is built at a time: msg_start clears msg and writes the headers, attr_add appends at
   msg_len, and nl_send fills in the length and waits for the answer in reply. msg_len is kept a
   multiple of 4, the alignment netlink wants for the next attribute. */
static unsigned char msg[1024], reply[8192];
static size_t msg_len;

/* Starts a request with the netlink header and the family header head. The total length stays 0
   here, because it is known only after the last attribute; the sender patches it in. */
static void msg_start(unsigned type, unsigned flags, const void *head, size_t head_len)
{
    memset(msg, 0, sizeof msg);
    struct nlmsghdr h = {0, (unsigned short)type, (unsigned short)(NLM_F_REQUEST | flags), nl_seq++, 0};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + 16, head, head_len);
    /* 16 is the size of nlmsghdr. With a 12-byte rtmsg the first attribute goes at 28, with a
       16-byte ifinfomsg at 32. */
    msg_len = 16 + ((head_len + 3) & ~3u);
}

/* Appends an attribute and returns its offset, which attr_end needs to close a nest. The header's
   length counts 4 + len without padding, while msg_len moves on by the padded size: a 6-byte MAC
   address is stored with length 10 and takes 12 bytes. The caller has to keep the whole message
   within the 1024 bytes of msg. */
static size_t attr_add(unsigned type, const void *data, size_t len)
{
    struct nl_attr_hdr a = {(unsigned short)(4 + len), (unsigned short)type};
    size_t at = msg_len;
    memcpy(msg + at, &a, 4);
    /* A nest is opened with a null pointer and length 0, which must not reach memcpy. */
    if (len)
        memcpy(msg + at + 4, data, len);
    msg_len += (4 + len + 3) & ~3u;
    return at;
}

static void attr_u32(unsigned type, uint32_t v) { attr_add(type, &v, 4); }

/* Closes a nested attribute opened at at. */
static void attr_end(size_t at)
{
    /* A nest's length covers its own 4-byte header and everything appended since. In xdp_set the
       nest opens at 32 and two 8-byte attributes follow its header, so msg_len is 52 and the
       length patched in is 20. The length is the first field of the attribute header, so it is
       written at the nest's own offset. */
    unsigned short len = (unsigned short)(msg_len - at);
    memcpy(msg + at, &len, 2);
}

/* Sends the message: the acknowledgement's error (0, or -errno), or -1000
 * when none came. */
static int nl_send(void)
{
    /* The total length is the first field of nlmsghdr and can be filled in only now that all
       attributes are in place. */
    uint32_t len = (uint32_t)msg_len;
    memcpy(msg, &len, 4);
    if (send(nl, msg, msg_len, 0) < 0)
        return -1000;
    /* Blocks until an answer comes. The request must carry NLM_F_ACK: without it the kernel stays
       silent on success and this call would wait until the test's timeout. */
    int n = (int)recv(nl, reply, sizeof reply, 0);
    /* An acknowledgement holds at least the 16-byte header, the 4-byte error and the 16-byte
       header of the request it answers, 36 bytes in all. It is an NLMSG_ERROR message even on
       success, with error 0. */
    if (n < 36)
        return -1000;
    struct nlmsghdr *h = (struct nlmsghdr *)reply;
    int err;
    if (h->nlmsg_type != NLMSG_ERROR)
        return -1000;
    memcpy(&err, reply + 16, 4);
    return err;
}

/* A route; flow, when not 0, gives its realms (RTA_FLOW: the source realm
 * in the high half, the destination realm in the low). */
static int route_add(const char *dst, unsigned plen, unsigned type, const char *via, int oif, uint32_t flow)
{
    /* Builds an RTM_NEWROUTE for the main table. via may be null and oif 0, as for the blackhole,
       unreachable and prohibit routes, which have no next hop; the matching attributes are then
       left out instead of being sent as zeros. */
    struct rtmsg r;
    memset(&r, 0, sizeof r);
    r.rtm_family = AF_INET;
    r.rtm_dst_len = (unsigned char)plen;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_STATIC;
    /* A unicast route without a gateway reaches its destinations directly on the link, so it gets
       link scope. One with a gateway, and the types that refuse traffic, get universe scope. */
    r.rtm_scope = type == RTN_UNICAST && !via ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    r.rtm_type = (unsigned char)type;
    /* NLM_F_EXCL makes a route that already exists an error (-EEXIST) instead of a silent success,
       so each prefix can be added once per boot. */
    msg_start(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &r, sizeof r);
    struct in_addr a;
    inet_pton(AF_INET, dst, &a);
    attr_add(RTA_DST, &a, 4);
    if (via) {
        inet_pton(AF_INET, via, &a);
        attr_add(RTA_GATEWAY, &a, 4);
    }
    if (oif)
        attr_u32(RTA_OIF, (uint32_t)oif);
    if (flow)
        attr_u32(RTA_FLOW, flow);
    return nl_send();
}

static int addr_add(int ifindex, const char *addr, unsigned plen)
{
    struct ifaddrmsg m;
    memset(&m, 0, sizeof m);
    m.ifa_family = AF_INET;
    m.ifa_prefixlen = (unsigned char)plen;
    m.ifa_index = (unsigned)ifindex;
    msg_start(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &m, sizeof m);
    struct in_addr a;
    inet_pton(AF_INET, addr, &a);
    /* On a broadcast device the local address and the prefix address are the same, so both
       attributes carry the same 4 bytes. They would differ on a point-to-point link, where
       IFA_ADDRESS is the peer. */
    attr_add(IFA_LOCAL, &a, 4);
    attr_add(IFA_ADDRESS, &a, 4);
    return nl_send();
}

/* Adds a neighbour by hand. A dummy device has nobody to answer ARP, so the entry is permanent: it
   needs no resolution and does not age out. NLM_F_REPLACE lets it take the place of an unresolved
   entry that an earlier lookup may have left. */
static int neigh_add(int ifindex, const char *addr, const unsigned char mac[6])
{
    struct neigh_msghdr n;
    memset(&n, 0, sizeof n);
    n.ndm_family = AF_INET;
    n.ndm_ifindex = ifindex;
    n.ndm_state = NUD_PERMANENT;
    msg_start(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &n, sizeof n);
    struct in_addr a;
    inet_pton(AF_INET, addr, &a);
    attr_add(NDA_DST, &a, 4);
    attr_add(NDA_LLADDR, mac, 6);
    return nl_send();
}

/* Attaches (fd >= 0) or detaches (fd -1) a generic XDP program. */
static int xdp_set(int ifindex, int fd)
{
    struct ifinfomsg m;
    memset(&m, 0, sizeof m);
    m.ifi_family = AF_UNSPEC;
    m.ifi_index = ifindex;
    msg_start(RTM_SETLINK, NLM_F_ACK, &m, sizeof m);
    /* 0x8000 is the netlink flag for a nested attribute. The nest is opened empty and closed by
       attr_end once both inner attributes are in. */
    size_t nest = attr_add(IFLA_XDP | 0x8000, 0, 0);
    /* The kernel reads this value as signed, so -1, sent as 0xffffffff, means that no program is
       to be attached and the present one is removed. */
    attr_u32(IFLA_XDP_FD, (uint32_t)fd);
    attr_u32(IFLA_XDP_FLAGS, XDP_FLAGS_SKB_MODE);
    attr_end(nest);
    return nl_send();
}

/* The attached mode and program id RTM_GETLINK reports in IFLA_XDP; 0 or
 * -1 when no answer or no IFLA_XDP came. */
static int xdp_query(int ifindex, unsigned *mode, unsigned *prog_id)
{
    struct ifinfomsg m;
    memset(&m, 0, sizeof m);
    m.ifi_family = AF_UNSPEC;
    m.ifi_index = ifindex;
    /* No NLM_F_ACK here: the answer is the RTM_NEWLINK message itself. An acknowledgement after it
       would stay in the socket and be taken by the next nl_send as its own. nl_send cannot be used
       for the same reason, since it accepts nothing but NLMSG_ERROR. */
    msg_start(RTM_GETLINK, 0, &m, sizeof m);
    uint32_t len = (uint32_t)msg_len;
    memcpy(msg, &len, 4);
    *mode = 0xff;
    *prog_id = 0;
    if (send(nl, msg, msg_len, 0) < 0)
        return -1;
    int n = (int)recv(nl, reply, sizeof reply, 0);
    struct nlmsghdr *h = (struct nlmsghdr *)reply;
    /* 32 bytes are the netlink header and ifinfomsg. Checking nlmsg_len against n keeps the walk
       below inside the bytes received. */
    if (n < 32 || h->nlmsg_type != RTM_NEWLINK || (int)h->nlmsg_len > n)
        return -1;
    size_t at = 16 + sizeof(struct ifinfomsg);
    /* Walks the attributes behind ifinfomsg, from offset 32. A length below 4 could not even cover
       the attribute's header and, at 0, would leave the walk standing still, so it ends the search
       with an error. */
    while (at + 4 <= h->nlmsg_len) {
        struct nl_attr_hdr a;
        memcpy(&a, reply + at, 4);
        if (a.nla_len < 4)
            return -1;
        /* The top two bits of an attribute's type are flags (nested, network byte order); the mask
           removes them, so IFLA_XDP matches whether or not the kernel set the nested flag. */
        if ((a.nla_type & 0x3fff) == IFLA_XDP) {
            size_t in = at + 4;
            /* The inner walk is bounded by the nest's own length. The attached mode is a single
               byte and the program id a 32-bit word, which is why one is read by index and the
               other copied. */
            while (in + 4 <= at + a.nla_len) {
                struct nl_attr_hdr b;
                memcpy(&b, reply + in, 4);
                if (b.nla_len < 4)
                    return -1;
                if (b.nla_type == IFLA_XDP_ATTACHED)
                    *mode = reply[in + 4];
                else if (b.nla_type == IFLA_XDP_PROG_ID)
                    memcpy(prog_id, reply + in + 4, 4);
                in += (b.nla_len + 3u) & ~3u;
            }
            /* Finding the nest is enough for success. With nothing attached the mode in it is 0
               and the id keeps its preset 0, which is how the detach check tells an idle device
               from a failed query. */
            return 0;
        }
        /* Lengths exclude padding, so the step is rounded up: an attribute with a 1-byte value has
           length 5 and the next one starts 8 bytes on. */
        at += (a.nla_len + 3u) & ~3u;
    }
    return -1;
}

/* ---- devices ---- */

static int ctl = -1;

/* Reads the flags before writing them, so that IFF_UP is added and the others stay. It needs ctl
   open, and a name shorter than the 16 bytes of ifr_name. */
static int if_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

/* Sets the hardware address first and the MTU second, stopping at the first failure. main calls it
   while the device is still down, before if_up. */
static int if_set_mac_mtu(const char *name, const unsigned char mac[6], int mtu)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    /* 1 is ARPHRD_ETHER; the address family given here has to be the device's own hardware type. */
    ifr.ifr_hwaddr.sa_family = 1;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    if (ioctl(ctl, SIOCSIFHWADDR, &ifr) < 0)
        return -1;
    /* The address and the MTU share a union inside ifreq, so the structure is cleared and the name
       set again before the second request. */
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    ifr.ifr_mtu = mtu;
    return ioctl(ctl, SIOCSIFMTU, &ifr);
}

/* Loads a module from its file with args as its parameter string. The kernel has read the whole
   image when the call returns, so the descriptor can be closed at once. The result is the plain
   system call's, -1 with errno, unlike sys_bpf's. */
static long load_module(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long r = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return r;
}

/* ---- programs ---- */

static struct bpf_elf_obj obj;

/* The descriptor belongs to obj and stays open for the whole run, so callers must not close it. A
   name the object does not hold gives -1, which the bpf() commands then refuse as a bad
   descriptor. */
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

/* An entry of an array of 8-byte values, or of 4-byte ones (verdicts and
 * the tcx maps). */
static uint64_t map_get(const char *name, uint32_t key)
{
    /* The kernel copies exactly the map's value size. On the big-endian target a 4-byte value
       copied into v would land in its upper half: a count of 1 over the preset ones would read
       0x00000001ffffffff. Maps with 4-byte values therefore go through v32, and such a map has to
       be named in the list below. */
    bpf_attr a;
    uint64_t v = ~0ull;
    uint32_t v32 = ~0u;
    int narrow = !strcmp(name, "verdicts") || !strcmp(name, "tcx_counts") || !strcmp(name, "tcx_conf") ||
                 !strcmp(name, "cpu_seen") || !strcmp(name, "nf_runs");
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map_fd(name);
    a.map_elem.key = (uintptr_t)&key;
    a.map_elem.value = narrow ? (uintptr_t)&v32 : (uintptr_t)&v;
    /* A failed lookup gives all ones in 64 bits, which no 4-byte map can hold, so an equality
       check against an expected count fails. */
    if (sys_bpf(BPF_MAP_LOOKUP_ELEM, &a, sizeof a, 0) < 0)
        return ~0ull;
    return narrow ? v32 : v;
}

/* Sets the first entries of an array map to zero. The 8 zero bytes of v serve both widths, as the
   kernel reads only the map's value size from them. */
static void map_clear(const char *name, unsigned entries)
{
    for (uint32_t key = 0; key < entries; key++) {
        bpf_attr a;
        uint64_t v = 0;
        memset(&a, 0, sizeof a);
        a.map_elem.map_fd = (unsigned)map_fd(name);
        a.map_elem.key = (uintptr_t)&key;
        a.map_elem.value = (uintptr_t)&v;
        sys_bpf(BPF_MAP_UPDATE_ELEM, &a, sizeof a, 0);
    }
}

/* The structure is input as well as output: nonzero pointers or counts in it would ask the kernel
   to copy out instructions or map ids. It is cleared first so that only the fixed fields are
   filled in. */
static int prog_info(int fd, struct bpf_prog_info *info)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    memset(info, 0, sizeof *info);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof *info;
    a.info.info = (uintptr_t)info;
    return (int)sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0);
}

/* One test run's outcome. */
struct run {
    /* err is 0 or -errno from the command, retval the program's own return value; retval means
       something only when err is 0. out has to be large enough for the biggest frame given to a
       test run. */
    long err;
    unsigned retval;
    unsigned size_out;
    unsigned char out[2048];
};

/* The latest test run, overwritten by each test_run. A check that needs two runs has to save what
   it wants from the first, as check_types does for the socket lookup. */
static struct run R;

/* Runs a loaded program once through BPF_PROG_TEST_RUN and leaves the outcome in R. data, ctx_in
   and ctx_out may each be null and are then not offered to the kernel: the socket lookup run has a
   context and no packet. ctx_size counts for both contexts, so they must be of the same type. */
static long test_run(const char *prog, const void *data, unsigned size, void *ctx_in, unsigned ctx_size,
                     void *ctx_out)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    /* Clearing R keeps the output of an earlier run from passing for this one's when the command
       fails. */
    memset(&R, 0, sizeof R);
    a.test.prog_fd = (unsigned)prog_fd(prog);
    if (data) {
        a.test.data_in = (uintptr_t)data;
        a.test.data_size_in = size;
        a.test.data_out = (uintptr_t)R.out;
        a.test.data_size_out = sizeof R.out;
    }
    if (ctx_in) {
        a.test.ctx_in = (uintptr_t)ctx_in;
        a.test.ctx_size_in = ctx_size;
    }
    if (ctx_out) {
        a.test.ctx_out = (uintptr_t)ctx_out;
        a.test.ctx_size_out = ctx_size;
    }
    R.err = sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0);
    /* The kernel writes the return value and the real output length back into the attribute;
       data_size_out held the room offered and now holds the bytes produced. */
    R.retval = a.test.retval;
    R.size_out = a.test.data_size_out;
    return R.err;
}

/* The length is compared before the bytes, so a frame that was cut or grown fails even when its
   common part matches. */
static int same(const void *want, unsigned size)
{
    return R.err == 0 && R.size_out == size && memcmp(R.out, want, size) == 0;
}

static void diag_run(void)
{
    tap_diag("err %ld retval %u size %u", R.err, R.retval, R.size_out);
}

/* Where the output first differs from what was wanted. */
static void diag_diff(const unsigned char *want, unsigned size)
{
    diag_run();
    /* Lists at most 8 differing bytes and stops at the shorter of the two lengths; a difference in
       length alone shows in the line from diag_run. */
    for (unsigned i = 0, shown = 0; i < size && i < R.size_out && shown < 8; i++)
        if (R.out[i] != want[i]) {
            tap_diag("byte %u: %02x, wanted %02x", i, R.out[i], want[i]);
            shown++;
        }
}

/* The programs the checks call by name. Loading goes through whatever the object holds, so a
   program missing from it would go unnoticed there; load_all looks each of these up afterwards and
   fails when one is absent or was not compiled. */
static const char *const progs[] = {
    "xdp_verdict", "xdp_fib_tx", "xdp_fib_redirect", "xdp_vlan_pop", "tc_sk_lookup", "tc_dnat", "sock_len",
    "tc_mark", "act_shot", "lwt_in_len", "lwt_out_proto", "lwt_xmit_len", "skb_verdict", "flow_ipv4", "sk_lookup_port",
    "tcx_a", "tcx_b", "tcx_c", "tcx_d", "tcx_rewrite", "tcx_redirect", "tcx_peer", "tcx_seen", "tcx_loop", "tcx_realm",
    "nf_drop", "nf_accept",
    "xdp_to_cpu", "xdp_cpu_entry",
};
#define NR_PROGS (sizeof progs / sizeof progs[0])

/* Both are locally administered addresses (bit 1 of the first byte). The expected forwarded frame
   is compared byte for byte, so these have to be the addresses it contains. */
static const unsigned char dummy_mac[6] = {2, 0, 0, 0, 0, 1}, next_hop_mac[6] = {2, 0, 0, 0, 0, 2};
static int dummy0, lo;

static char log[65536];

/* Opens the object, loads its BTF, creates the maps, relocates and then loads every program. The
   maps come before relocation because instructions name a map by its descriptor, which exists only
   once the map does. The JIT knob has to be on already, as a program is compiled when it is
   loaded. */
static int load_all(void)
{
    if (bpf_elf_open_file(&obj, "/netbpf.o") || bpf_elf_load_btf(&obj, sys_bpf, 0) ||
        bpf_elf_create_maps(&obj, sys_bpf, 0) || bpf_elf_relocate(&obj)) {
        tap_diag("%s", obj.err);
        return -1;
    }
    int all = 1;
    for (unsigned i = 0; i < obj.nr_progs; i++) {
        /* A program that fails does not stop the loop, so one run reports every program the
           verifier refuses; the result is still -1. */
        if (bpf_elf_load_prog(&obj, &obj.progs[i], sys_bpf, 0, log, sizeof log, 1) == 0)
            continue;
        /* The verifier's last lines say why. */
        tap_diag("%s", obj.err);
        /* Prints at most the last 600 characters of the log: one of 1000 characters is shown from
           offset 400, a shorter one in full. */
        size_t len = strlen(log);
        const char *from = len > 600 ? log + len - 600 : log;
        tap_diag("%s", from);
        all = 0;
    }
    for (unsigned i = 0; i < NR_PROGS; i++) {
        struct bpf_prog_info info;
        int fd = prog_fd(progs[i]);
        /* A JIT image length of 0 means the program loaded but would be interpreted. The tests are
           ordered so that info is read only after prog_info succeeded. */
        if (fd < 0 || prog_info(fd, &info) < 0 || info.jited_prog_len == 0) {
            tap_diag("%s: fd %d, JIT image %u bytes", progs[i], fd, fd < 0 ? 0 : info.jited_prog_len);
            all = 0;
        }
    }
    return all ? 0 : -1;
}

/* ---- the FIB lookup from XDP ---- */

/* A test run of the forwarder from lo: 0 when it ran. */
static long fib_run(const unsigned char *frame, unsigned size)
{
    /* The forwarder leaves its answer in three slots of fib_out: 0 the lookup's return code, 1 the
       egress device, 2 the MTU. Clearing them keeps a previous frame's answer from satisfying the
       next check. */
    map_clear("fib_out", 3);
    struct xdp_md ctx;
    memset(&ctx, 0, sizeof ctx);
    /* data stays 0, so data_end has to be the frame's length; the kernel refuses a context whose
       bounds do not match the packet. */
    ctx.data_end = size;
    /* Makes lo the receiving device of the lookup, the one whose forwarding setting is switched
       off later on. */
    ctx.ingress_ifindex = (unsigned)lo;
    return test_run("xdp_fib_tx", frame, size, &ctx, sizeof ctx, 0);
}

/* A live-frame test run of repeat frames from lo; live_sent is what dummy0
 * sent meanwhile. */
static long live_sent;

static long live_run(const char *prog, unsigned repeat)
{
    /* Unlike test_run, this offers no output buffer: live frames really go through the receive
       path, and their effect shows only in dummy0's transmit counter. live_sent is the growth of
       that counter, so nothing else may send on dummy0 meanwhile. */
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)prog_fd(prog);
    a.test.data_in = (uintptr_t)frame_fib_in;
    a.test.data_size_in = sizeof frame_fib_in;
    a.test.repeat = repeat;
    a.test.flags = 2; /* live frames */
    long before = read_number("/sys/class/net/dummy0/statistics/tx_packets");
    long r = sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0);
    live_sent = read_number("/sys/class/net/dummy0/statistics/tx_packets") - before;
    return r;
}

static void check_fib(void)
{
    int routes = route_add("10.9.0.0", 24, RTN_UNICAST, "10.8.0.2", dummy0, 0) == 0 &&
                 route_add("10.10.0.0", 24, RTN_BLACKHOLE, 0, 0, 0) == 0 &&
                 route_add("10.11.0.0", 24, RTN_UNREACHABLE, 0, 0, 0) == 0 &&
                 route_add("10.12.0.0", 24, RTN_PROHIBIT, 0, 0, 0) == 0;
    tap_ok(routes, "RTM_NEWROUTE: 10.9.0.0/24 via 10.8.0.2 on dummy0, a blackhole, unreachable and prohibit route");

    fib_run(frame_fib_in, sizeof frame_fib_in);
    if (!tap_ok(R.err == 0 && R.retval == XDP_PASS && map_get("fib_out", 0) == BPF_FIB_LKUP_RET_NO_NEIGH &&
                    map_get("fib_out", 1) == (uint64_t)dummy0 && same(frame_fib_in, sizeof frame_fib_in),
                "no neighbour for 10.8.0.2 yet: code 7, egress dummy0, the frame passed as it was"))
        diag_run();

    tap_ok(neigh_add(dummy0, "10.8.0.2", next_hop_mac) == 0, "RTM_NEWNEIGH: 10.8.0.2 at 02:00:00:00:00:02 on dummy0");
    fib_run(frame_fib_in, sizeof frame_fib_in);
    /* Comparing the whole frame covers in one test the two addresses, the decremented TTL and the
       IPv4 checksum that has to follow from it. */
    if (!tap_ok(R.retval == XDP_TX && map_get("fib_out", 0) == 0 && same(frame_fib_out, sizeof frame_fib_out),
                "forwarded: XDP_TX with scapy's frame (next hop and dummy0 addresses, TTL 63, checksum)"))
        diag_run();

    /* 1300 bytes exceed the MTU of 1280 that main gave dummy0, so slot 2 has to return 1280 and
       the frame must not be changed. */
    fib_run(frame_fib_big, sizeof frame_fib_big);
    if (!tap_ok(R.retval == XDP_PASS && map_get("fib_out", 0) == BPF_FIB_LKUP_RET_FRAG_NEEDED &&
                    map_get("fib_out", 2) == 1280 && same(frame_fib_big, sizeof frame_fib_big),
                "1300 bytes through dummy0's MTU of 1280: code 8 with the MTU"))
        tap_diag("code %lld mtu %lld", (long long)map_get("fib_out", 0), (long long)map_get("fib_out", 2));

    /* Frames that must not be forwarded, with the code expected for each. The last two share code
       4: neither a missing route nor a local destination is a unicast route to forward by. */
    static const struct {
        const char *what;
        const unsigned char *frame;
        unsigned size;
        unsigned code;
    } codes[] = {
        {"a blackhole route: code 1", frame_fib_blackhole, sizeof frame_fib_blackhole, 1},
        {"an unreachable route: code 2", frame_fib_unreachable, sizeof frame_fib_unreachable, 2},
        {"a prohibit route: code 3", frame_fib_prohibit, sizeof frame_fib_prohibit, 3},
        {"no route: code 4", frame_fib_no_route, sizeof frame_fib_no_route, 4},
        {"a local address, no unicast route: code 4", frame_fib_local, sizeof frame_fib_local, 4},
    };
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        fib_run(codes[i].frame, codes[i].size);
        if (!tap_ok(R.err == 0 && R.retval == XDP_PASS && map_get("fib_out", 0) == codes[i].code, "%s",
                    codes[i].what))
            tap_diag("err %ld code %lld", R.err, (long long)map_get("fib_out", 0));
    }

    /* Switches forwarding off for lo alone, while ip_forward stays on. It is switched on again
       right after the lookup, because the stack has to forward the live frames that follow. */
    write_file("/proc/sys/net/ipv4/conf/lo/forwarding", "0\n");
    fib_run(frame_fib_in, sizeof frame_fib_in);
    tap_ok(R.err == 0 && map_get("fib_out", 0) == BPF_FIB_LKUP_RET_FWD_DISABLED,
           "forwarding off on lo, the receiving device: code 5");
    write_file("/proc/sys/net/ipv4/conf/lo/forwarding", "1\n");

    /* Live frames: passed ones go up the stack, which forwards them to
     * dummy0; dummy0 has no XDP transmit, so redirected ones are dropped. */
    long pass_r = live_run("xdp_vlan_pop", 10), pass_sent = live_sent;
    /* live_sent is overwritten by each live_run, so it is copied right after the run it belongs
       to; initializers in one declaration are evaluated from left to right. */
    long redir_r = live_run("xdp_fib_redirect", 10), redir_sent = live_sent;
    if (!tap_ok(pass_r == 0 && pass_sent == 10 && redir_r == 0 && redir_sent == 0,
                "live frames: 10 passed are forwarded by the stack out of dummy0, 10 redirected to it are not"))
        tap_diag("passed: err %ld, %ld sent; redirected: err %ld, %ld sent", pass_r, pass_sent, redir_r, redir_sent);
}

/* ---- generic XDP on lo ---- */

static int udp_bound(unsigned port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        return -1;
    return fd;
}

/* Whether a datagram sent to 127.0.0.1:port arrives on rx. */
static int delivered(int rx, unsigned port)
{
    /* Sends 3 bytes from a fresh socket and waits up to 300 ms, so an expected drop costs that
       long. rx must have nothing queued, as an older 3-byte datagram would count as this one. */
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(tx, "xdp", 3, 0, (struct sockaddr *)&a, sizeof a);
    close(tx);
    struct pollfd p = {rx, POLLIN, 0};
    if (poll(&p, 1, 300) != 1)
        return 0;
    char buf[16];
    return recv(rx, buf, sizeof buf, MSG_DONTWAIT) == 3;
}

static void check_generic_xdp(void)
{
    int rx[5];
    for (unsigned i = 0; i < 5; i++)
        rx[i] = udp_bound(9000 + i);
    /* The redirect target goes to the program through its .bss word. */
    struct bpf_elf_map *bss = bpf_elf_find_map(&obj, ".bss");
    /* Key 0 and this index serve two maps: the .bss map, an array with one entry that holds the
       program's variables, and slot 0 of tx_ports. */
    uint32_t key = 0, index = (uint32_t)dummy0;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = bss ? (unsigned)bss->fd : ~0u;
    a.map_elem.key = (uintptr_t)&key;
    a.map_elem.value = (uintptr_t)&index;
    sys_bpf(BPF_MAP_UPDATE_ELEM, &a, sizeof a, 0);
    map_clear("verdicts", 5);
    /* dummy0 in slot 0 of the device map. */
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map_fd("tx_ports");
    a.map_elem.key = (uintptr_t)&key;
    a.map_elem.value = (uintptr_t)&index;
    long devmap_set = sys_bpf(BPF_MAP_UPDATE_ELEM, &a, sizeof a, 0);
    uint32_t stored = 0;
    /* Reuses the attribute of the update with another value pointer, so the lookup reads back the
       same slot into stored. */
    a.map_elem.value = (uintptr_t)&stored;
    long devmap_get = sys_bpf(BPF_MAP_LOOKUP_ELEM, &a, sizeof a, 0);
    if (!tap_ok(devmap_set == 0 && devmap_get == 0 && stored == index, "dummy0 stored in slot 0 of a device map"))
        tap_diag("update %ld lookup %ld stored %u", devmap_set, devmap_get, stored);

    int fd = prog_fd("xdp_verdict");
    tap_ok(xdp_set(lo, fd) == 0, "IFLA_XDP attaches xdp_verdict to lo in generic mode");
    struct bpf_prog_info info;
    unsigned mode, id;
    prog_info(fd, &info);
    /* The id is compared with the one the program's descriptor reports, which shows that this very
       program is attached and not merely some program. */
    if (!tap_ok(xdp_query(lo, &mode, &id) == 0 && mode == 2 && id == info.id,
                "RTM_GETLINK on lo: attached mode 2 (generic), the program's id"))
        tap_diag("mode %u id %u, program id %u", mode, id, info.id);

    long tx_before = read_number("/sys/class/net/dummy0/statistics/tx_packets");
    /* One datagram per verdict, sent in port order. When delivered gives up on the one to 9003,
       its 300 ms have passed and the redirected frame has long been counted on dummy0. */
    int pass = delivered(rx[0], 9000), drop = delivered(rx[1], 9001), abort = delivered(rx[2], 9002),
        redirect = delivered(rx[3], 9003);
    long tx_after = read_number("/sys/class/net/dummy0/statistics/tx_packets");
    tap_ok(pass, "XDP_PASS: the datagram to port 9000 is delivered");
    tap_ok(!drop && !abort, "XDP_DROP and XDP_ABORTED: those to ports 9001 and 9002 are not");
    if (!tap_ok(!redirect && tx_after == tx_before + 1, "XDP_REDIRECT: the one to port 9003 leaves by dummy0"))
        tap_diag("tx_packets %ld -> %ld", tx_before, tx_after);
    int mapped = delivered(rx[4], 9004);
    long tx_mapped = read_number("/sys/class/net/dummy0/statistics/tx_packets");
    if (!tap_ok(!mapped && tx_mapped == tx_after + 1, "XDP_REDIRECT through the device map: port 9004 leaves by dummy0"))
        tap_diag("tx_packets %ld -> %ld", tx_after, tx_mapped);
    /* The slots are the XDP action codes: 0 aborted, 1 drop, 2 pass, 3 transmit, 4 redirect.
       Redirect has to read 2, for ports 9003 and 9004. Pass is tested with >= because other
       traffic on lo may be passed too. */
    if (!tap_ok(map_get("verdicts", XDP_ABORTED) == 1 && map_get("verdicts", XDP_DROP) == 1 &&
                    map_get("verdicts", XDP_PASS) >= 1 && map_get("verdicts", XDP_REDIRECT) == 2 &&
                    map_get("verdicts", XDP_TX) == 0,
                "the program counted one of each verdict it gave"))
        tap_diag("aborted %lld drop %lld pass %lld tx %lld redirect %lld", (long long)map_get("verdicts", 0),
                 (long long)map_get("verdicts", 1), (long long)map_get("verdicts", 2),
                 (long long)map_get("verdicts", 3), (long long)map_get("verdicts", 4));

    int off = xdp_set(lo, -1);
    /* Sending to 9001 again shows that it was the program that dropped the earlier datagram and
       not something else about that port. */
    tap_ok(off == 0 && xdp_query(lo, &mode, &id) == 0 && mode == 0 && delivered(rx[1], 9001),
           "detached by descriptor -1: nothing attached, port 9001 delivered again");
    for (unsigned i = 0; i < 5; i++)
        close(rx[i]);
}

/* ---- a CPU map on lo ---- */

/* Whether a task named name is in /proc. */
static int task_named(const char *name)
{
    /* Looks through the numeric directories of /proc and compares each comm with name. A task may
       exit between readdir and open; its directory is then skipped. The newline the kernel puts
       after the name is cut off before comparing. */
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d))) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char path[300], comm[32];
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, comm, sizeof comm - 1);
        close(fd);
        comm[n > 0 ? n : 0] = '\0';
        if (n > 0 && comm[n - 1] == '\n')
            comm[n - 1] = '\0';
        found = !strcmp(comm, name);
    }
    closedir(d);
    return found;
}

/* Updates, reads or deletes entry 0 of cpu_map, which stands for CPU 0. v may be null for a
   delete. */
static long cpu_map_elem(int cmd, struct cpu_map_value *v)
{
    uint32_t key = 0;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map_fd("cpu_map");
    a.map_elem.key = (uintptr_t)&key;
    a.map_elem.value = (uintptr_t)v;
    /* A delete uses no more than the map descriptor and the key: 4 bytes, 4 of padding and the
       8-byte key pointer make 16. */
    return sys_bpf(cmd, &a, cmd == BPF_MAP_DELETE_ELEM ? 16 : sizeof a, 0);
}

static void check_cpu_map(void)
{
    /* The map's id is fetched first because the entry's thread is named after it, and the
       program's id because a lookup of the entry returns that instead of a descriptor. */
    struct bpf_map_info minfo;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    memset(&minfo, 0, sizeof minfo);
    a.info.bpf_fd = (unsigned)map_fd("cpu_map");
    a.info.info_len = sizeof minfo;
    a.info.info = (uintptr_t)&minfo;
    sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0);
    struct bpf_prog_info pinfo;
    prog_info(prog_fd("xdp_cpu_entry"), &pinfo);
    map_clear("cpu_seen", 2);

    struct cpu_map_value v = {.qsize = 64, .bpf_prog = {.fd = prog_fd("xdp_cpu_entry")}};
    long r = cpu_map_elem(BPF_MAP_UPDATE_ELEM, &v);
    if (!tap_ok(r == 0, "a CPU map entry with a queue of 64 and the xdp/cpumap program"))
        tap_diag("update: %ld", r);
    /* bpf_prog is a union: an update takes a descriptor in fd, a lookup gives the program's id in
       id. So the value read back is not the one written. */
    struct cpu_map_value got = {0};
    r = cpu_map_elem(BPF_MAP_LOOKUP_ELEM, &got);
    if (!tap_ok(r == 0 && got.qsize == 64 && got.bpf_prog.id == pinfo.id,
                "its lookup: queue size 64 and the program's id"))
        tap_diag("lookup %ld: qsize %u id %u (program %u)", r, got.qsize, got.bpf_prog.id, pinfo.id);
    char thread[32];
    snprintf(thread, sizeof thread, "cpumap/0/map:%u", minfo.id);
    if (!tap_ok(task_named(thread), "the entry's thread is in /proc as %s", thread))
        tap_diag("map id %u", minfo.id);

    int rx0 = udp_bound(9010), rx1 = udp_bound(9011);
    tap_ok(xdp_set(lo, prog_fd("xdp_to_cpu")) == 0, "xdp_to_cpu on lo in generic mode");
    /* The two ports separate the two outcomes of the entry's own program. Both datagrams go to the
       thread; the one to 9010 goes on to its socket, the one to 9011 is dropped there. */
    int to_cpu = delivered(rx0, 9010), dropped = !delivered(rx1, 9011);
    xdp_set(lo, -1);
    tap_ok(to_cpu, "a datagram to port 9010 handed to the entry's thread reaches its socket");
    uint64_t seen = map_get("cpu_seen", 0), seen_drop = map_get("cpu_seen", 1);
    /* Slot 0 of cpu_seen counts the runs and slot 1 the drops, so two datagrams with one dropped
       give exactly 2 and 1. */
    if (!tap_ok(dropped && seen == 2 && seen_drop == 1,
                "the entry's program ran on both in the thread and dropped the one to port 9011"))
        tap_diag("seen %llu, dropped %llu", (unsigned long long)seen, (unsigned long long)seen_drop);
    close(rx0);
    close(rx1);

    r = cpu_map_elem(BPF_MAP_DELETE_ELEM, 0);
    /* The thread stops after a grace period, in the system work queue. */
    int gone = 0;
    /* Polls for up to 50 times 20 ms, one second, and stops as soon as the thread has gone; poll
       without descriptors serves as the sleep. */
    for (int i = 0; i < 50 && !gone; i++) {
        gone = !task_named(thread);
        if (!gone)
            poll(0, 0, 20);
    }
    tap_ok(r == 0 && gone, "deleted, the entry's thread exits");
}

/* ---- socket lookups from traffic control ---- */

static void check_sk_lookup(void)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(5001)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* Everything below needs the listener, so a failure ends this group; its remaining results are
       then missing from the planned 80. */
    if (!tap_ok(ls >= 0 && bind(ls, (struct sockaddr *)&a, sizeof a) == 0 && listen(ls, 4) == 0,
                "a TCP listener on 127.0.0.1:5001"))
        return;

    /* The program describes the socket it found in sk_out: slot 1 the family, 2 the type, 3 the
       protocol, 4 the state, 5 the local port and 6 the remote port. The states are the kernel's
       TCP numbers: 10 listening, 1 established, 7 closed, which is also what an unconnected UDP
       socket shows. */
    map_clear("sk_out", 7);
    test_run("tc_sk_lookup", frame_tcp_listen, sizeof frame_tcp_listen, 0, 0, 0);
    if (!tap_ok(R.err == 0 && R.retval == 1 && map_get("sk_out", 1) == AF_INET && map_get("sk_out", 2) == SOCK_STREAM &&
                    map_get("sk_out", 3) == IPPROTO_TCP && map_get("sk_out", 4) == 10 && map_get("sk_out", 5) == 5001,
                "bpf_sk_lookup_tcp finds the listener: family 2, stream, TCP, state 10, port 5001"))
        tap_diag("err %ld retval %u state %lld port %lld", R.err, R.retval, (long long)map_get("sk_out", 4),
                 (long long)map_get("sk_out", 5));

    test_run("tc_sk_lookup", frame_tcp_nobody, sizeof frame_tcp_nobody, 0, 0, 0);
    tap_ok(R.err == 0 && R.retval == 0 && map_get("sk_out", 0) == 0, "port 5002, nobody's: no socket");

    int c = socket(AF_INET, SOCK_STREAM, 0);
    int s = -1;
    /* One thread can do both ends: the kernel finishes the handshake against the listen queue, so
       connect returns before accept is called. */
    if (c >= 0 && connect(c, (struct sockaddr *)&a, sizeof a) == 0)
        s = accept(ls, 0, 0);
    struct sockaddr_in me;
    socklen_t len = sizeof me;
    getsockname(c, (struct sockaddr *)&me, &len);
    unsigned char frame[sizeof frame_tcp_listen];
    memcpy(frame, frame_tcp_listen, sizeof frame);
    /* Byte 34 is the TCP source port, after 14 bytes of Ethernet and 20 of IPv4. The client's port
       is chosen by the kernel, so it is patched into a copy of the frame; sin_port is already in
       network order. */
    memcpy(frame + 34, &me.sin_port, 2);
    test_run("tc_sk_lookup", frame, sizeof frame, 0, 0, 0);
    if (!tap_ok(s >= 0 && R.retval == 1 && map_get("sk_out", 4) == 1 && map_get("sk_out", 5) == 5001 &&
                    map_get("sk_out", 6) == ntohs(me.sin_port),
                "from the client's port: the established socket, state 1, remote port the client's"))
        tap_diag("state %lld local %lld remote %lld (client %u)", (long long)map_get("sk_out", 4),
                 (long long)map_get("sk_out", 5), (long long)map_get("sk_out", 6), ntohs(me.sin_port));
    close(c);
    close(s);
    close(ls);

    int u = udp_bound(5003);
    map_clear("sk_out", 7);
    test_run("tc_sk_lookup", frame_udp_bound, sizeof frame_udp_bound, 0, 0, 0);
    tap_ok(u >= 0 && R.retval == 1 && map_get("sk_out", 2) == SOCK_DGRAM && map_get("sk_out", 3) == IPPROTO_UDP &&
               map_get("sk_out", 4) == 7 && map_get("sk_out", 5) == 5003,
           "bpf_sk_lookup_udp finds the UDP socket bound to 5003: datagram, UDP, state 7");
    close(u);
}

/* ---- rewrites ---- */

static void check_rewrites(void)
{
    /* Comparing the complete frame also checks the IPv4 and UDP checksums, which have to follow
       the changed address. */
    test_run("tc_dnat", frame_dnat_in, sizeof frame_dnat_in, 0, 0, 0);
    if (!tap_ok(R.retval == 0 && same(frame_dnat_out, sizeof frame_dnat_out),
                "destination NAT by the checksum helpers and a store: scapy's frame to 10.2.0.3"))
        diag_diff(frame_dnat_out, sizeof frame_dnat_out);
    test_run("tc_dnat", frame_dnat_other, sizeof frame_dnat_other, 0, 0, 0);
    tap_ok(R.retval == 0 && same(frame_dnat_other, sizeof frame_dnat_other), "another destination is left alone");
    test_run("xdp_vlan_pop", frame_vlan_in, sizeof frame_vlan_in, 0, 0, 0);
    if (!tap_ok(R.retval == XDP_PASS && same(frame_vlan_out, sizeof frame_vlan_out),
                "XDP pops the 802.1Q tag: scapy's untagged frame, 4 bytes shorter"))
        diag_run();
}

/* ---- the other network types ---- */

struct flow_keys {
    /* The layout in which the kernel returns a flow dissector's keys. The addresses are a union as
       large as two IPv6 addresses, 32 bytes; IPv4 uses the first 8 and pad covers the other 24.
       That makes 16 + 32 + 8 = 56 bytes, the output length checked. */
    uint16_t nhoff, thoff, addr_proto;
    uint8_t is_frag, is_first_frag, is_encap, ip_proto;
    uint16_t n_proto, sport, dport;
    uint32_t ipv4_src, ipv4_dst;
    uint32_t pad[6];
    uint32_t flags, flow_label;
};

struct sk_lookup_ctx {
    /* Mirrors the kernel's socket lookup context. The fields add up to 64 bytes and the two words
       at the end, which stay zero on input, bring it to 72. */
    uint64_t cookie;
    uint32_t family, protocol, remote_ip4, remote_ip6[4], remote_port, local_ip4, local_ip6[4], local_port;
    uint32_t zero[2];
};

/* For the program types that see a packet from its network header, the output has 14 zero bytes
   where the Ethernet header was and the unchanged packet after them. The comparison is with
   frame_dnat_in, so it fits runs on that frame alone. */
static int net_part_zero_head(unsigned size)
{
    static const unsigned char zeros[14];
    return R.err == 0 && R.size_out == size && memcmp(R.out, zeros, 14) == 0 &&
           memcmp(R.out + 14, frame_dnat_in + 14, size - 14) == 0;
}

static void check_types(void)
{
    const unsigned size = sizeof frame_dnat_in;
    test_run("sock_len", frame_dnat_in, size, 0, 0, 0);
    if (!tap_ok(R.retval == size - 14 && net_part_zero_head(size),
                "socket filter: sees the packet from its IPv4 header, the output under 14 zero bytes"))
        diag_run();

    struct __sk_buff in, out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    /* The program has to find cb[0] as given and replace the mark: 5 goes in, 0x1234 has to come
       out, and cb[0] must still be 0xabcd. No device is named in the context, so the run takes
       place on lo. */
    in.mark = 5;
    in.cb[0] = 0xabcd;
    test_run("tc_mark", frame_dnat_in, size, &in, sizeof in, &out);
    if (!tap_ok(R.retval == 0 && same(frame_dnat_in, size) && out.mark == 0x1234 && out.priority == 7 &&
                    out.cb[0] == 0xabcd && out.cb[2] == size && out.ifindex == (unsigned)lo,
                "traffic control: the frame as given, mark, priority and cb written back, ifindex lo's"))
        tap_diag("err %ld mark %#x priority %u cb %#x %u ifindex %u", R.err, out.mark, out.priority, out.cb[0],
                 out.cb[2], out.ifindex);
    memset(&in, 0, sizeof in);
    /* The kernel takes some context fields from the caller and insists that the others are zero.
       len follows from the packet, so setting it must fail. */
    in.len = 1;
    tap_ok(test_run("tc_mark", frame_dnat_in, size, &in, sizeof in, &out) == -EINVAL,
           "a context setting len: EINVAL");

    test_run("act_shot", frame_dnat_in, size, 0, 0, 0);
    tap_ok(R.retval == 2 && same(frame_dnat_in, size), "action: IPv4 shot (2), the frame as given");

    test_run("lwt_in_len", frame_dnat_in, size, 0, 0, 0);
    tap_ok(R.retval == size - 14 && net_part_zero_head(size),
           "lightweight tunnel input: the network length, the output under 14 zero bytes");
    test_run("lwt_out_proto", frame_dnat_in, size, 0, 0, 0);
    tap_ok(R.err == 0 && R.retval == 0x0800, "lightweight tunnel output: protocol 0x0800");
    test_run("lwt_xmit_len", frame_dnat_in, size, 0, 0, 0);
    if (!tap_ok(R.retval == size - 14 && net_part_zero_head(size),
                "lightweight tunnel transmit (IPv6 built in): the network length, the output under 14 zero bytes"))
        diag_run();
    /* ENOTSUPP, 524, is an error number internal to the kernel and missing from errno.h, hence the
       plain number. */
    tap_ok(test_run("skb_verdict", frame_dnat_in, size, 0, 0, 0) == -524,
           "a stream verdict program has no test run: ENOTSUPP");

    test_run("flow_ipv4", frame_dnat_in, size, 0, 0, 0);
    struct flow_keys k;
    /* Copied out because R.out is a byte array without the alignment the structure needs. */
    memcpy(&k, R.out, sizeof k);
    uint32_t src, dst;
    /* The IPv4 source address is at 14 + 12 = 26 and the destination at 14 + 16 = 30. Both stay in
       network order, as in the keys. The ports and protocols are compared with plain numbers
       because network order is the big-endian target's own. */
    memcpy(&src, frame_dnat_in + 26, 4);
    memcpy(&dst, frame_dnat_in + 30, 4);
    if (!tap_ok(R.err == 0 && R.retval == 0 && R.size_out == sizeof k && k.nhoff == 14 && k.thoff == 34 &&
                    k.addr_proto == 0x0800 && k.ip_proto == 17 && k.ipv4_src == src && k.ipv4_dst == dst &&
                    k.sport == 1234 && k.dport == 53,
                "flow dissector: the 56-byte keys of the UDP packet"))
        tap_diag("err %ld retval %u size %u nhoff %u thoff %u proto %u ports %u %u", R.err, R.retval, R.size_out,
                 k.nhoff, k.thoff, k.ip_proto, k.sport, k.dport);

    struct sk_lookup_ctx lk, lk_out;
    memset(&lk, 0, sizeof lk);
    lk.family = AF_INET;
    lk.protocol = IPPROTO_TCP;
    lk.remote_ip4 = htonl(0x0a000001);
    lk.local_ip4 = htonl(0x0a000002);
    /* The remote port is a 16-bit field in network order followed by two zero bytes, which on a
       big-endian machine is the upper half of the word: 40000 is 0x9c40, giving 0x9c400000. The
       local port is in host order and needs no shift. */
    lk.remote_port = (uint32_t)htons(40000) << 16;
    lk.local_port = 7777;
    /* Filled with ones so that the cookie 0 checked below must have been written by the kernel. */
    memset(&lk_out, 0xff, sizeof lk_out);
    test_run("sk_lookup_port", 0, 0, &lk, sizeof lk, &lk_out);
    /* Saved before the second run overwrites R. A return of 0 drops the lookup and 1 passes it. */
    int drop = R.err == 0 && R.retval == 0;
    lk.local_port = 80;
    test_run("sk_lookup_port", 0, 0, &lk, sizeof lk, &lk_out);
    if (!tap_ok(drop && R.err == 0 && R.retval == 1 && lk_out.cookie == 0 && lk_out.local_port == 80,
                "socket lookup: port 7777 dropped, port 80 passed with no socket chosen (cookie 0)"))
        diag_run();
}

/* ---- tcx: the traffic-control hooks of devices ---- */

static int dummy1;

/* Sets one entry of a map with 4-byte values. It must not be used on a wider map, for which the
   kernel would read past value. */
static void map_set32(const char *name, uint32_t key, uint32_t value)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map_fd(name);
    a.map_elem.key = (uintptr_t)&key;
    a.map_elem.value = (uintptr_t)&value;
    sys_bpf(BPF_MAP_UPDATE_ELEM, &a, sizeof a, 0);
}

/* The slots as the checks use them: 0 to 3 count the runs of tcx_a to tcx_d, 4 rewrites, 5
   redirects, 6 frames seen at dummy1's ingress, 7 runs of the loop, 8 holds the run order, 9
   counts peer redirects, 10 holds the realms and 11 counts the datagrams they were read for. */
static long tcx_count(uint32_t slot) { return (long)map_get("tcx_counts", slot); }

static unsigned prog_id(int fd)
{
    struct bpf_prog_info info;
    return prog_info(fd, &info) == 0 ? info.id : 0;
}

static int link_info(int fd, struct bpf_link_info *info)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    /* Filled with 0xee instead of zero, so that a check such as ifindex == 0 on a detached link
       rests on a value the kernel wrote. */
    memset(info, 0xee, sizeof *info);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof *info;
    a.info.info = (uintptr_t)info;
    return (int)sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0);
}

/* Serves both BPF_PROG_ATTACH and BPF_PROG_DETACH. relative is a program descriptor, a program id
   or a link descriptor depending on BPF_ATTACH_ID and BPF_ATTACH_LINK in flags. A nonzero revision
   has to equal the hook's current one, or the call fails with -ESTALE; 0 skips that test. */
static long tcx_attach(int cmd, int ifindex, unsigned type, int prog, unsigned flags, unsigned relative, int replace,
                       uint64_t revision)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_attach.target_ifindex = (unsigned)ifindex;
    a.prog_attach.attach_bpf_fd = (unsigned)prog;
    a.prog_attach.attach_type = type;
    a.prog_attach.attach_flags = flags;
    a.prog_attach.replace_bpf_fd = (unsigned)replace;
    a.prog_attach.relative_fd = relative;
    a.prog_attach.expected_revision = revision;
    return sys_bpf(cmd, &a, sizeof a, 0);
}

/* Attaches through a link and returns its descriptor, or -errno. The caller owns the descriptor,
   and closing the last one takes the program off the hook again, which check_tcx_paths relies on. */
static long tcx_link(int ifindex, unsigned type, int prog, unsigned flags, unsigned relative, uint64_t revision)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.link_create.prog_fd = (unsigned)prog;
    a.link_create.target_ifindex = (unsigned)ifindex;
    a.link_create.attach_type = type;
    a.link_create.flags = flags;
    a.link_create.tcx.relative_fd = relative;
    a.link_create.tcx.expected_revision = revision;
    return sys_bpf(BPF_LINK_CREATE, &a, sizeof a, 0);
}

/* Puts another program into an existing link while the link keeps its place and id. No old program
   is named, so the kernel does not compare the one being replaced. */
static long link_update(int link, int prog)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.link_update.link_fd = (unsigned)link;
    a.link_update.new_prog_fd = (unsigned)prog;
    return sys_bpf(BPF_LINK_UPDATE, &a, sizeof a, 0);
}

/* One BPF_PROG_QUERY of a tcx hook; the arrays start filled with 0xee so
 * that what was written shows. */
static struct {
    long err;
    unsigned count, attach_flags;
    uint64_t revision;
    /* Eight entries each, so tcx_query must not be called with room above 8. */
    uint32_t ids[8], links[8], prog_flags[8], link_flags[8];
} Q;

static long tcx_query(int ifindex, unsigned type, unsigned room)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    memset(&Q, 0xee, sizeof Q);
    a.query.target_ifindex = (unsigned)ifindex;
    a.query.attach_type = type;
    a.query.attach_flags = 0;
    a.query.prog_ids = (uintptr_t)Q.ids;
    /* Goes in as the room in the arrays and comes back as the number of programs attached, which
       can be larger: with room for 2 and 3 attached, the query fails with -ENOSPC and the count is
       3. */
    a.query.prog_cnt = room;
    a.query.prog_attach_flags = (uintptr_t)Q.prog_flags;
    a.query.link_ids = (uintptr_t)Q.links;
    a.query.link_attach_flags = (uintptr_t)Q.link_flags;
    Q.err = sys_bpf(BPF_PROG_QUERY, &a, sizeof a, 0);
    Q.count = a.query.prog_cnt;
    Q.attach_flags = a.query.attach_flags;
    Q.revision = a.query.revision;
    return Q.err;
}

/* Whether the last query listed n programs with these ids and link ids
 * (0: attached directly), all their flags 0, at this revision. */
static int tcx_listed(unsigned n, const unsigned *ids, const unsigned *links, uint64_t revision)
{
    int ok = Q.err == 0 && Q.count == n && Q.attach_flags == 0 && Q.revision == revision;
    for (unsigned i = 0; ok && i < n; i++)
        ok = Q.ids[i] == ids[i] && Q.links[i] == links[i] && Q.prog_flags[i] == 0 && Q.link_flags[i] == 0;
    /* The slot after the last program must still hold its filling, which shows that the kernel
       wrote no more than it counted. With 8 programs there is no such slot. ids and links may be
       null when n is 0. */
    return ok && (n == 8 || Q.ids[n] == 0xeeeeeeeeu);
}

static void tcx_diag(void)
{
    tap_diag("query: err %ld count %u revision %llu", Q.err, Q.count, (unsigned long long)Q.revision);
    for (unsigned i = 0; i < Q.count && i < 8; i++)
        tap_diag("  [%u] program %u link %u flags %u %u", i, Q.ids[i], Q.links[i], Q.prog_flags[i], Q.link_flags[i]);
}

/* A datagram to 127.0.0.1:port from a fresh socket; the run order the tcx
 * programs left, and whether it was delivered to rx. */
static int tcx_send(int rx, unsigned port, long *order)
{
    /* Each program appends its hex digit to slot 8 as it runs: 1 for tcx_a, 2 for tcx_b, 3 for
       tcx_c, 4 for tcx_d. Resetting the slot first limits the record to this datagram; b, d, a
       leaves 0x241. */
    map_set32("tcx_counts", 8, 0);
    int got = delivered(rx, port);
    *order = tcx_count(8);
    return got;
}

/* The datagram waiting on fd, or -1 after 300 ms. */
static int tcx_recv(int fd, char *buf, size_t size)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 300) != 1)
        return -1;
    return (int)recv(fd, buf, size, MSG_DONTWAIT);
}

static int packet_socket(int ifindex)
{
    /* The socket hears every device from its creation until bind ties it to one, so callers that
       capture empty it before they send. */
    int fd = socket(AF_PACKET, SOCK_RAW, htons(3)); /* every protocol */
    struct sockaddr_ll a;
    memset(&a, 0, sizeof a);
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(3);
    a.sll_ifindex = ifindex;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        return -1;
    return fd;
}

/* Whether a kernel message containing text was logged since the last
 * call (records are read from /dev/kmsg, which keeps its position). */
static int kmsg_fd = -1;

static int kmsg_has(const char *text)
{
    static char rec[2048];
    int found = 0;
    if (kmsg_fd < 0)
        return 0;
    /* Reads on to the end of the log even after a match, so the next call starts with newer
       messages. EPIPE says that records were overwritten before they were read, and reading goes
       on with the oldest left. The descriptor is non-blocking, so the end shows as an error
       instead of a wait. */
    for (;;) {
        ssize_t n = read(kmsg_fd, rec, sizeof rec - 1);
        if (n < 0 && errno == EPIPE)
            continue;
        if (n <= 0)
            break;
        rec[n] = '\0';
        if (strstr(rec, text))
            found = 1;
    }
    return found;
}

/* Programs, link order and revisions through the bpf() commands, on lo's
 * ingress. */
static void check_tcx_lists(void)
{
    /* A sequence in which each step starts from the list and revision the one before it left:
       every change adds 1 to the revision, and a refused one must add nothing. The single link la
       holds tcx_a throughout the list changes, then takes tcx_c, and is detached last. */
    const unsigned in = BPF_TCX_INGRESS;
    int a = prog_fd("tcx_a"), b = prog_fd("tcx_b"), c = prog_fd("tcx_c"), d = prog_fd("tcx_d");
    unsigned ia = prog_id(a), ib = prog_id(b), ic = prog_id(c), id = prog_id(d);
    int rx[3];
    for (unsigned i = 0; i < 3; i++)
        rx[i] = udp_bound(9100 + i);

    tcx_query(lo, in, 8);
    if (!tap_ok(tcx_listed(0, 0, 0, 1), "BPF_PROG_QUERY of lo's tcx ingress with nothing attached: count 0, revision 1"))
        tcx_diag();

    int la = (int)tcx_link(lo, in, a, 0, 0, 1);
    struct bpf_link_info li;
    link_info(la, &li);
    unsigned la_id = li.id;
    tcx_query(lo, in, 8);
    if (!tap_ok(la >= 0 && li.type == BPF_LINK_TYPE_TCX && li.prog_id == ia && li.tcx.ifindex == (unsigned)lo &&
                    li.tcx.attach_type == in && tcx_listed(1, (unsigned[]){ia}, (unsigned[]){la_id}, 2),
                "BPF_LINK_CREATE at expected revision 1: a tcx link (11) of tcx_a on lo, listed with its id, "
                "revision 2"))
        tcx_diag();

    /* tcx_b goes in front of a, giving b, a at revision 3. tcx_c then names a's link and lands
       directly in front of a, behind b, giving b, c, a at revision 4. The second call expects 3,
       so it also proves that the first one counted. */
    long before = tcx_attach(BPF_PROG_ATTACH, lo, in, b, BPF_ATTACH_BEFORE, (unsigned)a, 0, 0);
    long before_link = tcx_attach(BPF_PROG_ATTACH, lo, in, c, BPF_ATTACH_BEFORE | BPF_ATTACH_LINK, (unsigned)la, 0, 3);
    tcx_query(lo, in, 8);
    if (!tap_ok(before == 0 && before_link == 0 &&
                    tcx_listed(3, (unsigned[]){ib, ic, ia}, (unsigned[]){0, 0, la_id}, 4),
                "BPF_PROG_ATTACH: tcx_b before tcx_a's program, tcx_c before its link at revision 3: b, c, a at "
                "revision 4"))
        tap_diag("attach: %ld %ld", before, before_link), tcx_diag();

    /* Refusals, none of which may change anything. */
    int xdp = prog_fd("xdp_verdict");
    /* The table is static and the descriptors are known only at run time, so prog and relative are
       indexes into fds below: 0 none, 1 tcx_b, 2 the XDP program, 3 tcx_d, 4 tcx_a. */
    static const struct {
        int cmd;
        int prog;
        unsigned flags;
        int relative; /* -1: by id, d's */
        uint64_t revision;
        long want;
        const char *what;
    } no[] = {
        {BPF_PROG_ATTACH, 1, 0, 0, 0, -EEXIST, "tcx_b again"},
        {BPF_PROG_ATTACH, 3, BPF_ATTACH_BEFORE | BPF_ATTACH_AFTER, 0, 0, -ERANGE, "before and after"},
        {BPF_PROG_ATTACH, 3, BPF_ATTACH_AFTER, 2, 0, -EINVAL, "after an XDP program"},
        {BPF_PROG_ATTACH, 3, BPF_ATTACH_AFTER | BPF_ATTACH_ID, -1, 0, -ENOENT, "after a program not attached"},
        {BPF_PROG_ATTACH, 3, 0, 4, 0, -EINVAL, "a relative program without a position"},
        {BPF_PROG_ATTACH, 3, 0, 0, 3, -ESTALE, "at revision 3"},
        {BPF_PROG_ATTACH, 3, BPF_ATTACH_AFTER | BPF_ATTACH_LINK, 0, 0, -EINVAL, "after link descriptor 0"},
        {BPF_PROG_DETACH, 4, 0, 0, 0, -EBUSY, "detach of the link's program by program"},
        {BPF_PROG_DETACH, 1, BPF_ATTACH_REPLACE, 0, 0, -EINVAL, "detach with the replace flag"},
        {BPF_PROG_DETACH, 1, 0, 0, 2, -ESTALE, "detach at revision 2"},
    };
    int refused = 1;
    for (unsigned i = 0; i < sizeof no / sizeof no[0]; i++) {
        int fds[] = {0, b, xdp, d, a};
        /* tcx_d's id stands for a program that exists but is not attached here, which separates
           ENOENT from a bad id. */
        unsigned relative = no[i].relative < 0 ? id : (unsigned)fds[no[i].relative];
        long r = tcx_attach(no[i].cmd, lo, in, fds[no[i].prog], no[i].flags, relative, 0, no[i].revision);
        if (r != no[i].want) {
            tap_diag("%s: %ld, wanted %ld", no[i].what, r, no[i].want);
            refused = 0;
        }
    }
    tcx_query(lo, in, 8);
    if (!tap_ok(refused && tcx_listed(3, (unsigned[]){ib, ic, ia}, (unsigned[]){0, 0, la_id}, 4),
                "ten refused attaches and detaches (EEXIST, ERANGE, EINVAL, ENOENT, ESTALE, EBUSY) change nothing"))
        tcx_diag();

    /* The program to be replaced is named by descriptor in its own field, not as the relative one.
       The newcomer takes over its position, so neither b nor a moves. */
    long replaced = tcx_attach(BPF_PROG_ATTACH, lo, in, d, BPF_ATTACH_REPLACE, 0, c, 4);
    tcx_query(lo, in, 8);
    if (!tap_ok(replaced == 0 && tcx_listed(3, (unsigned[]){ib, id, ia}, (unsigned[]){0, 0, la_id}, 5),
                "BPF_ATTACH_REPLACE at revision 4 puts tcx_d in tcx_c's place: b, d, a at revision 5"))
        tap_diag("replace: %ld", replaced), tcx_diag();
    tcx_query(lo, in, 2);
    /* A short array is an error, yet the entries that fit are filled in and the full count is
       returned. The third id keeps its 0xee filling. */
    tap_ok(Q.err == -ENOSPC && Q.count == 3 && Q.ids[0] == ib && Q.ids[1] == id && Q.ids[2] == 0xeeeeeeeeu,
           "a query with room for 2: ENOSPC, count 3, the first two ids only");

    /* The packet path runs them in the listed order. */
    map_clear("tcx_counts", 16);
    long order;
    int next = tcx_send(rx[0], 9100, &order);
    /* Port 9100 makes each program return TCX_NEXT, so all three run. tcx_c was replaced and its
       count has to stay 0. */
    if (!tap_ok(next && order == 0x241 && tcx_count(0) == 1 && tcx_count(1) == 1 && tcx_count(2) == 0 &&
                    tcx_count(3) == 1,
                "TCX_NEXT: a datagram to 9100 runs b, d, a in that order and is delivered"))
        tap_diag("delivered %d order %#lx", next, order);
    int drop = tcx_send(rx[1], 9101, &order);
    /* The counts add up from the step before: b goes from 1 to 2, while d and a stay at 1 because
       a verdict other than TCX_NEXT ends the list. */
    if (!tap_ok(!drop && order == 0x2 && tcx_count(1) == 2 && tcx_count(3) == 1 && tcx_count(0) == 1,
                "TCX_DROP from tcx_b: the datagram to 9101 is dropped, d and a do not run"))
        tap_diag("delivered %d order %#lx", drop, order);
    int pass = tcx_send(rx[2], 9102, &order);
    if (!tap_ok(pass && order == 0x2 && tcx_count(1) == 3 && tcx_count(3) == 1 && tcx_count(0) == 1,
                "TCX_PASS from tcx_b: the datagram to 9102 is delivered at once, d and a do not run"))
        tap_diag("delivered %d order %#lx", pass, order);

    /* On a detach the position is a condition: the call succeeds because d really follows b. The
       next two calls give program 0, so the position alone picks the victim, the first entry with
       BPF_ATTACH_BEFORE and the last without a flag. Two detaches take revision 5 to 7. */
    long off_d = tcx_attach(BPF_PROG_DETACH, lo, in, d, BPF_ATTACH_AFTER | BPF_ATTACH_ID, ib, 0, 5);
    long off_first = tcx_attach(BPF_PROG_DETACH, lo, in, 0, BPF_ATTACH_BEFORE, 0, 0, 0);
    long off_last = tcx_attach(BPF_PROG_DETACH, lo, in, 0, 0, 0, 0, 0);
    tcx_query(lo, in, 8);
    if (!tap_ok(off_d == 0 && off_first == 0 && off_last == -EBUSY &&
                    tcx_listed(1, (unsigned[]){ia}, (unsigned[]){la_id}, 7),
                "BPF_PROG_DETACH of tcx_d, named after tcx_b by id at revision 5, then of the first program (b) by "
                "position alone; the last, a link's, is not detached without it (EBUSY): a alone, revision 7"))
        tap_diag("detach: %ld %ld %ld", off_d, off_first, off_last), tcx_diag();

    /* Replacing a by c counts as a change, revision 7 to 8. Repeating it with the program already
       in the link succeeds without a new revision. */
    long updated = link_update(la, c);
    long again = link_update(la, c);
    link_info(la, &li);
    tcx_query(lo, in, 8);
    next = tcx_send(rx[0], 9100, &order);
    if (!tap_ok(updated == 0 && again == 0 && li.prog_id == ic &&
                    tcx_listed(1, (unsigned[]){ic}, (unsigned[]){la_id}, 8) && next && order == 0x3,
                "BPF_LINK_UPDATE puts tcx_c into the link in place (revision 8, the same again changing nothing): "
                "listed, and the one a datagram runs"))
        tap_diag("update %ld %ld, link program %u, order %#lx", updated, again, li.prog_id, order), tcx_diag();

    bpf_attr at;
    memset(&at, 0, sizeof at);
    at.link_detach.link_fd = (unsigned)la;
    long detached = sys_bpf(BPF_LINK_DETACH, &at, sizeof at, 0);
    link_info(la, &li);
    tcx_query(lo, in, 8);
    int empty = tcx_listed(0, 0, 0, 1);
    next = tcx_send(rx[0], 9100, &order);
    /* The link's descriptor outlives its attachment: the link can still be queried but has no
       device any more. The revision is back at 1, as for a hook on which nothing was attached yet. */
    if (!tap_ok(detached == 0 && empty && li.tcx.ifindex == 0 && link_update(la, a) == -ENOLINK && next && order == 0,
                "BPF_LINK_DETACH: lo's ingress empty again (count 0, revision 1), the link on device 0 refusing "
                "updates (ENOLINK), datagrams run nothing"))
        tap_diag("detach %ld, link device %u, order %#lx", detached, li.tcx.ifindex, order), tcx_diag();
    close(la);
    for (unsigned i = 0; i < 3; i++)
        close(rx[i]);
}

/* A packet rewrite and redirects from lo's egress, the redirect recursion
 * limit on dummy1, and dummy1's programs when it is deleted. */
static void check_tcx_paths(void)
{
    /* Runs after check_fib, whose neighbour on dummy0 it needs. dummy1 is deleted near the end, so
       no later check may use that device. */
    const unsigned in = BPF_TCX_INGRESS, out = BPF_TCX_EGRESS;
    map_clear("tcx_counts", 16);
    /* The programs learn the device indexes they redirect to from tcx_conf, since the indexes are
       known only once the module is loaded. */
    map_set32("tcx_conf", 0, (uint32_t)dummy0);
    map_set32("tcx_conf", 1, (uint32_t)dummy1);
    map_set32("tcx_conf", 2, (uint32_t)dummy1);
    int rewrite = prog_fd("tcx_rewrite"), redirect = prog_fd("tcx_redirect");
    int lr = (int)tcx_link(lo, out, rewrite, 0, 0, 0);
    long last = tcx_attach(BPF_PROG_ATTACH, lo, out, redirect, BPF_ATTACH_AFTER, 0, 0, 0);
    struct bpf_link_info li;
    link_info(lr, &li);
    tcx_query(lo, out, 8);
    if (!tap_ok(lr >= 0 && last == 0 &&
                    tcx_listed(2, (unsigned[]){prog_id(rewrite), prog_id(redirect)}, (unsigned[]){li.id, 0}, 3),
                "lo's egress: tcx_rewrite by link, tcx_redirect attached last (BPF_ATTACH_AFTER)"))
        tcx_diag();

    /* The rewrite, once from a UDP socket and once as a raw frame whose
     * every byte scapy's expected frame fixes. */
    int rx0 = udp_bound(9110), rx1 = udp_bound(9111);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(9110)};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(tx, "tc payload", 10, 0, (struct sockaddr *)&to, sizeof to);
    char buf[64];
    int got = tcx_recv(rx1, buf, sizeof buf);
    /* Stored in the upper half of buf, so that the text received at 9111 is still there to be
       compared and printed. tcx_recv has already waited, so this read need not block. */
    int stray = recv(rx0, buf + 32, 16, MSG_DONTWAIT);
    if (!tap_ok(got == 10 && !memcmp(buf, "TC payload", 10) && stray < 0 && tcx_count(4) == 1,
                "tcx_rewrite: a datagram sent to 9110 arrives at 9111 as \"TC payload\""))
        tap_diag("got %d at 9111 (%.10s), %d at 9110, %ld rewrites", got, got > 0 ? buf : "", stray, tcx_count(4));
    close(tx);

    /* A frame from outside to 127.0.0.1 needs route_localnet on lo to be
     * routed in; a local socket's carry their route with them. */
    int localnet = write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "1\n");
    int cap = packet_socket(lo), raw = packet_socket(lo);
    unsigned char frame[256];
    while (recv(cap, frame, sizeof frame, MSG_DONTWAIT) > 0)
        ;
    /* A raw packet socket sends the frame as it is, Ethernet header included, and it passes lo's
       egress programs like any other. */
    send(raw, frame_tcx_in, sizeof frame_tcx_in, 0);
    int as_out = 0, as_in = 0;
    struct pollfd p = {cap, POLLIN, 0};
    /* Collects frames until lo has been quiet for 200 ms. On lo a capture can see the same frame
       leaving and arriving, so the check wants at least one rewritten copy and none unchanged. */
    while (poll(&p, 1, 200) == 1) {
        ssize_t n = recv(cap, frame, sizeof frame, MSG_DONTWAIT);
        if (n == (ssize_t)sizeof frame_tcx_out && !memcmp(frame, frame_tcx_out, sizeof frame_tcx_out))
            as_out++;
        else if (n == (ssize_t)sizeof frame_tcx_in && !memcmp(frame, frame_tcx_in, sizeof frame_tcx_in))
            as_in++;
    }
    got = tcx_recv(rx1, buf, sizeof buf);
    write_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "0\n");
    if (!tap_ok(localnet == 0 && cap >= 0 && as_out >= 1 && as_in == 0 && got == 10 && !memcmp(buf, "TC payload", 10),
                "the raw frame to 9110 goes round lo as scapy's frame to 9111, checksum included, and is delivered"))
        tap_diag("%d frames as scapy's, %d unchanged; %d bytes at 9111", as_out, as_in, got);
    close(cap);
    close(raw);
    close(rx0);
    close(rx1);

    int rx = udp_bound(9120);
    long sent = read_number("/sys/class/net/dummy0/statistics/tx_packets");
    int local = delivered(rx, 9120);
    sent = read_number("/sys/class/net/dummy0/statistics/tx_packets") - sent;
    if (!tap_ok(!local && sent == 1 && tcx_count(5) == 1,
                "bpf_redirect from lo's egress: the datagram to 9120 leaves by dummy0 instead"))
        tap_diag("delivered %d, dummy0 sent %ld, %ld redirects", local, sent, tcx_count(5));
    close(rx);

    /* ls stays open until the end of the function: it is also the link whose behaviour is checked
       when dummy1 is deleted. */
    int ls = (int)tcx_link(dummy1, in, prog_fd("tcx_seen"), 0, 0, 0);
    rx = udp_bound(9121);
    local = delivered(rx, 9121);
    if (!tap_ok(ls >= 0 && !local && tcx_count(5) == 2 && tcx_count(6) == 1,
                "bpf_redirect with BPF_F_INGRESS: the datagram to 9121 arrives at dummy1, whose ingress program "
                "counts it"))
        tap_diag("link %d, delivered %d, %ld redirects, %ld seen", ls, local, tcx_count(5), tcx_count(6));
    close(rx);

    /* To the neighbour 10.8.0.2 that the FIB checks added on dummy0: the
     * frame leaves dummy0 with the neighbour's and dummy0's addresses. */
    cap = packet_socket(dummy0);
    while (recv(cap, frame, sizeof frame, MSG_DONTWAIT) > 0)
        ;
    rx = udp_bound(9122);
    sent = read_number("/sys/class/net/dummy0/statistics/tx_packets");
    local = delivered(rx, 9122);
    sent = read_number("/sys/class/net/dummy0/statistics/tx_packets") - sent;
    int framed = 0;
    p.fd = cap;
    while (poll(&p, 1, 100) == 1) {
        ssize_t n = recv(cap, frame, sizeof frame, MSG_DONTWAIT);
        if (n == 14 + 28 + 3 && !memcmp(frame, next_hop_mac, 6) && !memcmp(frame + 6, dummy_mac, 6) &&
            frame[12] == 0x08 && frame[13] == 0x00 && frame[30] == 127 && frame[33] == 1 && frame[36] == 9122 >> 8 &&
            frame[37] == (9122 & 0xff) && !memcmp(frame + 42, "xdp", 3))
            framed++;
    }
    if (!tap_ok(cap >= 0 && !local && sent == 1 && framed == 1 && tcx_count(5) == 3,
                "bpf_redirect_neigh to 10.8.0.2 on dummy0: the datagram to 9122 leaves dummy0 from 02:00:00:00:00:01 "
                "to the neighbour's 02:00:00:00:00:02"))
        tap_diag("delivered %d, dummy0 sent %ld, %d such frames, %ld redirects", local, sent, framed, tcx_count(5));
    close(cap);
    close(rx);

    /* dummy0 has no peer: a peer redirect at lo's ingress drops. */
    int lp = (int)tcx_link(lo, in, prog_fd("tcx_peer"), 0, 0, 0);
    rx = udp_bound(9123);
    sent = read_number("/sys/class/net/dummy0/statistics/tx_packets");
    local = delivered(rx, 9123);
    sent = read_number("/sys/class/net/dummy0/statistics/tx_packets") - sent;
    /* A count of 1 in slot 9 shows that the program ran and asked for the redirect, so the loss
       comes from the missing peer and not from a frame the hook did not see. */
    if (!tap_ok(lp >= 0 && !local && sent == 0 && tcx_count(9) == 1,
                "bpf_redirect_peer to dummy0, which has no peer: the datagram to 9123 is dropped"))
        tap_diag("link %d, delivered %d, dummy0 sent %ld, %ld peer redirects", lp, local, sent, tcx_count(9));
    close(rx);
    close(lp);
    tcx_query(lo, in, 8);
    tap_ok(tcx_listed(0, 0, 0, 1), "closing its only link empties lo's ingress");

    /* Takes the two programs off by the two ways there are: the directly attached one by a detach,
       the other by closing its link. */
    long off = tcx_attach(BPF_PROG_DETACH, lo, out, redirect, 0, 0, 0, 0);
    close(lr);
    tcx_query(lo, out, 8);
    tap_ok(off == 0 && tcx_listed(0, 0, 0, 1), "lo's egress empty again once the program is detached and the link closed");

    /* dummy1 redirects to itself: nine nested redirects, the tenth refused. */
    long looped = tcx_attach(BPF_PROG_ATTACH, dummy1, out, prog_fd("tcx_loop"), 0, 0, 0, 0);
    /* Reads away what the log holds so far, so that the message looked for below can only come
       from the frame sent next. */
    kmsg_has("");
    int d1 = packet_socket(dummy1);
    sent = read_number("/sys/class/net/dummy1/statistics/tx_packets");
    long r = send(d1, frame_tcx_loop, sizeof frame_tcx_loop, 0);
    sent = read_number("/sys/class/net/dummy1/statistics/tx_packets") - sent;
    int warned = kmsg_has("bpf: recursion limit reached on datapath, buggy bpf program?");
    /* Ten runs are the first one and nine nested ones. The send still reports the whole frame,
       since the loss happens after the frame was taken from the socket; dummy1 itself transmits
       nothing. */
    if (!tap_ok(looped == 0 && r == (long)sizeof frame_tcx_loop && tcx_count(7) == 10 && sent == 0 && warned,
                "a frame sent out of dummy1, whose egress redirects to itself: 10 runs, then the recursion "
                "message and the frame dropped"))
        tap_diag("attach %ld, send %ld, %ld runs, dummy1 sent %ld, message %d", looped, r, tcx_count(7), sent, warned);
    close(d1);

    /* A program only the hook holds: r0 = -1 (TCX_NEXT); exit. */
    struct bpf_insn next[2];
    memset(next, 0, sizeof next);
    next[0].code = 0xb7;
    next[0].imm = -1;
    next[1].code = 0x95;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = BPF_PROG_TYPE_SCHED_CLS;
    a.prog_load.insns = (uintptr_t)next;
    a.prog_load.insn_cnt = 2;
    int lone = (int)sys_bpf(BPF_PROG_LOAD, &a, sizeof a, 0);
    /* The id has to be taken while the descriptor is open. After close(lone) the hook holds the
       last reference, and the id is all that is left to ask for the program by. */
    unsigned lone_id = prog_id(lone);
    long lone_on = tcx_attach(BPF_PROG_ATTACH, dummy1, in, lone, BPF_ATTACH_AFTER, 0, 0, 0);
    close(lone);
    link_info(ls, &li);
    unsigned ls_id = li.id;
    tcx_query(dummy1, in, 8);
    if (!tap_ok(lone >= 0 && lone_on == 0 &&
                    tcx_listed(2, (unsigned[]){prog_id(prog_fd("tcx_seen")), lone_id}, (unsigned[]){ls_id, 0}, 3),
                "dummy1's ingress: tcx_seen by link, then a program whose only holder is the hook"))
        tcx_diag();

    struct ifinfomsg m;
    memset(&m, 0, sizeof m);
    m.ifi_family = AF_UNSPEC;
    m.ifi_index = dummy1;
    msg_start(RTM_DELLINK, NLM_F_ACK, &m, sizeof m);
    long deleted = nl_send();
    link_info(ls, &li);
    char path[64], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", ls);
    int fd = open(path, O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    close(fd);
    /* A link whose device is gone keeps its type and attach point and reports device 0. The fdinfo
       text has to agree with the link info, where 46 is the number of BPF_TCX_INGRESS. */
    if (!tap_ok(deleted == 0 && li.tcx.ifindex == 0 && li.tcx.attach_type == in && strstr(text, "ifindex:\t0\n") &&
                    strstr(text, "attach_type:\t46 (ingress)\n") && link_update(ls, prog_fd("tcx_a")) == -ENOLINK,
                "dummy1 deleted over rtnetlink: its link reports device 0 in info and fdinfo and refuses updates "
                "(ENOLINK)"))
        tap_diag("delete %ld, link device %u; fdinfo: %s", deleted, li.tcx.ifindex, text);
    long gone = 0;
    /* The program is freed some time after the device, so this asks for up to 100 times 10 ms. A
       successful lookup gives a new descriptor, which itself keeps the program alive, so it is
       closed before the next try. */
    for (int i = 0; i < 100; i++) {
        memset(&a, 0, sizeof a);
        a.get_id.prog_id = lone_id;
        gone = sys_bpf(BPF_PROG_GET_FD_BY_ID, &a, sizeof a, 0);
        if (gone < 0)
            break;
        close((int)gone);
        usleep(10000);
    }
    tap_ok(gone == -ENOENT && tcx_query(dummy1, in, 8) == -ENODEV,
           "the program only dummy1's hook held is freed; a query of the old index gives ENODEV");
    close(ls);
}

/* ---- the realms of a packet's route ---- */

/* Sends one datagram to addr:9130, which leaves by dummy0. */
static void send_9130(const char *addr)
{
    /* Nobody receives these datagrams. The neighbour entry is permanent, so nothing waits for ARP
       and the egress program has run by the time sendto returns, which lets check_realm read the
       map at once. */
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(9130)};
    inet_pton(AF_INET, addr, &to.sin_addr);
    sendto(tx, "realm", 5, 0, (struct sockaddr *)&to, sizeof to);
    close(tx);
}

/* A route with realms 5 (source) and 7 (destination) through the neighbour
 * on dummy0, and dummy0's egress reading them with bpf_get_route_realm: the
 * pair for a datagram by that route, 0 for one by the route without. */
static void check_realm(void)
{
    int added = route_add("10.13.0.0", 24, RTN_UNICAST, "10.8.0.2", dummy0, 0x00050007) == 0;
    long link = tcx_link(dummy0, BPF_TCX_EGRESS, prog_fd("tcx_realm"), 0, 0, 0);
    map_clear("tcx_counts", 16);
    send_9130("10.13.0.1");
    uint64_t with = map_get("tcx_counts", 10), seen = map_get("tcx_counts", 11);
    send_9130("10.9.0.1");
    /* Slot 11 rising to 2 proves that the program ran again, so the 0 in slot 10 is its new answer
       and not a datagram it missed. */
    uint64_t without = map_get("tcx_counts", 10), seen_both = map_get("tcx_counts", 11);
    if (!tap_ok(added && link >= 0 && seen == 1 && with == 0x00050007 && seen_both == 2 && without == 0,
                "bpf_get_route_realm at dummy0's egress: realms 5/7 (0x50007) for a datagram by the route with "
                "RTA_FLOW 0x50007, 0 by a route without"))
        tap_diag("route %d, link %ld; %llu seen, realms %#llx then %#llx", added, link, (unsigned long long)seen_both,
                 (unsigned long long)with, (unsigned long long)without);
    /* Closing the link takes the program off dummy0's egress before the later checks send through
       that device. */
    if (link >= 0)
        close((int)link);
}

/* ---- netfilter links ---- */

static long nf_link(int prog, unsigned pf, unsigned hooknum, int priority, unsigned nf_flags)
{
    /* Attaches a program to a netfilter hook and returns the link's descriptor or -errno. pf is
       the protocol family (2 IPv4, 7 bridge, 10 IPv6), hooknum the hook (1 local input, 3 local
       output), and programs at one hook run from the lowest priority up. */
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.link_create.prog_fd = (unsigned)prog;
    a.link_create.attach_type = BPF_NETFILTER;
    a.link_create.netfilter.pf = pf;
    a.link_create.netfilter.hooknum = hooknum;
    a.link_create.netfilter.priority = priority;
    a.link_create.netfilter.nf_flags = nf_flags;
    return sys_bpf(BPF_LINK_CREATE, &a, sizeof a, 0);
}

static void check_netfilter(void)
{
    int rx = udp_bound(9200);
    long drop = nf_link(prog_fd("nf_drop"), 2, 1, -100, 0);
    struct bpf_link_info li;
    /* Without a link there is nothing to query and li stays unset; the check below tests drop and
       info before it looks at li. */
    int info = drop >= 0 ? link_info((int)drop, &li) : -1;
    char path[64], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", drop);
    int fd = open(path, O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    if (fd >= 0)
        close(fd);
    if (!tap_ok(drop >= 0 && info == 0 && li.type == BPF_LINK_TYPE_NETFILTER && li.netfilter.pf == 2 &&
                    li.netfilter.hooknum == 1 && li.netfilter.priority == -100 && li.netfilter.flags == 0 &&
                    strstr(text, "pf:\t2\thooknum:\t1\tprio:\t-100\n"),
                "a netfilter link puts nf_drop at IPv4 local input, priority -100, shown in link info and fdinfo"))
        tap_diag("link %ld, info %d; fdinfo: %s", drop, info, text);
    int dropped = !delivered(rx, 9200);
    tap_ok(rx >= 0 && dropped && map_get("nf_runs", 0) >= 1, "its drop verdict stops a datagram to 127.0.0.1:9200");
    /* Four requests that must fail, each for one reason. The first needs nf_drop still attached,
       because its priority -100 at the same hook is what is taken; 2147483647 is the largest
       priority an int can hold. */
    long busy = nf_link(prog_fd("nf_accept"), 2, 1, -100, 0);
    long bridge = nf_link(prog_fd("nf_accept"), 7, 1, 0, 0);
    long hook = nf_link(prog_fd("nf_accept"), 2, 5, 0, 0);
    long last = nf_link(prog_fd("nf_accept"), 10, 1, 2147483647, 0);
    if (!tap_ok(busy == -EBUSY && bridge == -EAFNOSUPPORT && hook == -EPROTO && last == -ERANGE,
                "a taken priority (EBUSY), the bridge family (EAFNOSUPPORT), hook 5 (EPROTO) and the last "
                "priority (ERANGE) are refused"))
        tap_diag("busy %ld, bridge %ld, hook %ld, last %ld", busy, bridge, hook, last);
    long out = nf_link(prog_fd("nf_accept"), 2, 3, 0, 0);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.link_detach.link_fd = (unsigned)drop;
    long detached = sys_bpf(BPF_LINK_DETACH, &a, sizeof a, 0);
    /* Read after the detach, so that an unchanged count afterwards proves nf_drop did not see the
       next datagram. Slot 0 of nf_runs counts nf_drop, slot 1 nf_accept. */
    uint64_t drops = map_get("nf_runs", 0);
    int through = delivered(rx, 9200);
    if (!tap_ok(out >= 0 && detached == 0 && through && map_get("nf_runs", 0) == drops && map_get("nf_runs", 1) >= 1,
                "detached, nf_drop no longer runs and the datagram arrives, passing nf_accept at local output"))
        tap_diag("out %ld, detach %ld, delivered %d, runs %llu/%llu", out, detached, through,
                 (unsigned long long)map_get("nf_runs", 0), (unsigned long long)map_get("nf_runs", 1));
    close((int)drop);
    close((int)out);
    close(rx);
}

int main(void)
{
    /* The number of results the run must report; adding or removing a check means changing it too. */
    tap_plan(80);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    /* Has to come before load_all, since programs are compiled at load time and a later change
       would not reach them. */
    tap_ok(write_file("/proc/sys/net/core/bpf_jit_enable", "1\n") == 0, "the JIT knob is on");
    ctl = socket(AF_INET, SOCK_DGRAM, 0);
    nl = socket(AF_NETLINK, SOCK_RAW, 0);
    /* The devices' own IPv6 traffic (router solicitations at random times
     * after they come up) would add to the transmit counts the checks read. */
    write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1\n");
    /* A new device copies the default settings when it is created, so IPv6 has to be off in them
       before the module makes dummy0 and dummy1. */
    tap_syscall_ok(load_module("/lib/modules/dummy.ko", "numdummies=2"), "dummy.ko with two devices");
    lo = (int)if_nametoindex("lo");
    dummy0 = (int)if_nametoindex("dummy0");
    dummy1 = (int)if_nametoindex("dummy1");
    mkdir("/dev", 0755);
    /* Character device 1, 11 is the kernel log. It is opened non-blocking because kmsg_has reads
       until nothing is left. */
    mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11));
    kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    /* The chain stops at the first failure. The MAC address and MTU are set before dummy0 comes
       up, and the address comes after it. Writing ip_forward also sets the forwarding switch of
       the devices that exist, lo included, which the FIB lookups from lo depend on. */
    int up = if_up("lo") == 0 && if_set_mac_mtu("dummy0", dummy_mac, 1280) == 0 && if_up("dummy0") == 0 &&
             dummy1 > 0 && if_up("dummy1") == 0 && kmsg_fd >= 0 &&
             addr_add(dummy0, "10.8.0.1", 24) == 0 && write_file("/proc/sys/net/ipv4/ip_forward", "1\n") == 0;
    tap_ok(nl >= 0 && up, "lo, dummy0 and dummy1 up, dummy0 at 02:00:00:00:00:01 with MTU 1280 and 10.8.0.1/24, "
                        "forwarding on, /dev/kmsg open");
    /* Without the programs no later check could say anything, so the run ends here with the plan
       unfulfilled. */
    if (!tap_ok(load_all() == 0, "the network programs of /netbpf.o load, each JIT-compiled"))
        return tap_done();
    check_fib();
    check_realm();
    check_generic_xdp();
    check_cpu_map();
    check_sk_lookup();
    check_rewrites();
    check_types();
    check_tcx_lists();
    check_tcx_paths();
    check_netfilter();
    return tap_done();
}
