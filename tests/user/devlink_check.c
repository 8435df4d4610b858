/*
 * Run as /init: loads the test driver devlinktest.ko and talks to the
 * generic-netlink family "devlink" with its own message builder (no devlink
 * tool): the family's version, attribute count and group "config"; the
 * instance dltest/sw0 by get and dump; its ports with their flavours, the
 * network device and the port function; the shared buffer, dpipe tables,
 * entries and headers, resources; reload into a new namespace by a
 * namespace descriptor and back by a process id, announced on "config";
 * admin commands refused without CAP_NET_ADMIN; ETHTOOL_GDRVINFO with the
 * running versions and ETHTOOL_FLASHDEV with its begin, status and end
 * notifications; phys_port_name and phys_switch_id; the driver's objects: a
 * driverinit parameter staged and brought into force by reload, a region
 * snapshot taken, read back in chunks and deleted, a health report raised
 * by an MTU that dl0 refuses, with diagnose and dump output over several
 * messages, trap and group statistics counting the frames sent, trap,
 * group and policer commands, a rate node with the VF's leaf below it, and
 * a line card provisioned by the driver's worker, announced on "config";
 * the instance gone with the module.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/ethtool_abi.h"
#include "orvek/netlink_abi.h"
#include "tap.h"

#define SIOCETHTOOL 0x8946

/* These numbers travel as the command byte of the generic-netlink header, in requests and in
   notifications alike, so they have to equal the kernel's and cannot be renumbered to suit the
   list's order. */
enum {
    CMD_GET = 1, CMD_NEW = 3, CMD_DEL = 4, CMD_PORT_GET = 5, CMD_PORT_NEW = 7, CMD_SB_GET = 11,
    CMD_SB_POOL_GET = 15, CMD_ESWITCH_SET = 30, CMD_DPIPE_TABLE_GET = 31, CMD_DPIPE_ENTRIES_GET = 32,
    CMD_DPIPE_HEADERS_GET = 33, CMD_DPIPE_COUNTERS_SET = 34, CMD_RESOURCE_DUMP = 36, CMD_RELOAD = 37,
    CMD_INFO_GET = 51, CMD_FLASH_BEGIN = 58, CMD_FLASH_END = 59, CMD_FLASH_STATUS = 60,
    CMD_PARAM_GET = 38, CMD_PARAM_SET = 39, CMD_REGION_NEW = 44, CMD_REGION_DEL = 45, CMD_REGION_READ = 46,
    CMD_HEALTH_GET = 52, CMD_HEALTH_DIAGNOSE = 55, CMD_HEALTH_DUMP_GET = 56, CMD_TRAP_GET = 61, CMD_TRAP_SET = 62,
    CMD_TRAP_GROUP_GET = 65, CMD_TRAP_GROUP_SET = 66, CMD_TRAP_POLICER_GET = 69, CMD_TRAP_POLICER_SET = 70,
    CMD_RATE_GET = 74, CMD_RATE_SET = 75, CMD_RATE_NEW = 76, CMD_RATE_DEL = 77, CMD_LINECARD_GET = 78,
    CMD_LINECARD_SET = 79, CMD_LINECARD_NEW = 80,
};
/* Attribute types of the devlink family, again fixed by the kernel interface. A few nests number
   their contents afresh; those are looked up by a bare 0 or 1 where they are used. */
enum {
    A_BUS = 1, A_DEV = 2, A_PORT_INDEX = 3, A_PORT_NETDEV_NAME = 7, A_SB_INDEX = 11, A_SB_SIZE = 12,
    A_SB_POOL_INDEX = 17, A_SB_POOL_SIZE = 19, A_ESWITCH_MODE = 25, A_DPIPE_TABLES = 27, A_DPIPE_TABLE = 28,
    A_DPIPE_TABLE_NAME = 29, A_DPIPE_TABLE_SIZE = 30, A_DPIPE_COUNTERS = 33, A_DPIPE_ENTRIES = 34,
    A_DPIPE_ENTRY = 35, A_DPIPE_ENTRY_COUNTER = 39, A_DPIPE_HEADERS = 49, A_DPIPE_HEADER = 50,
    A_DPIPE_HEADER_NAME = 51, A_RESOURCE_LIST = 63, A_RESOURCE = 64, A_RESOURCE_NAME = 65,
    A_DPIPE_TABLE_RESOURCE_ID = 75, A_PORT_FLAVOUR = 77, A_INFO_VERSION_RUNNING = 101, A_INFO_VERSION_NAME = 103,
    A_INFO_VERSION_VALUE = 104, A_FLASH_STATUS_MSG = 124, A_NETNS_FD = 138, A_NETNS_PID = 139,
    A_PORT_FUNCTION = 145, A_PAD = 61, A_PARAM = 80, A_PARAM_NAME = 81, A_PARAM_TYPE = 83, A_PARAM_VALUES = 84,
    A_PARAM_VALUE = 85, A_PARAM_DATA = 86, A_PARAM_CMODE = 87, A_REGION_NAME = 88, A_SNAPSHOT_ID = 92,
    A_CHUNKS = 93, A_CHUNK = 94, A_CHUNK_DATA = 95, A_CHUNK_ADDR = 96, A_CHUNK_LEN = 97, A_FMSG = 106,
    A_FMSG_NAME = 111, A_HEALTH_REPORTER = 114, A_HEALTH_NAME = 115, A_HEALTH_STATE = 116, A_HEALTH_ERRORS = 117,
    A_HEALTH_RECOVERIES = 118, A_STATS = 129, A_TRAP_NAME = 130, A_TRAP_ACTION = 131, A_TRAP_GROUP_NAME = 135,
    A_POLICER_ID = 142, A_POLICER_RATE = 143, A_RATE_TX_MAX = 167, A_RATE_NODE_NAME = 168, A_RATE_PARENT = 169,
    A_LINECARD_INDEX = 171, A_LINECARD_STATE = 172, A_LINECARD_TYPE = 173,
};

/* The one request under construction. It is aligned to 4 because send_msg and exchange access its
   front as a struct nlmsghdr. */
static unsigned char msg[4096] __attribute__((aligned(4)));
/* Shared by exchange, drain_commands and linecard_heard, which all start again at its front.
   Pointers in got, and attributes found through them, therefore hold good just until one of these
   functions receives again. */
static unsigned char rbuf[131072] __attribute__((aligned(4)));
/* Bytes of msg in use, padding included, and so also the offset at which the next attribute goes. */
static size_t msg_len;
static unsigned seq = 100;
/* Stays 0 until main has looked the family up by name. request() uses it as the message type, so
   no devlink request can be built before that lookup. */
static uint16_t family;

/* Starts a new request over the previous one. The length field is left 0 for send_msg to fill in,
   and attributes begin at 20, after 16 bytes of netlink header and 4 of generic-netlink header. */
static void put_hdr(uint16_t type, uint16_t flags, uint8_t cmd)
{
    struct nlmsghdr h = {0, type, flags, ++seq, 0};
    struct genlmsghdr g = {cmd, 1, 0};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + 16, &g, sizeof g);
    msg_len = 20;
}

