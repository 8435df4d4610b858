// UDP port binding against a model: random binds, connects, disconnects
// and closes of sockets with SO_REUSEADDR, SO_REUSEPORT, two owners and
// device binds, on tables of 128 and 256 slots. The model is a set of bound
// sockets with the order rules of the tables (the newest socket of a slot
// first); it predicts each answer, and after every step the slot counts must
// equal their chains and every bound socket must sit in its two slots.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "inet_fixture.h"

namespace inettest {
namespace {

// Runs random socket calls against the real UDP port code and compares every answer with a
// prediction made from a plain list of these records. build() must come first: it registers a copy
// of the UDP protocol with its own table as protocol 240. run() then draws an operation, asks the
// model, performs the call, updates the record and has check_tables() compare the real chains with
// the list. The two stamps stand for chain position, a larger one being nearer the head. The later
// tests skip run() and check port choice on small or full ranges.
struct model_sock {
    socket* sock;
    struct sock* sk;
    kuid_t uid;
    int dev;
    bool reuse;
    bool reuseport;
    bool bound = false;
    // Can outlive the binding: after a disconnect that gives up the port, a locked address stays,
    // and the next connect picks a port for it.
    be32 addr{};
    unsigned port = 0;
    // Set by a bind to an explicit port. A disconnect leaves such a socket bound and gives up a
    // port that was chosen automatically.
    bool port_locked = false;
    // Set by a bind to a specific address. Without it, connect fills the address in and disconnect
    // resets it to the wildcard.
    bool addr_locked = false;
    u64 primary_stamp = 0;
    // Renewed whenever a new address moves the socket to another secondary slot, while the primary
    // stamp stays, because that slot depends on the port alone.
    u64 secondary_stamp = 0;
};

// The transport of the model's sockets: UDP on the test's own table. It
// outlives every test, as socks are destroyed after a grace period.
struct udp_table table;
proto model_prot;
inet_protosw entry;

class PortModel : public InetTest {
protected:
    // Position carries no meaning, but identity does: the model leaves out the asking socket by
    // comparing addresses, so it must be given an element of this vector and not a copy. Adding or
    // erasing invalidates references to elements.
    std::vector<model_sock> socks;
    u64 stamp = 0;
    // A range of just 64 ports, so that automatic choice runs into taken ports and can run out.
    int low = 41000, high = 41063;
    // Adds up over all runs of one test, as run() does not reset it.
    int shortcut_checks = 0;

    void build(unsigned log)
    {
        ASSERT_EQ(udp_table_alloc(&table, log), 0);
        // Takes over all UDP operations and then replaces what must not be shared: the table, and
        // the slab and list node that belong to the registered original.
        model_prot = udp_prot;
        model_prot.h = &table;
        model_prot.slab = nullptr;
        model_prot.node = {};
        snprintf(model_prot.name, sizeof(model_prot.name), "TUDPMODEL%u", log);
        ASSERT_EQ(proto_register(&model_prot, 1), 0);
        // Sockets reach the private table by asking for protocol 240 in sock_create_kern().
        entry = {.type = SOCK_DGRAM, .protocol = 240, .prot = &model_prot, .ops = &inet_dgram_ops, .flags = 0};
        inet_register_protosw(&entry);
        // Both bounds are packed into one word, the low port in the lower 16 bits and the high
        // port above it.
        init_net.ipv4.ip_local_ports_range = u32(low) | (u32(high) << 16);
    }
    // Order matters: the sockets go first and settle() follows, then the protocol is unregistered,
    // and the table they were hashed in is freed after that. The port range and the reserved map
    // are namespace settings and would otherwise leak into later tests.
    void TearDown() override
    {
        for (model_sock& m : socks)
            sock_release(m.sock);
        socks.clear();
        settle();
        inet_unregister_protosw(&entry);
        proto_unregister(&model_prot);
        udp_table_free(&table);
        init_net.ipv4.ip_local_ports_range = u32(INET_DEFAULT_PORT_LOW) | (u32(INET_DEFAULT_PORT_HIGH) << 16);
        init_net.ipv4.sysctl_local_reserved_ports = nullptr;
        InetTest::TearDown();
    }

