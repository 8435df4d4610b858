// The flow label manager through IPV6_FLOWLABEL_MGR: getting, sharing,
// putting and renewing labels, their quotas and lingers, the collector and
// /proc/net/ip6_flowlabel.
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/timer.h>

#include "ipv6_fixture.h"

namespace ip6test {
namespace {

using test_support::as_caller;

class Ip6Flowlabel : public Ip6Test {
protected:
    static in6_flowlabel_req req(u32 label, u8 action, u8 share, u16 flags, u16 linger = 6, u16 expires = 6,
                                 const char* dst = "2001:db8::9")
    {
        in6_flowlabel_req r{};
        in6_addr d = a6(dst);
        std::memcpy(r.flr_dst, &d, 16);
        r.flr_label = u32(cpu_to_be32(label));
        r.flr_action = action;
        r.flr_share = share;
        r.flr_flags = flags;
        r.flr_linger = linger;
        r.flr_expires = expires;
        return r;
    }
    // The request goes in at OPT; the label the system chose comes back there.
    int mgr(int fd, const in6_flowlabel_req& r, u32* label_out = nullptr)
    {
        int err = setopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof(r));
        if (label_out)
            *label_out = be32_to_cpu(be32(get<in6_flowlabel_req>(OPT).flr_label));
        return err;
    }
    int create(int fd, u32 label, u8 share = IPV6_FL_S_ANY, u16 linger = 6)
    {
        return mgr(fd, req(label, IPV6_FL_A_GET, share, IPV6_FL_F_CREATE, linger));
    }
    int put_label(int fd, u32 label) { return mgr(fd, req(label, IPV6_FL_A_PUT, 0, 0)); }
    // The listing's line of a label: share, owner, users, linger (seconds).
    struct listed {
        bool found = false;
        int share = -1, owner = -1, users = -1, linger = -1;
    };
    listed find_listed(u32 label)
    {
        std::istringstream in(read_proc("/proc/net/ip6_flowlabel"));
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "Label S Owner  Users  Linger Expires  Dst                              Opt");
        char want[8];
        std::snprintf(want, sizeof(want), "%05X", label);
        listed l;
        while (std::getline(in, line)) {
            if (line.compare(0, 5, want) != 0)
                continue;
            std::istringstream f(line.substr(6));
            f >> l.share >> l.owner >> l.users >> l.linger;
            l.found = true;
        }
        return l;
    }
    void TearDown() override
    {
        Ip6Test::TearDown();
        init_net.ipv6.sysctl_flowlabel_state_ranges = 0;
    }
};

TEST_F(Ip6Flowlabel, a_get_of_label_zero_chooses_a_free_label)
{
    int fd = socket6();
    std::set<u32> seen;
    for (int i = 0; i < 8; i++) {
        u32 label = 0;
        ASSERT_EQ(mgr(fd, req(0, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE), &label), 0);
        EXPECT_NE(label, 0u);
        EXPECT_LT(label, 0x100000u);
        EXPECT_TRUE(seen.insert(label).second) << label;
        listed l = find_listed(label);
        EXPECT_TRUE(l.found);
        EXPECT_EQ(l.share, IPV6_FL_S_ANY);
        EXPECT_EQ(l.users, 1);
        EXPECT_EQ(l.linger, 6);
    }
}

struct get_case {
    const char* what;
    u32 label;
    u8 share;
    u16 flags;
    u16 linger;
    const char* dst;
    bool unprivileged;
    int want;
};

TEST_F(Ip6Flowlabel, a_get_checks_its_request)
{
    const get_case cases[] = {
        {"unknown label without create", 0x123, IPV6_FL_S_ANY, 0, 6, "2001:db8::9", false, -ENOENT},
        {"label above 20 bits", 0x100000, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 6, "2001:db8::9", false, -EINVAL},
        {"share none", 0x124, IPV6_FL_S_NONE, IPV6_FL_F_CREATE, 6, "2001:db8::9", false, -EINVAL},
        {"share 7", 0x125, 7, IPV6_FL_F_CREATE, 6, "2001:db8::9", false, -EINVAL},
        {"destination ::", 0x126, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 6, "::", false, -EINVAL},
        {"mapped destination", 0x127, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 6, "::ffff:1.2.3.4", false, -EINVAL},
        {"linger 200 unprivileged", 0x128, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 200, "2001:db8::9", true, -EPERM},
        {"linger 200 as root", 0x129, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 200, "2001:db8::9", false, 0},
        {"reflection on a datagram socket", 0, IPV6_FL_S_ANY, IPV6_FL_F_REFLECT, 6, "2001:db8::9", false,
         -EPERM},
    };
    for (const get_case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = socket6();
        in6_flowlabel_req r = req(c.label, IPV6_FL_A_GET, c.share, c.flags, c.linger, 6, c.dst);
        if (c.unprivileged) {
            as_caller nobody(65534, 65534, 0);
            EXPECT_EQ(mgr(fd, r), c.want);
        } else {
            EXPECT_EQ(mgr(fd, r), c.want);
        }
        EXPECT_EQ(find_listed(c.label).found, c.want == 0);
        close(fd);
    }
    // A short request.
    int fd = socket6();
    in6_flowlabel_req r = req(0x130, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE);
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, &r, 31), -EINVAL);
    // State ranges keep the stateless half of the label space.
    init_net.ipv6.sysctl_flowlabel_state_ranges = 1;
    EXPECT_EQ(create(fd, 0x80001), -ERANGE);
    EXPECT_EQ(create(fd, 0x7ffff), 0);
}

