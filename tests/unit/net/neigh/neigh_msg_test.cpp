// Neighbour messages over a routing-netlink socket: add, get, dump and
// delete of entries of the test family on a test NIC, replies checked field
// by field, the request errors with their messages, the neighbour group's
// notifications; every message is read back by the protocol analyser.
#include "net/rtnl/rtnl_fixture.h"
#include "neigh_support.h"

#include <orvek/errno.h>

using namespace orvek;
using namespace rtnltest;
using nltest::attrs;
using nltest::find_attr;
using nltest::msg_builder;
using nltest::nl_msg;

namespace {

// The two addresses differ in their second and last bytes, so a six-byte compare tells which one
// an entry holds.
const u8 mac_a[6] = {0x02, 0xaa, 0, 0, 0, 0x0a};
const u8 mac_b[6] = {0x02, 0xbb, 0, 0, 0, 0x0b};

// Builds a request with the neighbour header and no attributes yet; callers chain attr() onto the
// result. Family 10 is the one the test table is registered with, and the state defaults to 0
// because a get that carries a state is refused.
msg_builder neigh_req(u16 type, u16 flags, int ifindex, u16 state = 0, u8 ndm_flags = 0, u8 family = 10)
{
    msg_builder m(type, flags);
    neigh_msghdr ndm{};
    ndm.ndm_family = family;
    ndm.ndm_ifindex = ifindex;
    ndm.ndm_state = state;
    ndm.ndm_flags = ndm_flags;
    m.raw(&ndm, sizeof(ndm));
    return m;
}

// Copies the header out, so nothing is assumed about the payload's alignment. The payload must
// hold at least a whole neigh_msghdr.
neigh_msghdr ndm_of(const nl_msg& m)
{
    neigh_msghdr h;
    std::memcpy(&h, m.payload.data(), sizeof(h));
    return h;
}

// The attributes begin right behind the fixed header. A payload shorter than that header would
// make the unsigned subtraction wrap, so pass neighbour messages alone.
std::vector<nltest::attr_view> ndm_attrs(const nl_msg& m)
{
    return attrs(m.payload.data() + sizeof(neigh_msghdr), m.payload.size() - sizeof(neigh_msghdr));
}

class NeighMsg : public RtnlTest {
protected:
    void SetUp() override
    {
        RtnlTest::SetUp();
        // The registration body runs once per process, so it restores the parameters for the first
        // test alone; the separate reset below undoes what an earlier test wrote, such as a
        // changed queue limit.
        neightest::register_table_once();
        neightest::reset_defaults();
    }
    void TearDown() override
    {
        // A null device means the entries of every device. The flush comes before the base
        // teardown, while the base fixture still stands.
        neigh_ifdown(&neightest::tf_table, nullptr);
        RtnlTest::TearDown();
    }
    u32 key = neightest::key_of(77);
};

// Follows one entry through its life. The same builders are sent again with more flags, and the
// entry left by one step is the starting point of the next, so the steps cannot be reordered.
TEST_F(NeighMsg, AddGetReplaceAndDelete)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    // Group numbers count from 1 and the subscription is a bit mask, hence the minus one: group 3
    // would be bit 2, mask 4.
    int listener = route_socket(1u << (RTNLGRP_NEIGH - 1));