    // Ignores the address, so all sockets of one port meet in one primary slot, along with other
    // ports that hash to the same index.
    unsigned primary_slot(unsigned port) const { return udp_hashslot_index(&init_net, port, table.mask); }
    // Mixes in the address, so the sockets of one port spread out; wildcard sockets sit in the
    // slot of the zero address.
    unsigned secondary_slot(be32 addr, unsigned port) const
    {
        return ipv4_portaddr_hash(&init_net, addr, port) & table.mask;
    }

    // Whether b blocks a fresh binder s on b's port; compatible pairs noted.
    static bool conflicts(const model_sock& s, be32 addr, const model_sock& b, bool* compatible)
    {
        // Three ways to get along: both allow reuse, both name a device and the devices differ, or
        // both have specific addresses and these differ. A wildcard on either side overlaps every
        // address. The output is written only when true is returned, so callers set it to false
        // beforehand.
        if (s.reuse && b.reuse)
            return false;
        if (s.dev && b.dev && s.dev != b.dev)
            return false;
        if (addr != b.addr && addr != be32{} && b.addr != be32{})
            return false;
        *compatible = s.reuseport && b.reuseport && s.uid == b.uid;
        return true;
    }

    // The first conflicting socket (newest first by the given stamp) decides.
    std::optional<bool> first_decides(const model_sock& s, be32 addr, unsigned port,
                                      const std::vector<const model_sock*>& chain, bool secondary)
    {
        // Works on a sorted copy, as socks is not kept in chain order.
        std::vector<const model_sock*> c = chain;
        std::sort(c.begin(), c.end(), [secondary](const model_sock* x, const model_sock* y) {
            return secondary ? x->secondary_stamp > y->secondary_stamp : x->primary_stamp > y->primary_stamp;
        });
        for (const model_sock* b : c) {
            bool compatible = false;
            if (b == &s || b->port != port || !conflicts(s, addr, *b, &compatible))
                continue;
            // The walk ends at the first conflict, whichever way it goes. A newer socket of the
            // same reuse-port owner therefore hides an older one that would have blocked the bind.
            // No value at all means that nothing conflicted.
            return !compatible;
        }
        return std::nullopt;
    }

    bool model_port_in_use(const model_sock& s, be32 addr, unsigned port)
    {
        std::vector<const model_sock*> primary;
        for (const model_sock& b : socks)
            if (b.bound && primary_slot(b.port) == primary_slot(port))
                primary.push_back(&b);
        // With more than 10 sockets in the primary slot and a specific address, the secondary
        // slots are searched instead. Ports that merely share the primary slot count towards the
        // 10.
        if (primary.size() > 10 && addr != be32{}) {
            unsigned s2 = secondary_slot(addr, port);
            unsigned w = secondary_slot(be32{}, port);
            auto in_slot = [&](unsigned slot) {
                std::vector<const model_sock*> v;
                for (const model_sock& b : socks)
                    if (b.bound && secondary_slot(b.addr, b.port) == slot)
                        v.push_back(&b);
                return v;
            };
            std::vector<const model_sock*> chain2 = in_slot(s2);
            // The shortcut is taken only if the address's secondary chain is no longer than the
            // primary one.
            if (primary.size() >= chain2.size()) {
                shortcut_checks++;
                bool used = first_decides(s, addr, port, chain2, true).value_or(false);
                // The wildcard slot gets its own walk, unless it is the same slot or the port is
                // already known to be used. As each slot is decided separately, a newer compatible
                // wildcard socket cannot hide an older blocker on the address, though it can in
                // the single primary walk.
                if (!used && w != s2)
                    used = first_decides(s, addr, port, in_slot(w), true).value_or(false);
                return used;
            }
        }
        return first_decides(s, addr, port, primary, false).value_or(false);
    }

