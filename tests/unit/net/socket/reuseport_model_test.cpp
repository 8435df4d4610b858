// SO_REUSEPORT groups against a model: random adds, detaches, stopped
// listeners and their return (to the same group or to a group of their
// own), incoming-CPU changes and connected members, with a fixed seed. After
// every step the group's two sections, its counts, its size and its id, and
// every socket's group pointer equal the model's, and the hash choice equals
// the model's. Runs cover growth past 128 members and the largest size,
// where adding drops the first closed member.
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <orvek/rcupdate.h>
#include <orvek/sock_reuseport.h>

#include "reuseport_support.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

enum class where { none, listening, closed, alone };

// The model of one group: listening members in slot order, closed members
// from the first closed slot to the end, the slot count, and for each socket
// its place.
struct model {
    std::vector<sock*> listening, closed;
    unsigned slots = REUSEPORT_INIT_SLOTS;
    std::vector<where> at;

    bool bound(const sock* sk) const { return sk->sk_incoming_cpu >= 0; }
    unsigned cpu_bound() const
    {
        unsigned n = 0;
        for (sock* s : listening)
            n += bound(s);
        for (sock* s : closed)
            n += bound(s);
        return n;
    }
    // Listening removal moves the last member into the hole.
    void drop_listening(sock* sk)
    {
        auto it = std::find(listening.begin(), listening.end(), sk);
        *it = listening.back();
        listening.pop_back();
    }
    // Closed removal moves the first closed member into the hole.
    void drop_closed(sock* sk)
    {
        auto it = std::find(closed.begin(), closed.end(), sk);
        *it = closed.front();
        closed.erase(closed.begin());
    }
    // Room for one more member; false when there is none.
    bool make_room(const std::vector<sock*>& socks)
    {
        if (listening.size() + closed.size() < slots)
            return true;
        if (2 * slots <= REUSEPORT_MAX_SLOTS) {
            slots *= 2;
            return true;
        }
        if (closed.empty())
            return false;
        sock* gone = closed.front();
        closed.erase(closed.begin());
        at[index_of(socks, gone)] = where::none;
        return true;
    }
    static size_t index_of(const std::vector<sock*>& socks, const sock* sk)
    {
        return size_t(std::find(socks.begin(), socks.end(), sk) - socks.begin());
    }
    // From (hash x n) >> 32, cyclically: a member not connected, on
    // processor 0 when any member is bound.
    sock* choose(u32 hash) const
    {
        size_t n = listening.size();
        if (!n)
            return nullptr;
        size_t start = size_t((u64(hash) * n) >> 32);
        const bool any_bound = cpu_bound() != 0;
        sock* first = nullptr;
        for (size_t k = 0; k < n; ++k) {
            sock* s = listening[(start + k) % n];
            if (s->sk_state == TCP_ESTABLISHED)
                continue;
            if (!any_bound || s->sk_incoming_cpu == 0)
                return s;
            if (!first)
                first = s;
        }
        return first;
    }
};

struct run_case {
    const char* name;
    size_t sockets;   // sockets besides the anchor
    size_t prefill;   // of them, added in order before the random steps
    size_t window;    // the random steps pick among the last this many
    unsigned steps;
    unsigned full_check_every;
    u32 seed;
};

class ReuseportModel : public SockTest, public ::testing::WithParamInterface<run_case> {};