/* The length in the attribute header leaves out the padding, while msg_len moves on by the padded
   size. "dltest" with its nul is 7 bytes: the header says 11 and msg_len grows by 12, so the next
   attribute starts on a 4-byte boundary. */
static void put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(msg + msg_len, &a, 4);
    memcpy(msg + msg_len + 4, data, len);
    msg_len += (4u + len + 3u) & ~3u;
}

/* The terminating nul is part of the payload, which is what lets the answers' strings and these be
   handled with strcmp and strlen. */
static void put_str(uint16_t type, const char *s) { put_attr(type, s, (uint16_t)(strlen(s) + 1)); }
static void put_u32(uint16_t type, uint32_t v) { put_attr(type, &v, 4); }
static void put_u8(uint16_t type, uint8_t v) { put_attr(type, &v, 1); }

/* A devlink request on dltest/sw0. */
static void request(uint8_t cmd, uint16_t flags)
{
    /* The handle goes in first, and the caller then appends its own attributes before calling
       exchange. A call to request() discards whatever was being built. */
    put_hdr(family, (uint16_t)(NLM_F_REQUEST | flags), cmd);
    put_str(A_BUS, "dltest");
    put_str(A_DEV, "sw0");
}

/* The total length is known once the last attribute is in, so it is written here, just before
   sending. A failure comes back as -1 with errno set, which exchange turns into its result. */
static int send_msg(int fd)
{
    /* Port id 0 addresses the kernel, and no multicast group is named. */
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    return (int)sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to);
}

/* Looks at one nesting level: to reach an attribute inside a nest, the caller calls again with
   DATA and LEN of the nest. The first match wins. A missing type and a malformed list both give 0. */
static const struct nl_attr_hdr *find(const unsigned char *p, size_t n, uint16_t type)
{
    size_t at = 0;
    while (at + 4 <= n) {
        const struct nl_attr_hdr *a = (const struct nl_attr_hdr *)(p + at);
        /* A length below 4 would keep the walk from getting past the header, with 0 looping
           forever, and one beyond n would lead outside the message. */
        if (a->nla_len < 4 || at + a->nla_len > n)
            return 0;
        /* The top two bits of a type are flags (nested, network byte order). Without the mask, a
           nest of type 27 sent as 0x801b would not be found. */
        if ((a->nla_type & 0x3fff) == type)
            return a;
        /* Steps over the padding as well: a length of 11 moves on by 12. Padding missing after the
           last attribute does no harm, because the loop condition then ends the walk. */
        at += (a->nla_len + 3u) & ~3u;
    }
    return 0;
}
/* DATA and LEN leave out the 4-byte header. LEN reads through its argument, so the result of find
   has to be tested for 0 first. */
#define DATA(a) ((const unsigned char *)(a) + 4)
#define LEN(a) ((size_t)(a)->nla_len - 4)

/* How many attributes of the type follow each other in [p, p + n). */
static int count(const unsigned char *p, size_t n, uint16_t type)
{
    int c = 0;
    size_t at = 0;
    while (at + 4 <= n) {
        const struct nl_attr_hdr *a = (const struct nl_attr_hdr *)(p + at);
        if (a->nla_len < 4 || at + a->nla_len > n)
            break;
        /* Attributes of other types are stepped over and do not end the count. */
        c += (a->nla_type & 0x3fff) == type;
        at += (a->nla_len + 3u) & ~3u;
    }
    return c;
}

/* Widens 8-bit and 16-bit values, so that a caller need not know the width. An attribute of
   another length has its first four bytes taken, so 64-bit values belong to u64_of. The argument
   must not be 0. */
static uint32_t u32_of(const struct nl_attr_hdr *a)
{
    uint32_t v = 0;
    if (LEN(a) == 1)
        return DATA(a)[0];
    if (LEN(a) == 2) {
        uint16_t v16;
        memcpy(&v16, DATA(a), 2);
        return v16;
    }
    memcpy(&v, DATA(a), 4);
    return v;
}

/*
 * The answers to one request: the messages are kept one after the other in
 * rbuf (at most 32 of them). With an acknowledgement asked for, the result
 * is its error; without, 0 at the done message of a multi-part reply or at
 * a single answer, or the error message's error.
 */
static struct {
    /* Points at the first attribute, past both headers, with the length of the attributes in n;
       the two can be handed to find as they are. */
    unsigned char *p[32];
    size_t n[32];
    int count;
} got;

/* Sends the finished request in msg and reads until its end. Replies are not matched by sequence
   number, so a request has to be read to its end before the next goes out on the same socket, and
   that socket must not be a member of a notification group. */
static int exchange(int fd)
{
    int want_ack = ((struct nlmsghdr *)msg)->nlmsg_flags & NLM_F_ACK;
    got.count = 0;
    if (send_msg(fd) < 0)
        return -errno;
    /* Each datagram is stored behind the one before. Receiving to the front of rbuf every time
       would overwrite messages that got.p already points to. */
    size_t used = 0;
    for (;;) {
        int n = (int)recv(fd, rbuf + used, sizeof rbuf - used, 0);
        if (n <= 0)
            return -EIO;
        size_t at = 0;
        while (at + 16 <= (size_t)n) {
            struct nlmsghdr h;
            memcpy(&h, rbuf + used + at, 16);
            /* As with attributes, a length below the header size would stall the walk and one
               beyond the datagram would run over its end. */
            if (h.nlmsg_len < 16 || at + h.nlmsg_len > (size_t)n)
                return -EIO;
            /* An acknowledgement is an error message whose error is 0, so this one branch serves
               success and failure. The code is the first word after the 16-byte header. */
            if (h.nlmsg_type == NLMSG_ERROR) {
                int32_t e;
                memcpy(&e, rbuf + used + at + 16, 4);
                return e;
            }
            /* When an acknowledgement was asked for, the done message is not the end. Returning
               here would leave the acknowledgement queued, and the next exchange would take it for
               its own result. */
            if (h.nlmsg_type == NLMSG_DONE) {
                if (!want_ack)
                    return 0;
            } else {
                /* Messages past the 32nd are not kept, but reading goes on so that the socket is
                   left empty for the next request. */
                if (got.count < 32) {
                    got.p[got.count] = rbuf + used + at + 20;
                    got.n[got.count] = h.nlmsg_len - 20;
                    got.count++;
                }
                /* A message without the multi flag is the whole answer, and no done message
                   follows it. Waiting for more would block. */
                if (!want_ack && !(h.nlmsg_flags & NLM_F_MULTI))
                    return 0;
            }
            at += (h.nlmsg_len + 3u) & ~3u;
        }
        used += (size_t)n;
        /* recv cuts a datagram to the space offered, so the loop gives up while there is less than
           16 KiB left: with 131072 bytes, once used passes 114688. */
        if (used + 16384 > sizeof rbuf)
            return -ENOSPC;
    }
}