    // Under the map rule of port choice: any blocking, incompatible socket.
    bool model_port_blocked_for_choice(const model_sock& s, be32 addr, unsigned port)
    {
        // Unlike first_decides(), order plays no part: one incompatible socket anywhere rules the
        // port out, even behind a compatible one.
        for (const model_sock& b : socks) {
            bool compatible = false;
            if (&b != &s && b.bound && b.port == port && conflicts(s, addr, b, &compatible) && !compatible)
                return true;
        }
        return false;
    }

    // Predicts exhaustion: both ends of the range count, and reserved ports do not count as free.
    bool model_any_free(const model_sock& s, be32 addr)
    {
        for (int p = low; p <= high; p++)
            if (!model_port_blocked_for_choice(s, addr, unsigned(p)) && !inet_is_local_reserved_port(&init_net, u16(p)))
                return true;
        return false;
    }

    // One bind enters both chains at the same moment, hence the equal stamps. A failed bind must
    // not come here, since it takes no place in a chain.
    void mark_bound(model_sock& m, be32 addr, unsigned port)
    {
        m.bound = true;
        m.addr = addr;
        m.port = port;
        m.primary_stamp = ++stamp;
        m.secondary_stamp = stamp;
    }

    // The tables as the model sees them: counts equal chains, every bound
    // socket in its two slots, nothing else there.
    void check_tables()
    {
        size_t in_primary = 0, in_secondary = 0;
        for (unsigned i = 0; i <= table.mask; i++) {
            int n = 0;
            for (hlist_node* h = table.hash[i].head.first; h; h = h->next)
                n++;
            ASSERT_EQ(n, table.hash[i].count) << "primary slot " << i;
            in_primary += size_t(n);
            n = 0;
            for (hlist_node* h = table.hash2[i].head.first; h; h = h->next)
                n++;
            ASSERT_EQ(n, table.hash2[i].count) << "secondary slot " << i;
            in_secondary += size_t(n);
        }
        size_t bound = 0;
        for (const model_sock& m : socks) {
            if (!m.bound) {
                ASSERT_TRUE(sk_unhashed(m.sk));
                continue;
            }
            bound++;
            ASSERT_EQ(m.sk->sk_num, m.port);
            ASSERT_EQ(m.sk->sk_rcv_saddr, m.addr);
            bool found = false;
            // Looks for the node embedded in this very socket, so another socket with the same
            // port and address does not pass for it.
            for (hlist_node* h = table.hash[primary_slot(m.port)].head.first; h; h = h->next)
                found |= h == &m.sk->sk_node;
            ASSERT_TRUE(found);
            found = false;
            for (hlist_node* h = table.hash2[secondary_slot(m.addr, m.port)].head.first; h; h = h->next)
                found |= h == &udp_sk(m.sk)->udp_portaddr_node;
            ASSERT_TRUE(found);
        }
        // Each bound socket was found in both of its slots, so equal totals mean that no stale or
        // foreign entry remains in the chains.
        ASSERT_EQ(in_primary, bound);
        ASSERT_EQ(in_secondary, bound);
    }