    // Missing without the create flag.
    auto m = neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, NUD_PERMANENT);
    m.attr(NDA_DST, &key, 4).attr(NDA_LLADDR, mac_a, 6);
    EXPECT_EQ(ask(fd, m).error, -ENOENT);

    int gc_before = atomic_read(&neightest::tf_table.gc_count);
    m.hdr()->nlmsg_flags |= NLM_F_CREATE;
    EXPECT_EQ(ask(fd, m).error, 0);
    EXPECT_EQ(atomic_read(&neightest::tf_table.gc_count), gc_before);  // permanent: never collected

    // The notification of the new entry.
    auto notes = drain(listener);
    // The listener was open during the refused request too, so a count of one also shows that the
    // failure announced nothing. It is an assertion because notes[0] is read next.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].h.nlmsg_type, RTM_NEWNEIGH);
    EXPECT_EQ(ndm_of(notes[0]).ndm_state, NUD_PERMANENT);

    // Exclusive on an existing entry; no replace keeps the address.
    m.hdr()->nlmsg_flags |= NLM_F_EXCL;
    EXPECT_EQ(ask(fd, m).error, -EEXIST);
    // Carries neither create nor replace. The entry exists, so the request succeeds, yet the
    // address it brings is ignored: success does not mean mac_b was stored.
    auto keep = neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, NUD_PERMANENT);
    keep.attr(NDA_DST, &key, 4).attr(NDA_LLADDR, mac_b, 6);
    EXPECT_EQ(ask(fd, keep).error, 0);
    // The lookup takes a reference, held across the replace below. The same pointer then shows
    // mac_b, so a replace rewrites the entry in place.
    neighbour* n = neigh_lookup(&neightest::tf_table, &key, dev);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(0, std::memcmp(n->ha, mac_a, 6));
    keep.hdr()->nlmsg_flags |= NLM_F_REPLACE;
    EXPECT_EQ(ask(fd, keep).error, 0);
    EXPECT_EQ(0, std::memcmp(n->ha, mac_b, 6));
    neigh_release(n);

    // Get: one reply, field by field.
    auto g = neigh_req(RTM_GETNEIGH, NLM_F_REQUEST, dev->ifindex);
    g.attr(NDA_DST, &key, 4);
    auto r = request(fd, g);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.nlmsg_type, RTM_NEWNEIGH);
    EXPECT_EQ(r[0].h.nlmsg_flags, 0);
    neigh_msghdr h = ndm_of(r[0]);
    EXPECT_EQ(h.ndm_family, 10);
    EXPECT_EQ(h.ndm_ifindex, dev->ifindex);
    EXPECT_EQ(h.ndm_state, NUD_PERMANENT);
    EXPECT_EQ(h.ndm_flags, 0);
    auto a = ndm_attrs(r[0]);
    auto dst = find_attr(a, NDA_DST);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dst->data, std::vector<u8>(reinterpret_cast<u8*>(&key), reinterpret_cast<u8*>(&key) + 4));
    auto ll = find_attr(a, NDA_LLADDR);
    ASSERT_NE(ll, nullptr);
    EXPECT_EQ(ll->data, std::vector<u8>(mac_b, mac_b + 6));
    auto ci = find_attr(a, NDA_CACHEINFO);
    ASSERT_NE(ci, nullptr);
    ASSERT_EQ(ci->data.size(), sizeof(nda_cacheinfo));
    nda_cacheinfo info;
    std::memcpy(&info, ci->data.data(), sizeof(info));
    EXPECT_EQ(info.ndm_refcnt, 1u);  // the table's and the reply's own
    auto probes = find_attr(a, NDA_PROBES);
    ASSERT_NE(probes, nullptr);
    EXPECT_EQ(probes->u32v(), 0u);
    EXPECT_EQ(find_attr(a, NDA_PROTOCOL), nullptr);

    // Delete while another holder keeps it: UNREACHABLE, still in the
    // table, no deletion notice yet.
    drain(listener);
    // This reference plays the other holder. Once it is returned, the same request sent again
    // removes the entry, and a third one gets -ENOENT.
    n = neigh_lookup(&neightest::tf_table, &key, dev);
    auto d = neigh_req(RTM_DELNEIGH, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex);
    d.attr(NDA_DST, &key, 4);
    EXPECT_EQ(ask(fd, d).error, 0);
    EXPECT_EQ(n->state, NUD_UNREACHABLE);
    EXPECT_FALSE(n->is_dead);
    for (auto& x : drain(listener))
        EXPECT_NE(x.h.nlmsg_type, RTM_DELNEIGH);
    neigh_release(n);
    // Now it goes, with its notice.
    EXPECT_EQ(ask(fd, d).error, 0);
    bool deleted = false;
    for (auto& x : drain(listener))
        deleted |= x.h.nlmsg_type == RTM_DELNEIGH;
    EXPECT_TRUE(deleted);
    EXPECT_EQ(ask(fd, d).error, -ENOENT);
}

