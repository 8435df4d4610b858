// TCP port binding: the conflict rules between the socks of one port, and
// the open-port searches of a bind to port 0 and of connect() checked
// against a model of their order (the parity classes, the halves of a sock
// with SO_REUSEADDR, the relaxed pass, the connect counters' perturbation)
// on small random ranges with random reserved ports. The random draws of
// the searches come from a queue the test fills (wraps.cpp).
#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include <orvek/bitops.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/fs.h>
#include <orvek/inet_hashtables.h>
#include <orvek/net.h>
#include <orvek/slab.h>

#include "tcp4_support.h"

namespace tcp4test {

std::deque<u32>& queued_u32_below();
std::deque<u8>& queued_u8();
std::vector<u32>& drawn_bounds();

namespace {

constexpr int EADDRINUSE_ = -EADDRINUSE;

class PortBinding : public Tcp4Test {
protected:
    std::vector<struct sock*> socks;
    u32 saved_range = 0;
    u8 saved_autobind = 0;
    unsigned long* saved_reserved = nullptr;
    unsigned long* reserved = nullptr;

    void SetUp() override
    {
        Tcp4Test::SetUp();
        inet_hashinfo* h = init_net.ipv4.tcp_death_row.hashinfo;
        ASSERT_NE(h, nullptr);
        if (!h->bhash) {
            // Few chains: searches walk buckets of other ports too.
            constexpr unsigned size = 8;
            auto* heads = static_cast<hlist_head*>(kcalloc(2 * size, sizeof(hlist_head), GFP_KERNEL));
            ASSERT_NE(heads, nullptr);
            h->bhash_size = size;
            h->bhash = heads;
            h->bhash2 = heads + size;
        }
        if (!h->bind_bucket_cache)
            h->bind_bucket_cache = kmem_cache_create("tcp_bind_bucket", sizeof(inet_bind_bucket), 0, 0, nullptr);
        if (!h->bind2_bucket_cache)
            h->bind2_bucket_cache = kmem_cache_create("tcp_bind2_bucket", sizeof(inet_bind2_bucket), 0, 0, nullptr);
        ASSERT_NE(h->bind_bucket_cache, nullptr);
        ASSERT_NE(h->bind2_bucket_cache, nullptr);
        if (!table_perturb) {
            table_perturb = static_cast<u32*>(kcalloc(INET_TABLE_PERTURB_SIZE, sizeof(u32), GFP_KERNEL));
            ASSERT_NE(table_perturb, nullptr);
        }
        saved_range = init_net.ipv4.ip_local_ports_range;
        saved_autobind = init_net.ipv4.sysctl_ip_autobind_reuse;
        saved_reserved = init_net.ipv4.sysctl_local_reserved_ports;
        reserved = static_cast<unsigned long*>(kzalloc(65536 / 8, GFP_KERNEL));
        ASSERT_NE(reserved, nullptr);
        init_net.ipv4.sysctl_local_reserved_ports = reserved;
        queued_u32_below().clear();
        queued_u8().clear();
    }
    void TearDown() override
    {
        for (struct sock* sk : socks)
            release(sk);
        socks.clear();
        EXPECT_TRUE(queued_u32_below().empty());
        EXPECT_TRUE(queued_u8().empty());
        queued_u32_below().clear();
        queued_u8().clear();
        init_net.ipv4.ip_local_ports_range = saved_range;
        init_net.ipv4.sysctl_ip_autobind_reuse = saved_autobind;
        init_net.ipv4.sysctl_local_reserved_ports = saved_reserved;
        kfree(reserved);
        Tcp4Test::TearDown();
    }