TEST_F(Ip6Flowlabel, a_short_linger_is_raised_to_six_seconds)
{
    int fd = socket6();
    ASSERT_EQ(create(fd, 0x201, IPV6_FL_S_ANY, 2), 0);
    EXPECT_EQ(find_listed(0x201).linger, 6);
}

TEST_F(Ip6Flowlabel, sharing_follows_the_mode_of_the_first_holder)
{
    int a = socket6(), b = socket6();
    // Exclusive: nobody else, whatever they ask.
    ASSERT_EQ(create(a, 0x301, IPV6_FL_S_EXCL), 0);
    EXPECT_EQ(create(b, 0x301, IPV6_FL_S_EXCL), -EPERM);
    EXPECT_EQ(create(b, 0x301, IPV6_FL_S_ANY), -EPERM);
    // Any: everyone asking for the same mode; the flag asks for a new one.
    ASSERT_EQ(create(a, 0x302, IPV6_FL_S_ANY), 0);
    EXPECT_EQ(create(b, 0x302, IPV6_FL_S_ANY), 0);
    EXPECT_EQ(find_listed(0x302).users, 2);
    EXPECT_EQ(mgr(b, req(0x302, IPV6_FL_A_GET, IPV6_FL_S_ANY, IPV6_FL_F_CREATE | IPV6_FL_F_EXCL)), -EEXIST);
    EXPECT_EQ(create(b, 0x302, IPV6_FL_S_USER), -EPERM);
    // Process: the same process only; the owner column shows it.
    ASSERT_EQ(create(a, 0x303, IPV6_FL_S_PROCESS), 0);
    EXPECT_EQ(create(b, 0x303, IPV6_FL_S_PROCESS), 0);
    EXPECT_EQ(find_listed(0x303).owner, int(current->tgid));
    // User: the same effective user only.
    {
        as_caller u1(1000, 1000, 0);
        ASSERT_EQ(create(a, 0x304, IPV6_FL_S_USER), 0);
    }
    EXPECT_EQ(find_listed(0x304).owner, 1000);
    {
        as_caller u2(1001, 1001, 0);
        EXPECT_EQ(create(b, 0x304, IPV6_FL_S_USER), -EPERM);
    }
    {
        as_caller u1(1000, 1000, 0);
        EXPECT_EQ(create(b, 0x304, IPV6_FL_S_USER), 0);
    }
    // A socket's own label asked for again with the exclusive flag.
    EXPECT_EQ(mgr(a, req(0x301, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_EXCL)), -EEXIST);
}