TEST_P(ReuseportModel, RandomStepsMatchTheModel)
{
    const run_case& c = GetParam();
    const size_t n = c.sockets + 1;
    std::unique_ptr<sock[]> store(new sock[n]());
    std::vector<sock*> socks(n);
    for (size_t i = 0; i < n; ++i) {
        sock* s = &store[i];
        s->sk_incoming_cpu = -1;
        s->sk_state = TCP_CLOSE;
        s->sk_protocol = 6;
        s->sk_net = &init_net;
        refcount_set(&s->sk_refcnt, 1);
        socks[i] = s;
    }
    init_net.ipv4.sysctl_tcp_migrate_req = 1;
    // The anchor stays listening in the group throughout.
    sock* anchor = socks[0];
    ASSERT_EQ(reuseport_alloc(anchor, false), 0);
    const unsigned id = group(anchor)->reuse_group_id;
    model m;
    m.at.assign(n, where::none);
    m.at[0] = where::listening;
    m.listening.push_back(anchor);

    auto check = [&](bool full, unsigned step) {
        sock_reuseport* g = group(anchor);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->reuse_group_id, id) << step;
        ASSERT_EQ(g->slot_count, m.slots) << step;
        ASSERT_EQ(g->nr_listening, m.listening.size()) << step;
        ASSERT_EQ(g->nr_closed, m.closed.size()) << step;
        ASSERT_EQ(g->nr_cpu_bound, m.cpu_bound()) << step;
        if (!full)
            return;
        for (size_t k = 0; k < m.listening.size(); ++k)
            ASSERT_EQ(g->members[k], m.listening[k]) << step << " listening " << k;
        size_t first = g->slot_count - m.closed.size();
        for (size_t k = 0; k < m.closed.size(); ++k)
            ASSERT_EQ(g->members[first + k], m.closed[k]) << step << " closed " << k;
        for (size_t i = 0; i < n; ++i) {
            sock_reuseport* own = group(socks[i]);
            switch (m.at[i]) {
            case where::none:
                ASSERT_EQ(own, nullptr) << step << " socket " << i;
                break;
            case where::listening:
            case where::closed:
                ASSERT_EQ(own, g) << step << " socket " << i;
                break;
            case where::alone:
                ASSERT_NE(own, nullptr) << step << " socket " << i;
                ASSERT_NE(own, g) << step << " socket " << i;
                ASSERT_EQ(own->nr_listening, 1u) << step << " socket " << i;
                ASSERT_EQ(own->nr_closed, 0u) << step << " socket " << i;
                ASSERT_EQ(own->members[0], socks[i]) << step << " socket " << i;
                ASSERT_EQ(own->nr_cpu_bound, m.bound(socks[i]) ? 1u : 0u) << step << " socket " << i;
                break;
            }
        }
    };

    // Adding the prefill in order: the group doubles each time it is full,
    // keeping its id.
    for (size_t i = 1; i <= c.prefill; ++i) {
        ASSERT_TRUE(m.make_room(socks));
        ASSERT_EQ(reuseport_add_sock(socks[i], anchor, false), 0) << i;
        m.listening.push_back(socks[i]);
        m.at[i] = where::listening;
        ASSERT_NO_FATAL_FAILURE(check(false, 0));
    }
    ASSERT_NO_FATAL_FAILURE(check(true, 0));

    std::mt19937 rng(c.seed);
    unsigned dropped = 0, refused = 0;
    for (unsigned step = 1; step <= c.steps; ++step) {
        size_t i = 1 + c.sockets - c.window + rng() % c.window;
        sock* s = socks[i];
        switch (rng() % 7) {
        case 0:
        case 1: {  // bind / listen: join the anchor's group
            where w = m.at[i];
            // A listening member is hashed already: it does not join again.
            if (w == where::listening)
                break;
            if (w == where::closed) {
                // Back to the listening section of its own group.
                ASSERT_EQ(reuseport_add_sock(s, anchor, false), 0) << step;
                m.drop_closed(s);
                m.listening.push_back(s);
                m.at[i] = where::listening;
                break;
            }
            size_t closed_before = m.closed.size();
            bool room = m.make_room(socks);
            int err = reuseport_add_sock(s, anchor, false);
            if (!room) {
                ASSERT_EQ(err, -ENOMEM) << step;
                ++refused;
                break;
            }
            ASSERT_EQ(err, 0) << step;
            dropped += m.closed.size() != closed_before;
            m.listening.push_back(s);
            m.at[i] = where::listening;
            break;
        }
        case 2:  // close
            reuseport_detach_sock(s);
            if (m.at[i] == where::listening)
                m.drop_listening(s);
            else if (m.at[i] == where::closed)
                m.drop_closed(s);
            m.at[i] = where::none;
            break;
        case 3:  // stop listening: kept, closed
            if (m.at[i] != where::listening)
                break;
            reuseport_stop_listen_sock(s);
            m.drop_listening(s);
            m.closed.insert(m.closed.begin(), s);
            m.at[i] = where::closed;
            break;
        case 4:  // a stopped listener listens again on its own
            if (m.at[i] != where::closed)
                break;
            ASSERT_EQ(reuseport_alloc(s, rng() & 1), 0) << step;
            m.drop_closed(s);
            m.at[i] = where::alone;
            break;
        case 5: {  // incoming CPU: unset, this processor or another
            static const int cpus[] = {-1, 0, 1};
            reuseport_update_incoming_cpu(s, cpus[rng() % 3]);
            break;
        }
        case 6:  // connected or not
            s->sk_state = (rng() & 1) ? TCP_ESTABLISHED : TCP_CLOSE;
            break;
        }
        bool full = c.full_check_every <= 1 || step % c.full_check_every == 0;
        ASSERT_NO_FATAL_FAILURE(check(full, step));
        u32 hash = u32(rng());
        ASSERT_EQ(reuseport_select_sock(anchor, hash, nullptr, 0), m.choose(hash)) << step << " hash " << hash;
    }
    ASSERT_NO_FATAL_FAILURE(check(true, c.steps));
    // The runs reach what they are meant to cover.
    if (c.prefill + 1 >= REUSEPORT_MAX_SLOTS) {
        EXPECT_EQ(m.slots, REUSEPORT_MAX_SLOTS);
        EXPECT_GT(dropped + refused, 0u);
    } else if (c.prefill + 1 >= REUSEPORT_INIT_SLOTS) {
        EXPECT_GT(m.slots, REUSEPORT_INIT_SLOTS);
    }

    init_net.ipv4.sysctl_tcp_migrate_req = 0;
    for (sock* s : socks)
        reuseport_detach_sock(s);
    synchronize_rcu();
}

const run_case runs[] = {
    // Around the first growth: 127 members and 200 sockets to move.
    {"PastTheFirstGrowth", 200, 127, 200, 20000, 1, 0x5eed1u},
    // A few members only: sections emptied and refilled often.
    {"SmallGroup", 12, 0, 12, 5000, 1, 0x5eed2u},
    // At the largest size, adding needs a closed member to drop; the steps
    // move the last 64 members and 64 sockets outside.
    {"AtTheLargestSize", REUSEPORT_MAX_SLOTS + 64, REUSEPORT_MAX_SLOTS - 1, 128, 3000, 500, 0x5eed3u},
};

INSTANTIATE_TEST_SUITE_P(Runs, ReuseportModel, ::testing::ValuesIn(runs),
                         [](const ::testing::TestParamInfo<run_case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace socktest