    struct sock* new_sock(be32 addr, int reuse = 0, bool reuseport = false, u32 uid = 0, int dev = 0)
    {
        struct sock* sk = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        EXPECT_NE(sk, nullptr);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_protocol = IPPROTO_TCP;
        sk->sk_prot = &tcp_prot;
        sk->sk_state = TCP_CLOSE;
        sk->sk_reuse = u8(reuse) & 0xf;
        sk->sk_reuseport = reuseport;
        // The owner user is the one of the socket's inode; a sock without
        // a socket counts as root's.
        if (uid) {
            socket* sock = sock_alloc();
            EXPECT_NE(sock, nullptr);
            SOCK_INODE(sock)->i_uid = kuid_t(uid);
            sk->sk_socket = sock;
        }
        sk->sk_bound_dev_if = dev;
        sk->sk_rcv_saddr = addr;
        inet_sk(sk)->inet_saddr = addr;
        socks.push_back(sk);
        return sk;
    }
    static void release(struct sock* sk)
    {
        if (!sk_unhashed(sk))
            inet_unhash(sk);
        if (inet_csk(sk)->bind_bucket)
            inet_put_port(sk);
        if (sk->sk_socket)
            sock_release(sk->sk_socket);
        kfree(tcp_sk(sk));
    }
    void close(struct sock* sk)
    {
        socks.erase(std::find(socks.begin(), socks.end(), sk));
        release(sk);
    }
    static void set_range(int low, int high)
    {
        init_net.ipv4.ip_local_ports_range = u32(low) | u32(high) << 16;
    }
    void reserve(int p) { __set_bit(unsigned(p), reserved); }
    static int get_port(struct sock* sk, int p)
    {
        int r = inet_csk_get_port(sk, u16(p));
        return r == 0 ? int(sk->sk_num) : r;
    }
};

// ---- The conflict rules ----

struct sock_spec {
    be32 addr;
    int reuse;      // 1: SO_REUSEADDR, 2: forced
    bool reuseport;
    u32 uid;
    int dev;        // bound device index (none need exist)
    bool listen;    // listens after its bind (listen() takes its port again)
};

struct conflict_case {
    const char* name;
    std::vector<sock_spec> before;  // bound first, in order, all successfully
    sock_spec sk;
    int want;                       // the last bind: 0 or -EADDRINUSE
};

TEST_F(PortBinding, TheConflictRules)
{
    const be32 any{}, a = ip(10, 0, 0, 1), b = ip(10, 0, 0, 2);
    const sock_spec plain{a, 0, false, 0, 0, false};
    auto with = [](sock_spec s, auto change) {
        change(s);
        return s;
    };
    const sock_spec reuse = with(plain, [](sock_spec& s) { s.reuse = 1; });
    const sock_spec reuse_listening = with(reuse, [](sock_spec& s) { s.listen = true; });
    const sock_spec rport = with(plain, [](sock_spec& s) { s.reuseport = true; s.uid = 1000; });
    const sock_spec rport_other_user = with(rport, [](sock_spec& s) { s.uid = 1001; });
    const sock_spec rport_listening = with(rport, [](sock_spec& s) { s.listen = true; });
    const conflict_case cases[] = {
        {"two plain socks", {plain}, plain, EADDRINUSE_},
        {"other devices", {with(plain, [](sock_spec& s) { s.dev = 5; })},
         with(plain, [](sock_spec& s) { s.dev = 6; }), 0},
        {"the same device", {with(plain, [](sock_spec& s) { s.dev = 5; })},
         with(plain, [](sock_spec& s) { s.dev = 5; }), EADDRINUSE_},
        {"a device and none", {with(plain, [](sock_spec& s) { s.dev = 5; })}, plain, EADDRINUSE_},
        {"none and a device", {plain}, with(plain, [](sock_spec& s) { s.dev = 5; }), EADDRINUSE_},
        {"other addresses", {plain}, with(plain, [&](sock_spec& s) { s.addr = b; }), 0},
        {"specific, then the wildcard", {plain}, with(plain, [&](sock_spec& s) { s.addr = any; }), EADDRINUSE_},
        {"wildcard, then a specific", {with(plain, [&](sock_spec& s) { s.addr = any; })}, plain, EADDRINUSE_},
        {"both reuse", {reuse}, reuse, 0},
        {"both reuse, on the wildcard and a specific", {with(reuse, [&](sock_spec& s) { s.addr = any; })}, reuse, 0},
        {"both reuse, the first listening", {reuse_listening}, reuse, EADDRINUSE_},
        {"three reuse socks, once one listens", {reuse, reuse_listening}, reuse, EADDRINUSE_},
        {"reuse, the wildcard one listening",
         {with(reuse_listening, [&](sock_spec& s) { s.addr = any; })}, reuse, EADDRINUSE_},
        {"only the first with reuse", {reuse}, plain, EADDRINUSE_},
        {"only the second with reuse", {plain}, reuse, EADDRINUSE_},
        {"forced reuse", {plain}, with(plain, [](sock_spec& s) { s.reuse = 2; }), 0},
        {"forced reuse, against a listener", {with(plain, [](sock_spec& s) { s.listen = true; })},
         with(plain, [](sock_spec& s) { s.reuse = 2; }), 0},
        {"reuseport, one user", {rport}, rport, 0},
        {"reuseport, the first listening", {rport_listening}, rport, 0},
        {"reuseport, another user", {rport}, rport_other_user, EADDRINUSE_},
        {"reuseport on the first only", {rport}, plain, EADDRINUSE_},
        {"reuseport on the second only", {plain}, rport, EADDRINUSE_},
        {"reuseport, wildcard and specific", {with(rport, [&](sock_spec& s) { s.addr = any; })}, rport, 0},
        // Another user's sock on another device turns the fast path strict
        // on its fields: the third bind walks the owners and conflicts with
        // neither.
        {"reuseport past the fast path",
         {with(rport, [](sock_spec& s) { s.dev = 4; }), with(rport_other_user, [](sock_spec& s) { s.dev = 5; })},
         with(rport, [](sock_spec& s) { s.dev = 4; }), 0},
        {"reuseport past the fast path, another user",
         {with(rport, [](sock_spec& s) { s.dev = 4; }), with(rport_other_user, [](sock_spec& s) { s.dev = 5; })},
         with(rport_other_user, [](sock_spec& s) { s.dev = 4; s.uid = 1002; }), EADDRINUSE_},
        // Address reuse against a listener that has reuseport of the same
        // user: the listener is not relaxed against, port reuse admits it.
        {"reuse and reuseport, the first listening",
         {with(rport_listening, [](sock_spec& s) { s.reuse = 1; })},
         with(rport, [](sock_spec& s) { s.reuse = 1; }), 0},
        {"reuse and reuseport, the first listening, another user",
         {with(rport_listening, [](sock_spec& s) { s.reuse = 1; })},
         with(rport_other_user, [](sock_spec& s) { s.reuse = 1; }), EADDRINUSE_},
    };
    int p = 20000;
    for (const conflict_case& c : cases) {
        SCOPED_TRACE(c.name);
        p++;
        auto make = [&](const sock_spec& s) { return new_sock(s.addr, s.reuse, s.reuseport, s.uid, s.dev); };
        for (const sock_spec& s : c.before) {
            struct sock* sk = make(s);
            ASSERT_EQ(get_port(sk, p), p);
            if (s.listen) {
                sk->sk_state = TCP_LISTEN;
                ASSERT_EQ(get_port(sk, p), p);
            }
        }
        struct sock* sk = make(c.sk);
        EXPECT_EQ(get_port(sk, p), c.want == 0 ? p : c.want);
        if (c.want) {
            // A refused bind leaves the sock unbound and no bucket behind:
            // after the others go, a plain sock takes the port.
            EXPECT_EQ(inet_csk(sk)->bind_bucket, nullptr);
            EXPECT_EQ(sk->sk_num, 0);
        }
        for (struct sock* s : std::vector<struct sock*>(socks))
            close(s);
        struct sock* after = make(plain);
        EXPECT_EQ(get_port(after, p), p);
        close(after);
    }
}

TEST_F(PortBinding, ASockReboundToItsOwnPortKeepsIt)
{
    struct sock* sk = new_sock(ip(10, 0, 0, 1));
    ASSERT_EQ(get_port(sk, 20100), 20100);
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(get_port(sk, 20100), 20100);
    EXPECT_EQ(get_port(new_sock(ip(10, 0, 0, 1), 1), 20100), EADDRINUSE_);
}

// ---- The open-port search of bind() ----

// What occupies a port in the model.
enum class held { none, plain, reuse };

struct search_model {
    int low, high;  // the range, high inclusive
    std::set<int> reserved;
    std::map<int, held> ports;
    bool autobind_reuse;

