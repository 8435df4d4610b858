// The bridge's routing-netlink interface under arbitrary requests. Each
// input runs in a network namespace of its own: a bridge and two dummy
// ports are made through RTM_NEWLINK, then the input's records change the
// bridge's kind data and the ports' port data, send bridge-family set-link
// and delete-link messages (port information and family-specific
// attributes: VLANs, ranges, tunnel maps, spanning-tree states), add and
// delete multicast database entries, make, enslave, release and delete
// more devices, and dump links (also of family 7 with filter masks), the
// multicast database and the link statistics with the bridge's blocks.
// Every answer, and every notice sent to the link and multicast-database
// groups, is read back and checked: well-formed messages whose attributes
// tile their nests and lie within the message, the bridge's attributes of
// their sizes, one acknowledgement per request carrying zero or a negative
// errno, one end per dump. When the input is done the namespace goes, and
// with it every device the input made; it must be gone when its workqueue
// has run, and the RTNL free. The board's tick runs: a port's MDB changes
// queue switchdev operations that hold the port device until a worker runs
// them, and the unregistration waits for such references by sleeping.
//
// Input: records of a control byte, a length byte and that many bytes.
// The control byte's low four bits pick the operation, bits 4-5 the
// device (0 the bridge "fzbr0", 1 and 2 its ports, 3 the second bridge
// "fzbr1"), bits 6-7 a variant:
//   0  bridge kind data (IFLA_INFO_DATA) to the bridge picked (a port picks
//      "fzbr0")
//   1  port data (IFLA_INFO_SLAVE_DATA) to the device
//   2  bridge-family RTM_SETLINK with the bytes as link attributes
//   3  bridge-family RTM_DELLINK with the bytes as link attributes
//   4  RTM_NEWMDB to the bridge picked (variant bit 6: NLM_F_REPLACE);
//      unless variant bit 7 is set, the interface index of a leading
//      entry record becomes the device's
//   5  RTM_DELMDB, as 4 without the replace flag
//   6  RTM_GETLINK of family 7 with the filter mask of the first four
//      bytes, as a dump (bit 6 clear) or for the device
//   7  RTM_GETMDB dump
//   8  RTM_GETSTATS with the filter mask of the first byte (default: the
//      device's and port extended statistics), a dump (bit 6 clear) or for
//      the device
//   9  RTM_NEWLINK making "fzbr1" with the bytes as its kind data; with bit
//      6 the first byte is the length (up to 8) of a hardware address that
//      follows
//   10 a port (or "fzbr1") enslaved to the bridge of the first byte's low
//      two bits (0: released, 1 "fzbr0", 2 "fzbr1", 3 the index of bytes
//      1-4)
//   11 RTM_GETLINK dump of family 0 (kind data and port data)
//   12 RTM_DELLINK of the device
//   13 the device up (bit 6 clear) or down
//   14 RTM_NEWLINK making a dummy port "fzd%d" enslaved to the bridge
//      picked, with the bytes as its port data afterwards
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/sock.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "../../net/core/net_namespace_internal.h"
#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "netlink_fuzz.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

// A request under construction: the netlink header, a family header and
// attributes, nests closed by their start offsets.
struct request {
    std::vector<u8> b;
    request(u16 type, u16 flags, const void* hdr, size_t hdr_len) : b(16)
    {
        nlmsghdr h{0, type, u16(NLM_F_REQUEST | flags), 1, 0};
        std::memcpy(b.data(), &h, 16);
        const u8* c = static_cast<const u8*>(hdr);
        b.insert(b.end(), c, c + hdr_len);
        pad();
    }
    void pad()
    {
        while (b.size() % 4)
            b.push_back(0);
    }
    void put(u16 type, const void* p, size_t n)
    {
        u16 h[2] = {u16(4 + n), type};
        const u8* hb = reinterpret_cast<const u8*>(h);
        b.insert(b.end(), hb, hb + 4);
        const u8* c = static_cast<const u8*>(p);
        if (n)
            b.insert(b.end(), c, c + n);
        pad();
    }
    void put_u32(u16 type, u32 v) { put(type, &v, 4); }
    void put_str(u16 type, const char* s) { put(type, s, std::strlen(s) + 1); }
    void raw(const std::vector<u8>& bytes)
    {
        b.insert(b.end(), bytes.begin(), bytes.end());
        pad();
    }
    size_t nest_start(u16 type)
    {
        size_t at = b.size();
        put(u16(type | NLA_F_NESTED), nullptr, 0);
        return at;
    }
    void nest_end(size_t at)
    {
        u16 len = u16(b.size() - at);
        std::memcpy(b.data() + at, &len, 2);
    }
    std::vector<u8>& done()
    {
        u32 len = u32(b.size());
        std::memcpy(b.data(), &len, 4);
        return b;
    }
};

