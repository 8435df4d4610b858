// Socket memberships and device groups against a model of the interface
// state of IGMPv3 hosts: random joins, leaves, source changes and whole
// filters by several sockets on two devices give the same filter modes and
// source lists, the same delivery answers of both membership tests, and
// nothing left behind after close; refused allocations change nothing.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../arp/arp_support.h"
#include "lib/fault_inject.h"

#include <orvek/igmp.h>
#include <orvek/inet_sock.h>
#include <orvek/net.h>
#include <orvek/sock.h>

namespace {

using namespace arptest;
using namespace orvek;

// One socket's membership in the model.
struct model_membership {
    // A plain join starts here: excluding an empty list lets every source through.
    unsigned mode = MCAST_EXCLUDE;
    std::vector<u32> sources;  // in the order given
    bool has_filter = false;   // a source list exists, even an empty one
};
using member_key = std::pair<int, u32>;  // interface index, group (host order)

// What one socket should hold, keyed by device and group, so one group joined on two devices is
// two memberships.
struct model_socket {
    std::map<member_key, model_membership> m;
};

// The interface state of one group on one device from all memberships.
struct iface_state {
    // While this is false, mode and sources carry no meaning, and the random test skips comparing
    // them.
    bool joined = false;
    unsigned mode = MCAST_INCLUDE;
    std::set<u32> sources;
};

// Merges the memberships of one group on one device. With an exclude member, the result excludes
// what all exclude members list, less what an include member asks for; otherwise it includes the
// union. Excluding {1,2} and {2,3} gives exclude {2}; a third socket including {2} turns that into
// exclude {}.
iface_state model_state(const std::vector<model_socket>& socks, int ifindex, u32 group)
{
    iface_state st;
    bool any_exclude = false;
    std::set<u32> incl;
    std::vector<std::set<u32>> excl;
    for (const auto& s : socks) {
        auto it = s.m.find({ifindex, group});
        if (it == s.m.end())
            continue;
        st.joined = true;
        std::set<u32> set(it->second.sources.begin(), it->second.sources.end());
        if (it->second.mode == MCAST_EXCLUDE) {
            any_exclude = true;
            excl.push_back(set);
        } else {
            incl.insert(set.begin(), set.end());
        }
    }
    if (any_exclude) {
        st.mode = MCAST_EXCLUDE;
        // excl has an entry whenever any_exclude is set, so excl[0] exists; intersecting it with
        // itself in the first round changes nothing.
        std::set<u32> inter = excl[0];
        for (const auto& e : excl) {
            std::set<u32> r;
            std::set_intersection(inter.begin(), inter.end(), e.begin(), e.end(), std::inserter(r, r.begin()));
            inter = r;
        }
        // A source that one socket includes must reach the host even when the exclude members all
        // refuse it.
        for (u32 a : incl)
            inter.erase(a);
        st.sources = inter;
    } else {
        st.mode = MCAST_INCLUDE;
        st.sources = incl;
    }
    return st;
}

// Reads the same state from the device's own records. It takes RTNL for the group list and the
// group's lock for its sources, so the caller must not hold RTNL already.
iface_state kernel_state(in_device* in_dev, u32 group)
{
    iface_state st;
    rtnl_lock();
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next) {
        if (be32_to_cpu(im->group) != group)
            continue;
        st.joined = true;
        st.mode = im->filter_mode;
        spin_lock_bh(&im->lock);
        for (ip_sf_entry* psf = im->sources; psf; psf = psf->next) {
            // Records hold counts per mode, not a finished list. With two exclude members a source
            // is blocked only at exclude count 2 and include count 0; at count 1 one of them still
            // wants it. Without exclude members, one include is enough.
            bool in = im->mode_count[MCAST_EXCLUDE]
                          ? psf->count[MCAST_EXCLUDE] == im->mode_count[MCAST_EXCLUDE] && !psf->count[MCAST_INCLUDE]
                          : psf->count[MCAST_INCLUDE] != 0;
            if (in)
                st.sources.insert(be32_to_cpu(psf->addr));
        }
        spin_unlock_bh(&im->lock);
    }
    rtnl_unlock();
    return st;
}