    bool free_for(int p, bool reuse, bool relax) const
    {
        auto it = ports.find(p);
        if (it == ports.end() || it->second == held::none)
            return true;
        // Two socks with SO_REUSEADDR share only on the relaxed pass.
        return relax && reuse && it->second == held::reuse;
    }
    // One pass by twos from low + offset, wrapping by remaining.
    int scan(int lo, int hi, u32 remaining, u32 offset, bool reuse, bool relax) const
    {
        int p = lo + int(offset);
        for (u32 i = 0; i < remaining; i += 2, p += 2) {
            if (p >= hi)
                p -= int(remaining);
            if (!reserved.count(p) && free_for(p, reuse, relax))
                return p;
        }
        return -1;
    }
    // The port chosen with the given draws (each taken below its bound).
    int choose(bool reuse, std::deque<u32> draws, std::deque<u32>* bounds) const
    {
        for (bool relax : {false, true}) {
            if (relax && !autobind_reuse)
                break;
            for (int half = reuse ? 1 : 0;;) {
                int lo = low, hi = high + 1;
                if (hi - lo < 4)
                    half = 0;
                int mid = lo + ((hi - lo) >> 2) * 2;
                if (half == 1)
                    hi = mid;
                else if (half == 2)
                    lo = mid;
                u32 remaining = u32(hi - lo);
                if (remaining > 1)
                    remaining &= ~1u;
                if (remaining) {
                    bounds->push_back(remaining);
                    u32 offset = (draws.front() % remaining) | 1u;
                    draws.pop_front();
                    int p = scan(lo, hi, remaining, offset, reuse, relax);
                    if (p >= 0)
                        return p;
                    if (!(--offset & 1) && (p = scan(lo, hi, remaining, offset, reuse, relax)) >= 0)
                        return p;
                }
                if (half != 1)
                    break;
                half = 2;
            }
        }
        return EADDRINUSE_;
    }
};

TEST_F(PortBinding, BindSearchesFollowTheModelOnRandomRanges)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; round++) {
        search_model m;
        m.low = 30000 + int(rng() % 64);
        m.high = m.low + int(rng() % 10);  // one to ten ports
        m.autobind_reuse = rng() % 2;
        init_net.ipv4.sysctl_ip_autobind_reuse = m.autobind_reuse;
        set_range(m.low, m.high);
        std::fill(reserved, reserved + 65536 / (8 * sizeof(unsigned long)), 0ul);
        for (int p = m.low; p <= m.high; p++) {
            switch (rng() % 6) {
            case 0:
                m.reserved.insert(p);
                reserve(p);
                break;
            case 1:
            case 2:
                m.ports[p] = held::plain;
                ASSERT_EQ(get_port(new_sock(be32{}), p), p);
                break;
            case 3:
                m.ports[p] = held::reuse;
                ASSERT_EQ(get_port(new_sock(be32{}, 1), p), p);
                break;
            default:
                break;
            }
        }
        // Several searches in a row, each one's port then held.
        for (int n = 0; n < 3; n++) {
            const bool reuse = rng() % 2;
            SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(n) + ": " + std::to_string(m.low) + "-" +
                         std::to_string(m.high) + (reuse ? " reuse" : "") + (m.autobind_reuse ? " autobind" : ""));
            std::deque<u32> draws;
            for (int d = 0; d < 4; d++)
                draws.push_back(rng());
            std::deque<u32> bounds;
            const int want = m.choose(reuse, draws, &bounds);
            struct sock* sk = new_sock(be32{}, reuse);
            drawn_bounds().clear();
            for (u32 d : draws)
                queued_u32_below().push_back(d);
            ASSERT_EQ(get_port(sk, 0), want);
            // The search drew as often as the model, below the same bounds
            // (a new slab of buckets may draw after it).
            ASSERT_GE(drawn_bounds().size(), bounds.size());
            ASSERT_EQ(std::vector<u32>(drawn_bounds().begin(), drawn_bounds().begin() + long(bounds.size())),
                      std::vector<u32>(bounds.begin(), bounds.end()));
            queued_u32_below().clear();
            if (want < 0) {
                EXPECT_EQ(inet_csk(sk)->bind_bucket, nullptr);
                break;
            }
            EXPECT_FALSE(m.reserved.count(want));
            m.ports[want] = reuse ? held::reuse : held::plain;
        }
        for (struct sock* s : std::vector<struct sock*>(socks))
            close(s);
    }
}