TEST_F(Ip6Flowlabel, a_put_label_lingers_then_the_collector_frees_it)
{
    int fd = socket6();
    ASSERT_EQ(create(fd, 0x401), 0);
    EXPECT_EQ(put_label(fd, 0x402), -ESRCH);
    ASSERT_EQ(put_label(fd, 0x401), 0);
    EXPECT_EQ(put_label(fd, 0x401), -ESRCH);
    listed l = find_listed(0x401);
    EXPECT_TRUE(l.found);
    EXPECT_EQ(l.users, 0);
    // Within its linger nobody takes it up by lookup, but it still stands.
    EXPECT_EQ(mgr(fd, req(0x401, IPV6_FL_A_GET, IPV6_FL_S_ANY, 0)), -ENOENT);
    // Past the linger the collector's timer removes it.
    jiffies_64 += 7 * HZ;
    for (int i = 0; i < 100 && find_listed(0x401).found; i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_FALSE(find_listed(0x401).found);
}

TEST_F(Ip6Flowlabel, renew_extends_a_held_label_and_refuses_others)
{
    int fd = socket6(), other = socket6();
    ASSERT_EQ(create(fd, 0x501), 0);
    EXPECT_EQ(mgr(fd, req(0x501, IPV6_FL_A_RENEW, 0, 0, 60, 60)), 0);
    EXPECT_EQ(find_listed(0x501).linger, 60);
    {
        as_caller nobody(65534, 65534, 0);
        EXPECT_EQ(mgr(fd, req(0x501, IPV6_FL_A_RENEW, 0, 0, 200, 200)), -EPERM);
        // Not held by this socket, and no CAP_NET_ADMIN.
        EXPECT_EQ(mgr(other, req(0x501, IPV6_FL_A_RENEW, IPV6_FL_S_NONE, 0, 60, 60)), -ESRCH);
    }
    // An administrator may renew any label with share none.
    EXPECT_EQ(mgr(other, req(0x501, IPV6_FL_A_RENEW, IPV6_FL_S_NONE, 0, 100, 100)), 0);
    EXPECT_EQ(find_listed(0x501).linger, 100);
    EXPECT_EQ(mgr(fd, req(0x501, 9, 0, 0)), -EINVAL);
    // The label goes once its linger is over, so that a later run of the case
    // makes it afresh.
    ASSERT_EQ(put_label(fd, 0x501), 0);
    jiffies_64 += 101 * HZ;
    for (int i = 0; i < 100 && find_listed(0x501).found; i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_FALSE(find_listed(0x501).found);
}

TEST_F(Ip6Flowlabel, quotas_stop_an_unprivileged_socket_at_32_links)
{
    int fd = socket6();
    as_caller nobody(65534, 65534, 0);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(create(fd, 0x600 + unsigned(i)), 0) << i;
    EXPECT_EQ(create(fd, 0x6ff), -ENOBUFS);
    // Putting one back makes room.
    ASSERT_EQ(put_label(fd, 0x600), 0);
    EXPECT_EQ(create(fd, 0x6ff), 0);
}

TEST_F(Ip6Flowlabel, closing_the_socket_releases_its_labels_and_reading_back_shows_the_current_one)
{
    int fd = socket6();
    ASSERT_EQ(create(fd, 0x701), 0);
    // The socket sends with the label: reading it back gives its record.
    np_of(sk_of(fd))->tx_flowlabel = cpu_to_be32(0x701);
    in6_flowlabel_req r = req(0, IPV6_FL_A_GET, 0, 0);
    put(OPT, r);
    int len;
    std::string bytes;
    ASSERT_EQ(getopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, int(sizeof(r)), &len, &bytes), 0);
    ASSERT_EQ(len, int(sizeof(r)));
    in6_flowlabel_req got;
    std::memcpy(&got, bytes.data(), sizeof(got));
    EXPECT_EQ(be32_to_cpu(be32(got.flr_label)), 0x701u);
    EXPECT_EQ(got.flr_share, IPV6_FL_S_ANY);
    EXPECT_EQ(got.flr_linger, 6);
    in6_addr dst;
    std::memcpy(&dst, got.flr_dst, 16);
    const in6_addr want = a6("2001:db8::9");
    EXPECT_TRUE(ipv6_addr_equal(&dst, &want));
    // The record read back keeps the request's flags.
    put(OPT, req(0, IPV6_FL_A_GET, 0, IPV6_FL_F_CREATE));
    ASSERT_EQ(getopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, int(sizeof(r)), &len, &bytes), 0);
    std::memcpy(&got, bytes.data(), sizeof(got));
    EXPECT_EQ(got.flr_flags, IPV6_FL_F_CREATE);
    EXPECT_EQ(be32_to_cpu(be32(got.flr_label)), 0x701u);
    // Only gets may be read; a short buffer is refused.
    put(OPT, req(0, IPV6_FL_A_PUT, 0, 0));
    EXPECT_EQ(getopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, int(sizeof(r)), &len), -EINVAL);
    EXPECT_EQ(getopt(fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, 31, &len), -EINVAL);

    close(fd);
    listed l = find_listed(0x701);
    EXPECT_TRUE(l.found);
    EXPECT_EQ(l.users, 0);
}