// Owns one kernel UDP socket and releases it at scope end. If creation fails, the expectation
// reports it and sock may stay null, which the destructor allows for; sk() needs a created socket.
struct kernel_socket {
    socket* sock = nullptr;
    kernel_socket() { EXPECT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock), 0); }
    ~kernel_socket()
    {
        if (sock)
            sock_release(sock);
    }
    struct sock* sk() const { return sock->sk; }
};

// Two groups and six sources, in host order, are few enough that random steps often meet the same
// membership again.
constexpr u32 GROUPS[] = {0xEF010101u, 0xEF010102u};
constexpr u32 SOURCES[] = {0x0A090901u, 0x0A090902u, 0x0A090903u, 0x0A090904u, 0x0A090905u, 0x0A090906u};

// Two devices with an address each; index 0 means a and any other index means b in both helpers.
class MembershipModel : public ::testing::Test {
protected:
    test_link a{"igma%d", 0x11, "10.1.0.1"};
    test_link b{"igmb%d", 0x12, "10.2.0.1"};
    int ifindex(int d) const { return (d ? b.dev : a.dev)->ifindex; }
    in_device* in_dev(int d) const { return __in_dev_get_rtnl(d ? b.dev : a.dev); }
};

// Applies one source change to the model and returns the error expected from ip_mc_source. The
// order of the checks matters, because a call can break several rules at once and only the first
// one decides the answer.
int model_error_for_source(model_socket& s, member_key k, int add, unsigned mode, u32 src, int max_msf)
{
    auto it = s.m.find(k);
    if (it == s.m.end())
        return -EINVAL;
    model_membership& mm = it->second;
    // The mode is fixed only once a source list exists; a membership without one may switch
    // between exclude and include.
    if (mm.has_filter && mm.mode != mode)
        return -EINVAL;
    // The switch comes before the source checks, so it stays even when the call then fails.
    // Dropping an unlisted source in include mode from a plain join returns -EADDRNOTAVAIL, yet
    // leaves the membership including nothing.
    mm.mode = mode;
    auto pos = std::find(mm.sources.begin(), mm.sources.end(), src);
    if (!add) {
        if (pos == mm.sources.end())
            return -EADDRNOTAVAIL;
        // Including no source is the same as not being a member, so dropping the last one ends the
        // membership.
        if (mm.sources.size() == 1 && mode == MCAST_INCLUDE) {
            s.m.erase(it);
            return 0;
        }
        // In exclude mode the emptied list remains and has_filter stays true, so the other mode is
        // still refused afterwards.
        mm.sources.erase(pos);
        return 0;
    }
    // Checked before the duplicate test: a full list answers -ENOBUFS even for a source it already
    // holds.
    if (int(mm.sources.size()) >= max_msf)
        return -ENOBUFS;
    if (pos != mm.sources.end())
        return -EADDRNOTAVAIL;
    mm.sources.push_back(src);
    mm.has_filter = true;
    return 0;
}