// The edge ranges, with draws that make the order visible.
TEST_F(PortBinding, HalvesAndSinglePortRanges)
{
    struct range_case {
        const char* name;
        int low, high;
        bool reuse;
        u32 draw;
        std::vector<int> order;  // the ports chosen one after another
    };
    const range_case cases[] = {
        // Four ports: 32768-32769 first, the odd one first each time.
        {"four ports with reuse", 32768, 32771, true, 0, {32769, 32768, 32771, 32770}},
        {"four ports", 32768, 32771, false, 0, {32769, 32771, 32768, 32770}},
        // Three: the whole range at once; remaining 2 leaves 32770 out.
        {"three ports with reuse", 32768, 32770, true, 0, {32769, 32768}},
        // One port: tried in the first pass whatever its parity.
        {"one even port", 32768, 32768, false, 0, {32768}},
        {"one odd port", 32769, 32769, true, 0, {32769}},
        // From an odd offset past the start.
        {"eight ports from offset 5", 40000, 40007, false, 5, {40005, 40007, 40001, 40003, 40004, 40006, 40000}},
    };
    init_net.ipv4.sysctl_ip_autobind_reuse = 0;
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        set_range(c.low, c.high);
        for (int want : c.order) {
            struct sock* sk = new_sock(be32{}, c.reuse);
            for (int d = 0; d < 4; d++)
                queued_u32_below().push_back(c.draw);
            EXPECT_EQ(get_port(sk, 0), want);
            queued_u32_below().clear();
        }
        for (struct sock* s : std::vector<struct sock*>(socks))
            close(s);
    }
}