ifinfomsg link_hdr(int family, int ifindex, unsigned flags = 0, unsigned change = 0)
{
    ifinfomsg ifm{};
    ifm.ifi_family = u8(family);
    ifm.ifi_index = ifindex;
    ifm.ifi_flags = flags;
    ifm.ifi_change = change;
    return ifm;
}

// The payload sizes of the bridge's kind data and port data as the bridge
// reports them (0: any, -1: not reported).
constexpr int br_attr_size(unsigned t)
{
    switch (t) {
    case 1: case 2: case 3: case 4: case 5: case 13: case 26: case 27: case 28: case 29:
        return 4;
    case 6: case 8: case 9: case 12: case 39:
        return 2;
    case 7: case 14: case 15: case 22: case 23: case 24: case 25: case 36: case 37: case 38: case 41: case 42:
    case 43: case 44: case 45:
        return 1;
    case 16: case 17: case 18: case 19: case 30: case 31: case 32: case 33: case 34: case 35: case 10: case 11:
    case 46:
        return 8;
    case 20:
        return 6;
    case 40: case 47:
        return 0;
    default:
        return -1;
    }
}

constexpr int brport_attr_size(unsigned t)
{
    switch (t) {
    case 1: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 12: case 19: case 20: case 25: case 27:
    case 28: case 29: case 30: case 32: case 33: case 35: case 36: case 39: case 40: case 43: case 45: case 46:
        return 1;
    case 2: case 15: case 16: case 17: case 18: case 31:
        return 2;
    case 3: case 34: case 37: case 38: case 41: case 42: case 44:
        return 4;
    case 13: case 14: case 21: case 22: case 23:
        return 8;
    case 26:
        return 0;
    default:
        return -1;
    }
}

// Calls fn(type, payload, length) for each attribute of [p, p + n), which
// the attributes must tile (each aligned, within the buffer).
template <class F>
void walk(const u8* p, size_t n, F fn)
{
    while (n) {
        if (n < 4)
            std::abort();  // trailing bytes that are no attribute
        u16 len, type;
        std::memcpy(&len, p, 2);
        std::memcpy(&type, p + 2, 2);
        if (len < 4 || len > n)
            std::abort();  // an attribute longer than its nest or message
        fn(unsigned(type & NLA_TYPE_MASK), p + 4, size_t(len - 4));
        size_t step = std::min<size_t>((len + 3) & ~3u, n);
        p += step;
        n -= step;
    }
}

void check_sized(const u8* p, size_t n, int (*size_of)(unsigned))
{
    walk(p, n, [&](unsigned t, const u8* a, size_t len) {
        int want = size_of(t);
        if (want < 0)
            std::abort();  // an attribute the bridge never reports
        if (want > 0 && len != size_t(want))
            std::abort();
        if (t == 47)
            walk(a, len, [](unsigned, const u8*, size_t) {});
    });
}

constexpr int br_size(unsigned t) { return br_attr_size(t); }
constexpr int brport_size(unsigned t) { return brport_attr_size(t); }

void check_af_spec(const u8* p, size_t n)
{
    walk(p, n, [](unsigned t, const u8* a, size_t len) {
        if (t == IFLA_BRIDGE_VLAN_INFO) {
            if (len != 4)
                std::abort();
            u16 flags, vid;
            std::memcpy(&flags, a, 2);
            std::memcpy(&vid, a + 2, 2);
            if (!vid || vid > 4094 || (flags & ~u16(0x02 | 0x04 | 0x08 | 0x10)))
                std::abort();  // only the PVID, untagged and range bits are reported
        } else if (t == IFLA_BRIDGE_VLAN_TUNNEL_INFO) {
            walk(a, len, [](unsigned tt, const u8*, size_t l) {
                if ((tt == IFLA_BRIDGE_VLAN_TUNNEL_ID && l != 4) || (tt == IFLA_BRIDGE_VLAN_TUNNEL_VID && l != 2) ||
                    (tt == IFLA_BRIDGE_VLAN_TUNNEL_FLAGS && l != 2))
                    std::abort();
            });
        } else if (t == IFLA_BRIDGE_MST) {
            walk(a, len, [](unsigned, const u8* e, size_t l) { walk(e, l, [](unsigned, const u8*, size_t) {}); });
        } else {
            std::abort();  // nothing else is reported
        }
    });
}