// Random gets, puts and renews from four sockets of two users against a
// model of the table: which labels exist, their share mode and users, and
// what each call answers; /proc/net/ip6_flowlabel shows the model after
// every step, and once every socket is closed and the lingers have passed
// the collector has freed them all.
TEST_F(Ip6Flowlabel, random_sequences_follow_the_model)
{
    struct mlabel {
        int share;
        kuid_t owner;
        int users;
    };
    std::map<u32, mlabel> model;
    std::vector<std::multiset<u32>> links(4);
    const kuid_t owner_of_sock[4] = {1000, 1000, 1001, 1001};
    int fds[4];
    for (int& fd : fds)
        fd = socket6();
    const int shares[] = {IPV6_FL_S_EXCL, IPV6_FL_S_PROCESS, IPV6_FL_S_USER, IPV6_FL_S_ANY};
    const u16 flag_sets[] = {0, IPV6_FL_F_CREATE, IPV6_FL_F_CREATE | IPV6_FL_F_EXCL, IPV6_FL_F_EXCL};
    std::mt19937 rng(20261231);
    std::set<int> answers;
    auto compatible = [&](const mlabel& l, int share, kuid_t uid) {
        return l.share != IPV6_FL_S_EXCL && l.share == share && (l.share != IPV6_FL_S_USER || l.owner == uid);
    };
    for (int step = 0; step < 400; step++) {
        int s = int(rng() % 4);
        u32 label = 0x10 + rng() % 8;
        kuid_t uid = owner_of_sock[s];
        int op = int(rng() % 6);
        int want, got;
        SCOPED_TRACE(::testing::Message() << "step " << step << " socket " << s << " label " << label << " op " << op);
        // The call is made as the socket's user; the listing is read as root.
        auto as_owner = [uid](const std::function<int()>& call) {
            as_caller who(uid, uid, 0);
            return call();
        };
        if (op <= 2) {
            int share = shares[rng() % 4];
            u16 flags = flag_sets[rng() % 4];
            auto it = model.find(label);
            bool held = links[size_t(s)].count(label) > 0;
            if (held && (flags & IPV6_FL_F_EXCL)) {
                want = -EEXIST;
            } else if (it != model.end() && (it->second.users > 0 || (flags & IPV6_FL_F_CREATE))) {
                // Found by the socket, by lookup, or (lingering) on entry.
                bool by_entry = it->second.users == 0;
                if (by_entry && links[size_t(s)].size() >= 32)
                    want = -ENOBUFS;
                else if (flags & IPV6_FL_F_EXCL)
                    want = -EEXIST;
                else
                    want = compatible(it->second, share, uid) ? 0 : -EPERM;
                if (want == 0) {
                    it->second.users++;
                    links[size_t(s)].insert(label);
                }
            } else if (!(flags & IPV6_FL_F_CREATE)) {
                want = -ENOENT;
            } else if (links[size_t(s)].size() >= 32) {
                want = -ENOBUFS;
            } else {
                want = 0;
                model[label] = {share, uid, 1};
                links[size_t(s)].insert(label);
            }
            got = as_owner([&] { return mgr(fds[s], req(label, IPV6_FL_A_GET, u8(share), flags)); });
        } else if (op <= 4) {
            auto l = links[size_t(s)].find(label);
            want = l == links[size_t(s)].end() ? -ESRCH : 0;
            if (!want) {
                links[size_t(s)].erase(l);
                model[label].users--;
            }
            got = as_owner([&] { return put_label(fds[s], label); });
        } else {
            want = links[size_t(s)].count(label) ? 0 : -ESRCH;
            got = as_owner([&] { return mgr(fds[s], req(label, IPV6_FL_A_RENEW, IPV6_FL_S_NONE, 0, 6, 6)); });
        }
        ASSERT_EQ(got, want);
        answers.insert(want);
        for (const auto& [lbl, l] : model) {
            listed li = find_listed(lbl);
            ASSERT_TRUE(li.found) << lbl;
            EXPECT_EQ(li.share, l.share) << lbl;
            EXPECT_EQ(li.users, l.users) << lbl;
            EXPECT_EQ(li.owner, l.share == IPV6_FL_S_USER ? int(l.owner)
                                : l.share == IPV6_FL_S_PROCESS ? int(current->tgid) : 0) << lbl;
        }
        for (u32 lbl = 0x10; lbl < 0x18; lbl++) {
            if (!model.count(lbl)) {
                ASSERT_FALSE(find_listed(lbl).found) << lbl;
            }
        }
    }
    // The sequence met every rule at least once.
    EXPECT_EQ(answers, (std::set<int>{0, -EEXIST, -EPERM, -ENOENT, -ESRCH}));
    for (int fd : fds)
        close(fd);
    for (const auto& [lbl, l] : model)
        EXPECT_EQ(find_listed(lbl).users, 0) << lbl;
    jiffies_64 += 7 * HZ;
    for (int i = 0; i < 100; i++) {
        bool any = false;
        for (const auto& [lbl, l] : model)
            any |= find_listed(lbl).found;
        if (!any)
            break;
        schedule_timeout_uninterruptible(1);
    }
    for (const auto& [lbl, l] : model)
        EXPECT_FALSE(find_listed(lbl).found) << lbl;
}

}  // namespace
}  // namespace ip6test