// Each step makes one random call on a socket, works out the expected result from the model, then
// compares both devices and both groups, including those the step did not touch.
TEST_F(MembershipModel, RandomOperationsMatchTheInterfaceStateRules)
{
    // The fixed seed repeats the same sequence on every run, so a step number in a failure message
    // can be reached again.
    std::mt19937 rng(20261230);
    constexpr int NSOCK = 3;
    std::vector<model_socket> model(NSOCK);
    std::vector<std::unique_ptr<kernel_socket>> socks;
    for (int i = 0; i < NSOCK; i++)
        socks.push_back(std::make_unique<kernel_socket>());
    int max_msf = init_net.ipv4.sysctl_igmp_max_msf;
    // Gives 0 to n-1.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };

    for (int step = 0; step < 1500; step++) {
        int si = pick(NSOCK);
        int d = pick(2);
        u32 group = GROUPS[pick(2)];
        member_key key{ifindex(d), group};
        model_socket& ms = model[size_t(si)];
        struct sock* sk = socks[size_t(si)]->sk();
        int op = pick(5);
        int got = 0, want = 0;
        std::string what;
        rtnl_lock();
        if (op == 0) {
            what = "join";
            mc_request r{cpu_to_be32(group), be32{}, key.first};
            got = ip_mc_join_group(sk, &r);
            // The expected result must come from the model before it changes; a second join is
            // refused and leaves the existing filter alone.
            want = ms.m.count(key) ? -EADDRINUSE : 0;
            if (!want)
                ms.m[key] = model_membership{};
        } else if (op == 1) {
            what = "leave";
            mc_request r{cpu_to_be32(group), be32{}, key.first};
            got = ip_mc_leave_group(sk, &r);
            want = ms.m.erase(key) ? 0 : -EADDRNOTAVAIL;
        } else if (op == 2 || op == 3) {
            // Case 2 adds, and case 3 adds one time in three and drops otherwise, so lists tend to
            // fill up enough for drops to find something.
            int add = op == 2 || pick(3) == 0;
            // Three times in four the membership's own mode is used, so most calls on a membership
            // get past the mode check; the rest pick a mode at random to exercise refusals and
            // switches.
            unsigned mode = pick(4) ? (ms.m.count(key) ? ms.m[key].mode : MCAST_INCLUDE) : unsigned(pick(2));
            u32 src = SOURCES[pick(6)];
            what = std::string(add ? "add" : "drop") + " source mode " + std::to_string(mode);
            mc_source_request r{cpu_to_be32(group), be32{}, cpu_to_be32(src)};
            got = ip_mc_source(add, int(mode), sk, &r, key.first);
            want = model_error_for_source(ms, key, add, mode, src, max_msf);
        } else {
            unsigned mode = unsigned(pick(2));
            // Up to four draws with repeats left out, so the list may end up shorter than n or
            // empty.
            int n = pick(5);
            std::vector<u32> srcs;
            for (int i = 0; i < n; i++) {
                u32 s = SOURCES[pick(6)];
                if (std::find(srcs.begin(), srcs.end(), s) == srcs.end())
                    srcs.push_back(s);
            }
            what = "filter mode " + std::to_string(mode) + " with " + std::to_string(srcs.size());
            // The filter ends in its source array, so the buffer is sized for the header plus the
            // sources in use.
            std::vector<u8> buf(mc_filter_size(unsigned(srcs.size())));
            auto* f = reinterpret_cast<mc_filter*>(buf.data());
            f->imsf_multiaddr = cpu_to_be32(group);
            f->imsf_interface = be32{};
            f->imsf_fmode = mode;
            f->imsf_numsrc = unsigned(srcs.size());
            for (size_t i = 0; i < srcs.size(); i++)
                f->imsf_slist_flex[i] = cpu_to_be32(srcs[i]);
            got = ip_mc_msfilter(sk, f, key.first);
            // An empty include filter means leave, so this case comes first: without a membership
            // it answers -EADDRNOTAVAIL, where other filters answer -EINVAL. An empty exclude
            // filter keeps the membership but no source list, so a later source call may change
            // its mode.
            if (mode == MCAST_INCLUDE && srcs.empty())
                want = ms.m.erase(key) ? 0 : -EADDRNOTAVAIL;
            else if (!ms.m.count(key))
                want = -EINVAL;
            else
                ms.m[key] = model_membership{mode, srcs, !srcs.empty()};
        }
        // Released before the comparison because kernel_state takes RTNL itself.
        rtnl_unlock();
        // Stops at the first difference, since later steps would build on a model that no longer
        // matches the kernel.
        ASSERT_EQ(got, want) << "step " << step << " socket " << si << " " << what;

        // The interface state, and both delivery tests for every source.
        for (int dd = 0; dd < 2; dd++) {
            for (u32 g : GROUPS) {
                iface_state want_st = model_state(model, ifindex(dd), g);
                iface_state got_st = kernel_state(in_dev(dd), g);
                ASSERT_EQ(got_st.joined, want_st.joined) << "step " << step;
                if (!want_st.joined)
                    continue;
                ASSERT_EQ(got_st.mode, want_st.mode) << "step " << step;
                ASSERT_EQ(got_st.sources, want_st.sources) << "step " << step;
                for (u32 src : SOURCES) {
                    bool in = want_st.sources.count(src) != 0;
                    // For the list {S}, exclude mode delivers everything but S, and include mode
                    // delivers S alone.
                    int want_rx = want_st.mode == MCAST_EXCLUDE ? !in : in;
                    rcu_read_lock();
                    // Protocol 17 is UDP and follows the source filter; protocol 2 is IGMP and is
                    // accepted for a joined group whatever the source.
                    int got_rx = ip_check_mc_rcu(in_dev(dd), cpu_to_be32(g), cpu_to_be32(src), 17);
                    int igmp_rx = ip_check_mc_rcu(in_dev(dd), cpu_to_be32(g), cpu_to_be32(src), 2);
                    rcu_read_unlock();
                    ASSERT_EQ(got_rx, want_rx) << "step " << step;
                    ASSERT_EQ(igmp_rx, 1);
                    for (int s = 0; s < NSOCK; s++) {
                        auto it = model[size_t(s)].m.find({ifindex(dd), g});
                        // A socket without a membership in the group accepts the packet, as its
                        // mc_all flag has not been cleared here.
                        int allow = 1;
                        if (it != model[size_t(s)].m.end()) {
                            const auto& v = it->second.sources;
                            bool listed = std::find(v.begin(), v.end(), src) != v.end();
                            // This answer uses the socket's own list, not the merged one. If one
                            // socket excludes S and another does not, the device accepts S but the
                            // first socket still refuses it.
                            allow = it->second.mode == MCAST_INCLUDE ? listed : !listed;
                        }
                        rcu_read_lock();
                        int got_allow = ip_mc_sf_allow(socks[size_t(s)]->sk(), cpu_to_be32(g), cpu_to_be32(src),
                                                       ifindex(dd), 0);
                        rcu_read_unlock();
                        ASSERT_EQ(got_allow, allow) << "step " << step << " socket " << s;
                    }
                }
            }
        }
    }

    // Closing leaves nothing: no option memory, only the all-hosts group.
    for (auto& s : socks) {
        // Drops the memberships while the sockets still exist, so that their memory charge and
        // list can be read afterwards.
        ip_mc_drop_socket(s->sk());
        EXPECT_EQ(atomic_read(&s->sk()->sk_omem_alloc), 0);
        EXPECT_EQ(inet_sk(s->sk())->mc_list, nullptr);
    }
    // Waits for RCU readers and lets records freed after a grace period go before the devices are
    // inspected.
    synchronize_rcu();
    for (int dd = 0; dd < 2; dd++) {
        rtnl_lock();
        EXPECT_EQ(in_dev(dd)->mc_count, 1);
        ASSERT_NE(in_dev(dd)->mc_list, nullptr);
        EXPECT_EQ(be32_to_cpu(in_dev(dd)->mc_list->group), 0xE0000001u);
        EXPECT_EQ(in_dev(dd)->mc_list->users, 1);
        rtnl_unlock();
    }
}