// Sends requests that must fail, one after another over one socket. None may leave an entry
// behind: the row for a missing entry asks for the same key that the refused adds named.
TEST_F(NeighMsg, RequestErrors)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    u8 long_key[5] = {10, 0, 0, 77, 1};
    struct {
        const char* name;
        msg_builder m;
        int error;
        const char* msg;
    } cases[] = {
        {"add without address", neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex), -EINVAL,
         "Network address not specified"},
        {"add without device", neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 0, NUD_PERMANENT)
                                   .attr(NDA_DST, &key, 4),
         -EINVAL, "Device not specified"},
        {"add of another family", neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex,
                                            NUD_PERMANENT, 0, 3)
                                      .attr(NDA_DST, &key, 4),
         -EAFNOSUPPORT, ""},
        {"short link address", neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex,
                                         NUD_PERMANENT)
                                   .attr(NDA_DST, &key, 4)
                                   .attr(NDA_LLADDR, mac_a, 3),
         -EINVAL, "Invalid link address"},
        {"permanent and managed", neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex,
                                            NUD_PERMANENT)
                                      .attr(NDA_DST, &key, 4)
                                      .attr(NDA_LLADDR, mac_a, 6)
                                      .u32a(NDA_FLAGS_EXT, NTF_EXT_MANAGED_ENTRY),
         -EINVAL, "Invalid NTF_* flag for permanent entry"},
        {"proxy and managed", neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex, 0,
                                        NTF_PROXY_ENTRY)
                                  .attr(NDA_DST, &key, 4)
                                  .u32a(NDA_FLAGS_EXT, NTF_EXT_MANAGED_ENTRY),
         -EINVAL, "Invalid NTF_* flag combination"},
        {"extended flags beyond bit 0", neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE,
                                                  dev->ifindex, NUD_PERMANENT)
                                            .attr(NDA_DST, &key, 4)
                                            .u32a(NDA_FLAGS_EXT, 2),
         -EINVAL, ""},
        {"get with a key one byte long", neigh_req(RTM_GETNEIGH, NLM_F_REQUEST, dev->ifindex).attr(NDA_DST, long_key, 5),
         -EINVAL, "Invalid network address in neighbor get request"},
        {"get with a state", neigh_req(RTM_GETNEIGH, NLM_F_REQUEST, dev->ifindex, NUD_AGED).attr(NDA_DST, &key, 4),
         -EINVAL, "Invalid values in header for neighbor get request"},
        {"get with another attribute", neigh_req(RTM_GETNEIGH, NLM_F_REQUEST, dev->ifindex)
                                           .attr(NDA_DST, &key, 4)
                                           .attr(NDA_LLADDR, mac_a, 6),
         -EINVAL, "Unsupported attribute in neighbor get request"},
        {"get without device", neigh_req(RTM_GETNEIGH, NLM_F_REQUEST, 0).attr(NDA_DST, &key, 4), -EINVAL,
         "No device specified"},
        {"get of a missing entry", neigh_req(RTM_GETNEIGH, NLM_F_REQUEST, dev->ifindex).attr(NDA_DST, &key, 4),
         -ENOENT, "Neighbour entry not found"},
        {"get of an unknown device", neigh_req(RTM_GETNEIGH, NLM_F_REQUEST, 999).attr(NDA_DST, &key, 4), -ENODEV,
         "Unknown device ifindex"},
        {"delete without address", neigh_req(RTM_DELNEIGH, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex), -EINVAL,
         "Network address not specified"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The get rows do not ask for an acknowledgement; netlink reports an error to the sender
        // regardless, so there is still an answer to compare.
        ack k = ask(fd, c.m);
        EXPECT_EQ(k.error, c.error);
        if (*c.msg) {
            EXPECT_EQ(k.msg, c.msg);
        }
    }
    EXPECT_EQ(neigh_lookup(&neightest::tf_table, &key, dev), nullptr);
}