void check_link(const u8* m, size_t len)
{
    if (len < 16 + sizeof(ifinfomsg))
        std::abort();
    const u8 family = m[16];
    walk(m + 32, len - 32, [&](unsigned t, const u8* a, size_t n) {
        if (t == IFLA_LINKINFO) {
            // Each kind comes before its data.
            bool bridge_kind = false, bridge_master = false;
            walk(a, n, [&](unsigned it, const u8* d, size_t dn) {
                if (it == IFLA_INFO_KIND || it == IFLA_INFO_SLAVE_KIND) {
                    if (!dn || d[dn - 1])
                        std::abort();  // kinds are strings with their zero
                    const bool bridge = dn == 7 && !std::memcmp(d, "bridge", 7);
                    (it == IFLA_INFO_KIND ? bridge_kind : bridge_master) = bridge;
                } else if (it == IFLA_INFO_DATA) {
                    if (bridge_kind)
                        check_sized(d, dn, br_size);
                    else
                        walk(d, dn, [](unsigned, const u8*, size_t) {});
                } else if (it == IFLA_INFO_SLAVE_DATA) {
                    if (bridge_master)
                        check_sized(d, dn, brport_size);
                    else
                        walk(d, dn, [](unsigned, const u8*, size_t) {});
                }
            });
        } else if (t == IFLA_PROTINFO && family == 7) {
            check_sized(a, n, brport_size);
        } else if (t == IFLA_AF_SPEC) {
            if (family == 7)
                check_af_spec(a, n);
            else
                walk(a, n, [](unsigned, const u8*, size_t) {});
        }
    });
}

void check_mdb(const u8* m, size_t len)
{
    if (len < 16 + 8)
        std::abort();
    walk(m + 24, len - 24, [](unsigned t, const u8* a, size_t n) {
        if (t == MDBA_MDB) {
            walk(a, n, [](unsigned et, const u8* e, size_t en) {
                if (et != MDBA_MDB_ENTRY)
                    std::abort();
                walk(e, en, [](unsigned it, const u8* i, size_t in) {
                    if (it != MDBA_MDB_ENTRY_INFO || in < 28)
                        std::abort();  // every member starts with its entry record
                    walk(i + 28, in - 28, [](unsigned at, const u8* x, size_t xn) {
                        if (at == MDBA_MDB_EATTR_SRC_LIST)
                            walk(x, xn, [](unsigned, const u8* s, size_t sn) {
                                walk(s, sn, [](unsigned, const u8*, size_t) {});
                            });
                    });
                });
            });
        } else if (t == MDBA_ROUTER) {
            walk(a, n, [](unsigned rt, const u8* r, size_t rn) {
                if (rt != MDBA_ROUTER_PORT || rn < 4)
                    std::abort();
                walk(r + 4, rn - 4, [](unsigned, const u8*, size_t) {});
            });
        }
    });
}

void check_stats(const u8* m, size_t len)
{
    if (len < 16 + sizeof(if_stats_msg))
        std::abort();
    walk(m + 28, len - 28, [](unsigned t, const u8* a, size_t n) {
        if (t != IFLA_STATS_LINK_XSTATS && t != IFLA_STATS_LINK_XSTATS_SLAVE)
            return;
        walk(a, n, [t](unsigned kt, const u8* k, size_t kn) {
            if (kt != LINK_XSTATS_TYPE_BRIDGE)
                return;
            walk(k, kn, [t](unsigned bt, const u8*, size_t bn) {
                if ((bt == BRIDGE_XSTATS_VLAN && bn != 40) || (bt == BRIDGE_XSTATS_MCAST && bn != 240) ||
                    (bt == BRIDGE_XSTATS_STP && (bn != 48 || t != IFLA_STATS_LINK_XSTATS_SLAVE)))
                    std::abort();
            });
        });
    });
}