    void run(unsigned log, unsigned seed, int steps)
    {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        // Specific ports: eight sharing one primary slot (inside the range and
        // outside), so that slot grows past the shortcut threshold.
        const unsigned slots = table.mask + 1;
        std::vector<unsigned> ports;
        // With 128 slots these are 41003, 41131 and so on up to 41899, with 256 slots up to 42795.
        // Only 41003 lies inside the automatic range.
        for (unsigned k = 0; k < 8; k++)
            ports.push_back(unsigned(low) + 3 + k * slots);
        ports.push_back(unsigned(low) + 5);
        const be32 addrs[] = {be32{}, ip(127, 0, 0, 1), ip(127, 0, 0, 2), ip(127, 0, 0, 3), ip(127, 0, 0, 4)};
        int binds_ok = 0, binds_refused = 0, choices = 0;
        second_link link2;
        const int devs[] = {init_net.loopback_dev->ifindex, link2.ifindex()};

        for (int step = 0; step < steps; step++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
            // Draws 0 to 2 create a socket while there are fewer than 40 and bind otherwise; 3 to
            // 5 bind, 6 and 7 connect, 8 disconnects, 9 closes. Below four sockets a new one is
            // created whatever the draw.
            int op = pick(10);
            if (socks.size() < 4 || (op < 3 && socks.size() < 40)) {
                model_sock m{};
                m.uid = pick(2) ? 1000 : 1001;
                // The socket is created under this identity, because sharing through reuse-port
                // depends on the owner.
                test_support::as_caller owner(m.uid, m.uid, 0);
                ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 240, &m.sock), 0);
                m.sk = m.sock->sk;
                m.reuse = pick(2) == 0;
                m.reuseport = pick(2) == 0;
                m.dev = pick(4) == 0 ? devs[pick(2)] : 0;
                // Written straight into the sock, so that the real code and the record hold the
                // same options.
                m.sk->sk_reuse = m.reuse;
                m.sk->sk_reuseport = m.reuseport;
                m.sk->sk_bound_dev_if = m.dev;
                socks.push_back(m);
                continue;
            }
            size_t i = size_t(pick(int(socks.size())));
            // Taken after any growth of the vector in this step, and not to be used once the close
            // branch has erased the element.
            model_sock& m = socks[i];
            if (op < 6) {
                // bind
                be32 addr = pick(8) == 0 ? be32{} : addrs[1 + pick(4)];
                unsigned p = pick(3) == 0 ? 0 : ports[size_t(pick(int(ports.size())))];
                sockaddr_in sin{};
                sin.sin_family = AF_INET;
                sin.sin_addr.s_addr = addr;
                sin.sin_port = cpu_to_be16(u16(p));
                // A socket that already has a port refuses another bind, whatever address and port
                // are asked for.
                bool expect_einval = m.bound;
                bool expect_used = false;
                if (!expect_einval)
                    expect_used = p ? model_port_in_use(m, addr, p) : !model_any_free(m, addr);
                int r = kernel_bind(m.sock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
                if (expect_einval) {
                    ASSERT_EQ(r, -EINVAL);
                } else if (expect_used) {
                    ASSERT_EQ(r, -EADDRINUSE) << "port " << p;
                    m.addr = be32{};  // a failed bind undoes its address
                    binds_refused++;
                } else {
                    ASSERT_EQ(r, 0) << "port " << p;
                    unsigned got = m.sk->sk_num;
                    if (!p) {
                        choices++;
                        ASSERT_GE(int(got), low);
                        ASSERT_LE(int(got), high);
                        ASSERT_FALSE(inet_is_local_reserved_port(&init_net, u16(got)));
                        // Checked before mark_bound() so that the model still describes the state
                        // in which the choice was made.
                        ASSERT_FALSE(model_port_blocked_for_choice(m, addr, got));
                    } else {
                        ASSERT_EQ(got, p);
                    }
                    mark_bound(m, addr, got);
                    // Bind adds lock bits; nothing takes them away.
                    m.port_locked = m.port_locked || p != 0;
                    m.addr_locked = m.addr_locked || addr != be32{};
                    binds_ok++;
                }
            } else if (op < 8) {
                // connect: an unbound socket is bound to a free port first;
                // an unlocked address becomes the route's source.
                sockaddr_in sin{};
                sin.sin_family = AF_INET;
                sin.sin_addr.s_addr = ip(127, 0, 0, 1);
                sin.sin_port = cpu_to_be16(9);
                bool was_bound = m.bound;
                // Uses the address left from an earlier bind, if there is one, because the
                // automatic bind keeps it.
                bool any_free = was_bound || model_any_free(m, m.addr);
                int r = kernel_connect(m.sock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), 0);
                if (!any_free) {
                    // The same shortage that gives -EADDRINUSE from bind is reported as -EAGAIN by
                    // connect.
                    ASSERT_EQ(r, -EAGAIN);
                    continue;
                }
                ASSERT_EQ(r, 0);
                if (!was_bound) {
                    unsigned got = m.sk->sk_num;
                    ASSERT_GE(int(got), low);
                    ASSERT_LE(int(got), high);
                    ASSERT_FALSE(model_port_blocked_for_choice(m, m.addr, got));
                    mark_bound(m, m.addr, got);
                }
                if (m.addr == be32{}) {
                    // The route's source (the address of the socket's
                    // device); the socket moves to its slot.
                    unsigned before = secondary_slot(m.addr, m.port);
                    m.addr = m.dev == link2.ifindex() ? second_link::address() : ip(127, 0, 0, 1);
                    // A move within the same slot keeps the place in the chain, so only a change
                    // of slot makes the socket the newest.
                    if (secondary_slot(m.addr, m.port) != before)
                        m.secondary_stamp = ++stamp;
                }
            } else if (op < 9) {
                // disconnect
                sockaddr unspec{};
                unspec.sa_family = AF_UNSPEC;
                ASSERT_EQ(kernel_connect(m.sock, &unspec, sizeof(unspec), 0), 0);
                // Disconnecting also drops the device binding, so from now on the socket can
                // conflict with sockets on any device.
                m.dev = 0;
                if (!m.addr_locked && m.addr != be32{}) {
                    unsigned before = secondary_slot(m.addr, m.port);
                    m.addr = be32{};
                    // Without a locked port the socket leaves the tables just below, so a new
                    // place in a chain would mean nothing.
                    if (m.bound && m.port_locked && secondary_slot(m.addr, m.port) != before)
                        m.secondary_stamp = ++stamp;
                }
                if (m.bound && !m.port_locked) {
                    m.bound = false;
                    m.port = 0;
                }
            } else {
                sock_release(m.sock);
                socks.erase(socks.begin() + long(i));
                // The closed socket has to be gone from the chains before they are counted.
                settle();
            }
            check_tables();
            // A fatal assertion in check_tables() returns only from there; without this test the
            // run would go on with a model that no longer fits.
            if (HasFatalFailure())
                return;
        }
        // The run exercised both answers and port choice.
        EXPECT_GT(binds_ok, 20);
        EXPECT_GT(binds_refused, 5);
        EXPECT_GT(choices, 5);
        EXPECT_GT(shortcut_checks, 5);
    }
};