TEST_F(NeighMsg, DumpFiltersByMaster)
{
    net_device* dev = add_nic();
    int fd = route_socket();
    // Keys 80 to 82 become 0x0a000050 to 0x0a000052, three permanent entries that the dumps below
    // must count.
    for (unsigned i = 0; i < 3; i++) {
        u32 k = neightest::key_of(80 + i);
        auto m = neigh_req(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex, NUD_PERMANENT);
        m.attr(NDA_DST, &k, 4).attr(NDA_LLADDR, mac_a, 6);
        ASSERT_EQ(ask(fd, m).error, 0);
    }
    struct {
        const char* name;
        // 0 leaves the filter attribute out. -1 is sent as 0xffffffff and selects devices that
        // have no master; a positive value is the ifindex of a master.
        int master;
        size_t want;
        // Flags expected on an entry message; a dump with a filter in force adds
        // NLM_F_DUMP_FILTERED. The last row expects no entries, so its 0 is never compared.
        u16 flags;
    } cases[] = {
        {"unfiltered", 0, 3, NLM_F_MULTI},
        {"devices without a master", -1, 3, NLM_F_MULTI | NLM_F_DUMP_FILTERED},
        {"under a master that is none of theirs", dev->ifindex, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = neigh_req(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 0, 0, 0, 10);
        if (c.master)
            m.u32a(NDA_MASTER, u32(c.master));
        size_t entries = 0;
        for (auto& x : request(fd, m)) {
            if (x.h.nlmsg_type != RTM_NEWNEIGH)
                continue;
            entries++;
            EXPECT_EQ(x.h.nlmsg_flags, c.flags);
            EXPECT_EQ(ndm_of(x).ndm_ifindex, dev->ifindex);
        }
        EXPECT_EQ(entries, c.want);
    }
}

}  // namespace