struct answers {
    unsigned acks = 0;
    unsigned ends = 0;
    unsigned messages = 0;
    int first_error = 0;
};

// Reads everything waiting on the socket, checking every message.
answers read_all(socket* s)
{
    answers got;
    // Room for any one message: a device's statistics with every VLAN run
    // past 64 KiB.
    static std::vector<u8> rbuf(1 << 20);
    for (int reads = 0; reads < 10000; reads++) {
        kvec rv = {rbuf.data(), rbuf.size()};
        msghdr rm{};
        int n = kernel_recvmsg(s, &rm, &rv, 1, rbuf.size(), MSG_DONTWAIT);
        if (n == -EAGAIN)
            break;
        if (n < 0) {
            if (n != -ENOBUFS)
                std::abort();  // the only socket error is an overrun of the notices
            continue;
        }
        if (rm.msg_flags & MSG_TRUNC)
            std::abort();  // a message larger than any the kernel makes
        size_t left = size_t(n), at = 0;
        while (left) {
            nlmsghdr h;
            if (left < 16)
                std::abort();
            std::memcpy(&h, rbuf.data() + at, 16);
            if (h.nlmsg_len < 16 || h.nlmsg_len > left)
                std::abort();
            const u8* m = rbuf.data() + at;
            got.messages++;
            switch (h.nlmsg_type) {
            case NLMSG_ERROR:
            case NLMSG_DONE: {
                if (h.nlmsg_len < (h.nlmsg_type == NLMSG_ERROR ? 36u : 20u))
                    std::abort();
                int err;
                std::memcpy(&err, m + 16, 4);
                if (err > 0 || err < -4095)
                    std::abort();  // not a negative errno
                if (h.nlmsg_type == NLMSG_ERROR)
                    got.acks++;
                else
                    got.ends++;
                if (err && !got.first_error)
                    got.first_error = err;
                break;
            }
            case RTM_NEWLINK:
            case RTM_DELLINK:
                check_link(m, h.nlmsg_len);
                break;
            case RTM_NEWMDB:
            case RTM_DELMDB:
            case RTM_GETMDB:
                check_mdb(m, h.nlmsg_len);
                break;
            case RTM_NEWSTATS:
                check_stats(m, h.nlmsg_len);
                break;
            default:
                break;
            }
            size_t step = std::min<size_t>((h.nlmsg_len + 3) & ~3u, left);
            at += step;
            left -= step;
        }
    }
    return got;
}

struct rig {
    struct net* net;
    socket* user;
    socket* notices;
    int dummies = 0;
};