TEST_F(PortModel, RandomOperationsOn128Slots)
{
    // Built once for all seeds, since the protocol can be registered only once at a time; each
    // seed starts from an empty table because the sockets are released in between.
    build(7);
    for (unsigned seed : {1u, 2u, 3u}) {
        run(7, seed, 1500);
        for (model_sock& m : socks)
            sock_release(m.sock);
        socks.clear();
        settle();
    }
}

TEST_F(PortModel, RandomOperationsOn256SlotsWithReservedPorts)
{
    build(8);
    // Static because the namespace keeps a pointer to it until TearDown() clears it, after the
    // test body has returned.
    static unsigned long reserved[65536 / (8 * sizeof(unsigned long))];
    // Reserves every third port from 41000, 22 of the 64. With 64-bit longs, 41000 is bit 40 of
    // word 640. The run also binds 41003 explicitly, which the reservation does not forbid.
    for (int p = low; p <= high; p += 3)
        reserved[unsigned(p) / (8 * sizeof(unsigned long))] |= 1ul << (unsigned(p) % (8 * sizeof(unsigned long)));
    init_net.ipv4.sysctl_local_reserved_ports = reserved;
    for (unsigned seed : {11u, 12u}) {
        run(8, seed, 1500);
        for (model_sock& m : socks)
            sock_release(m.sock);
        socks.clear();
        settle();
    }
}

