// The neighbour engine on a test family and the test NIC: the resolution
// state machine in virtual time, neigh_update's rules, the output paths and
// the header cache, device flushes, the collections and hash growth, and a
// model check of the table against a map.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "neigh_support.h"

#include <orvek/arp.h>
#include <orvek/err.h>
#include <orvek/inetdevice.h>
#include <orvek/errno.h>
#include <orvek/netlink.h>
#include <orvek/seq_file.h>
#include <orvek/sysctl.h>

using namespace orvek;
using namespace neightest;

namespace {

const u8 mac_a[6] = {0x02, 0xaa, 0, 0, 0, 0x0a};
const u8 mac_b[6] = {0x02, 0xbb, 0, 0, 0, 0x0b};

// Returns the entry with a reference that the caller must give back with neigh_release(). The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
neighbour* make(nic& n, unsigned i)
{
    u32 k = key_of(i);
    neighbour* e = neigh_create(&tf_table, &k, n.dev);
    EXPECT_FALSE(IS_ERR(e));
    return e;
}

// Brings a new entry to a state through an administrative update.
void prepare(neighbour* e, u8 state)
{
    // A new entry is already unset, so that state needs no update. Other states are entered with
    // mac_a, which is why later checks read mac_a as "address kept". A failing ASSERT here leaves
    // this helper, not the calling test.
    if (state != NUD_UNSET) {
        ASSERT_EQ(neigh_update(e, mac_a, state, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
    }
}

// ---- The state machine ----

enum class ev_kind { send, use, confirm };
// One action in a row of the table below. The time counts ticks from the start of the row, not
// from the previous event, so the events of a row must be listed in ascending order.
struct event {
    long at;
    ev_kind kind;
};

// R = 20 ticks between solicitations, 30 in WAITING. An expected probe
// time is given as the sum of the timer intervals before it and the number
// of timer runs it took: each run lands `lag` ticks after the instant it
// was armed for (the timer wheel's own delay, measured once).
constexpr int R = 20;
constexpr int DELAY = 30;

// With a lag of 1, {2 * R, 2} means tick 40 + 2 = 42; with a lag of 0 it means tick 40.
struct probe_at {
    long ticks;
    int timer_runs;
};

// One row: probe settings, a starting state, timed events, and what must be seen at run_until. In
// the first row the probes go out at 0, 20 and 40, the entry gives up at 60 and is examined at 70;
// the second row stops at 59 and must still find it resolving.
const struct transition_case_t {
    const char* name;
    // Probe budgets. A resolving entry spends mcast: 3 gives three probes, 1 gives one. A probing
    // entry spends ucast plus resolicit: the row with 2 and 1 sends three probes, at 30, 50 and
    // 70, just like the row with 3 and 0.
    int ucast, mcast, app, resolicit;
    int reach;
    u8 start;
    std::vector<event> events;
    long run_until;
    u8 want_state;
    std::vector<probe_at> want_probes;
    // Packets handed to error_report, which happens to those still queued when resolution fails. A
    // packet sent from an aged entry leaves at once, so it counts under want_wire and is not
    // reported when the later probes fail.
    size_t want_errors;
    size_t want_wire;
    int want_netevents;
} transitions[] = {
    {"unset: probes at 0, R and 2R, unreachable at 3R with the queue reported",
     3, 3, 0, 0, 3000, NUD_UNSET, {{0, ev_kind::send}}, 3 * R + 10, NUD_UNREACHABLE,
     {{0, 0}, {R, 1}, {2 * R, 2}}, 1, 0, 1},
    {"unset: still resolving just before 3R",
     3, 3, 0, 0, 3000, NUD_UNSET, {{0, ev_kind::send}}, 3 * R - 1, NUD_RESOLVING, {{0, 0}, {R, 1}, {2 * R, 2}}, 0, 0,
     0},
    {"unset without solicitations: unreachable at once, packet dropped",
     0, 0, 0, 0, 3000, NUD_UNSET, {{0, ev_kind::send}}, 10, NUD_UNREACHABLE, {}, 0, 0, 0},
    {"unreachable sent to again: a new round of probes",
     3, 1, 0, 0, 3000, NUD_UNREACHABLE, {{0, ev_kind::send}}, R + 10, NUD_UNREACHABLE, {{0, 0}}, 1, 0, 1},
    {"aged used: waiting, sent at once; confirmed in time: confirmed at the timer without probes",
     3, 3, 0, 0, 50, NUD_AGED, {{0, ev_kind::send}, {10, ev_kind::confirm}}, DELAY + 5, NUD_CONFIRMED, {}, 0, 1, 1},
    {"aged used, never confirmed: unicast probes from the delay on, then unreachable",
     3, 3, 0, 0, 50, NUD_AGED, {{0, ev_kind::send}}, DELAY + 3 * R + 10, NUD_UNREACHABLE,
     {{DELAY, 1}, {DELAY + R, 2}, {DELAY + 2 * R, 3}}, 0, 1, 2},
    {"confirmed unused: aged after the reachable time",
     3, 3, 0, 0, 50, NUD_CONFIRMED, {}, 60, NUD_AGED, {}, 0, 0, 1},
    {"confirmed, still within the reachable time",
     3, 3, 0, 0, 50, NUD_CONFIRMED, {}, 45, NUD_CONFIRMED, {}, 0, 0, 0},
    {"confirmed used late: waiting, then probing",
     3, 3, 0, 0, 50, NUD_CONFIRMED, {{40, ev_kind::use}}, 95, NUD_PROBING, {{50 + DELAY, 2}}, 0, 0, 1},
    {"probing counts mcast_resolicit in its budget",
     2, 3, 0, 1, 50, NUD_AGED, {{0, ev_kind::send}}, DELAY + 3 * R + 10, NUD_UNREACHABLE,
     {{DELAY, 1}, {DELAY + R, 2}, {DELAY + 2 * R, 3}}, 0, 1, 2},
    {"permanent: no timer, sent at once",
     3, 3, 0, 0, 50, NUD_PERMANENT, {{0, ev_kind::send}}, 40, NUD_PERMANENT, {}, 0, 1, 0},
};

int timer_fired_at;
void lag_timer_fn(timer*) { timer_fired_at = int(jiffies); }

// How many ticks after its expiry a timer runs on this platform.
long timer_lag()
{
    // The timer lives on the stack, so timer_delete_sync() must come before the return: it also
    // waits for a handler that is still running.
    timer t;
    timer_setup(&t, lag_timer_fn, 0);
    // Armed 5 ticks ahead and given 10 ticks to fire, so the handler has recorded its time before
    // the difference is taken.
    unsigned long armed = jiffies + 5;
    mod_timer(&t, armed);
    run_ticks(10);
    timer_delete_sync(&t);
    return long(unsigned(timer_fired_at) - armed);
}

// Plays each row on a fresh NIC and compares the state, the probe times, the reported packets, the
// notifications and the frames sent.
TEST_F(NeighTest, TransitionTable)
{
    long lag = timer_lag();
    ASSERT_GE(lag, 0);
    // The table leaves little slack: a row that ends at DELAY + 5 gives its timer five ticks to
    // act. A larger lag would make the rows wrong rather than the engine.
    ASSERT_LE(lag, 1);
    for (const auto& c : transitions) {
        SCOPED_TRACE(c.name);
        // Destroying the NIC at the end of the row flushes its entries, so the next row can use
        // key 1 again and get a new entry.
        nic n;
        reset_defaults();
        neigh_parms* p = &tf_table.defaults;
        p->values[NEIGH_VAR_UCAST_SOLICIT] = c.ucast;
        p->values[NEIGH_VAR_MCAST_SOLICIT] = c.mcast;
        p->values[NEIGH_VAR_APP_SOLICIT] = c.app;
        p->values[NEIGH_VAR_MCAST_RESOLICIT] = c.resolicit;
        p->values[NEIGH_VAR_RETRANS_TIME] = R;
        p->values[NEIGH_VAR_DELAY_PROBE_TIME] = DELAY;
        // Set directly, because the value normally derived from the base reachable time is random
        // and the rows need exact instants.
        p->reachable_jiffies = c.reach;
        // wire() lets eight ticks of virtual time pass, so this first count is taken before the
        // entry exists and before t0 is set.
        size_t wire0 = n.wire().size();
        neighbour* e = make(n, 1);
        ASSERT_NE(e, nullptr);
        if (c.start == NUD_UNREACHABLE) {
            // Resolution that already failed once.
            ASSERT_EQ(neigh_update(e, nullptr, NUD_UNREACHABLE, NEIGH_UPD_ADMIN, 0), 0);
        } else {
            prepare(e, c.start);
        }
        // Drops what the preparation logged, such as the notification of its own update, and makes
        // this instant tick 0 for the probe times.
        flog = {};
        flog.t0 = jiffies;
        long now = 0;
        for (const event& ev : c.events) {
            // Event times are absolute within the row, so the wait is the difference: events at 0
            // and 10 wait 0 and then 10 ticks.
            run_ticks(ev.at - now);
            now = ev.at;
            if (ev.kind == ev_kind::send)
                neigh_send_via(e, packet(n.dev), true);
            else if (ev.kind == ev_kind::use)
                neigh_use_entry(e, nullptr, true);
            else
                neigh_confirm(e);
        }
        run_ticks(c.run_until - now);
        EXPECT_EQ(e->state, c.want_state);
        std::vector<unsigned long> want_probes;
        for (const probe_at& p : c.want_probes)
            want_probes.push_back(unsigned(p.ticks + p.timer_runs * lag));
        // Comparing whole vectors checks the number of probes as well as the tick of each one.
        EXPECT_EQ(flog.solicits, want_probes);
        EXPECT_EQ(flog.errors.size(), c.want_errors);
        EXPECT_EQ(flog.netevents, c.want_netevents);
        // Kept last among the checks, because wire() advances time by another eight ticks, in
        // which a timer could change the state or log a probe.
        EXPECT_EQ(n.wire().size() - wire0, c.want_wire);
        neigh_release(e);
    }
}

// Three packets of 1000 bytes meet a limit of 2500. The third would bring the queue to 3000, so
// the oldest is dropped and 2000 bytes remain.
TEST_F(NeighTest, QueueKeepsTheNewestWithinItsBytes)
{
    nic n;
    tf_table.defaults.values[NEIGH_VAR_QUEUE_LEN_BYTES] = 2500;
    neighbour* e = make(n, 2);
    // The table's counters run on from test to test, so the difference is what counts.
    unsigned long discards = tf_table.counters->unresolved_discards;
    for (int i = 0; i < 3; i++) {
        sk_buff* skb = packet(n.dev, 10 + i);
        // The limit is charged with truesize, not with the packet's length; fixing it at 1000
        // makes the sum independent of the allocator. The lengths 10, 11 and 12 tell the packets
        // apart on the wire.
        skb->truesize = 1000;
        EXPECT_EQ(neigh_use_entry(e, skb, true), 1);  // queued, not sent
    }
    EXPECT_EQ(e->state, NUD_RESOLVING);
    EXPECT_EQ(skb_queue_len(&e->pending), 2u);
    EXPECT_EQ(e->queue_bytes, 2000u);
    EXPECT_EQ(tf_table.counters->unresolved_discards - discards, 1u);
    // The answer arrives: the two kept packets go out in order, framed to it.
    ASSERT_EQ(neigh_update(e, mac_b, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE, 0), 0);
    ASSERT_EQ(n.wire().size(), 2u);
    for (int i = 0; i < 2; i++) {
        const auto& f = n.wire()[size_t(i)];
        // Length 10 was the packet dropped, so the frames carry 11 and then 12 bytes behind the
        // 14-byte Ethernet header.
        ASSERT_EQ(f.size(), 14u + 11 + unsigned(i));
        EXPECT_EQ(0, std::memcmp(f.data(), mac_b, 6));
        EXPECT_EQ(0, std::memcmp(f.data() + 6, nic_mac, 6));
        EXPECT_EQ(f[12], 0x08);
        EXPECT_EQ(f[13], 0x00);
    }
    EXPECT_EQ(skb_queue_len(&e->pending), 0u);
    EXPECT_EQ(e->queue_bytes, 0u);
    // A confirmed entry switches to the output function that no longer has to resolve anything.
    EXPECT_EQ(e->output_fn, neigh_connected_output);
    neigh_release(e);
}

// ---- neigh_update's rules ----

struct update_case {
    const char* name;
    // Reached through prepare(), so an entry that starts with an address holds mac_a.
    u8 start;
    u8 state;
    u32 flags;
    const u8* addr;
    // 0 does not mean that something changed: the first row returns 0 and leaves both the state
    // and the address alone.
    int want_result;
    u8 want_state;
    // Null means the stored address is not compared, either because there never was one or because
    // the final state has no valid one.
    const u8* want_addr;
};

// The rows come in groups: when a new address is accepted, when a state may be downgraded, which
// entries need an administrative update, and what happens when no address is given. An address
// refused under weak override still has an effect on a confirmed entry, which becomes aged; an
// already aged one stays as it is.
const update_case updates[] = {
    {"a different address without override changes nothing", NUD_CONFIRMED, NUD_CONFIRMED, 0, mac_b, 0,
     NUD_CONFIRMED, mac_a},
    {"override replaces the address", NUD_CONFIRMED, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE, mac_b, 0, NUD_CONFIRMED, mac_b},
    {"weak override ages the entry and keeps the address", NUD_CONFIRMED, NUD_CONFIRMED, NEIGH_UPD_WEAK_OVERRIDE,
     mac_b, 0, NUD_AGED, mac_a},
    {"weak override on an aged entry changes nothing", NUD_AGED, NUD_CONFIRMED, NEIGH_UPD_WEAK_OVERRIDE, mac_b, 0,
     NUD_AGED, mac_a},
    {"aged with the same address does not downgrade", NUD_CONFIRMED, NUD_AGED, 0, mac_a, 0, NUD_CONFIRMED, mac_a},
    {"an administrative aged does downgrade", NUD_CONFIRMED, NUD_AGED, NEIGH_UPD_ADMIN, mac_a, 0, NUD_AGED, mac_a},
    {"a permanent entry ignores updates that are not administrative", NUD_PERMANENT, NUD_CONFIRMED,
     NEIGH_UPD_OVERRIDE, mac_b, -EPERM, NUD_PERMANENT, mac_a},
    {"an administrative update reaches a permanent entry", NUD_PERMANENT, NUD_CONFIRMED,
     NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, mac_b, 0, NUD_CONFIRMED, mac_b},
    {"a no-resolve entry is protected too", NUD_NO_RESOLVE, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE, mac_b, -EPERM,
     NUD_NO_RESOLVE, mac_a},
    {"no address for an unresolved entry", NUD_UNSET, NUD_CONFIRMED, NEIGH_UPD_ADMIN, nullptr, -EINVAL, NUD_UNSET,
     nullptr},
    {"no address keeps a usable entry's address", NUD_AGED, NUD_CONFIRMED, 0, nullptr, 0, NUD_CONFIRMED, mac_a},
    {"a state without a valid address", NUD_CONFIRMED, NUD_UNREACHABLE, 0, nullptr, 0, NUD_UNREACHABLE, nullptr},
};

TEST_F(NeighTest, UpdateRules)
{
    nic n;
    for (const update_case& c : updates) {
        SCOPED_TRACE(c.name);
        neighbour* e = make(n, 3);
        prepare(e, c.start);
        netlink_ext_ack extack{};
        EXPECT_EQ(__neigh_update(e, c.addr, c.state, c.flags, 0, &extack), c.want_result);
        EXPECT_EQ(e->state, c.want_state);
        if (c.want_addr) {
            EXPECT_EQ(0, std::memcmp(e->ha, c.want_addr, 6));
        }
        if (c.want_result == -EINVAL) {
            EXPECT_STREQ(extack._msg, "No link layer address given");
        }
        // Back to a fresh entry for the next case.
        neigh_release(e);
        // The same key is used for every row. Without the flush the next make() would find this
        // entry still in the table, with the state and address this row left in it.
        neigh_ifdown(&tf_table, n.dev);
    }
}

TEST_F(NeighTest, UpdateOfADeadEntryIsRefused)
{
    nic n;
    // The reference from make() keeps the entry's memory valid after the flush has taken it out of
    // the table. The administrative flag does not help: a dead entry refuses that update as well.
    neighbour* e = make(n, 4);
    neigh_ifdown(&tf_table, n.dev);
    netlink_ext_ack extack{};
    EXPECT_EQ(__neigh_update(e, mac_a, NUD_CONFIRMED, NEIGH_UPD_ADMIN, 0, &extack), -EPERM);
    EXPECT_STREQ(extack._msg, "Neighbor entry is now dead");
    neigh_release(e);
}

TEST_F(NeighTest, RouterFlagFollowsTheUpdateWhenAllowed)
{
    nic n;
    neighbour* e = make(n, 5);
    prepare(e, NUD_CONFIRMED);
    // The two flags play different parts: OVERRIDE_ROUTER allows the router mark to be changed,
    // and ROUTER is the value it changes to. Leaving ROUTER out while allowing the change
    // therefore clears the mark, as the last update does.
    EXPECT_EQ(neigh_update(e, mac_a, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE_ROUTER | NEIGH_UPD_ROUTER, 0), 0);
    EXPECT_TRUE(e->ntf_flags & NTF_IS_ROUTER);
    // A changed address without override also keeps the router flag.
    EXPECT_EQ(neigh_update(e, mac_b, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE_ROUTER, 0), 0);
    EXPECT_TRUE(e->ntf_flags & NTF_IS_ROUTER);
    EXPECT_EQ(neigh_update(e, mac_a, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE_ROUTER, 0), 0);
    EXPECT_FALSE(e->ntf_flags & NTF_IS_ROUTER);
    neigh_release(e);
}

// ---- Output ----

TEST_F(NeighTest, HeaderCacheFramesAndFollowsTheAddress)
{
    nic n;
    neighbour* e = make(n, 6);
    // An aged entry has an address but no cached header yet. The first output builds the 14-byte
    // header and keeps it, and the sends after it can use the copy.
    prepare(e, NUD_AGED);
    EXPECT_EQ(e->header_cache.hh_len, 0u);
    EXPECT_EQ(neigh_resolve_output(e, packet(n.dev, 20)), 0);
    ASSERT_EQ(e->header_cache.hh_len, 14u);
    ASSERT_EQ(neigh_update(e, mac_a, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE, 0), 0);
    EXPECT_EQ(neigh_send_via(e, packet(n.dev, 20), false), 0);
    // The cached header must be rewritten along with the address; if it were not, the third frame
    // would still go to mac_a.
    ASSERT_EQ(neigh_update(e, mac_b, NUD_CONFIRMED, NEIGH_UPD_OVERRIDE, 0), 0);
    EXPECT_EQ(neigh_send_via(e, packet(n.dev, 20), false), 0);
    ASSERT_EQ(n.wire().size(), 3u);
    const u8* want[] = {mac_a, mac_a, mac_b};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const auto& f = n.wire()[i];
        // 14 bytes of header and 20 of payload; byte 14 is then the first payload byte, filled
        // with 0xab by packet().
        ASSERT_EQ(f.size(), 34u);
        EXPECT_EQ(0, std::memcmp(f.data(), want[i], 6));
        EXPECT_EQ(0, std::memcmp(f.data() + 6, nic_mac, 6));
        EXPECT_EQ(f[12], 0x08);
        EXPECT_EQ(f[14], 0xab);
    }
    neigh_release(e);
}

// A flush cannot free an entry that somebody still holds, so it leaves it in a harmless state:
// dead, its queue emptied, further packets refused. What the state becomes depends on whether the
// entry had a usable address.
TEST_F(NeighTest, FlushWhileHeldDiscardsWithNetdown)
{
    nic n;
    neighbour* e = make(n, 7);
    neigh_send_via(e, packet(n.dev), true);  // resolving, one queued
    ASSERT_EQ(e->state, NUD_RESOLVING);
    neigh_ifdown(&tf_table, n.dev);
    EXPECT_TRUE(e->is_dead);
    EXPECT_EQ(e->state, NUD_UNSET);
    EXPECT_EQ(skb_queue_len(&e->pending), 0u);
    EXPECT_EQ(neigh_send_via(e, packet(n.dev), true), -ENETDOWN);
    // Reading e->key is possible after the flush because the test still holds its reference.
    EXPECT_EQ(neigh_lookup(&tf_table, e->key, n.dev), nullptr);
    // A usable entry becomes NO_RESOLVE.
    neighbour* f = make(n, 8);
    prepare(f, NUD_CONFIRMED);
    // A change of the device's address flushes like a shutdown does, and the confirmed entry's
    // output now goes to the blackhole function.
    neigh_changeaddr(&tf_table, n.dev);
    EXPECT_EQ(f->state, NUD_NO_RESOLVE);
    EXPECT_EQ(f->output_fn, neigh_blackhole);
    neigh_release(f);
    neigh_release(e);
}

TEST_F(NeighTest, CarrierLossSparesPermanentEntriesIfdownDoesNot)
{
    nic n;
    neighbour* perm = make(n, 9);
    prepare(perm, NUD_PERMANENT);
    neighbour* other = make(n, 10);
    prepare(other, NUD_CONFIRMED);
    // Both references go back before the carrier loss, so that what survives does so because of
    // its state and not because the test holds it.
    neigh_release(perm);
    neigh_release(other);
    neigh_carrier_down(&tf_table, n.dev);
    u32 k9 = key_of(9), k10 = key_of(10);
    neighbour* got = neigh_lookup(&tf_table, &k9, n.dev);
    ASSERT_NE(got, nullptr);
    // The reference from the lookup is returned before the shutdown below, which is expected to
    // remove the permanent entry too.
    neigh_release(got);
    EXPECT_EQ(neigh_lookup(&tf_table, &k10, n.dev), nullptr);
    neigh_ifdown(&tf_table, n.dev);
    EXPECT_EQ(neigh_lookup(&tf_table, &k9, n.dev), nullptr);
}

// Counts frees of packets whose destructor is count_free; a packet without it goes uncounted, so a
// test sees just the packet it marked.
int freed_by_destructor;
void count_free(sk_buff*) { freed_by_destructor++; }

TEST_F(NeighTest, XmitByTableIndex)
{
    nic n;
    freed_by_destructor = 0;
    sk_buff* skb = packet(n.dev);
    skb->destructor = count_free;
    // The three failing calls return the same error but treat the packet differently. The first
    // two leave it with the caller, which is why the same skb can be passed again; the third frees
    // it, so it must not be touched afterwards.
    EXPECT_EQ(neigh_xmit(5, n.dev, mac_a, skb), -EAFNOSUPPORT);
    EXPECT_EQ(freed_by_destructor, 0);  // still the caller's
    EXPECT_EQ(neigh_xmit(-1, n.dev, mac_a, skb), -EAFNOSUPPORT);
    EXPECT_EQ(freed_by_destructor, 0);
    EXPECT_EQ(neigh_xmit(2, n.dev, mac_a, skb), -EAFNOSUPPORT);
    EXPECT_EQ(freed_by_destructor, 1);
    // A link-layer address is framed directly.
    EXPECT_EQ(neigh_xmit(NEIGH_TBL_LINK, n.dev, mac_b, packet(n.dev, 30)), 0);
    ASSERT_EQ(n.wire().size(), 1u);
    EXPECT_EQ(0, std::memcmp(n.wire()[0].data(), mac_b, 6));
    // Through the table: the entry is created without a reference and starts
    // resolving with the packet queued.
    u32 k = key_of(11);
    // Starts the log afresh, so the single solicitation expected below belongs to the entry that
    // neigh_xmit() creates.
    flog = {};
    flog.t0 = jiffies;
    EXPECT_EQ(neigh_xmit(SLOT, n.dev, &k, packet(n.dev)), 0);
    neighbour* e = neigh_lookup(&tf_table, &k, n.dev);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, NUD_RESOLVING);
    EXPECT_EQ(refcount_read(&e->refs), 3);  // table, timer, ours
    EXPECT_EQ(flog.solicits.size(), 1u);
    neigh_release(e);
}

TEST_F(NeighTest, SetProbeOnceGivesOneLastRound)
{
    nic n;
    neighbour* e = make(n, 12);
    ASSERT_EQ(neigh_update(e, nullptr, NUD_UNREACHABLE, NEIGH_UPD_ADMIN, 0), 0);
    flog = {};
    flog.t0 = jiffies;
    // The state change is made with the entry's lock held for writing. The bottom-half variant
    // also keeps timers, which run in softirq context, from working on the entry on this CPU
    // meanwhile.
    write_lock_bh(&e->entry_lock);
    __neigh_set_probe_once(e);
    write_unlock_bh(&e->entry_lock);
    EXPECT_EQ(e->state, NUD_RESOLVING);
    // Long enough for the timer started by the call above to fire and give up.
    run_ticks(110);
    // The budget was already spent: given up again without a probe.
    EXPECT_EQ(e->state, NUD_UNREACHABLE);
    EXPECT_TRUE(flog.solicits.empty());
    neigh_release(e);
}

// ---- Collections and growth ----

TEST_F(NeighTest, FullTableRefusesUnlessSomethingCanGo)
{
    nic n;
    // With both limits at 4, four entries fill the table. The test holds a reference to each of
    // them, so a collection finds nothing to remove and the fifth creation fails.
    tf_table.gc_thresh2 = 4;
    tf_table.gc_thresh3 = 4;
    std::vector<neighbour*> held;
    for (unsigned i = 0; i < 4; i++)
        held.push_back(make(n, 20 + i));
    unsigned long fulls = tf_table.counters->table_fulls;
    u32 k = key_of(30);
    // The error comes back encoded in the pointer, so there is nothing to release. The last
    // argument asks for a reference for the caller, returned further down once creation succeeds.
    neighbour* e = __neigh_create(&tf_table, &k, n.dev, true);
    EXPECT_EQ(PTR_ERR(e), -ENOBUFS);
    EXPECT_EQ(tf_table.counters->table_fulls - fulls, 1u);
    // The refused creation must undo its own count, or the table would stay full for good.
    EXPECT_EQ(atomic_read(&tf_table.gc_count), 4);
    // One unreachable entry that only the table holds can go.
    ASSERT_EQ(neigh_update(held[0], nullptr, NUD_UNREACHABLE, NEIGH_UPD_ADMIN, 0), 0);
    neigh_release(held[0]);
    // The collection removes held[0] and the new entry takes its place: one out, one in. Key 20,
    // which belonged to held[0], is then no longer found.
    e = __neigh_create(&tf_table, &k, n.dev, true);
    ASSERT_FALSE(IS_ERR(e));
    u32 k0 = key_of(20);
    EXPECT_EQ(neigh_lookup(&tf_table, &k0, n.dev), nullptr);
    neigh_release(e);
    // Starts at 1 because the reference to held[0] has already been returned.
    for (size_t i = 1; i < held.size(); i++)
        neigh_release(held[i]);
}

TEST_F(NeighTest, BetweenThresholdsTheForcedCollectionWaitsFiveSeconds)
{
    nic n;
    tf_table.gc_thresh2 = 2;
    tf_table.gc_thresh3 = 100;
    std::vector<neighbour*> held;
    for (unsigned i = 0; i < 2; i++)
        held.push_back(make(n, 40 + i));
    // Starts the wait now, whatever earlier tests did, so the next creation falls inside it.
    tf_table.last_forced_gc = jiffies;
    unsigned long runs = tf_table.counters->forced_gc_runs;
    held.push_back(make(n, 42));  // within 5 s of the last run: none
    EXPECT_EQ(tf_table.counters->forced_gc_runs, runs);
    // Five seconds are 500 ticks at 100 ticks a second; the extra tick puts the next creation past
    // the limit.
    run_ticks(501);
    held.push_back(make(n, 43));  // one run, nothing removed, created anyway
    EXPECT_EQ(tf_table.counters->forced_gc_runs, runs + 1);
    EXPECT_EQ(held.back()->is_dead, 0);
    held.push_back(make(n, 44));  // the completed walk restarted the wait
    EXPECT_EQ(tf_table.counters->forced_gc_runs, runs + 1);
    for (neighbour* e : held)
        neigh_release(e);
}

TEST_F(NeighTest, NinthEntryDoublesTheChains)
{
    nic n;
    // The number of entries decides when the table grows, so it must begin at zero. Unlinked
    // entries are freed after a grace period, and settle() waits for that before the count is
    // read.
    neigh_ifdown(&tf_table, nullptr);
    settle();
    ASSERT_EQ(atomic_read(&tf_table.entry_count), 0);
    unsigned shift = tf_table.hash_set->shift;
    unsigned long grows = tf_table.counters->hash_grows;
    // Fills the table to one entry per chain, which does not grow it yet. With a shift of 3 that
    // is 8 entries and the ninth brings the shift to 4; reading the shift first keeps the test
    // right if the table has already grown.
    for (unsigned i = 0; i < (1u << shift); i++)
        neigh_release(make(n, 50 + i));
    EXPECT_EQ(tf_table.hash_set->shift, shift);
    neigh_release(make(n, 50 + (1u << shift)));
    EXPECT_EQ(tf_table.hash_set->shift, shift + 1);
    EXPECT_EQ(tf_table.counters->hash_grows - grows, 1u);
    // The variable still holds the old shift, so the inclusive bound covers the entry that caused
    // the growth. A key that was not carried over to the new chains would show up here as a failed
    // lookup.
    for (unsigned i = 0; i <= (1u << shift); i++) {
        u32 k = key_of(50 + i);
        neighbour* e = neigh_lookup(&tf_table, &k, n.dev);
        ASSERT_NE(e, nullptr) << i;
        neigh_release(e);
    }
}

TEST_F(NeighTest, PermanentEntriesSurviveBothCollections)
{
    nic n;
    neighbour* perm = make(n, 60);
    prepare(perm, NUD_PERMANENT);
    EXPECT_EQ(atomic_read(&tf_table.gc_count), 0);  // left the GC list
    neigh_release(perm);
    // With the default of 1000 the periodic collection would leave so small a table alone; 0 makes
    // it look at the entries.
    tf_table.gc_thresh1 = 0;
    tf_table.defaults.values[NEIGH_VAR_GC_STALETIME] = 1;
    tf_table.defaults.values[NEIGH_VAR_BASE_REACHABLE_TIME] = 20;  // the periodic run every 10 ticks
    // Moves the pending run to now; otherwise it would wait for the time it was armed for under
    // the old interval.
    mod_delayed_work(system_power_efficient_wq, &tf_table.periodic_work, 0);
    neighbour* stale = make(n, 61);
    neigh_release(stale);
    run_ticks(30);
    u32 k60 = key_of(60), k61 = key_of(61);
    neighbour* got = neigh_lookup(&tf_table, &k60, n.dev);
    ASSERT_NE(got, nullptr);
    neigh_release(got);
    EXPECT_EQ(neigh_lookup(&tf_table, &k61, n.dev), nullptr);  // the periodic run took it
    reset_defaults();
    // Puts the next run back to the usual distance, half of the base reachable time of 3000 ticks.
    mod_delayed_work(system_power_efficient_wq, &tf_table.periodic_work, 1500);
}

TEST(NeighRandReach, WithinHalfToOneAndAHalf)
{
    EXPECT_EQ(neigh_rand_reach_time(0), 0u);
    for (int i = 0; i < 200; i++) {
        // A base of 3000 gives 1500 plus a random part from 0 to 2999, so 4499 is the highest
        // value possible and not 4500.
        unsigned long v = neigh_rand_reach_time(3000);
        EXPECT_GE(v, 1500u);
        EXPECT_LE(v, 4499u);
    }
}

// ---- Model check ----

// Random creates, updates, lookups, releases and flushes against a map of
// what the table must hold; after every step the chains, gc_count and the
// GC list agree with the model.
TEST_F(NeighTest, ModelCheck)
{
    // Two devices, so that the same key can exist twice and a flush of one device must leave the
    // other's entry alone.
    nic a, b;
    net_device* devs[2] = {a.dev, b.dev};
    struct model_entry {
        u8 state;
    };
    std::map<std::pair<int, u32>, model_entry> model;
    // The fixed seed gives the same sequence on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(20261229);
    for (int step = 0; step < 600; step++) {
        int d = int(rng() % 2);
        // 24 keys on 2 devices make 48 possible entries, few enough for the 600 steps to meet
        // existing entries often.
        u32 k = key_of(rng() % 24);
        auto key = std::make_pair(d, k);
        switch (rng() % 6) {
        case 0:
        case 1: {
            neighbour* e = neigh_create(&tf_table, &k, devs[d]);
            ASSERT_FALSE(IS_ERR(e));
            // Creating a key that exists returns the entry already there, so the model keeps its
            // recorded state.
            if (!model.count(key))
                model[key] = {NUD_UNSET};
            neigh_release(e);
            break;
        }
        case 2: {
            neighbour* e = neigh_lookup(&tf_table, &k, devs[d]);
            ASSERT_EQ(e != nullptr, model.count(key) == 1);
            if (e) {
                static const u8 states[] = {NUD_CONFIRMED, NUD_AGED, NUD_PERMANENT, NUD_UNREACHABLE};
                u8 s = states[rng() % 4];
                // The administrative and override flags let any of the four states follow any
                // other, including a step away from permanent, so the model can simply record the
                // new state.
                ASSERT_EQ(neigh_update(e, mac_a, s, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
                model[key].state = s;
                neigh_release(e);
            }
            break;
        }
        case 3: {
            neighbour* e = neigh_lookup(&tf_table, &k, devs[d]);
            ASSERT_EQ(e != nullptr, model.count(key) == 1);
            if (e) {
                // The lock is taken before the reference is dropped. From then on the table's own
                // reference is what keeps the entry alive, and with the lock held nobody else can
                // unlink it before neigh_remove_one() has decided.
                write_lock_bh(&tf_table.table_lock);
                neigh_release(e);
                // Refused while the state timer still holds the entry.
                bool timed = e->state & NUD_TIMED;
                bool removed = neigh_remove_one(e, &tf_table);
                write_unlock_bh(&tf_table.table_lock);
                ASSERT_EQ(removed, !timed);
                if (removed)
                    model.erase(key);
            }
            break;
        }
        case 4:
            // Flushes are kept rare, one step in 48 or about twelve in the run; more of them would
            // leave the table too empty to test.
            if (rng() % 8 == 0) {
                neigh_ifdown(&tf_table, devs[d]);
                for (auto it = model.begin(); it != model.end();)
                    it = it->first.first == d ? model.erase(it) : std::next(it);
            }
            break;
        default:
            if (rng() % 8 == 0) {
                // Carrier loss spares permanent entries, so the model keeps those and drops the
                // rest of that device.
                neigh_carrier_down(&tf_table, devs[d]);
                for (auto it = model.begin(); it != model.end();)
                    it = (it->first.first == d && !(it->second.state & NUD_PERMANENT)) ? model.erase(it)
                                                                                    : std::next(it);
            }
            break;
        }
        // The chains hold exactly the model, each entry in its own chain.
        std::set<std::pair<int, u32>> seen;
        size_t collectable = 0;
        read_lock_bh(&tf_table.table_lock);
        neigh_hash_set* nht = tf_table.hash_set;
        for (u32 h = 0; h < (1u << nht->shift); h++) {
            for (neighbour* e = nht->buckets[h]; e; e = e->chain_next) {
                EXPECT_EQ(neigh_hash_bucket(&tf_table, nht, e->key, e->device), h);
                EXPECT_FALSE(e->is_dead);
                u32 ek;
                std::memcpy(&ek, e->key, 4);
                int ed = e->device == devs[0] ? 0 : 1;
                // insert() reports whether the pair was new, so an entry that is linked twice is
                // caught here; a comparison of the sets alone would not notice it.
                EXPECT_TRUE(seen.insert({ed, ek}).second);
                if (!(e->state & NUD_PERMANENT))
                    collectable++;
            }
        }
        size_t on_gc = 0;
        neighbour* e;
        // The GC list is counted separately from the chains. Both numbers must match gc_count, so
        // an entry left on the list, or missing from it, after a change of state is found at that
        // step.
        list_for_each_entry (e, &tf_table.gc_candidates, gc_link) {
            on_gc++;
            EXPECT_FALSE(e->state & NUD_PERMANENT);
        }
        // The checks under the lock are EXPECTs. An ASSERT returns from the test at once and would
        // leave the lock held, so the ASSERTs come after this unlock.
        read_unlock_bh(&tf_table.table_lock);
        std::set<std::pair<int, u32>> want;
        for (auto& [key2, v] : model)
            want.insert(key2);
        ASSERT_EQ(seen, want) << "step " << step;
        ASSERT_EQ(on_gc, collectable) << "step " << step;
        ASSERT_EQ(size_t(atomic_read(&tf_table.gc_count)), collectable) << "step " << step;
    }
}

}  // namespace

namespace {

// ---- Proxy entries and the proxy queue ----

int resent;
// Stands in for a table's resend function. The queue hands the packet over, so it has to be freed
// here.
void record_resend(sk_buff* skb)
{
    resent++;
    kfree_skb(skb);
}

TEST_F(NeighTest, ProxyEntryWithoutDeviceAnswersEveryDevice)
{
    nic a, b;
    u32 k = key_of(90);
    rtnl_lock();
    // A null device makes the entry valid for every device, and the last argument of 1 asks for it
    // to be created. The lookups below pass 0 and must return this same entry.
    pneigh_entry* any = pneigh_lookup(&tf_table, &init_net, &k, nullptr, 1);
    rtnl_unlock();
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(pneigh_lookup(&tf_table, &init_net, &k, a.dev, 0), any);
    EXPECT_EQ(pneigh_lookup(&tf_table, &init_net, &k, b.dev, 0), any);
    // Deletion matches the device exactly, unlike lookup: naming a device does not remove the
    // entry that serves all of them.
    EXPECT_EQ(pneigh_delete(&tf_table, &init_net, &k, a.dev), -ENOENT);
    EXPECT_EQ(pneigh_lookup(&tf_table, &init_net, &k, a.dev, 0), any);
    EXPECT_EQ(pneigh_delete(&tf_table, &init_net, &k, nullptr), 0);
    EXPECT_EQ(pneigh_lookup(&tf_table, &init_net, &k, a.dev, 0), nullptr);
}

TEST_F(NeighTest, ProxyQueueHoldsQlenPlusOneAndRunsAtTheNextTick)
{
    nic n;
    neigh_parms* p = &tf_table.defaults;
    // The limit is compared with the packets already waiting. With a limit of 0 the first packet
    // finds none and is accepted; the second finds one and is dropped.
    p->values[NEIGH_VAR_PROXY_QLEN] = 0;
    p->values[NEIGH_VAR_PROXY_DELAY] = 0;
    p->proxy_queued = 0;
    tf_table.proxy_resend = record_resend;
    resent = 0;
    freed_by_destructor = 0;
    pneigh_enqueue(&tf_table, p, packet(n.dev));
    sk_buff* second = packet(n.dev);
    second->destructor = count_free;
    pneigh_enqueue(&tf_table, p, second);
    EXPECT_EQ(freed_by_destructor, 1);  // dropped while the first waits
    EXPECT_EQ(skb_queue_len(&tf_table.proxy_backlog), 1u);
    // Even with no delay the packet is not handed on from within pneigh_enqueue(); that waits for
    // the timer.
    EXPECT_EQ(resent, 0);
    run_ticks(2);
    EXPECT_EQ(resent, 1);
    EXPECT_EQ(skb_queue_len(&tf_table.proxy_backlog), 0u);
    // A removed device takes its waiting packets with it and stops the timer.
    p->proxy_queued = 0;
    p->values[NEIGH_VAR_PROXY_DELAY] = 1;  // a random delay below one tick: still the next tick
    p->values[NEIGH_VAR_PROXY_QLEN] = 8;
    pneigh_enqueue(&tf_table, p, packet(n.dev));
    EXPECT_TRUE(timer_pending(&tf_table.proxy_clock));
    neigh_ifdown(&tf_table, n.dev);
    EXPECT_EQ(skb_queue_len(&tf_table.proxy_backlog), 0u);
    EXPECT_FALSE(timer_pending(&tf_table.proxy_clock));
    // Time passes once more to show that the purged packet is not resent later: the count stays at
    // 1.
    run_ticks(2);
    EXPECT_EQ(resent, 1);
    // The table outlives this test, so the resend function is taken out again.
    tf_table.proxy_resend = nullptr;
    p->proxy_queued = 0;
}

// ARP's proxy queue counts the packets waiting for a device against that
// device's own ARP parameters: up while queued, down again when the queue
// runs or when the device's packets are purged.
TEST_F(NeighTest, ArpProxyPacketsCountAgainstTheirDevice)
{
    nic n;
    in_device* in_dev = __in_dev_get_rtnl(n.dev);
    ASSERT_NE(in_dev, nullptr);
    neigh_parms* p = in_dev->arp_parms;
    ASSERT_NE(p, nullptr);
    p->values[NEIGH_VAR_PROXY_QLEN] = 8;
    p->values[NEIGH_VAR_PROXY_DELAY] = 0;
    // The ARP table belongs to the running kernel and not to this test, so its resend function is
    // saved here and put back at the end.
    auto* saved_resend = arp_tbl.proxy_resend;
    arp_tbl.proxy_resend = record_resend;
    resent = 0;
    // Everything below is compared with this starting count, not with zero.
    u32 base = p->proxy_queued;
    pneigh_enqueue(&arp_tbl, p, packet(n.dev));
    pneigh_enqueue(&arp_tbl, p, packet(n.dev));
    EXPECT_EQ(p->proxy_queued, base + 2);
    run_ticks(2);
    EXPECT_EQ(resent, 2);
    EXPECT_EQ(p->proxy_queued, base);
    // Keeps the third packet waiting, so that the purge, and not a run of the queue, has to bring
    // the count down.
    p->values[NEIGH_VAR_PROXY_DELAY] = 1000;
    pneigh_enqueue(&arp_tbl, p, packet(n.dev));
    EXPECT_EQ(p->proxy_queued, base + 1);
    neigh_ifdown(&arp_tbl, n.dev);
    EXPECT_EQ(p->proxy_queued, base);
    arp_tbl.proxy_resend = saved_resend;
}

TEST_F(NeighTest, RawFramesAreNeverCached)
{
    nic n;
    neighbour* e = make(n, 91);
    prepare(e, NUD_CONFIRMED);
    // In an 802.3 frame the type field carries the length, which differs from packet to packet, so
    // a stored header could not be reused. The refusal leaves hh_len at 0, the mark of an empty
    // cache.
    EXPECT_EQ(eth_header_cache(e, &e->header_cache, ETH_P_802_3), -1);
    EXPECT_EQ(e->header_cache.hh_len, 0u);
    neigh_release(e);
}

}  // namespace

namespace {

// ---- Walkers ----

size_t walk(unsigned flags, size_t* proxies)
{
    // Walks the table as a sequence-file reader would and returns the number of items, with the
    // proxy entries also counted in *proxies. The start token at position 0 stands for the heading
    // and is not counted.
    seq_file seq{};
    neigh_seq_state st{};
    st.net = &init_net;
    seq.private_ = &st;
    loff_t pos = 0;
    size_t items = 0;
    *proxies = 0;
    void* v = neigh_seq_start(&seq, &pos, &tf_table, flags);
    EXPECT_EQ(v, SEQ_START_TOKEN);
    while ((v = neigh_seq_next(&seq, v, &pos)) != nullptr) {
        items++;
        // The walk takes the neighbours first and then the proxy entries; this flag in the state
        // tells which kind the current item is.
        if (st.flags & NEIGH_SEQ_IS_PNEIGH)
            (*proxies)++;
    }
    neigh_seq_stop(&seq, v);
    return items;
}

// Four neighbours in different states, the last one left unset, and one proxy entry make 5 items.
// Skipping NOARP entries drops two of the neighbours, leaving 3 items, and asking for neighbours
// alone drops the proxy entry.
TEST_F(NeighTest, WalkersSkipAsTheirFlagsSay)
{
    nic n;
    neighbour* e[4];
    for (unsigned i = 0; i < 4; i++)
        e[i] = make(n, 100 + i);
    prepare(e[0], NUD_CONFIRMED);
    prepare(e[1], NUD_PERMANENT);
    ASSERT_EQ(neigh_update(e[2], mac_a, NUD_NO_RESOLVE, NEIGH_UPD_ADMIN, 0), 0);
    u32 pk = key_of(110);
    rtnl_lock();
    ASSERT_NE(pneigh_lookup(&tf_table, &init_net, &pk, n.dev, 1), nullptr);
    rtnl_unlock();
    const struct {
        unsigned flags;
        size_t items, proxies;
    } cases[] = {
        {0, 5, 1},
        {NEIGH_SEQ_SKIP_NOARP, 3, 1},
        {NEIGH_SEQ_NEIGH_ONLY, 4, 0},
        {NEIGH_SEQ_NEIGH_ONLY | NEIGH_SEQ_SKIP_NOARP, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        size_t proxies;
        EXPECT_EQ(walk(c.flags, &proxies), c.items);
        EXPECT_EQ(proxies, c.proxies);
    }
    // Starting at position 5 finds the proxy entry; beyond it, nothing.
    seq_file seq{};
    neigh_seq_state st{};
    st.net = &init_net;
    seq.private_ = &st;
    // Position 0 is the start token and 1 to 4 are the neighbours, so the proxy entry is at 5.
    loff_t pos = 5;
    void* v = neigh_seq_start(&seq, &pos, &tf_table, 0);
    EXPECT_NE(v, nullptr);
    EXPECT_TRUE(st.flags & NEIGH_SEQ_IS_PNEIGH);
    neigh_seq_stop(&seq, v);
    pos = 6;
    v = neigh_seq_start(&seq, &pos, &tf_table, 0);
    EXPECT_EQ(v, nullptr);
    // Stop is called even though start found nothing: the two always go together in the
    // sequence-file protocol.
    neigh_seq_stop(&seq, v);
    for (neighbour* x : e)
        neigh_release(x);
}

}  // namespace

namespace {

// ---- Sysctls ----

std::string sysctl_io(neigh_parms* p, const char* name, const char* write_text = nullptr)
{
    // Reads or writes one sysctl of p by name. A read returns the text; a write returns an empty
    // string on success and "error" with the number on failure, so callers compare strings in both
    // cases.
    ctl_table* c = neigh_sysctl_entry(p, name);
    EXPECT_NE(c, nullptr) << name;
    if (!c)
        return "";
    char buf[64] = {};
    loff_t pos = 0;
    size_t len;
    if (write_text) {
        // The text and its terminator must fit the 64-byte buffer.
        std::strcpy(buf, write_text);
        len = std::strlen(buf);
        int ret = c->proc_handler(c, 1, buf, &len, &pos);
        return ret ? "error " + std::to_string(ret) : "";
    }
    // On entry the length is the room in the buffer; the handler changes it to the bytes it
    // produced, and the result is built from that count.
    len = sizeof(buf) - 1;
    EXPECT_EQ(c->proc_handler(c, 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}

TEST_F(NeighTest, SysctlsConvertAndDefaultsReachOnlyUnwrittenDevices)
{
    nic a, b;
    neigh_parms* pa = neigh_parms_alloc(a.dev, &tf_table);
    neigh_parms* pb = neigh_parms_alloc(b.dev, &tf_table);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    neigh_parms* defaults = &tf_table.defaults;
    ASSERT_EQ(neigh_sysctl_register(nullptr, defaults, nullptr), 0);
    ASSERT_EQ(neigh_sysctl_register(a.dev, pa, nullptr), 0);
    ASSERT_EQ(neigh_sysctl_register(b.dev, pb, nullptr), 0);
    // A device directory has no table thresholds.
    EXPECT_EQ(neigh_sysctl_entry(pa, "gc_thresh1"), nullptr);

    EXPECT_EQ(sysctl_io(pa, "unres_qlen", "3\n"), "");
    // Written in packets, stored in bytes: 3 * 1962 = 5886. Read back, 4000 bytes give 4000 / 1962
    // = 2 packets, rounded down.
    EXPECT_EQ(pa->values[NEIGH_VAR_QUEUE_LEN_BYTES], 5886);
    EXPECT_EQ(sysctl_io(pa, "unres_qlen_bytes", "4000\n"), "");
    EXPECT_EQ(sysctl_io(pa, "unres_qlen"), "2\n");
    // 1094539 * 1962 = 2147485518, just above the largest int, while one packet fewer still fits.
    // The sysctl refuses the value and keeps the old one, where the netlink request stores the
    // maximum.
    EXPECT_NE(sysctl_io(pa, "unres_qlen", "1094539\n"), "");  // beyond the signed byte limit
    EXPECT_EQ(pa->values[NEIGH_VAR_QUEUE_LEN_BYTES], 4000);
    EXPECT_NE(sysctl_io(pa, "ucast_solicit", "-1\n"), "");

    // The default reaches b, which never wrote it, and not a.
    EXPECT_EQ(sysctl_io(defaults, "unres_qlen_bytes", "9000\n"), "");
    EXPECT_EQ(defaults->values[NEIGH_VAR_QUEUE_LEN_BYTES], 9000);
    // A write to the defaults is passed on to devices that never set the value themselves. Device
    // a wrote its own limit earlier, so it keeps 4000.
    EXPECT_EQ(pb->values[NEIGH_VAR_QUEUE_LEN_BYTES], 9000);
    EXPECT_EQ(pa->values[NEIGH_VAR_QUEUE_LEN_BYTES], 4000);

    // Units: seconds, clock ticks and milliseconds over the same jiffies.
    EXPECT_EQ(sysctl_io(pb, "base_reachable_time", "20\n"), "");
    // 20 seconds at 100 ticks a second. The reachable time is then drawn anew from half to one and
    // a half times that, 1000 to 2999 ticks.
    EXPECT_EQ(pb->values[NEIGH_VAR_BASE_REACHABLE_TIME], 2000);
    EXPECT_GE(pb->reachable_jiffies, 1000);  // re-randomised at once
    EXPECT_LT(pb->reachable_jiffies, 3000);
    EXPECT_EQ(sysctl_io(pb, "base_reachable_time_ms"), "20000\n");
    EXPECT_EQ(sysctl_io(pb, "retrans_time", "50\n"), "");
    // This name counts clock ticks, which here equal jiffies, so 50 is stored unchanged; at 10 ms
    // each, the millisecond name shows 500.
    EXPECT_EQ(pb->values[NEIGH_VAR_RETRANS_TIME], 50);
    EXPECT_EQ(sysctl_io(pb, "retrans_time_ms"), "500\n");
    EXPECT_NE(sysctl_io(pb, "interval_probe_time_ms", "0\n"), "");

    EXPECT_EQ(sysctl_io(defaults, "gc_thresh3", "77\n"), "");
    EXPECT_EQ(tf_table.gc_thresh3, 77);

    // The directories refer to the parameter blocks, so they are removed before the blocks are
    // released.
    neigh_sysctl_unregister(pa);
    neigh_sysctl_unregister(pb);
    neigh_sysctl_unregister(defaults);
    neigh_parms_release(&tf_table, pa);
    neigh_parms_release(&tf_table, pb);
}

}  // namespace

namespace {

TEST_F(NeighTest, EntriesOnTheBlackholeDeviceSendNowhere)
{
    u32 k = key_of(120);
    neighbour* e = neigh_create(&tf_table, &k, blackhole_netdev);
    ASSERT_FALSE(IS_ERR(e));
    EXPECT_NE(e->output_fn, tf_ops.output);  // the device's construction replaced it
    freed_by_destructor = 0;
    sk_buff* skb = packet(blackhole_netdev);
    skb->destructor = count_free;
    // The send reports success although the packet goes nowhere; the destructor count shows that
    // it was freed and not leaked.
    EXPECT_EQ(neigh_send_via(e, skb, true), 0);
    EXPECT_EQ(freed_by_destructor, 1);
    neigh_release(e);
    // This device is not one of the test's own NICs, whose destructor would flush its entries, so
    // the flush is done by hand.
    neigh_ifdown(&tf_table, blackhole_netdev);
}

}  // namespace