TEST_F(PortBinding, AReservedPortIsNotChosenButBindsExplicitly)
{
    init_net.ipv4.sysctl_ip_autobind_reuse = 0;
    set_range(32768, 32769);
    reserve(32769);
    struct sock* first = new_sock(be32{});
    struct sock* second = new_sock(be32{});
    queued_u32_below().push_back(0);
    EXPECT_EQ(get_port(first, 0), 32768);
    queued_u32_below().clear();
    queued_u32_below().push_back(0);
    EXPECT_EQ(get_port(second, 0), EADDRINUSE_);
    EXPECT_EQ(get_port(new_sock(be32{}), 32769), 32769);
}

TEST_F(PortBinding, AutobindReuseSharesOnTheRelaxedPassOnly)
{
    set_range(32768, 32771);
    for (int p = 32768; p <= 32771; p++)
        ASSERT_EQ(get_port(new_sock(be32{}, 1), p), p);
    init_net.ipv4.sysctl_ip_autobind_reuse = 0;
    EXPECT_EQ(get_port(new_sock(be32{}, 1), 0), EADDRINUSE_);
    init_net.ipv4.sysctl_ip_autobind_reuse = 1;
    int p = get_port(new_sock(be32{}, 1), 0);
    EXPECT_GE(p, 32768);
    EXPECT_LE(p, 32771);
    // A sock without address reuse gets nothing from the relaxed pass.
    EXPECT_EQ(get_port(new_sock(be32{}), 0), EADDRINUSE_);
}

// ---- The port search of connect() ----

struct connect_model {
    int low, high;
    std::set<int> reserved;
    std::set<int> bound;                         // taken by bind()
    std::set<std::pair<int, be32>> connected;    // (port, peer) of connects
};