TEST_F(MembershipModel, LimitsAndEdges)
{
    kernel_socket s1, s2;
    struct sock* sk = s1.sk();
    rtnl_lock();
    mc_request r{cpu_to_be32(0xEF020202u), be32{}, ifindex(0)};
    EXPECT_EQ(ip_mc_join_group(sk, &r), 0);
    EXPECT_EQ(ip_mc_join_group(sk, &r), -EADDRINUSE);
    mc_request other_dev{cpu_to_be32(0xEF020202u), be32{}, ifindex(1)};
    EXPECT_EQ(ip_mc_join_group(sk, &other_dev), 0);
    mc_request unicast{cpu_to_be32(0x0A000001u), be32{}, ifindex(0)};
    EXPECT_EQ(ip_mc_join_group(sk, &unicast), -EINVAL);
    // An index that no test device is expected to have.
    mc_request nodev{cpu_to_be32(0xEF020203u), be32{}, 9999};
    EXPECT_EQ(ip_mc_join_group(sk, &nodev), -ENODEV);
    // The interface address names the device.
    mc_request by_addr{cpu_to_be32(0xEF020204u), in_aton("10.2.0.1"), 0};
    EXPECT_EQ(ip_mc_join_group(sk, &by_addr), 0);
    // The lookup writes the index it found back into the request.
    EXPECT_EQ(by_addr.imr_ifindex, ifindex(1));
    // 20 memberships at most.
    for (u32 g = 0; g < 17; g++) {
        mc_request m{cpu_to_be32(0xEF030000u + g), be32{}, ifindex(0)};
        EXPECT_EQ(ip_mc_join_group(sk, &m), 0) << g;
    }
    mc_request too_many{cpu_to_be32(0xEF040000u), be32{}, ifindex(0)};
    EXPECT_EQ(ip_mc_join_group(sk, &too_many), -ENOBUFS);

    // Sources one by one: the 11th is refused, the list grows by 10.
    struct sock* sk2 = s2.sk();
    // The limit is per socket: the first one is full, yet the second can still join the same
    // group.
    EXPECT_EQ(ip_mc_join_group(sk2, &r), 0);
    for (u32 i = 0; i < 10; i++) {
        mc_source_request sr{r.imr_multiaddr, be32{}, cpu_to_be32(0x0A0A0000u + i)};
        EXPECT_EQ(ip_mc_source(1, MCAST_EXCLUDE, sk2, &sr, ifindex(0)), 0) << i;
    }
    // The second socket has a single membership so far, so the list head is the one under test.
    ip_mc_membership* iml = inet_sk(sk2)->mc_list;
    ASSERT_NE(iml, nullptr);
    ASSERT_NE(iml->source_filter, nullptr);
    EXPECT_EQ(iml->source_filter->sl_max, 10u);
    mc_source_request eleventh{r.imr_multiaddr, be32{}, cpu_to_be32(0x0A0A00FFu)};
    EXPECT_EQ(ip_mc_source(1, MCAST_EXCLUDE, sk2, &eleventh, ifindex(0)), -ENOBUFS);
    // A source of the other mode while sources are listed: refused.
    EXPECT_EQ(ip_mc_source(1, MCAST_INCLUDE, sk2, &eleventh, ifindex(0)), -EINVAL);
    // Reading the filter with room for 2 of 10.
    user_memory um;
    // The length lies 1024 bytes past the filter, so the two outputs cannot overlap.
    constexpr unsigned long OPT = user_memory::UMEM, LEN = user_memory::UMEM + 1024;
    std::vector<u8> head(mc_filter_size(2));
    auto* f = reinterpret_cast<mc_filter*>(head.data());
    f->imsf_multiaddr = r.imr_multiaddr;
    f->imsf_interface = in_aton("10.1.0.1");
    // On input this is the room in the caller's array; on return it holds the number of sources in
    // the filter.
    f->imsf_numsrc = 2;
    EXPECT_EQ(ip_mc_msfget(sk2, f, reinterpret_cast<void __user*>(OPT), reinterpret_cast<int __user*>(LEN)), 0);
    // A 16-byte header plus two 4-byte sources.
    EXPECT_EQ(um.get<int>(LEN), 24);
    mc_filter out = um.get<mc_filter>(OPT);
    // The full count comes back although two sources were copied, which tells the caller that the
    // list was cut short.
    EXPECT_EQ(out.imsf_numsrc, 10u);
    EXPECT_EQ(out.imsf_fmode, MCAST_EXCLUDE);
    EXPECT_EQ(be32_to_cpu(um.get<be32>(OPT + 16)), 0x0A0A0000u);
    EXPECT_EQ(be32_to_cpu(um.get<be32>(OPT + 20)), 0x0A0A0001u);
    EXPECT_EQ(um.get<u32>(OPT + 24), 0u);  // nothing beyond the room given

    // Removing the only source of an include membership leaves the group.
    mc_request r3{cpu_to_be32(0xEF050505u), be32{}, ifindex(0)};
    // Starts by including nothing, so no source is accepted until one is added.
    EXPECT_EQ(ip_mc_join_group_ssm(sk2, &r3, MCAST_INCLUDE), 0);
    mc_source_request only{r3.imr_multiaddr, be32{}, cpu_to_be32(0x0A0B0001u)};
    EXPECT_EQ(ip_mc_source(1, MCAST_INCLUDE, sk2, &only, ifindex(0)), 0);
    EXPECT_EQ(ip_mc_source(0, MCAST_INCLUDE, sk2, &only, ifindex(0)), 0);
    mc_request again = r3;
    EXPECT_EQ(ip_mc_leave_group(sk2, &again), -EADDRNOTAVAIL);
    rtnl_unlock();

    // Without a membership, mc_all decides.
    rcu_read_lock();
    EXPECT_EQ(ip_mc_sf_allow(sk2, cpu_to_be32(0xEF060606u), in_aton("10.0.0.1"), ifindex(0), 0), 1);
    // With the flag cleared, a socket receives only groups it has joined itself; it is set again
    // below.
    inet_clear_bit(INET_FLAGS_MC_ALL, sk2);
    EXPECT_EQ(ip_mc_sf_allow(sk2, cpu_to_be32(0xEF060606u), in_aton("10.0.0.1"), ifindex(0), 0), 0);
    inet_set_bit(INET_FLAGS_MC_ALL, sk2);
    rcu_read_unlock();
}

