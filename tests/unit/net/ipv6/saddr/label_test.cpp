// The address label table over routing netlink: its default rows, lookups,
// additions with and without replacement, deletion, the refusals of
// malformed requests and the strict-checking rules of requests and dumps.
#include <vector>

#include <orvek/addrconf_abi.h>
#include <orvek/errno.h>
#include <orvek/rtnetlink_abi.h>

#include "../../rtnl/rtnl_fixture.h"
#include "saddr_support.h"

namespace {

using namespace rtnltest;
using saddrtest::a6;
using saddrtest::a6_text;

// One row as a message shows it.
struct row {
    std::string prefix;
    int plen;
    int ifindex;
    u32 label;
    u32 seq;
    bool operator==(const row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const row& r)
{
    return os << r.prefix << "/" << r.plen << " if " << r.ifindex << " label " << r.label << " seq " << r.seq;
}

msg_builder lbl_req(u16 type, u16 flags, const char* prefix, int plen, u32 label, int ifindex = 0,
                    bool with_label = true)
{
    msg_builder m(type, flags);
    ifaddrlblmsg h{};
    h.ifal_family = AF_INET6;
    h.ifal_prefixlen = u8(plen);
    h.ifal_index = unsigned(ifindex);
    m.raw(&h, sizeof(h));
    if (prefix) {
        in6_addr a = a6(prefix);
        m.attr(IFAL_ADDRESS, &a, 16);
    }
    if (with_label)
        m.u32a(IFAL_LABEL, label);
    return m;
}

class LabelTest : public RtnlTest {
protected:
    int ctl = -1;
    void SetUp() override
    {
        RtnlTest::SetUp();
        saddrtest::ensure_label_table();
        ctl = route_socket();
    }
    void TearDown() override
    {
        // Every namespace's table starts again from the default rows.
        ipv6_addr_label_cleanup();
        EXPECT_EQ(ipv6_addr_label_init(), 0);
        RtnlTest::TearDown();
    }
    static std::vector<row> defaults()
    {
        // Installed ::ffff:0:0/96 before ::/96 and 2002::/16 before
        // 3ffe::/16: a later row goes before the any-device rows of its
        // length.
        return {
            {"0:0:0:0:0:0:0:1", 128, 0, 0, 0},    {"0:0:0:0:0:0:0:0", 96, 0, 3, 0},
            {"0:0:0:0:0:ffff:0:0", 96, 0, 4, 0},  {"2001:0:0:0:0:0:0:0", 32, 0, 6, 0},
            {"2001:10:0:0:0:0:0:0", 28, 0, 7, 0}, {"3ffe:0:0:0:0:0:0:0", 16, 0, 12, 0},
            {"2002:0:0:0:0:0:0:0", 16, 0, 2, 0},  {"fec0:0:0:0:0:0:0:0", 10, 0, 11, 0},
            {"fc00:0:0:0:0:0:0:0", 7, 0, 5, 0},   {"0:0:0:0:0:0:0:0", 0, 0, 1, 0},
        };
    }
    static row parse(const nl_msg& m)
    {
        EXPECT_EQ(m.h.nlmsg_type, RTM_NEWADDRLABEL);
        ifaddrlblmsg h;
        std::memcpy(&h, m.payload.data(), sizeof(h));
        EXPECT_EQ(h.ifal_family, AF_INET6);
        EXPECT_EQ(h.__ifal_reserved, 0);
        EXPECT_EQ(h.ifal_flags, 0);
        auto at = attrs(m.payload.data() + sizeof(h), m.payload.size() - sizeof(h));
        const attr_view* pa = find_attr(at, IFAL_ADDRESS);
        const attr_view* la = find_attr(at, IFAL_LABEL);
        EXPECT_TRUE(pa && la);
        row r{};
        if (pa && la) {
            in6_addr a;
            std::memcpy(&a, pa->data.data(), 16);
            r.prefix = a6_text(a);
            std::memcpy(&r.label, la->data.data(), 4);
        }
        r.plen = h.ifal_prefixlen;
        r.ifindex = int(h.ifal_index);
        r.seq = h.ifal_seq;
        return r;
    }
    // The table as a dump shows it; the sequence numbers dropped unless
    // asked for.
    std::vector<row> rows(bool keep_seq = false, int fd = -1)
    {
        msg_builder m(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_DUMP);
        ifaddrlblmsg h{};
        h.ifal_family = AF_INET6;
        m.raw(&h, sizeof(h));
        std::vector<row> out;
        for (auto& x : request(fd < 0 ? ctl : fd, m)) {
            if (x.h.nlmsg_type != RTM_NEWADDRLABEL)
                continue;
            EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_MULTI);
            row r = parse(x);
            if (!keep_seq)
                r.seq = 0;
            out.push_back(r);
        }
        return out;
    }
    ack add(const char* prefix, int plen, u32 label, u16 flags = 0, int ifindex = 0)
    {
        auto m = lbl_req(RTM_NEWADDRLABEL, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | flags, prefix, plen, label,
                         ifindex);
        return ask(ctl, m);
    }
    ack del(const char* prefix, int plen, int ifindex = 0)
    {
        auto m = lbl_req(RTM_DELADDRLABEL, NLM_F_REQUEST | NLM_F_ACK, prefix, plen, 0, ifindex);
        return ask(ctl, m);
    }
    // The row a get request answers for the address: the reply or the error.
    std::pair<row, int> get(const char* addr, int ifindex = 0)
    {
        auto m = lbl_req(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_ACK, addr, 128, 0, ifindex, false);
        row r{};
        int err = 1;
        for (auto& x : request(ctl, m)) {
            if (x.h.nlmsg_type == RTM_NEWADDRLABEL)
                r = parse(x);
            else
                err = read_ack(x).error;
        }
        return {r, err};
    }
    u32 seq_now()
    {
        auto all = rows(true);
        return all.empty() ? 0 : all[0].seq;
    }
};

TEST_F(LabelTest, DefaultRowsLongestPrefixFirst)
{
    EXPECT_EQ(rows(), defaults());
}

TEST_F(LabelTest, LookupsFollowTheRowsAndTheTypeRestrictions)
{
    struct lookup_case {
        const char* addr;
        u32 label;
    };
    const lookup_case cases[] = {
        {"2001:0:5::1", 6},      {"2001:db8::1", 1},   {"2001:10::5", 7},   {"2002:c000:201::1", 2}, {"3ffe::1", 12},
        {"fec0::1", 11},         {"fd00::1", 5},      {"::ffff:192.0.2.1", 4}, {"::192.0.2.1", 3},
        {"::1", 0},              {"2400::1", 1},      {"fe80::1", 1},
    };
    for (const auto& c : cases) {
        in6_addr a = a6(c.addr);
        EXPECT_EQ(ipv6_addr_label(&init_net, &a, int(__ipv6_addr_type(&a)), 0), c.label) << c.addr;
    }
}

// The reply names the row selection uses: ::1 answers with ::1/128 (label
// 0), not with ::/96.
TEST_F(LabelTest, GetAnswersWithTheRowInUse)
{
    u32 seq = seq_now();
    auto [r, err] = get("::1");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(r, (row{"0:0:0:0:0:0:0:1", 128, 0, 0, seq}));
    auto [r2, err2] = get("2002::1");
    EXPECT_EQ(err2, 0);
    EXPECT_EQ(r2, (row{"2002:0:0:0:0:0:0:0", 16, 0, 2, seq}));
}

TEST_F(LabelTest, AddNeedsReplaceForAnExistingRowAndCountsEveryAddition)
{
    u32 seq = seq_now();
    ack dup = add("2002::", 16, 9);
    EXPECT_EQ(dup.error, -EEXIST);
    EXPECT_EQ(seq_now(), seq);

    EXPECT_EQ(add("2002::", 16, 9, NLM_F_REPLACE).error, 0);
    EXPECT_EQ(seq_now(), seq + 1);
    in6_addr a = a6("2002::1");
    EXPECT_EQ(ipv6_addr_label(&init_net, &a, int(__ipv6_addr_type(&a)), 0), 9u);

    // Host bits are cleared; a device's row goes before the any-device
    // row of its length, a new any-device row before the older one.
    net_device* dev = add_nic();
    EXPECT_EQ(add("2001:db8:1:2::77", 48, 20, 0, dev->ifindex).error, 0);
    EXPECT_EQ(add("2001:db8:5::", 48, 21).error, 0);
    EXPECT_EQ(add("2001:db8:1::", 48, 22).error, 0);
    EXPECT_EQ(seq_now(), seq + 4);
    auto all = rows();
    std::vector<row> expect = defaults();
    expect[6].label = 9;
    expect.insert(expect.begin() + 3, {{"2001:db8:1:0:0:0:0:0", 48, dev->ifindex, 20, 0},
                                       {"2001:db8:1:0:0:0:0:0", 48, 0, 22, 0},
                                       {"2001:db8:5:0:0:0:0:0", 48, 0, 21, 0}});
    EXPECT_EQ(all, expect);
    in6_addr b = a6("2001:db8:1::9");
    EXPECT_EQ(ipv6_addr_label(&init_net, &b, int(__ipv6_addr_type(&b)), dev->ifindex), 20u);
    EXPECT_EQ(ipv6_addr_label(&init_net, &b, int(__ipv6_addr_type(&b)), 0), 22u);

    // Deletion matches length, device and prefix exactly, and leaves the
    // sequence number alone.
    EXPECT_EQ(del("2001:db8:1::", 48).error, 0);
    EXPECT_EQ(del("2001:db8:1::", 48).error, -ESRCH);
    EXPECT_EQ(del("2001:db8:1::", 48, dev->ifindex).error, 0);
    EXPECT_EQ(seq_now(), seq + 4);

    // Replacing a row that is not the first of its length changes it in
    // place: no second copy survives its deletion.
    EXPECT_EQ(add("::ffff:0:0", 96, 30).error, -EEXIST);
    size_t before = rows().size();
    EXPECT_EQ(add("::ffff:0:0", 96, 30, NLM_F_REPLACE).error, 0);
    in6_addr c = a6("::ffff:192.0.2.1");
    EXPECT_EQ(ipv6_addr_label(&init_net, &c, int(__ipv6_addr_type(&c)), 0), 30u);
    EXPECT_EQ(rows().size(), before);
    EXPECT_EQ(del("::ffff:0:0", 96).error, 0);
    EXPECT_EQ(ipv6_addr_label(&init_net, &c, int(__ipv6_addr_type(&c)), 0), 1u);
}

TEST_F(LabelTest, WithoutTheCatchAllRowAnAddressHasNoLabel)
{
    ASSERT_EQ(del("::", 0).error, 0);
    in6_addr a = a6("2400::1");
    EXPECT_EQ(ipv6_addr_label(&init_net, &a, int(__ipv6_addr_type(&a)), 0), 0xffffffffu);
    EXPECT_EQ(get("2400::1").second, -ESRCH);
    in6_addr b = a6("2001::1");
    EXPECT_EQ(ipv6_addr_label(&init_net, &b, int(__ipv6_addr_type(&b)), 0), 6u);
}

TEST_F(LabelTest, MalformedChangesAreRefused)
{
    struct bad_case {
        const char* name;
        u16 type;
        u8 family;
        const char* prefix;
        int plen;
        u32 label;
        bool with_label;
        int ifindex;
        int error;
    };
    const bad_case cases[] = {
        // No family but AF_INET6 has label handlers.
        {"family 2", RTM_NEWADDRLABEL, AF_INET, "2001:db8::", 32, 5, true, 0, -EOPNOTSUPP},
        {"prefix length 129", RTM_NEWADDRLABEL, AF_INET6, "2001:db8::", 129, 5, true, 0, -EINVAL},
        {"no address", RTM_NEWADDRLABEL, AF_INET6, nullptr, 32, 5, true, 0, -EINVAL},
        {"no label", RTM_NEWADDRLABEL, AF_INET6, "2001:db8::", 32, 5, false, 0, -EINVAL},
        {"label 0xffffffff", RTM_NEWADDRLABEL, AF_INET6, "2001:db8::", 32, 0xffffffff, true, 0, -EINVAL},
        {"no such device", RTM_NEWADDRLABEL, AF_INET6, "2001:db8::", 32, 5, true, 99999, -EINVAL},
        {"v4-mapped /128", RTM_NEWADDRLABEL, AF_INET6, "::ffff:192.0.2.1", 128, 5, true, 0, -EINVAL},
        {"delete a missing row", RTM_DELADDRLABEL, AF_INET6, "2001:db8::", 32, 5, true, 0, -ESRCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = lbl_req(c.type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, c.prefix, c.plen, c.label, c.ifindex,
                         c.with_label);
        reinterpret_cast<ifaddrlblmsg*>(m.b.data() + 16)->ifal_family = c.family;
        EXPECT_EQ(ask(ctl, m).error, c.error);
    }
    EXPECT_EQ(rows(), defaults());

    // A header cut short.
    msg_builder m(RTM_NEWADDRLABEL, NLM_F_REQUEST | NLM_F_ACK);
    u8 half[8] = {AF_INET6};
    m.raw(half, sizeof(half));
    ack a = ask(ctl, m);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Invalid header length");

    // The v4-mapped restriction holds at 96 bits and is dropped below.
    EXPECT_EQ(add("::ffff:0:0", 80, 40).error, 0);
    in6_addr v = a6("::ffff:192.0.2.1");
    EXPECT_EQ(ipv6_addr_label(&init_net, &v, int(__ipv6_addr_type(&v)), 0), 4u);
    in6_addr w = a6("::1:0:1");
    EXPECT_EQ(ipv6_addr_label(&init_net, &w, int(__ipv6_addr_type(&w)), 0), 40u);
}

TEST_F(LabelTest, StrictGetAndDumpRequests)
{
    int fd = route_socket();
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    struct strict_case {
        const char* name;
        u16 flags;
        ifaddrlblmsg hdr;
        bool extra_attr;  // an IFAL_LABEL behind the address
        const char* msg;
    };
    const strict_case cases[] = {
        {"get: reserved byte", 0, {AF_INET6, 1, 128, 0, 0, 0}, false,
         "ipv6: Invalid values in header for addrlabel get request"},
        {"get: flags", 0, {AF_INET6, 0, 128, 1, 0, 0}, false,
         "ipv6: Invalid values in header for addrlabel get request"},
        {"get: sequence", 0, {AF_INET6, 0, 128, 0, 0, 7}, false,
         "ipv6: Invalid values in header for addrlabel get request"},
        {"get: label attribute", 0, {AF_INET6, 0, 128, 0, 0, 0}, true,
         "ipv6: Unsupported attribute in addrlabel get request"},
        {"dump: prefix length", NLM_F_DUMP, {AF_INET6, 0, 64, 0, 0, 0}, false,
         "ipv6: Invalid values in header for address label dump request"},
        {"dump: index", NLM_F_DUMP, {AF_INET6, 0, 0, 0, 3, 0}, false,
         "ipv6: Invalid values in header for address label dump request"},
        {"dump: attributes", NLM_F_DUMP, {AF_INET6, 0, 0, 0, 0, 0}, true,
         "ipv6: Invalid data after header for address label dump request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        msg_builder m(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_ACK | c.flags);
        m.raw(&c.hdr, sizeof(c.hdr));
        if (!(c.flags & NLM_F_DUMP)) {
            in6_addr a = a6("::1");
            m.attr(IFAL_ADDRESS, &a, 16);
        }
        if (c.extra_attr)
            m.u32a(IFAL_LABEL, 1);
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, -EINVAL);
        EXPECT_EQ(a.msg, c.msg);
    }
    // Without strict checking the same header values pass.
    msg_builder m(RTM_GETADDRLABEL, NLM_F_REQUEST);
    ifaddrlblmsg h{AF_INET6, 1, 128, 1, 0, 7};
    m.raw(&h, sizeof(h));
    in6_addr a = a6("::1");
    m.attr(IFAL_ADDRESS, &a, 16);
    auto r = request(ctl, m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(parse(r[0]).label, 0u);
    // A strict dump with a clean header lists the table.
    EXPECT_EQ(rows(false, fd), defaults());
    // A get needs prefix length 128 and an address.
    auto g = lbl_req(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_ACK, "::1", 64, 0, 0, false);
    EXPECT_EQ(ask(ctl, g).error, -EINVAL);
    auto g2 = lbl_req(RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_ACK, nullptr, 128, 0, 0, false);
    EXPECT_EQ(ask(ctl, g2).error, -EINVAL);
}

// A dump larger than one buffer goes on where the last part stopped.
TEST_F(LabelTest, LongDumpsResume)
{
    std::vector<row> expect;
    for (int i = 0; i < 120; i++) {
        char p[40];
        std::snprintf(p, sizeof(p), "2001:db8:%x::", i);
        ASSERT_EQ(add(p, 48, u32(100 + i)).error, 0);
    }
    auto all = rows();
    ASSERT_EQ(all.size(), 130u);
    // Newest first among the /48 rows.
    for (int i = 0; i < 120; i++) {
        char p[40];
        std::snprintf(p, sizeof(p), "2001:db8:%x:0:0:0:0:0", 119 - i);
        EXPECT_EQ(all[3 + size_t(i)], (row{p, 48, 0, u32(100 + 119 - i), 0}));
    }
}

}  // namespace