TEST_F(PortModel, EphemeralPortsAreDistinctFromARandomStartAndAFullRangeFails)
{
    build(8);
    // Set after build(), which has already written the default range. These 300 ports on 256 slots
    // force some slots to serve more than one port.
    low = 42000;
    high = 42299;
    init_net.ipv4.ip_local_ports_range = u32(low) | (u32(high) << 16);
    std::map<unsigned, int> seen;
    unsigned first = 0;
    // Wildcard sockets without any reuse option cannot share, so 300 binds must use up the 300
    // ports exactly.
    for (int n = 0; n <= high - low; n++) {
        model_sock m{};
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 240, &m.sock), 0);
        m.sk = m.sock->sk;
        socks.push_back(m);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        ASSERT_EQ(kernel_bind(m.sock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0) << n;
        unsigned p = m.sk->sk_num;
        if (n == 0)
            first = p;
        ASSERT_GE(int(p), low);
        ASSERT_LE(int(p), high);
        // A missing entry starts at 0, so a nonzero value here means that the port was handed out
        // before.
        ASSERT_EQ(seen[p]++, 0) << "port " << p << " chosen twice";
    }
    model_sock extra{};
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 240, &extra.sock), 0);
    extra.sk = extra.sock->sk;
    socks.push_back(extra);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    EXPECT_EQ(kernel_bind(extra.sock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), -EADDRINUSE);
    // An explicit bind of a reserved or taken port is not a choice: taken.
    sin.sin_port = cpu_to_be16(u16(first));
    EXPECT_EQ(kernel_bind(extra.sock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), -EADDRINUSE);
    // The start is random: two fresh runs rarely begin at the same port.
    for (model_sock& m : socks)
        sock_release(m.sock);
    // Emptied because TearDown() would otherwise release the same sockets again.
    socks.clear();
    settle();
    std::map<unsigned, int> starts;
    for (int n = 0; n < 8; n++) {
        socket* s;
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 240, &s), 0);
        ASSERT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        sin.sin_port = be16{};
        ASSERT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), -EINVAL);
        starts[s->sk->sk_num]++;
        sock_release(s);
        settle();
        sin.sin_port = be16{};
    }
    EXPECT_GT(starts.size(), 1u);
}

TEST_F(PortModel, AReservedPortIsNeverChosenButCanBeBound)
{
    build(7);
    // Two ports with the lower one reserved leave 43001 as the only possible choice.
    low = 43000;
    high = 43001;
    init_net.ipv4.ip_local_ports_range = u32(low) | (u32(high) << 16);
    static unsigned long reserved[65536 / (8 * sizeof(unsigned long))];
    // With 64-bit longs this is bit 56 of word 671, since 671 * 64 + 56 = 43000.
    reserved[43000 / (8 * sizeof(unsigned long))] |= 1ul << (43000 % (8 * sizeof(unsigned long)));
    init_net.ipv4.sysctl_local_reserved_ports = reserved;
    socket* a;
    socket* b;
    socket* c;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 240, &a), 0);
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 240, &b), 0);
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 240, &c), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ASSERT_EQ(kernel_bind(a, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(a->sk->sk_num, 43001);
    // Port 43000 is still unused, but it is reserved, so the range counts as full.
    EXPECT_EQ(kernel_bind(b, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), -EADDRINUSE);
    sin.sin_port = cpu_to_be16(43000);
    EXPECT_EQ(kernel_bind(c, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // These sockets were not put into socks, so the test releases them itself, before TearDown()
    // frees the table.
    sock_release(a);
    sock_release(b);
    sock_release(c);
}

}  // namespace
}  // namespace inettest