namespace {

// Builds a set request for the table of the given name. The parameters are packed by hand into one
// nested attribute: a 4-byte header, the value, then zeros up to a multiple of four, in the order
// given.
msg_builder tbl_set(std::vector<std::pair<u16, std::vector<u8>>> parms, const char* name = "test_cache")
{
    msg_builder m(RTM_SETNEIGHTBL, NLM_F_REQUEST | NLM_F_ACK);
    neightbl_msghdr h{};
    h.ndtm_family = 10;
    m.raw(&h, sizeof(h));
    m.str(NDTA_NAME, name);
    std::vector<u8> nest;
    for (auto& [type, data] : parms) {
        // The length counts the header and the value but not the padding: 8 for a u32, 12 for a
        // u64.
        u16 hdr[2] = {u16(4 + data.size()), type};
        nest.insert(nest.end(), reinterpret_cast<u8*>(hdr), reinterpret_cast<u8*>(hdr) + 4);
        nest.insert(nest.end(), data.begin(), data.end());
        // Keeps the next header on a 4-byte boundary. Values of 4 or 8 bytes need nothing; a
        // 3-byte value would end at 7 and get one zero.
        while (nest.size() % 4)
            nest.push_back(0);
    }
    m.attr(NDTA_PARMS | NLA_F_NESTED, nest.data(), nest.size());
    return m;
}

std::vector<u8> u32b(u32 v) { return std::vector<u8>(reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 4); }
std::vector<u8> u64b(u64 v) { return std::vector<u8>(reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 8); }

// The rows run in order on the same table defaults with no reset between them, and the last row
// relies on the 4000 bytes the one before it stored.
TEST_F(NeighMsg, TableSetConvertsAndCapsTheQueueLimit)
{
    int fd = route_socket();
    neigh_parms* p = &neightest::tf_table.defaults;
    struct {
        const char* name;
        std::vector<std::pair<u16, std::vector<u8>>> parms;
        int error;
        // A packet counts as 1962 bytes, so 3 packets give 5886. 2000000 packets would give
        // 3924000000, above the largest int, so the stored value stops at 2147483647.
        int want_bytes;
    } cases[] = {
        {"three packets", {{NDTPA_QUEUE_LEN, u32b(3)}}, 0, 5886},
        {"packets beyond the signed limit", {{NDTPA_QUEUE_LEN, u32b(2000000)}}, 0, 2147483647},
        {"bytes beyond the signed limit", {{NDTPA_QUEUE_LENBYTES, u32b(0xffffffffu)}}, 0, 2147483647},
        {"bytes", {{NDTPA_QUEUE_LENBYTES, u32b(4000)}}, 0, 4000},
        {"a zero probe interval changes nothing",
         {{NDTPA_QUEUE_LENBYTES, u32b(100)}, {NDTPA_INTERVAL_PROBE_TIME_MS, u64b(0)}}, -ERANGE, 4000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = tbl_set(c.parms);
        EXPECT_EQ(ask(fd, m).error, c.error);
        // Compared after failed rows too. The last row sends a valid limit of 100 ahead of the
        // refused interval, and 4000 must remain: a refused request applies none of its
        // parameters.
        EXPECT_EQ(p->values[NEIGH_VAR_QUEUE_LEN_BYTES], c.want_bytes);
    }
    EXPECT_TRUE(p->values_set & (1ul << NEIGH_VAR_QUEUE_LEN_BYTES));
    // Times travel in milliseconds and are stored in ticks: 2500 ms at 10 ms a tick is 250.
    auto m = tbl_set({{NDTPA_RETRANS_TIME, u64b(2500)}});
    EXPECT_EQ(ask(fd, m).error, 0);
    EXPECT_EQ(p->values[NEIGH_VAR_RETRANS_TIME], 250);
    auto missing = tbl_set({{NDTPA_QUEUE_LEN, u32b(1)}}, "no_such_cache");
    EXPECT_EQ(ask(fd, missing).error, -ENOENT);
}

TEST_F(NeighMsg, TableDumpDescribesTheTable)
{
    int fd = route_socket();
    // 9817 bytes. The reported packet count rounds down, 9817 / 1962 = 5, while the byte attribute
    // keeps the extra 7.
    neightest::tf_table.defaults.values[NEIGH_VAR_QUEUE_LEN_BYTES] = 5 * 1962 + 7;
    msg_builder m(RTM_GETNEIGHTBL, NLM_F_REQUEST | NLM_F_DUMP);
    neightbl_msghdr h{};
    h.ndtm_family = 10;
    m.raw(&h, sizeof(h));
    size_t tables = 0;
    for (auto& x : request(fd, m)) {
        if (x.h.nlmsg_type != RTM_NEWNEIGHTBL)
            continue;
        tables++;
        EXPECT_EQ(x.h.nlmsg_flags, NLM_F_MULTI);
        auto a = attrs(x.payload.data() + sizeof(neightbl_msghdr), x.payload.size() - sizeof(neightbl_msghdr));
        auto name = find_attr(a, NDTA_NAME);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->str(), "test_cache");
        EXPECT_EQ(find_attr(a, NDTA_THRESH3)->u32v(), u32(neightest::tf_table.gc_thresh3));
        auto st = find_attr(a, NDTA_STATS);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->data.size(), 88u);
        auto cfg = find_attr(a, NDTA_CONFIG);
        ASSERT_NE(cfg, nullptr);
        ASSERT_EQ(cfg->data.size(), 32u);
        ndt_config c;
        std::memcpy(&c, cfg->data.data(), sizeof(c));
        EXPECT_EQ(c.ndtc_key_len, 4);
        // The mask is the number of chains less one: a shift of 3 means 8 chains and a mask of 7.
        EXPECT_EQ(c.ndtc_hash_mask, (1u << neightest::tf_table.hash_set->shift) - 1);
        auto parms = find_attr(a, NDTA_PARMS);
        ASSERT_NE(parms, nullptr);
        auto pa = attrs(parms->data.data(), parms->data.size());
        EXPECT_EQ(find_attr(pa, NDTPA_IFINDEX), nullptr);  // the defaults have no device
        EXPECT_EQ(find_attr(pa, NDTPA_QUEUE_LEN)->u32v(), 5u);
        EXPECT_EQ(find_attr(pa, NDTPA_QUEUE_LENBYTES)->u32v(), 5u * 1962 + 7);
        EXPECT_EQ(find_attr(pa, NDTPA_UCAST_PROBES)->u32v(), 3u);
    }
    // Guards the checks in the loop: with no table message they would not run at all, and the test
    // would pass without having looked at anything.
    EXPECT_EQ(tables, 1u);
}

}  // namespace
