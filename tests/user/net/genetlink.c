/*
 * Network group "genetlink", run as /init: the generic-netlink controller.
 * "nlctrl" looked up by name answers id 16 with its name; "ethtool" has an
 * id of its own, version 1 and the "monitor" multicast group; the family
 * dump lists both; an unknown name is refused with ENOENT. Reported in TAP.
 */
#include "netcheck.h"

/* What one controller reply says about a family. Zero or an empty name means the attribute was
   absent or had an unexpected size. */
struct family {
    uint16_t id;
    uint32_t version;
    char name[32];
    int monitor;
};

static void group_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    /* "monitor" takes 8 bytes with its terminator, so the length test keeps strcmp inside the
       attribute. */
    if (type == CTRL_ATTR_MCAST_GRP_NAME && len >= 8 && !strcmp((const char *)data, "monitor"))
        ((struct family *)arg)->monitor = 1;
}

static void groups_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    (void)type;
    /* Each entry of the group list is itself a nest of attributes, its type being no more than an
       index, so the walk goes one level deeper with the same struct family as arg. */
    net_walk_attrs(data, len, group_attr, arg);
}

static void family_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct family *f = arg;
    /* The exact length tests keep each memcpy within its field. */
    if (type == CTRL_ATTR_FAMILY_ID && len == 2)
        memcpy(&f->id, data, 2);
    else if (type == CTRL_ATTR_FAMILY_NAME && len > 0 && len <= sizeof f->name)
        memcpy(f->name, data, len);
    else if (type == CTRL_ATTR_VERSION && len == 4)
        memcpy(&f->version, data, 4);
    else if (type == CTRL_ATTR_MCAST_GROUPS)
        net_walk_attrs(data, len, groups_attr, f);
}

static void parse_family(const struct nlmsghdr *h, struct family *f)
{
    /* Clearing first keeps an id or monitor flag of an earlier lookup from passing for this
       family's. */
    memset(f, 0, sizeof *f);
    /* Attributes start at byte 20, after the 16-byte netlink header and the 4-byte generic netlink
       header. */
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, family_attr, f);
}

/* Looks a family up by name: 0 with *f filled, or the error. */
static int get_family(int fd, const char *name, struct family *f)
{
    struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
    net_put_hdr(GENL_ID_CTRL, NLM_F_REQUEST, &g, sizeof g);
    net_put_attr(CTRL_ATTR_FAMILY_NAME, name, (uint16_t)(strlen(name) + 1));
    int err = net_send(fd);
    if (err)
        return err;
    ssize_t n = recv(fd, net_rbuf, sizeof net_rbuf, 0);
    const struct nlmsghdr *h = (const struct nlmsghdr *)net_rbuf;
    /* A failed recv (-1) ends here too; 20 bytes also cover the error code read below. */
    if (n < 20)
        return -EPROTO;
    if (h->nlmsg_type == NLMSG_ERROR) {
        memcpy(&err, net_rbuf + 16, 4);
        /* The code is already a negative errno. Zero is a bare acknowledgement without a family,
           hence -EPROTO. */
        return err ? err : -EPROTO;
    }
    parse_family(h, f);
    return 0;
}

struct listed {
    int nlctrl, ethtool, count;
};

static void on_family(const struct nlmsghdr *h, void *arg)
{
    struct listed *l = arg;
    struct family f;
    parse_family(h, &f);
    l->count++;
    /* Called once per dumped family, so the flags accumulate; nlctrl counts only under its fixed
       id. */
    l->nlctrl |= !strcmp(f.name, "nlctrl") && f.id == GENL_ID_CTRL;
    l->ethtool |= !strcmp(f.name, "ethtool");
}

int main(void)
{
    tap_plan(5);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group genetlink");

    int fd = net_nl_socket(NETLINK_GENERIC);
    struct family f;
    int err = get_family(fd, "nlctrl", &f);
    tap_ok(err == 0 && f.id == GENL_ID_CTRL && !strcmp(f.name, "nlctrl"), "\"nlctrl\" is family 16 (%d, id %u)", err, f.id);
    err = get_family(fd, "ethtool", &f);
    /* Kept for the dump's report, since f is passed to another lookup before then. */
    uint16_t ethtool_id = f.id;
    tap_ok(err == 0 && f.id > GENL_ID_CTRL && f.version == 1, "\"ethtool\" has an id of its own, version 1 (%d, id %u)",
           err, f.id);
    /* err and f still hold the ethtool lookup here. */
    tap_ok(err == 0 && f.monitor, "and the multicast group \"monitor\"");
    err = get_family(fd, "no-such-family", &f);
    tap_ok(err == -ENOENT, "an unknown family: ENOENT (%d)", err);

    struct listed l = {0, 0, 0};
    struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
    net_put_hdr(GENL_ID_CTRL, NLM_F_REQUEST, &g, sizeof g);
    int n = net_dump(fd, on_family, &l);
    tap_ok(n >= 2 && l.nlctrl && l.ethtool, "the family dump lists nlctrl and ethtool (%d families, ethtool %u)", n,
           ethtool_id);
    close(fd);
    return tap_done();
}