TEST_F(PortBinding, ConnectSearchesFollowTheModelOnRandomRanges)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const be32 local = ip(127, 0, 0, 1);
    const be32 peers[] = {ip(127, 0, 0, 2), ip(127, 0, 0, 3)};
    const be16 dport = port(80);
    {
        // The counters are filled from the random pool on the first use:
        // one connect first, so that the model reads them as the search will.
        struct sock* sk = new_sock(local);
        sk->sk_daddr = peers[0];
        sk->sk_dport = dport;
        set_range(31000, 31001);
        ASSERT_EQ(__inet_hash_connect(&init_net.ipv4.tcp_death_row, sk, 0, __inet_check_established), 0);
        close(sk);
    }
    for (int round = 0; round < 200; round++) {
        connect_model m;
        m.low = 31000 + int(rng() % 64);
        m.high = m.low + int(rng() % 8);
        set_range(m.low, m.high);
        std::fill(reserved, reserved + 65536 / (8 * sizeof(unsigned long)), 0ul);
        for (int p = m.low; p <= m.high; p++) {
            switch (rng() % 5) {
            case 0:
                m.reserved.insert(p);
                reserve(p);
                break;
            case 1:
                m.bound.insert(p);
                ASSERT_EQ(get_port(new_sock(be32{}, 1), p), p);
                break;
            default:
                break;
            }
        }
        for (int n = 0; n < 4; n++) {
            const be32 peer = peers[rng() % 2];
            const u64 port_offset = u64(rng()) << 32 | (rng() & 0xff);
            const u8 jump_byte = u8(rng());
            SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(n) + ": " + std::to_string(m.low) + "-" +
                         std::to_string(m.high));
            // The model: the counter's start, low's parity first, then the
            // other one; ports of bind() skipped, a connect-made bucket shared
            // with another peer.
            const int hi = m.high + 1;
            u32 remaining = u32(hi - m.low);
            if (remaining > 1)
                remaining &= ~1u;
            const u32 index = u32(port_offset) & 0xffff;
            u32 offset = ((table_perturb[index] + u32(port_offset >> 32)) % remaining) & ~1u;
            int want = -EADDRNOTAVAIL;
            u32 tried = 0;
            for (;;) {
                int p = m.low + int(offset);
                u32 i = 0;
                for (; i < remaining; i += 2, p += 2) {
                    if (p >= hi)
                        p -= int(remaining);
                    if (m.reserved.count(p) || m.bound.count(p) || m.connected.count({p, peer}))
                        continue;
                    want = p;
                    break;
                }
                if (want > 0) {
                    tried = i;
                    break;
                }
                offset++;
                if (!(offset & 1) || remaining <= 1)
                    break;
            }
            const u32 counter = table_perturb[index];
            struct sock* sk = new_sock(local);
            sk->sk_daddr = peer;
            sk->sk_dport = dport;
            queued_u8().push_back(jump_byte);
            ASSERT_EQ(__inet_hash_connect(&init_net.ipv4.tcp_death_row, sk, port_offset, __inet_check_established),
                      want < 0 ? want : 0);
            if (want < 0) {
                queued_u8().clear();
                EXPECT_EQ(inet_csk(sk)->bind_bucket, nullptr);
                EXPECT_TRUE(sk_unhashed(sk));
                EXPECT_EQ(table_perturb[index], counter);
                break;
            }
            EXPECT_TRUE(queued_u8().empty());
            EXPECT_EQ(int(sk->sk_num), want);
            EXPECT_EQ(inet_sk(sk)->inet_sport, port(unsigned(want)));
            EXPECT_FALSE(sk_unhashed(sk));
            // The counter moves on by the ports tried or the random even
            // jump, whichever is larger, plus two.
            const u32 jump = u32(jump_byte >> 4) & ~1u;
            EXPECT_EQ(table_perturb[index], counter + std::max(tried, jump) + 2);
            m.connected.insert({want, peer});
        }
        for (struct sock* s : std::vector<struct sock*>(socks))
            close(s);
    }
}

// A port a listener holds is never shared by connect(), even towards a
// peer no connection of that port has.
TEST_F(PortBinding, ConnectNeverTakesAListenersPort)
{
    set_range(32000, 32000);
    struct sock* l = new_sock(be32{});
    ASSERT_EQ(get_port(l, 32000), 32000);
    l->sk_state = TCP_LISTEN;
    ASSERT_EQ(get_port(l, 32000), 32000);
    struct sock* sk = new_sock(ip(127, 0, 0, 1));
    sk->sk_daddr = ip(127, 0, 0, 2);
    sk->sk_dport = port(80);
    EXPECT_EQ(__inet_hash_connect(&init_net.ipv4.tcp_death_row, sk, 0, __inet_check_established), -EADDRNOTAVAIL);
    // Every port reserved: nothing either.
    close(l);
    reserve(32000);
    EXPECT_EQ(__inet_hash_connect(&init_net.ipv4.tcp_death_row, sk, 0, __inet_check_established), -EADDRNOTAVAIL);
}

}  // namespace
}  // namespace tcp4test