/* Binding to port id 0 lets the kernel choose one, so several sockets can be open at once. A
   socket stays in the network namespace it was made in, even if the process later moves to
   another; the reload checks in main depend on that. */
static int gsock(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    struct netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        return -1;
    return fd;
}

/* The instance's get answer in this socket's namespace: 0 or the error. */
static int get_instance(int fd)
{
    request(CMD_GET, NLM_F_ACK);
    int err = exchange(fd);
    if (err)
        return err;
    /* An answer of the wrong shape becomes -EIO, which keeps it apart from the kernel's own
       errors, above all the -ENODEV that callers look for when the instance is gone. */
    return got.count == 1 && find(got.p[0], got.n[0], A_DEV) ? 0 : -EIO;
}

/* Notifications waiting on a "config" listener: their commands in order. */
static int drain_commands(int fd, uint8_t *cmds, int max, char *status, size_t status_len)
{
    int k = 0;
    status[0] = 0;
    for (;;) {
        /* Takes what is queued and does not wait, so it suits notifications sent before the
           triggering call returned. Those from the driver's worker need linecard_heard. Calling it
           and ignoring the result empties the listener before a check. */
        int n = (int)recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
        if (n <= 0)
            return k;
        size_t at = 0;
        while (at + 20 <= (size_t)n) {
            struct nlmsghdr h;
            memcpy(&h, rbuf + at, 16);
            if (h.nlmsg_len < 20 || at + h.nlmsg_len > (size_t)n)
                break;
            uint8_t cmd = rbuf[at + 16];
            /* Commands beyond max are dropped, but their datagrams are still consumed and status
               texts still collected. */
            if (k < max)
                cmds[k++] = cmd;
            if (cmd == CMD_FLASH_STATUS) {
                const struct nl_attr_hdr *m = find(rbuf + at + 20, h.nlmsg_len - 20, A_FLASH_STATUS_MSG);
                /* LEN(m) counts the nul, and 2 more are kept for the semicolon and the terminator.
                   A text that does not fit is left out whole. Two messages "Erasing" and "Writing"
                   give "Erasing;Writing;". */
                if (m && strlen(status) + LEN(m) + 2 < status_len) {
                    strcat(status, (const char *)DATA(m));
                    strcat(status, ";");
                }
            }
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
}

/* Tells whether the command occurred at all; its position and how often it came do not matter. */
static int has(const uint8_t *cmds, int n, uint8_t cmd)
{
    for (int i = 0; i < n; i++)
        if (cmds[i] == cmd)
            return 1;
    return 0;
}

static int read_file(const char *path, char *buf, size_t len)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    /* One read is enough for the short sysfs attributes it is used on. The last byte of buf is
       kept for the nul, and a failed or empty read yields an empty string. */
    int n = (int)read(fd, buf, len - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

/* Accepts 0, so the result of find can be passed straight in. A missing attribute or one of
   another length reads as 0, which a caller cannot tell from a real zero. The copy is needed
   because attributes are aligned to 4 bytes, not 8. */
static uint64_t u64_of(const struct nl_attr_hdr *a)
{
    uint64_t v = 0;
    if (a && LEN(a) == 8)
        memcpy(&v, DATA(a), 8);
    return v;
}

/* The value in force of a u32 parameter, by its get answer (~0 when none). */
static uint32_t param_u32(int fd, const char *name)
{
    request(CMD_PARAM_GET, NLM_F_ACK);
    put_str(A_PARAM_NAME, name);
    if (exchange(fd) || got.count != 1)
        return ~0u;
    /* The value sits four levels down: parameter, value list, value, data. The first value of the
       list is taken without a look at its configuration mode. */
    const struct nl_attr_hdr *p = find(got.p[0], got.n[0], A_PARAM);
    const struct nl_attr_hdr *vl = p ? find(DATA(p), LEN(p), A_PARAM_VALUES) : 0;
    const struct nl_attr_hdr *v = vl ? find(DATA(vl), LEN(vl), A_PARAM_VALUE) : 0;
    const struct nl_attr_hdr *d = v ? find(DATA(v), LEN(v), A_PARAM_DATA) : 0;
    return d ? u32_of(d) : ~0u;
}

/* Names of a formatted message that begin with the letter, over every
 * message of the last answer. */
static int fmsg_names(char letter)
{
    int k = 0;
    for (int i = 0; i < got.count; i++) {
        const struct nl_attr_hdr *f = find(got.p[i], got.n[i], A_FMSG);
        /* A message without the nest gets length 0 and adds nothing to the count. */
        size_t at = 0, n = f ? LEN(f) : 0;
        while (at + 4 <= n) {
            const struct nl_attr_hdr *a = (const struct nl_attr_hdr *)(DATA(f) + at);
            if (a->nla_len < 4 || at + a->nla_len > n)
                break;
            /* Compares just the first character of the name, which is how the callers tell the
               pairs they count from other names. The nul makes the byte readable even for an empty
               name. */
            k += (a->nla_type & 0x3fff) == A_FMSG_NAME && DATA(a)[0] == (unsigned char)letter;
            at += (a->nla_len + 3u) & ~3u;
        }
    }
    return k;
}

/* The reporter's error and recovery counts (-1 when it does not answer). */
static int reporter_counts(int fd, uint64_t *errors, uint64_t *recoveries)
{
    request(CMD_HEALTH_GET, NLM_F_ACK);
    put_str(A_HEALTH_NAME, "dltest_fw");
    if (exchange(fd) || got.count != 1)
        return -1;
    /* Both counters sit inside the reporter's nest. The outputs are written only when that nest is
       found; on -1 the caller's values stay as they were. */
    const struct nl_attr_hdr *r = find(got.p[0], got.n[0], A_HEALTH_REPORTER);
    if (!r)
        return -1;
    *errors = u64_of(find(DATA(r), LEN(r), A_HEALTH_ERRORS));
    *recoveries = u64_of(find(DATA(r), LEN(r), A_HEALTH_RECOVERIES));
    return 0;
}

/* Received packets and bytes in the statistics of a trap or group record. */
static int object_stats(int fd, uint8_t cmd, uint16_t attr, const char *name, uint64_t *packets, uint64_t *bytes)
{
    /* Traps and groups differ just in the command and in the attribute that carries the name, so
       the caller supplies both. */
    request(cmd, NLM_F_ACK);
    put_str(attr, name);
    if (exchange(fd) || got.count != 1)
        return -1;
    /* Types start afresh inside the statistics nest: 0 is received packets and 1 is received
       bytes. */
    const struct nl_attr_hdr *st = find(got.p[0], got.n[0], A_STATS);
    if (!st)
        return -1;
    *packets = u64_of(find(DATA(st), LEN(st), 0));
    *bytes = u64_of(find(DATA(st), LEN(st), 1));
    return 0;
}

/* Waits for line-card announcements until one carries the state. */
static int linecard_heard(int fd, uint8_t state, char *states, size_t len)
{
    /* States are appended to what the caller's string already holds, so it must be a valid string
       on entry and be emptied between two checks. */
    size_t k = strlen(states);
    /* With nothing arriving, the wait lasts about 5 seconds, 50 polls of 100 ms. A datagram that
       does not carry the wanted state uses up a try as well. */
    for (int tries = 0; tries < 50; tries++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int n = (int)recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
        size_t at = 0;
        while (n > 0 && at + 20 <= (size_t)n) {
            struct nlmsghdr h;
            memcpy(&h, rbuf + at, 16);
            if (h.nlmsg_len < 20 || at + h.nlmsg_len > (size_t)n)
                break;
            const struct nl_attr_hdr *s = rbuf[at + 16] == CMD_LINECARD_NEW
                                              ? find(rbuf + at + 20, h.nlmsg_len - 20, A_LINECARD_STATE)
                                              : 0;
            if (s && k + 2 < len) {
                /* One digit per announcement, so a string shows the order: state 3 followed by 5
                   becomes "35". The state is recorded before it is compared, so the awaited one is
                   the last digit. */
                states[k++] = (char)('0' + DATA(s)[0]);
                states[k] = 0;
            }
            if (s && DATA(s)[0] == state)
                return 1;
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
    return 0;
}

static void check_params(int fd)
{
    uint32_t before = param_u32(fd, "queue_depth_now");
    request(CMD_PARAM_SET, NLM_F_ACK);
    put_str(A_PARAM_NAME, "queue_depth");
    /* Type 3 is the 32-bit type that matches the put_u32 below, and configuration mode 1 is
       driverinit. */
    put_u8(A_PARAM_TYPE, 3);
    put_u8(A_PARAM_CMODE, 1);
    put_u32(A_PARAM_DATA, 64);
    int err = exchange(fd);
    /* Two parameters make the staging visible: after the set, queue_depth answers with the new 64,
       while queue_depth_now still shows the 16 the driver runs with. */
    uint32_t staged = param_u32(fd, "queue_depth"), now = param_u32(fd, "queue_depth_now");
    if (!tap_ok(err == 0 && before == 16 && staged == 64 && now == 16,
                "a driverinit value of 64 is staged while the driver keeps 16"))
        tap_diag("set %d before %u staged %u now %u", err, before, staged, now);
    /* Without a namespace attribute the instance is reloaded where it is, so fd keeps reaching it
       afterwards. */
    request(CMD_RELOAD, NLM_F_ACK);
    err = exchange(fd);
    now = param_u32(fd, "queue_depth_now");
    if (!tap_ok(err == 0 && now == 64 && param_u32(fd, "queue_depth") == 64, "reload brings 64 into force"))
        tap_diag("reload %d now %u", err, now);
}

static void check_region(int fd)
{
    request(CMD_REGION_NEW, NLM_F_ACK);
    put_str(A_REGION_NAME, "dltest_mem");
    /* The snapshot id is picked here instead of being left to the kernel, so the read and both
       deletes can name it. */
    put_u32(A_SNAPSHOT_ID, 7);
    int err = exchange(fd);
    /* Offset 0, length 600: chunks of 256 bytes at 0, 256 and 512. */
    request(CMD_REGION_READ, NLM_F_DUMP);
    put_str(A_REGION_NAME, "dltest_mem");
    put_u32(A_SNAPSHOT_ID, 7);
    /* Address and length are 64-bit attributes, hence put_attr with 8 bytes. The third chunk is
       the short one: 600 - 512 = 88 bytes. */
    uint64_t zero = 0, len = 600;
    put_attr(A_CHUNK_ADDR, &zero, 8);
    put_attr(A_CHUNK_LEN, &len, 8);
    int rerr = exchange(fd);
    unsigned char mem[600];
    /* Serves as the byte count and as the address the next chunk must have. It runs on across
       messages, since the chunks may be spread over several. */
    size_t filled = 0;
    int chunks = 0, in_order = 1;
    for (int i = 0; !rerr && i < got.count; i++) {
        const struct nl_attr_hdr *list = find(got.p[i], got.n[i], A_CHUNKS);
        size_t at = 0, n = list ? LEN(list) : 0;
        while (at + 4 <= n) {
            const struct nl_attr_hdr *c = (const struct nl_attr_hdr *)(DATA(list) + at);
            if (c->nla_len < 4 || at + c->nla_len > n)
                break;
            const struct nl_attr_hdr *d = find(DATA(c), LEN(c), A_CHUNK_DATA);
            const struct nl_attr_hdr *a = find(DATA(c), LEN(c), A_CHUNK_ADDR);
            /* A chunk that is out of order, incomplete or too long for mem is not copied; it
               clears in_order and the walk goes on. */
            if (d && a && u64_of(a) == filled && filled + LEN(d) <= sizeof mem) {
                memcpy(mem + filled, DATA(d), LEN(d));
                filled += LEN(d);
                chunks++;
            } else {
                in_order = 0;
            }
            at += (c->nla_len + 3u) & ~3u;
        }
    }
    /* Bytes are compared only if the whole 600 arrived, so no unset part of mem is read. */
    int same = filled == 600;
    /* The expected pattern wraps at 256: byte 36 is 7 * 36 + 3 = 255, and byte 37 is 262 - 256 =
       6. */
    for (size_t i = 0; same && i < 600; i++)
        same = mem[i] == (unsigned char)(7 * i + 3);
    if (!tap_ok(err == 0 && rerr == 0 && chunks == 3 && in_order && same,
                "snapshot 7 read back in three chunks equal to the region"))
        tap_diag("new %d read %d chunks %d bytes %zu in order %d same %d", err, rerr, chunks, filled, in_order, same);
    request(CMD_REGION_DEL, NLM_F_ACK);
    put_str(A_REGION_NAME, "dltest_mem");
    put_u32(A_SNAPSHOT_ID, 7);
    err = exchange(fd);
    /* The same delete again has to fail; success here would mean the first one had not really
       removed the snapshot. */
    request(CMD_REGION_DEL, NLM_F_ACK);
    put_str(A_REGION_NAME, "dltest_mem");
    put_u32(A_SNAPSHOT_ID, 7);
    int again = exchange(fd);
    if (!tap_ok(err == 0 && again == -EINVAL, "the snapshot is deleted, once"))
        tap_diag("del %d again %d", err, again);
}

static int frames_on_dl0(int fd, int n)
{
    /* Broadcast destination, a locally administered source and the experimental EtherType 0x88b5,
       with zeros up to 60 bytes, the least Ethernet frame without its checksum. The byte
       statistics rest on this size: 5 frames make 300 bytes. */
    unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 9, 0x88, 0xb5};
    int sent = 0;
    for (int i = 0; i < n; i++)
        sent += send(fd, frame, sizeof frame, 0) == (ssize_t)sizeof frame;
    return sent;
}

static void check_traps_and_health(int fd)
{
    int sk = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "dl0");
    /* The flags are read first so that setting IFF_UP keeps the others. The device has to be up
       before frames can be sent on it. */
    ioctl(sk, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    int up = ioctl(sk, SIOCSIFFLAGS, &ifr);
    close(sk);
    /* Protocol 0 means the socket receives nothing; it is there to send. Binding it to dl0 below
       lets send work without an address. */
    int pf = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex("dl0");
    int bound = pf >= 0 && bind(pf, (struct sockaddr *)&sll, sizeof sll) == 0;

    uint64_t p0 = 0, b0 = 0, p1 = 0, b1 = 0, gp = 0, gb = 0;
    int e0 = object_stats(fd, CMD_TRAP_GET, A_TRAP_NAME, "ingress_vlan_filter", &p0, &b0);
    int sent = bound ? frames_on_dl0(pf, 5) : 0;
    int e1 = -1;
    /* The statistics may lag behind the sends, so they are polled for up to 200 ms. Passing the
       target also ends the loop, and the exact comparison below then reports the surplus. */
    for (int tries = 0; tries < 20; tries++) {
        e1 = object_stats(fd, CMD_TRAP_GET, A_TRAP_NAME, "ingress_vlan_filter", &p1, &b1);
        if (e1 || p1 >= p0 + 5)
            break;
        usleep(10000);
    }
    int e2 = object_stats(fd, CMD_TRAP_GROUP_GET, A_TRAP_GROUP_NAME, "l2_drops", &gp, &gb);
    if (!tap_ok(up == 0 && sent == 5 && !e0 && !e1 && !e2 && p1 == p0 + 5 && b1 == b0 + 300 && gp == p1 && gb == b1,
                "five frames on dl0 raise the trap's and the group's statistics by 5 packets, 300 bytes"))
        tap_diag("up %d sent %d errs %d %d %d packets %llu -> %llu bytes %llu -> %llu group %llu %llu", up, sent, e0,
                 e1, e2, (unsigned long long)p0, (unsigned long long)p1, (unsigned long long)b0,
                 (unsigned long long)b1, (unsigned long long)gp, (unsigned long long)gb);

    /* Trap, group and policer commands. */
    request(CMD_TRAP_SET, NLM_F_ACK);
    put_str(A_TRAP_NAME, "ingress_vlan_filter");
    put_u8(A_TRAP_ACTION, 0);
    int t = exchange(fd);
    request(CMD_TRAP_GET, NLM_F_ACK);
    put_str(A_TRAP_NAME, "ingress_vlan_filter");
    int tg = exchange(fd);
    const struct nl_attr_hdr *act = !tg && got.count == 1 ? find(got.p[0], got.n[0], A_TRAP_ACTION) : 0;
    request(CMD_TRAP_GROUP_SET, NLM_F_ACK);
    put_str(A_TRAP_GROUP_NAME, "l2_drops");
    /* Policer id 0 asks for no policer at all. */
    put_u32(A_POLICER_ID, 0);
    int g = exchange(fd);
    request(CMD_TRAP_GROUP_GET, NLM_F_ACK);
    put_str(A_TRAP_GROUP_NAME, "l2_drops");
    int gg = exchange(fd);
    /* The binding shows by its absence: a group without a policer answers without this attribute,
       so a failed get must not be mistaken for it. */
    int unbound = !gg && got.count == 1 && !find(got.p[0], got.n[0], A_POLICER_ID);
    tap_ok(t == 0 && act && DATA(act)[0] == 0 && g == 0 && unbound,
           "the trap set to drop, the group's policer taken away");
    uint64_t rate = 500, low = 5;
    request(CMD_TRAP_POLICER_SET, NLM_F_ACK);
    put_u32(A_POLICER_ID, 1);
    put_attr(A_POLICER_RATE, &rate, 8);
    int ps = exchange(fd);
    request(CMD_TRAP_POLICER_SET, NLM_F_ACK);
    put_u32(A_POLICER_ID, 1);
    put_attr(A_POLICER_RATE, &low, 8);
    int refused = exchange(fd);
    /* Reading the rate after the refused set shows that the refusal left the accepted 500 in
       place. */
    request(CMD_TRAP_POLICER_GET, NLM_F_ACK);
    put_u32(A_POLICER_ID, 1);
    int pg = exchange(fd);
    uint64_t now = !pg && got.count == 1 ? u64_of(find(got.p[0], got.n[0], A_POLICER_RATE)) : 0;
    if (!tap_ok(ps == 0 && refused == -EINVAL && now == 500, "policer 1 takes rate 500 and refuses 5"))
        tap_diag("set %d low %d rate %llu", ps, refused, (unsigned long long)now);

    /* The MTU dl0's firmware refuses: the driver reports, the reporter
     * recovers itself. */
    uint64_t e_before = 1, errors = 0, recoveries = 0;
    /* e_before starts at 1 because a failed query leaves it untouched, and the check expects 0. */
    int r0 = reporter_counts(fd, &e_before, &recoveries);
    sk = socket(AF_INET, SOCK_DGRAM, 0);
    /* The MTU shares a union with the flags used earlier, so the structure is cleared and the name
       set again. */
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "dl0");
    ifr.ifr_mtu = 1234;
    /* errno is taken at once, before close can change it. */
    int mtu = ioctl(sk, SIOCSIFMTU, &ifr) < 0 ? -errno : 0;
    close(sk);
    int r = reporter_counts(fd, &errors, &recoveries);
    if (!tap_ok(r0 == 0 && e_before == 0 && mtu == -EIO && r == 0 && errors == 1 && recoveries == 1,
                "a refused MTU raises one error, recovered at once"))
        tap_diag("get %d %d mtu %d errors %llu -> %llu recoveries %llu", r0, r, mtu, (unsigned long long)e_before,
                 (unsigned long long)errors, (unsigned long long)recoveries);
    request(CMD_HEALTH_DIAGNOSE, NLM_F_ACK);
    put_str(A_HEALTH_NAME, "dltest_fw");
    int d = exchange(fd);
    /* Both figures come from got, so they are taken before the next exchange replaces it.
       fmsg_names sees just the messages kept there, so the 400 pairs have to arrive in at most 32
       messages. */
    int dmsgs = got.count, dnames = fmsg_names('d');
    if (!tap_ok(d == 0 && dmsgs > 1 && dnames == 400, "diagnose: 400 pairs over several messages"))
        tap_diag("diagnose %d messages %d pairs %d", d, dmsgs, dnames);
    /* This answer comes as a netlink dump and ends with a done message, so no acknowledgement is
       asked for. It needs the report raised by the refused MTU above. */
    request(CMD_HEALTH_DUMP_GET, NLM_F_DUMP);
    put_str(A_HEALTH_NAME, "dltest_fw");
    int dg = exchange(fd);
    int gmsgs = got.count, gnames = fmsg_names('w');
    if (!tap_ok(dg == 0 && gmsgs > 1 && gnames == 1200, "the report's dump: 1200 pairs over several messages"))
        tap_diag("dump %d messages %d pairs %d", dg, gmsgs, gnames);
    if (pf >= 0)
        close(pf);
}

static void check_rates(int fd)
{
    request(CMD_RATE_NEW, NLM_F_ACK);
    put_str(A_RATE_NODE_NAME, "grp1");
    int n = exchange(fd);
    request(CMD_RATE_SET, NLM_F_ACK);
    put_u32(A_PORT_INDEX, 3);
    put_str(A_RATE_PARENT, "grp1");
    uint64_t max = 1000000;
    put_attr(A_RATE_TX_MAX, &max, 8);
    int s = exchange(fd);
    request(CMD_RATE_GET, NLM_F_ACK);
    put_u32(A_PORT_INDEX, 3);
    int g = exchange(fd);
    const struct nl_attr_hdr *parent = !g && got.count == 1 ? find(got.p[0], got.n[0], A_RATE_PARENT) : 0;
    uint64_t got_max = !g && got.count == 1 ? u64_of(find(got.p[0], got.n[0], A_RATE_TX_MAX)) : 0;
    /* The leaf still has grp1 as its parent, so this delete is meant to fail with -EBUSY. The node
       is needed again below. */
    request(CMD_RATE_DEL, NLM_F_ACK);
    put_str(A_RATE_NODE_NAME, "grp1");
    int busy = exchange(fd);
    if (!tap_ok(n == 0 && s == 0 && parent && !strcmp((const char *)DATA(parent), "grp1") && got_max == max &&
                    busy == -EBUSY,
                "the VF's leaf below node grp1, which cannot go while it has a child"))
        tap_diag("new %d set %d get %d max %llu del %d", n, s, g, (unsigned long long)got_max, busy);
    request(CMD_RATE_SET, NLM_F_ACK);
    put_u32(A_PORT_INDEX, 3);
    put_str(A_RATE_PARENT, "");
    s = exchange(fd);
    /* The delete refused before has to succeed now that the leaf no longer hangs below the node. */
    request(CMD_RATE_DEL, NLM_F_ACK);
    put_str(A_RATE_NODE_NAME, "grp1");
    int del = exchange(fd);
    request(CMD_RATE_NEW, NLM_F_ACK);
    put_str(A_RATE_NODE_NAME, "42");
    int digits = exchange(fd);
    tap_ok(s == 0 && del == 0 && digits == -EINVAL, "detached, the node goes; a digit-only name is refused");
}

static void check_linecard(int fd, int listener)
{
    uint8_t cmds[64];
    char status[64];
    /* Throws away what the earlier checks left queued, so that the states recorded below belong to
       this provisioning. */
    drain_commands(listener, cmds, 64, status, sizeof status);
    request(CMD_LINECARD_SET, NLM_F_ACK);
    put_u32(A_LINECARD_INDEX, 1);
    put_str(A_LINECARD_TYPE, "16x100G");
    int err = exchange(fd);
    char states[32] = "";
    /* The set command returns before the work is finished. State 5 is provisioned, and 3,
       provisioning, is expected just before it, hence "35". */
    int provisioned = linecard_heard(listener, 5, states, sizeof states);
    request(CMD_LINECARD_GET, NLM_F_ACK);
    put_u32(A_LINECARD_INDEX, 1);
    int g = exchange(fd);
    const struct nl_attr_hdr *type = !g && got.count == 1 ? find(got.p[0], got.n[0], A_LINECARD_TYPE) : 0;
    if (!tap_ok(err == 0 && provisioned && !strncmp(states, "35", 2) && type &&
                    !strcmp((const char *)DATA(type), "16x100G"),
                "line card 1 provisioned as 16x100G, announced provisioning then provisioned"))
        tap_diag("set %d states '%s' get %d", err, states, g);
    request(CMD_LINECARD_SET, NLM_F_ACK);
    put_u32(A_LINECARD_INDEX, 1);
    put_str(A_LINECARD_TYPE, "");
    err = exchange(fd);
    /* linecard_heard appends, so without this the string would read "3521" instead of "21". */
    states[0] = 0;
    int cleared = linecard_heard(listener, 1, states, sizeof states);
    if (!tap_ok(err == 0 && cleared && !strcmp(states, "21"), "unprovisioned: unprovisioning, then unprovisioned"))
        tap_diag("set %d states '%s'", err, states);
}

static int eswitch_as_nobody(void *arg)
{
    (void)arg;
    /* Privileges go before the socket is made, because netlink checks the credentials of the
       socket's opener as well as the sender's. This cannot be undone, so it needs a process of its
       own. Exit value 2 means setuid failed, 1 that the answer was not EPERM. */
    if (setuid(65534))
        return 2;
    int fd = gsock();
    request(CMD_ESWITCH_SET, NLM_F_ACK);
    uint16_t mode = 1;
    put_attr(A_ESWITCH_MODE, &mode, 2);
    return exchange(fd) == -EPERM ? 0 : 1;
}

int main(void)
{
    /* 13 results come from main before the check functions, 14 from those (2 + 2 + 6 + 2 + 2) and
       10 after them. Adding or removing a check means changing this number. */
    tap_plan(37);
    tap_timeout(60);
    /* The phys_port_name and phys_switch_id checks read sysfs, and the reload checks open
       namespaces through /proc. */
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mount("proc", "/proc", "proc", 0, 0);

    int mod = open("/lib/devlinktest.ko", O_RDONLY);
    long loaded = mod >= 0 ? syscall(SYS_finit_module, mod, "", 0) : -1;
    if (!tap_ok(loaded == 0, "devlinktest loads"))
        tap_diag("errno %d", errno);
    if (mod >= 0)
        close(mod);

    int fd = gsock();
    /* The family's id is assigned at run time, so the controller, whose id is fixed, is asked for
       it by name. Without an acknowledgement flag, exchange returns at the single answer. */
    put_hdr(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    put_str(CTRL_ATTR_FAMILY_NAME, "devlink");
    int err = exchange(fd);
    uint32_t version = 0, maxattr = 0, config = 0;
    if (!err && got.count == 1) {
        const struct nl_attr_hdr *a;
        if ((a = find(got.p[0], got.n[0], CTRL_ATTR_FAMILY_ID)))
            family = (uint16_t)u32_of(a);
        if ((a = find(got.p[0], got.n[0], CTRL_ATTR_VERSION)))
            version = u32_of(a);
        if ((a = find(got.p[0], got.n[0], CTRL_ATTR_MAXATTR)))
            maxattr = u32_of(a);
        const struct nl_attr_hdr *grps = find(got.p[0], got.n[0], CTRL_ATTR_MCAST_GROUPS);
        /* Groups are listed as nests numbered from 1, each with a name and an id. Just the first
           is looked at, so "config" has to be that one. */
        const struct nl_attr_hdr *g = grps ? find(DATA(grps), LEN(grps), 1) : 0;
        const struct nl_attr_hdr *gn = g ? find(DATA(g), LEN(g), CTRL_ATTR_MCAST_GRP_NAME) : 0;
        const struct nl_attr_hdr *gi = g ? find(DATA(g), LEN(g), CTRL_ATTR_MCAST_GRP_ID) : 0;
        if (gn && gi && !strcmp((const char *)DATA(gn), "config"))
            config = u32_of(gi);
    }
    if (!tap_ok(family && version == 1 && maxattr == 179 && config, "\"devlink\" is version 1 with 179 attributes and \"config\""))
        tap_diag("family %u version %u maxattr %u group %u", family, version, maxattr, config);
    /* Notifications get a socket of their own. On fd they would mix with replies, and exchange
       would count them as answers. */
    int listener = gsock();
    setsockopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &config, sizeof config);

    tap_ok(get_instance(fd) == 0, "get answers dltest/sw0");
    /* Built with put_hdr since a dump names no instance; the count of 1 below then shows that
       dltest/sw0 is the sole one. */
    put_hdr(family, NLM_F_REQUEST | NLM_F_DUMP, CMD_GET);
    err = exchange(fd);
    tap_ok(!err && got.count == 1 && !strcmp((const char *)DATA(find(got.p[0], got.n[0], A_BUS)), "dltest"),
           "the dump lists the one instance");

    /* Ports: flavours physical, physical, PCI VF, CPU; dl0 behind port 1;
     * the VF's function nest. */
    put_hdr(family, NLM_F_REQUEST | NLM_F_DUMP, CMD_PORT_GET);
    err = exchange(fd);
    char flavours[16] = "";
    int netdev_ok = 0, function_ok = 0;
    for (int i = 0; !err && i < got.count && i < 4; i++) {
        const struct nl_attr_hdr *f = find(got.p[i], got.n[i], A_PORT_FLAVOUR);
        /* One digit per port: 0 is physical, 4 a PCI VF and 1 the CPU port, so the expected order
           reads "0041". A port without a flavour shows as a question mark. */
        flavours[i] = f ? (char)('0' + u32_of(f)) : '?';
        const struct nl_attr_hdr *nd = find(got.p[i], got.n[i], A_PORT_NETDEV_NAME);
        if (i == 0 && nd && !strcmp((const char *)DATA(nd), "dl0"))
            netdev_ok = 1;
        const struct nl_attr_hdr *fn = find(got.p[i], got.n[i], A_PORT_FUNCTION);
        /* Type 1 inside the function nest is the hardware address, 6 bytes for Ethernet. */
        if (i == 2 && fn && find(DATA(fn), LEN(fn), 1) && LEN(find(DATA(fn), LEN(fn), 1)) == 6)
            function_ok = 1;
    }
    if (!tap_ok(!err && got.count == 4 && !strcmp(flavours, "0041"), "four ports: physical, physical, VF, CPU"))
        tap_diag("err %d count %d flavours %s", err, got.count, flavours);
    tap_ok(netdev_ok, "port 1 carries the network device dl0");
    tap_ok(function_ok, "the VF port reports its function's hardware address");

    request(CMD_SB_GET, NLM_F_ACK);
    put_u32(A_SB_INDEX, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *sz = !err && got.count == 1 ? find(got.p[0], got.n[0], A_SB_SIZE) : 0;
    /* Copied out now, because sz points into rbuf and the pool request below overwrites it. */
    uint32_t sb_size = sz ? u32_of(sz) : 0;
    request(CMD_SB_POOL_GET, NLM_F_ACK);
    put_u32(A_SB_INDEX, 0);
    /* The pool index is a 16-bit attribute, for which there is no helper, so it goes through
       put_attr. */
    uint16_t pool = 0;
    put_attr(A_SB_POOL_INDEX, &pool, 2);
    int perr = exchange(fd);
    const struct nl_attr_hdr *psz = !perr && got.count == 1 ? find(got.p[0], got.n[0], A_SB_POOL_SIZE) : 0;
    if (!tap_ok(sb_size == 65536 && psz && u32_of(psz) == 8192, "shared buffer 0 of 65536 bytes, pool 0 of 8192"))
        tap_diag("sb %d size %u pool %d", err, sb_size, perr);

    request(CMD_DPIPE_TABLE_GET, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *tables = !err && got.count == 1 ? find(got.p[0], got.n[0], A_DPIPE_TABLES) : 0;
    const struct nl_attr_hdr *table = tables ? find(DATA(tables), LEN(tables), A_DPIPE_TABLE) : 0;
    const struct nl_attr_hdr *tn = table ? find(DATA(table), LEN(table), A_DPIPE_TABLE_NAME) : 0;
    const struct nl_attr_hdr *ts = table ? find(DATA(table), LEN(table), A_DPIPE_TABLE_SIZE) : 0;
    const struct nl_attr_hdr *tr = table ? find(DATA(table), LEN(table), A_DPIPE_TABLE_RESOURCE_ID) : 0;
    uint64_t size64 = 0, res64 = 0;
    if (ts)
        memcpy(&size64, DATA(ts), 8);
    if (tr)
        memcpy(&res64, DATA(tr), 8);
    tap_ok(tn && !strcmp((const char *)DATA(tn), "host") && size64 == 512 && res64 == 3,
           "dpipe table \"host\" of 512 entries on resource 3");

    /* Counting has to be switched on before the entries are read, as the check expects a counter
       on the first entry. */
    request(CMD_DPIPE_COUNTERS_SET, NLM_F_ACK);
    put_str(A_DPIPE_TABLE_NAME, "host");
    put_u8(A_DPIPE_COUNTERS, 1);
    int cerr = exchange(fd);
    request(CMD_DPIPE_ENTRIES_GET, 0);
    put_str(A_DPIPE_TABLE_NAME, "host");
    err = exchange(fd);
    const struct nl_attr_hdr *ents = !err && got.count >= 1 ? find(got.p[0], got.n[0], A_DPIPE_ENTRIES) : 0;
    /* -1 stands for an answer without an entry list, as opposed to an empty one. The count covers
       the first message only. */
    int nents = ents ? count(DATA(ents), LEN(ents), A_DPIPE_ENTRY) : -1;
    const struct nl_attr_hdr *e1 = ents ? find(DATA(ents), LEN(ents), A_DPIPE_ENTRY) : 0;
    const struct nl_attr_hdr *ctr = e1 ? find(DATA(e1), LEN(e1), A_DPIPE_ENTRY_COUNTER) : 0;
    uint64_t c64 = 0;
    if (ctr)
        memcpy(&c64, DATA(ctr), 8);
    if (!tap_ok(cerr == 0 && nents == 3 && c64 == 10, "counters on: three entries, the first counted 10"))
        tap_diag("counters %d entries %d counter %llu", cerr, nents, (unsigned long long)c64);

    request(CMD_DPIPE_HEADERS_GET, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *hdrs = !err && got.count == 1 ? find(got.p[0], got.n[0], A_DPIPE_HEADERS) : 0;
    const struct nl_attr_hdr *h0 = hdrs ? find(DATA(hdrs), LEN(hdrs), A_DPIPE_HEADER) : 0;
    const struct nl_attr_hdr *h0n = h0 ? find(DATA(h0), LEN(h0), A_DPIPE_HEADER_NAME) : 0;
    tap_ok(hdrs && count(DATA(hdrs), LEN(hdrs), A_DPIPE_HEADER) == 3 && h0n && !strcmp((const char *)DATA(h0n), "ethernet"),
           "three dpipe headers, ethernet first");

    request(CMD_RESOURCE_DUMP, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *rl = !err && got.count == 1 ? find(got.p[0], got.n[0], A_RESOURCE_LIST) : 0;
    const struct nl_attr_hdr *r0 = rl ? find(DATA(rl), LEN(rl), A_RESOURCE) : 0;
    const struct nl_attr_hdr *r0n = r0 ? find(DATA(r0), LEN(r0), A_RESOURCE_NAME) : 0;
    /* Children hang in a list of the same type inside their parent, so this looks in kvd's own
       nest and not at the top level. */
    const struct nl_attr_hdr *kids = r0 ? find(DATA(r0), LEN(r0), A_RESOURCE_LIST) : 0;
    tap_ok(r0n && !strcmp((const char *)DATA(r0n), "kvd") && kids && count(DATA(kids), LEN(kids), A_RESOURCE) == 2,
           "resources: kvd with two children");

    request(CMD_INFO_GET, NLM_F_ACK);
    err = exchange(fd);
    const struct nl_attr_hdr *run = !err && got.count == 1 ? find(got.p[0], got.n[0], A_INFO_VERSION_RUNNING) : 0;
    const struct nl_attr_hdr *rn = run ? find(DATA(run), LEN(run), A_INFO_VERSION_NAME) : 0;
    const struct nl_attr_hdr *rv = run ? find(DATA(run), LEN(run), A_INFO_VERSION_VALUE) : 0;
    tap_ok(rn && rv && !strcmp((const char *)DATA(rn), "fw") && !strcmp((const char *)DATA(rv), "1.2.3"),
           "info: running fw 1.2.3");

    /* These checks use fd and listener in the initial namespace, so they come before the instance
       is moved away. */
    check_params(fd);
    check_region(fd);
    check_traps_and_health(fd);
    check_rates(fd);
    check_linecard(fd, listener);

    /* Reload into a new namespace by its descriptor, then back by the id
     * of a process of the initial one. */
    uint8_t cmds[64];
    char status[256];
    drain_commands(listener, cmds, 64, status, sizeof status);
    /* Keeps a way back: after setns below, main needs this descriptor to return to the initial
       namespace. */
    int saved = open("/proc/self/ns/net", O_RDONLY);
    int to_child[2], ready[2];
    pipe(to_child);
    pipe(ready);
    pid_t in_new = fork();
    if (in_new == 0) {
        /* The child reports whether it has a namespace of its own, then blocks on the pipe, so
           that its /proc entry lasts until main has opened it. */
        char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        read(to_child[0], &c, 1);
        _exit(0);
    }
    /* A process that stays in the initial namespace. Main cannot give its own id for the way back,
       since it will be in the new namespace when it sends that request. */
    pid_t in_init = fork();
    if (in_init == 0) {
        char c;
        read(to_child[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    /* Waits until unshare is done. Opened earlier, the path could still lead to the initial
       namespace and the reload would move nothing. */
    read(ready[0], &c, 1);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/net", (int)in_new);
    int nsfd = open(path, O_RDONLY);
    request(CMD_RELOAD, NLM_F_ACK);
    put_u32(A_NETNS_FD, (uint32_t)nsfd);
    err = exchange(fd);
    /* fd still belongs to the initial namespace, so -ENODEV here shows that the instance has left
       it. */
    int gone = get_instance(fd);
    int n = drain_commands(listener, cmds, 64, status, sizeof status);
    if (!tap_ok(c == 'y' && nsfd >= 0 && err == 0 && gone == -ENODEV, "reload by namespace descriptor moves it away"))
        tap_diag("unshare %c fd %d reload %d get %d", c, nsfd, err, gone);
    tap_ok(has(cmds, n, CMD_DEL), "\"config\" announced the instance leaving");

    int here = -1, back = -1;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
        /* Made after setns, so this socket is in the new namespace and can see the instance there. */
        int fd2 = gsock();
        here = get_instance(fd2);
        request(CMD_RELOAD, NLM_F_ACK);
        put_u32(A_NETNS_PID, (uint32_t)in_init);
        back = exchange(fd2);
        close(fd2);
        /* Main has to be back before the ioctls on dl0 below, which look the device up in the
           namespace of a newly made socket. */
        setns(saved, CLONE_NEWNET);
    }
    tap_ok(here == 0 && back == 0 && get_instance(fd) == 0, "found in the new namespace, reloaded back by process id");
    n = drain_commands(listener, cmds, 64, status, sizeof status);
    tap_ok(has(cmds, n, CMD_NEW), "\"config\" announced it back");
    /* Both children read one byte from the same pipe, so two are written, one to release each. */
    write(to_child[1], "xx", 2);
    waitpid(in_new, 0, 0);
    waitpid(in_init, 0, 0);

    tap_child("eswitch set as uid 65534 is EPERM", eswitch_as_nobody, 0, TAP_CHILD_EXITS, 0);

    int sk = socket(AF_INET, SOCK_DGRAM, 0);
    struct ethtool_drvinfo info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "dl0");
    ifr.ifr_data = (char *)&info;
    err = ioctl(sk, SIOCETHTOOL, &ifr);
    if (!tap_ok(err == 0 && strstr(info.fw_version, "1.2.3"), "ETHTOOL_GDRVINFO shows the running versions"))
        tap_diag("err %d fw '%s'", err, info.fw_version);

    struct ethtool_flash fl;
    memset(&fl, 0, sizeof fl);
    fl.cmd = ETHTOOL_FLASHDEV;
    strcpy(fl.data, "dltest.bin");
    ifr.ifr_data = (char *)&fl;
    /* Empties the listener, so that the commands and texts collected after the ioctl come from the
       flash alone. */
    drain_commands(listener, cmds, 64, status, sizeof status);
    err = ioctl(sk, SIOCETHTOOL, &ifr);
    n = drain_commands(listener, cmds, 64, status, sizeof status);
    if (!tap_ok(err == 0 && has(cmds, n, CMD_FLASH_BEGIN) && has(cmds, n, CMD_FLASH_END) &&
                    strstr(status, "Erasing;") && strstr(status, "Writing;"),
                "ETHTOOL_FLASHDEV flashes with begin, status and end notifications"))
        tap_diag("err %d errno %d status '%s'", err, errno, status);

    char buf[64];
    read_file("/sys/class/net/dl0/phys_port_name", buf, sizeof buf);
    tap_ok(!strcmp(buf, "p1\n"), "phys_port_name is p1");
    read_file("/sys/class/net/dl0/phys_switch_id", buf, sizeof buf);
    if (!tap_ok(!strcmp(buf, "0a0b0c0d\n"), "phys_switch_id is the switch's id"))
        tap_diag("'%s'", buf);

    /* O_NONBLOCK makes removal fail at once if the module is still in use. The -ENODEV expected
       next also shows that the devlink family still answers without the driver. */
    long removed = syscall(SYS_delete_module, "devlinktest", O_NONBLOCK);
    tap_ok(removed == 0 && get_instance(fd) == -ENODEV, "the instance goes with the module");
    return tap_done();
}
