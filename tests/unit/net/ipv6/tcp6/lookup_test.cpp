// The IPv6 side of TCP's connection tables: the listener index against an
// independent lookup3, which listener takes a segment, the established
// table against a model, and the connect-time uniqueness check with its
// TIME_WAIT take-over.
#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/timekeeping.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>

#include "support/python_oracle.h"
#include "tcp6_support.h"

namespace tcp6test {
namespace {

// Drives the kernel's IPv6 TCP lookup and hashing code in-process with bare socks, and compares
// the outcome with a Python reference, a std::map model or a table of expected results. The tests
// work on init_net and the one table that tcp_table() returns, so an entry a test links is
// unlinked again before its memory is freed, and a sysctl it changes is put back at the end.
// Established lookups hand back a counted reference, which the test drops as soon as the result is
// checked. The sequence runs from the hash functions through listener choice and established
// lookup to the check and port search made when connecting.
class Lookup6 : public Tcp6Test {};

TEST_F(Lookup6, TheListenerIndexMatchesLookup3)
{
    // The fixed seed gives the same addresses and ports on every run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(6120);
    // Hand-picked edge cases come before the random ones. The last, 2001:db8::ffff:0:1, has
    // 0000ffff as its third 32-bit word just as a mapped address has, but its first word is not
    // zero, so it must not be hashed as IPv4.
    std::vector<in6_addr> addrs = {a6("::"),  a6("::ffff:10.1.2.3"), a6("::ffff:0.0.0.0"),
                                   a6("::1"), a6("fe80::1"),         a6("2001:db8::ffff:0:1")};
    for (int i = 0; i < 40; i++) {
        in6_addr a;
        for (u8& b : a.s6_addr)
            b = u8(rng());
        addrs.push_back(a);
    }
    const char order = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? '>' : '<';
    std::vector<std::string> req;
    std::vector<u16> ports;
    for (const in6_addr& a : addrs) {
        u16 p = u16(rng());
        ports.push_back(p);
        // One request per address: the namespace's hash_mix, the address in hex, the port and the
        // byte-order character, separated by spaces. Answers are matched to addresses by position.
        req.push_back(std::to_string(init_net.hash_mix) + " " + hex16(a) + " " + std::to_string(p) + " " + order);
    }
    std::vector<std::string> want = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_PORTADDR_REF, req);
    // Fatal on purpose, because the loop below indexes want by address.
    ASSERT_EQ(want.size(), addrs.size());
    for (size_t i = 0; i < addrs.size(); i++) {
        SCOPED_TRACE(hex16(addrs[i]));
        EXPECT_EQ(std::to_string(ipv6_portaddr_hash(&init_net, &addrs[i], ports[i])), want[i]);
    }
}

TEST_F(Lookup6, AMappedListenerSharesTheIpv4Bucket)
{
    const std::pair<const char*, be32> cases[] = {
        {"::ffff:10.1.2.3", ip(10, 1, 2, 3)},
        {"::ffff:127.0.0.1", ip(127, 0, 0, 1)},
        {"::", be32{}},  // the wildcard hashes as the zero word, like 0.0.0.0
    };
    // Equal hashes put an IPv4 listener and its mapped IPv6 twin on the same port into one chain,
    // where a search by either family's hash reaches both.
    for (const auto& [text, v4] : cases) {
        SCOPED_TRACE(text);
        in6_addr a = a6(text);
        EXPECT_EQ(ipv6_portaddr_hash(&init_net, &a, 8080), ipv4_portaddr_hash(&init_net, v4, 8080));
    }
}

TEST_F(Lookup6, OnlyTheLastLocalWordEntersTheEstablishedHash)
{
    // l1 and l2 differ in their upper words but both end in 0001:0002, so swapping them must leave
    // the hash alone. f and f2 share the last word 0x99 and differ only in db8 against db9, which
    // shows that the peer address counts beyond its last word.
    in6_addr l1 = a6("2001:db8::1:2"), l2 = a6("fd00:1:2:3::1:2"), f = a6("2001:db8::99"), f2 = a6("2001:db9::99");
    u32 h = inet6_ehashfn(&init_net, &l1, 80, &f, port(40000));
    EXPECT_EQ(inet6_ehashfn(&init_net, &l2, 80, &f, port(40000)), h);
    EXPECT_NE(inet6_ehashfn(&init_net, &l1, 81, &f, port(40000)), h);
    EXPECT_NE(inet6_ehashfn(&init_net, &l1, 80, &f, port(40001)), h);
    EXPECT_NE(inet6_ehashfn(&init_net, &l1, 80, &f2, port(40000)), h);
}

// Symbolic devices for the case table; the test turns them into bound interface numbers: none is
// 0, lo is 1 and other is 7.
enum class dev {
    none,
    lo,
    other
};

struct listener6 {
    const char* addr;
    dev bound;
    // The cases named as fed use 0, which the test takes to be the CPU that the lookup runs on.
    int incoming_cpu;  // -1: never fed
};

struct score_case {
    const char* name;
    std::vector<listener6> listeners;  // in creation order; each goes in at its chain's head
    // Passed to the lookup as the second device index, for a segment that came through an L3
    // master; 0 when there is none.
    int sdif;
    u8 l3mdev_accept;
    int want;  // the index of the one that takes the SYN, -1 for none
};

// Each case hashes its listeners, looks up one segment arriving on device 1 for 2001:db8::1 port
// 6700, and compares the sock returned with the one at index want. The case with an exact address
// against a wildcard shows that scores do not compete across addresses: the wildcard is both
// device-bound and fed, yet loses.
TEST_F(Lookup6, TheBestListenerIsFound)
{
    const char* dst = "2001:db8::1";
    const score_case cases[] = {
        {"a device binding over none, bound one first", {{dst, dev::lo, -1}, {dst, dev::none, -1}}, 0, 0, 0},
        {"a device binding over none, bound one last", {{dst, dev::none, -1}, {dst, dev::lo, -1}}, 0, 0, 1},
        {"not another device's listener", {{dst, dev::other, -1}, {dst, dev::none, -1}}, 0, 0, 1},
        {"only another device's listener", {{dst, dev::other, -1}}, 0, 0, -1},
        {"the exact address before a better wildcard", {{"::", dev::lo, 0}, {dst, dev::none, -1}}, 0, 0, 1},
        {"the wildcard when the address has none", {{"2001:db8::3", dev::none, -1}, {"::", dev::none, -1}}, 0, 0, 1},
        {"a mapped listener takes no IPv6 segment", {{"::ffff:0.0.0.0", dev::none, -1}}, 0, 0, -1},
        {"two equal: the newer, first in the chain", {{dst, dev::none, -1}, {dst, dev::none, -1}}, 0, 0, 1},
        {"fed here over not", {{dst, dev::none, 0}, {dst, dev::none, -1}}, 0, 0, 0},
        {"a tie of fed and bound: the newer", {{dst, dev::lo, -1}, {dst, dev::none, 0}}, 0, 0, 1},
        {"unbound, through an L3 master", {{dst, dev::none, -1}}, 9, 0, -1},
        {"unbound, through an L3 master with l3mdev_accept", {{dst, dev::none, -1}}, 9, 1, 0},
        {"bound to the L3 master itself", {{dst, dev::other, -1}}, 7, 0, 0},
    };
    // OTHER_DEV also plays the L3 master: with sdif 7 a listener bound to 7 matches although the
    // segment arrived on 1, while sdif 9 matches no listener's binding and leaves the choice to
    // l3mdev_accept.
    constexpr int DEV = 1, OTHER_DEV = 7;
    constexpr u16 LPORT = 6700;
    const in6_addr src = a6("2001:db8::2"), daddr = a6(dst);
    const u8 saved = init_net.ipv4.sysctl_tcp_l3mdev_accept;
    for (const score_case& c : cases) {
        SCOPED_TRACE(c.name);
        init_net.ipv4.sysctl_tcp_l3mdev_accept = c.l3mdev_accept;
        std::vector<struct sock*> ls;
        for (const listener6& b : c.listeners) {
            int d = b.bound == dev::lo ? DEV : b.bound == dev::other ? OTHER_DEV : 0;
            struct sock* sk = bare_sock6(a6(b.addr), LPORT, a6("::"), 0, TCP_LISTEN, d);
            sk->sk_incoming_cpu = b.incoming_cpu;
            ASSERT_EQ(inet6_hash(sk), 0);
            ls.push_back(sk);
        }
        struct sock* took;
        {
            rcu_read_guard g;
            took =
                inet6_lookup_listener(&init_net, tcp_table(), nullptr, 0, &src, port(4400), &daddr, LPORT, DEV, c.sdif);
        }
        // ls keeps creation order while the chain runs the opposite way, so in a tie between two
        // listeners the expected index is 1, the one hashed last.
        EXPECT_EQ(took, c.want < 0 ? nullptr : ls[size_t(c.want)]);
        for (struct sock* sk : ls) {
            // Every case uses the same port, so listeners left behind would compete in the next
            // one.
            inet_unhash(sk);
            free_bare_sock6(sk);
        }
    }
    init_net.ipv4.sysctl_tcp_l3mdev_accept = saved;
}

// Hashing a closed sock reports success yet links nothing, which is why it can be freed here
// without an unhash.
TEST_F(Lookup6, AClosedSockIsNotHashed)
{
    struct sock* sk = bare_sock6(a6("2001:db8::1"), 6701, a6("::"), 0, TCP_CLOSE);
    EXPECT_EQ(inet6_hash(sk), 0);
    EXPECT_TRUE(sk_unhashed(sk));
    free_bare_sock6(sk);
}

using tuple6 = std::tuple<int, u16, int, u16, int>;  // local address index, port, peer index, port, device

// Socks, requests and TIME_WAIT minisockets put in and taken out at random
// over a small space of tuples that differ in one field at a time; every
// lookup is checked against the model, with the reference it takes.
TEST_F(Lookup6, EstablishedLookupsAgreeWithAModel)
{
    // Local addresses share their last word, so they share a hash and a
    // chain and only the full comparison tells them apart.
    const in6_addr locals[] = {a6("2001:db8::1:5"), a6("2001:db9::1:5"), a6("::ffff:0.1.0.5")};
    // With three local addresses and two values for each other field there are 3 * 2 * 2 * 2 * 2 =
    // 48 tuples. About 200 of the 600 steps change the table, so a tuple is inserted and removed
    // repeatedly and lookups meet both present and absent entries.
    const in6_addr peers[] = {a6("2001:db8::2"), a6("2001:db8::3")};
    const u16 lports[] = {80, 81}, rports[] = {40000, 40001};
    const int devs[] = {0, 1};
    const int states[] = {TCP_ESTABLISHED, TCP_NEW_SYN_RECV, TCP_TIME_WAIT};
    std::mt19937 rng(34120);
    std::map<tuple6, struct sock*> model;
    auto random_tuple = [&] {
        // Braces fix the order of the rng() calls from left to right; as plain function arguments
        // their order would be up to the compiler, and the seeded sequence with it.
        return tuple6{int(rng() % 3), lports[rng() % 2], int(rng() % 2), rports[rng() % 2], devs[rng() % 2]};
    };
    for (int step = 0; step < 600; step++) {
        tuple6 t = random_tuple();
        auto it = model.find(t);
        // About one step in three toggles the tuple: inserted if absent, removed if present. The
        // others only look up.
        if (rng() % 3 == 0) {
            if (it == model.end()) {
                auto [l, lp, r, rp, d] = t;
                struct sock* sk = bare_sock6(locals[l], lp, peers[r], rp, states[rng() % 3], d);
                local_bh_disable();
                EXPECT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
                local_bh_enable();
                model[t] = sk;
            } else {
                local_bh_disable();
                // Just the chain node is unlinked, which works the same way for a full sock, a
                // request and a TIME_WAIT entry.
                hlist_nulls_del_init_rcu(&it->second->sk_node);
                local_bh_enable();
                free_bare_sock6(it->second);
                model.erase(it);
            }
            continue;
        }
        // A segment from peer:rport to local:lport arriving on device 1.
        auto [l, lp, r, rp, d] = t;
        struct sock* found;
        {
            rcu_read_guard g;
            // The peer comes first with its port in network order, then the local end with its
            // port in host order. The trailing 1 and 0 are the arrival device and the absent L3
            // master.
            found = __inet6_lookup_established(&init_net, tcp_table(), &peers[r], port(rp), &locals[l], lp, 1, 0);
        }
        // An unbound entry or one bound to device 1 takes it (when both
        // exist, whichever the chain holds first).
        std::vector<struct sock*> want;
        // The device drawn for this step is ignored: both the unbound and the device 1 entry
        // qualify, so want holds zero, one or two socks.
        for (int dv : devs) {
            auto m = model.find(tuple6{l, lp, r, rp, dv});
            if (m != model.end())
                want.push_back(m->second);
        }
        if (want.empty())
            EXPECT_EQ(found, nullptr) << "step " << step;
        else
            EXPECT_NE(std::find(want.begin(), want.end(), found), want.end()) << "step " << step;
        if (found) {
            // One reference is the entry's own and one came from the lookup. Dropping the latter
            // brings the count back to 1, so the same check holds when a later step finds this
            // entry again.
            EXPECT_EQ(refcount_read(&found->sk_refcnt), 2u);
            refcount_dec(&found->sk_refcnt);
        }
    }
    for (auto& [t, sk] : model) {
        hlist_nulls_del_init_rcu(&sk->sk_node);
        free_bare_sock6(sk);
    }
}

TEST_F(Lookup6, ASockBeingFreedIsNotFound)
{
    const in6_addr l = a6("2001:db8::1"), r = a6("2001:db8::2");
    struct sock* sk = bare_sock6(l, 80, r, 40000, TCP_ESTABLISHED);
    local_bh_disable();
    ASSERT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
    local_bh_enable();
    // Still linked but with no references left, as a sock is between its last put and its removal.
    // A lookup cannot take a reference from zero, so it has to pass the entry over and return
    // null.
    refcount_set(&sk->sk_refcnt, 0);
    {
        rcu_read_guard g;
        EXPECT_EQ(__inet6_lookup_established(&init_net, tcp_table(), &r, port(40000), &l, 80, 0, 0), nullptr);
    }
    hlist_nulls_del_init_rcu(&sk->sk_node);
    free_bare_sock6(sk);
}

struct unique_case {
    const char* name;
    int holder;      // state of the entry holding the tuple, 0 for none
    int holder_dev;  // its bound device
    int reuse;       // tcp_tw_reuse
    // Return value of the check: 0, or a negative errno.
    int want;
    bool holder_left;  // the holder is out of the chain afterwards
};

// A holder, if the case has one, occupies the 4-tuple with local port 5000; a connecting sock
// without a port then asks for that port. On success the sock must be numbered, hashed and
// findable; on refusal it must be left as it was.
TEST_F(Lookup6, TheConnectTimeCheck)
{
    const in6_addr l = a6("2001:db8::1"), r = a6("2001:db8::2");
    const unique_case cases[] = {
        {"a free tuple", 0, 0, 0, 0, false},
        {"held by a connection", TCP_ESTABLISHED, 0, 1, -EADDRNOTAVAIL, false},
        {"held by a request", TCP_NEW_SYN_RECV, 0, 1, -EADDRNOTAVAIL, false},
        {"held by a TIME_WAIT entry the protocol gives up", TCP_TIME_WAIT, 0, 1, 0, true},
        {"held by a TIME_WAIT entry the protocol keeps", TCP_TIME_WAIT, 0, 0, -EADDRNOTAVAIL, false},
        {"held by a connection of another device", TCP_ESTABLISHED, 5, 1, 0, false},
    };
    const u8 saved_reuse = init_net.ipv4.sysctl_tcp_tw_reuse;
    for (const unique_case& c : cases) {
        SCOPED_TRACE(c.name);
        init_net.ipv4.sysctl_tcp_tw_reuse = u8(c.reuse);
        struct sock* holder = nullptr;
        if (c.holder) {
            holder = bare_sock6(l, 5000, r, 443, c.holder, c.holder_dev);
            if (c.holder == TCP_TIME_WAIT) {
                auto* tw = static_cast<tcp_timewait_sock*>(inet_twsk(holder));
                // Five seconds old in both TIME_WAIT cases, so tcp_tw_reuse alone decides between
                // them: 1 gives 0 and the entry leaves the chain, 0 gives -EADDRNOTAVAIL and it
                // stays.
                tw->tw_ts_recent_stamp = s32(ktime_get_seconds()) - 5;
                tw->tw_snd_nxt = 1000;
            }
            // The chain's reference and the one the test keeps.
            refcount_set(&holder->sk_refcnt, 2);
            local_bh_disable();
            ASSERT_TRUE(inet_ehash_insert(holder, nullptr, nullptr));
            local_bh_enable();
        }
        struct sock* sk = bare_sock6(l, 0, r, 443, TCP_SYN_SENT);
        inet_timewait_sock* tw = nullptr;
        local_bh_disable();
        int rc = __inet6_check_established(&init_net.ipv4.tcp_death_row, sk, 5000, &tw);
        local_bh_enable();
        EXPECT_EQ(rc, c.want);
        if (rc == 0) {
            EXPECT_EQ(sk->sk_num, 5000);
            EXPECT_EQ(inet_sk(sk)->inet_sport, port(5000));
            EXPECT_EQ(sk->sk_hash, inet6_ehashfn(&init_net, &l, 5000, &r, port(443)));
            rcu_read_guard g;
            // In the case of another device, holder and sock share addresses, ports and hash.
            // Looking up with device 0 must pass over the holder bound to 5 and return the new
            // sock.
            struct sock* found = __inet6_lookup_established(&init_net, tcp_table(), &r, port(443), &l, 5000, 0, 0);
            EXPECT_EQ(found, sk);
            if (found)
                refcount_dec(&found->sk_refcnt);
        } else {
            EXPECT_TRUE(sk_unhashed(sk));
            EXPECT_EQ(sk->sk_num, 0);
        }
        if (holder) {
            EXPECT_EQ(sk_unhashed(holder), c.holder_left);
            // The out parameter is filled only by a take-over. It stays null when the tuple was
            // free and also when the check refused.
            EXPECT_EQ(tw, c.holder_left ? inet_twsk(holder) : nullptr);
        }
        if (!sk_unhashed(sk)) {
            local_bh_disable();
            hlist_nulls_del_init_rcu(&sk->sk_node);
            // A successful check counts the sock as in use by its protocol. Unlinking the node
            // directly does not undo that, so the count is lowered by hand.
            sock_prot_inuse_add(&init_net, sk->sk_prot, -1);
            local_bh_enable();
        }
        // A holder that was taken over has already left the chain; any other is still linked and
        // must come out before it is freed.
        if (holder && !sk_unhashed(holder))
            hlist_nulls_del_init_rcu(&holder->sk_node);
        free_bare_sock6(sk);
        if (holder)
            free_bare_sock6(holder);
    }
    init_net.ipv4.sysctl_tcp_tw_reuse = saved_reuse;
}

// Active opens through the connect-time port search: each gets a port of
// the namespace's range and is found by the established lookup; a second
// one to the same peer gets another port; a sock whose port is already
// taken for that 4-tuple is refused.
TEST_F(Lookup6, ConnectsFindAFreePortAndAreHashed)
{
    const in6_addr l = a6("2001:db8::1"), r = a6("2001:db8::2");
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    std::vector<struct sock*> socks;
    for (int i = 0; i < 2; i++) {
        struct sock* sk = bare_sock6(l, 0, r, 443, TCP_SYN_SENT);
        // The sock has no port yet, so this call searches the range for one, binds it and hashes
        // the sock. Both ends of the range are valid results.
        ASSERT_EQ(inet6_hash_connect(&init_net.ipv4.tcp_death_row, sk), 0);
        EXPECT_GE(int(sk->sk_num), low);
        EXPECT_LE(int(sk->sk_num), high);
        EXPECT_EQ(inet_sk(sk)->inet_sport, port(sk->sk_num));
        EXPECT_NE(inet_csk(sk)->bind_bucket, nullptr);
        {
            rcu_read_guard g;
            struct sock* found =
                __inet6_lookup_established(&init_net, tcp_table(), &r, port(443), &l, sk->sk_num, 0, 0);
            EXPECT_EQ(found, sk);
            if (found)
                refcount_dec(&found->sk_refcnt);
        }
        // Kept hashed until the end: the second connect has to avoid the first one's port, and the
        // duplicate below needs it still taken.
        socks.push_back(sk);
    }
    EXPECT_NE(socks[0]->sk_num, socks[1]->sk_num);

    // The same 4-tuple with the port already held by the sock: refused.
    struct sock* dup = bare_sock6(l, socks[0]->sk_num, r, 443, TCP_SYN_SENT);
    // With sk_num already set there is no search for another port; only this one is tried. After
    // the refusal dup is in no chain and can simply be freed.
    EXPECT_EQ(inet6_hash_connect(&init_net.ipv4.tcp_death_row, dup), -EADDRNOTAVAIL);
    EXPECT_TRUE(sk_unhashed(dup));
    free_bare_sock6(dup);

    for (struct sock* sk : socks) {
        // inet_unhash takes the sock out of the established table and inet_put_port releases the
        // bind bucket claimed by the connect. Both must happen before the memory goes, or the
        // tables would keep pointers to a freed sock.
        inet_unhash(sk);
        inet_put_port(sk);
        free_bare_sock6(sk);
    }
}

}  // namespace
}  // namespace tcp6test