void send_buf(socket* s, const std::vector<u8>& buf)
{
    kvec v = {const_cast<u8*>(buf.data()), buf.size()};
    msghdr m{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_sendmsg(s, &m, &v, 1, buf.size());
}

// A request that asks for an acknowledgement: exactly one comes, and its
// code is returned.
int transact(rig& r, request& req)
{
    send_buf(r.user, req.done());
    answers got = read_all(r.user);
    if (got.acks != 1 || got.ends)
        std::abort();
    read_all(r.notices);
    return got.first_error;
}

// A dump: every part is read, and it ends once (with NLMSG_DONE or an
// error for the request).
void dump(rig& r, request& req)
{
    send_buf(r.user, req.done());
    answers got = read_all(r.user);
    if (got.acks + got.ends != 1)
        std::abort();
    read_all(r.notices);
}

int ifindex_of(rig& r, const char* name)
{
    rtnl_lock();
    net_device* dev = __dev_get_by_name(r.net, name);
    int i = dev ? dev->ifindex : 0;
    rtnl_unlock();
    return i;
}

const char* const device_names[4] = {"fzbr0", "fzp0", "fzp1", "fzbr1"};

int make_link(rig& r, const char* name, const char* kind, int master, const u8* data, size_t n, const u8* addr,
              size_t addr_len)
{
    ifinfomsg ifm = link_hdr(0, 0, IFF_UP, IFF_UP);
    request req(RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifm, sizeof ifm);
    req.put_str(IFLA_IFNAME, name);
    if (addr)
        req.put(IFLA_ADDRESS, addr, addr_len);
    if (master)
        req.put_u32(IFLA_MASTER, u32(master));
    size_t info = req.nest_start(IFLA_LINKINFO);
    req.put_str(IFLA_INFO_KIND, kind);
    if (data) {
        size_t d = req.nest_start(IFLA_INFO_DATA);
        req.raw(std::vector<u8>(data, data + n));
        req.nest_end(d);
    }
    req.nest_end(info);
    return transact(r, req);
}

// A change of a device's kind data (slave false) or port data.
void change_link(rig& r, int ifindex, bool slave, const std::vector<u8>& bytes)
{
    ifinfomsg ifm = link_hdr(0, ifindex);
    request req(RTM_NEWLINK, NLM_F_ACK, &ifm, sizeof ifm);
    size_t info = req.nest_start(IFLA_LINKINFO);
    if (!slave)
        req.put_str(IFLA_INFO_KIND, "bridge");
    size_t d = req.nest_start(slave ? IFLA_INFO_SLAVE_DATA : IFLA_INFO_DATA);
    req.raw(bytes);
    req.nest_end(d);
    req.nest_end(info);
    transact(r, req);
}

void op(rig& r, u8 ctl, const std::vector<u8>& bytes)
{
    const unsigned sel = (ctl >> 4) & 3;
    const unsigned variant = ctl >> 6;
    const int dev = ifindex_of(r, device_names[sel]);
    const int bridge = ifindex_of(r, sel == 3 ? "fzbr1" : "fzbr0");
    switch (ctl & 15) {
    case 0:
        change_link(r, bridge, false, bytes);
        break;
    case 1:
        change_link(r, dev, true, bytes);
        break;
    case 2:
    case 3: {
        ifinfomsg ifm = link_hdr(7, dev);
        request req((ctl & 15) == 2 ? RTM_SETLINK : RTM_DELLINK, NLM_F_ACK, &ifm, sizeof ifm);
        req.raw(bytes);
        transact(r, req);
        break;
    }
    case 4:
    case 5: {
        br_port_msg bpm{};
        bpm.family = 7;
        bpm.ifindex = u32(bridge);
        const bool add = (ctl & 15) == 4;
        request req(add ? RTM_NEWMDB : RTM_DELMDB, u16(NLM_F_ACK | (add && (variant & 1) ? NLM_F_REPLACE : 0)), &bpm,
                    sizeof bpm);
        const size_t at = req.b.size();
        req.raw(bytes);
        if (!(variant & 2) && bytes.size() >= 8) {
            u16 len, type;
            std::memcpy(&len, req.b.data() + at, 2);
            std::memcpy(&type, req.b.data() + at + 2, 2);
            if ((type & NLA_TYPE_MASK) == MDBA_SET_ENTRY && len >= 8)
                std::memcpy(req.b.data() + at + 4, &dev, 4);
        }
        transact(r, req);
        break;
    }
    case 6: {
        u32 mask = RTEXT_FILTER_BRVLAN_COMPRESSED;
        if (bytes.size() >= 4)
            std::memcpy(&mask, bytes.data(), 4);
        ifinfomsg ifm = link_hdr(7, variant & 1 ? dev : 0);
        request req(RTM_GETLINK, variant & 1 ? NLM_F_ACK : NLM_F_DUMP, &ifm, sizeof ifm);
        req.put_u32(IFLA_EXT_MASK, mask);
        if (variant & 1)
            transact(r, req);
        else
            dump(r, req);
        break;
    }
    case 7: {
        br_port_msg bpm{};
        bpm.family = 7;
        request req(RTM_GETMDB, NLM_F_DUMP, &bpm, sizeof bpm);
        dump(r, req);
        break;
    }
    case 8: {
        if_stats_msg ism{};
        ism.ifindex = variant & 1 ? u32(dev) : 0;
        ism.filter_mask = bytes.empty() ? IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_XSTATS) |
                                              IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_XSTATS_SLAVE)
                                        : bytes[0];
        request req(RTM_GETSTATS, variant & 1 ? NLM_F_ACK : NLM_F_DUMP, &ism, sizeof ism);
        if (variant & 1)
            transact(r, req);
        else
            dump(r, req);
        break;
    }
    case 9: {
        const u8* data = bytes.data();
        size_t n = bytes.size();
        const u8* addr = nullptr;
        size_t addr_len = 0;
        if ((variant & 1) && n) {
            addr_len = std::min<size_t>({size_t(data[0] % 9), n - 1});
            addr = data + 1;
            data += 1 + addr_len;
            n -= 1 + addr_len;
        }
        make_link(r, "fzbr1", "bridge", 0, data, n, addr, addr_len);
        break;
    }
    case 10: {
        int master = 0;
        unsigned which = bytes.empty() ? 1 : bytes[0] & 3;
        if (which == 1)
            master = ifindex_of(r, "fzbr0");
        else if (which == 2)
            master = ifindex_of(r, "fzbr1");
        else if (which == 3 && bytes.size() >= 5)
            std::memcpy(&master, bytes.data() + 1, 4);
        ifinfomsg ifm = link_hdr(0, dev);
        request req(RTM_NEWLINK, NLM_F_ACK, &ifm, sizeof ifm);
        req.put_u32(IFLA_MASTER, u32(master));
        transact(r, req);
        break;
    }
    case 11: {
        ifinfomsg ifm = link_hdr(0, 0);
        request req(RTM_GETLINK, NLM_F_DUMP, &ifm, sizeof ifm);
        if (bytes.size() >= 4) {
            u32 mask;
            std::memcpy(&mask, bytes.data(), 4);
            req.put_u32(IFLA_EXT_MASK, mask);
        }
        dump(r, req);
        break;
    }
    case 12: {
        ifinfomsg ifm = link_hdr(0, dev);
        request req(RTM_DELLINK, NLM_F_ACK, &ifm, sizeof ifm);
        transact(r, req);
        break;
    }
    case 13: {
        ifinfomsg ifm = link_hdr(0, dev, variant & 1 ? 0 : IFF_UP, IFF_UP);
        request req(RTM_NEWLINK, NLM_F_ACK, &ifm, sizeof ifm);
        transact(r, req);
        break;
    }
    case 14: {
        if (r.dummies >= 8)
            break;
        char name[8] = "fzd0";
        name[3] = char('0' + r.dummies++);
        if (make_link(r, name, "dummy", bridge, nullptr, 0, nullptr, 0) == 0 && !bytes.empty())
            change_link(r, ifindex_of(r, name), true, bytes);
        break;
    }
    default:
        break;
    }
}