// A source the device cannot record fails the call; the socket does not
// list it.
TEST_F(MembershipModel, ASourceTheDeviceCannotRecordFailsTheCall)
{
    kernel_socket s;
    rtnl_lock();
    mc_request r{cpu_to_be32(0xEF080808u), be32{}, ifindex(0)};
    EXPECT_EQ(ip_mc_join_group(s.sk(), &r), 0);
    // A new group goes to the head of the device's list; the next check confirms that this is the
    // one just joined.
    ip_mc_list* im = in_dev(0)->mc_list;
    ASSERT_EQ(be32_to_cpu(im->group), 0xEF080808u);
    mc_source_request sr{r.imr_multiaddr, be32{}, cpu_to_be32(0x0A0D0001u)};
    {
        // The first number is how many allocations pass, the second how many are then refused.
        fault::scope failing(1, 1);  // the socket's list, then the device's record
        EXPECT_EQ(ip_mc_source(1, MCAST_EXCLUDE, s.sk(), &sr, ifindex(0)), -ENOBUFS);
    }
    EXPECT_EQ(im->sources, nullptr);
    ip_sf_filter* psl = inet_sk(s.sk())->mc_list->source_filter;
    // The socket's list may have been allocated before the failure, so either no list or an empty
    // one is right.
    EXPECT_TRUE(!psl || psl->sl_count == 0u);
    // The failing scope has ended, so the same request now gets its memory; it would be refused if
    // the failed try had left the source listed.
    EXPECT_EQ(ip_mc_source(1, MCAST_EXCLUDE, s.sk(), &sr, ifindex(0)), 0) << "a later try succeeds";
    EXPECT_NE(im->sources, nullptr);
    rtnl_unlock();
}