unsigned count_namespaces()
{
    unsigned n = 0;
    down_read(&net_rwsem);
    struct net* net;
    list_for_each_entry(net, &net_namespace_list, list) n++;
    up_read(&net_rwsem);
    return n;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const unsigned namespaces = count_namespaces();
    rig r{};
    r.net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(r.net))
        std::abort();
    if (sock_create_kern(r.net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &r.user) ||
        sock_create_kern(r.net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &r.notices))
        std::abort();
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(r.user, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ||
        kernel_bind(r.notices, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
    int one = 1;
    r.user->ops->setsockopt(r.user, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), sizeof(one));
    for (int group : {int(RTNLGRP_LINK), int(RTNLGRP_MDB)}) {
        if (r.notices->ops->setsockopt(r.notices, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, KERNEL_SOCKPTR(&group),
                                       sizeof(group)))
            std::abort();
    }

    // The bridge and its two ports, up.
    if (make_link(r, "fzbr0", "bridge", 0, nullptr, 0, nullptr, 0))
        std::abort();
    const int bridge = ifindex_of(r, "fzbr0");
    for (const char* port : {"fzp0", "fzp1"}) {
        if (make_link(r, port, "dummy", bridge, nullptr, 0, nullptr, 0))
            std::abort();
        rtnl_lock();
        net_device* dev = __dev_get_by_name(r.net, port);
        if (!dev || !netif_is_bridge_port(dev) || !(dev->flags & IFF_UP))
            std::abort();
        rtnl_unlock();
    }

    for (int records = 0; records < 64; records++) {
        u8 ctl;
        std::vector<u8> bytes;
        if (!in->take_record(&ctl, &bytes))
            break;
        op(r, ctl, bytes);
    }

    sock_release(r.user);
    sock_release(r.notices);
    put_net(r.net);
    // The namespace is taken apart by its own workqueue, twice: the second
    // run frees what the first left for it.
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    if (rtnl_is_locked())
        std::abort();
    if (count_namespaces() != namespaces)
        std::abort();  // something still holds the input's namespace
}

}  // namespace
}  // namespace orvek

namespace orvek {
int bridge_nl_load_dummy();
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls([](void*) {
        if (orvek::bridge_nl_load_dummy())
            std::abort();
    });
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