TEST_F(MembershipModel, ARefusedThirdSourceOfFiveChangesNothing)
{
    kernel_socket s;
    rtnl_lock();
    mc_request r{cpu_to_be32(0xEF070707u), be32{}, ifindex(0)};
    EXPECT_EQ(ip_mc_join_group(s.sk(), &r), 0);
    ip_mc_list* im = in_dev(0)->mc_list;
    ASSERT_EQ(be32_to_cpu(im->group), 0xEF070707u);
    be32 srcs[5];
    for (u32 i = 0; i < 5; i++)
        srcs[i] = cpu_to_be32(0x0A0C0000u + i);
    // Taken after the join, so it includes the membership's own charge and shows only what the
    // failed filter leaves behind.
    int omem = atomic_read(&s.sk()->sk_omem_alloc);
    {
        // The filter's own block, then two sources pass; the third fails.
        fault::refused = 0;
        fault::scope failing(3, 1);
        std::vector<u8> buf(mc_filter_size(5));
        auto* f = reinterpret_cast<mc_filter*>(buf.data());
        // The call would turn the membership from exclude to include, so a failure halfway has
        // both the sources and the mode to restore.
        f->imsf_multiaddr = r.imr_multiaddr;
        f->imsf_fmode = MCAST_INCLUDE;
        f->imsf_numsrc = 5;
        std::memcpy(f->imsf_slist_flex, srcs, sizeof srcs);
        EXPECT_EQ(ip_mc_msfilter(s.sk(), f, ifindex(0)), -ENOBUFS);
        // Exactly one refusal shows that the error came from the intended allocation and that
        // nothing was tried again after it.
        EXPECT_EQ(fault::refused, 1);
    }
    // The two sources recorded before the failure must be gone, and the counts back to the single
    // exclude member of the plain join.
    EXPECT_EQ(im->sources, nullptr);
    EXPECT_EQ(im->mode_count[MCAST_EXCLUDE], 1u);
    EXPECT_EQ(im->mode_count[MCAST_INCLUDE], 0u);
    EXPECT_EQ(im->filter_mode, MCAST_EXCLUDE);
    EXPECT_EQ(inet_sk(s.sk())->mc_list->source_filter, nullptr);
    // The block charged for the new filter has been given back.
    EXPECT_EQ(atomic_read(&s.sk()->sk_omem_alloc), omem);
    rtnl_unlock();
}

}  // namespace
