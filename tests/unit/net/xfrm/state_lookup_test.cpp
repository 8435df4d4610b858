// State lookups with a test key manager: the exact lookups, the resolving
// lookup of a template with its scoring, wildcard sources, larval states
// and acquire requests, the acquire numbers, generation bumps and the
// key-manager registry.
#include <vector>

#include "xfrm_support.h"

#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/in_abi.h>
#include <orvek/net_namespace.h>
#include <orvek/spinlock.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// Checks how states are found in a private database: by exact key, by scoring against a policy
// template, and by creating a larval state when nothing fits. The template searches go through
// lookup_setup, whose template agrees with the states valid_state builds by default, so a test
// changes one field to rule a state in or out. When no state fits, the outcome depends on the
// global list of key managers, which test_km joins for its lifetime. A state returned by a lookup
// carries a reference the test must drop, while inserted states stay until a flush or the
// teardown.
struct acquiring_sad {
    struct net* net = sad_net();
    acquiring_sad()
    {
        EXPECT_EQ(xfrm_state_init(net), 0);
        // The larval state test reads this value back as the hard add expiry of the state that
        // find creates.
        net->xfrm.sysctl_acq_expires = 30;
    }
    ~acquiring_sad()
    {
        xfrm_state_fini(net);
        free(net);
    }
};

// A key manager that listens, counts its acquire calls and gives each
// larval state an acquire number.
struct test_km {
    xfrm_key_manager km{};
    int acquires = 0;
    // What acquire returns: 0 accepts the request, while an error makes find drop the larval state
    // it had just made.
    int answer = 0;
    bool listens = true;
    // The callbacks capture nothing and reach the object through this pointer, so only one test_km
    // may exist at a time.
    static test_km* self;
    test_km()
    {
        self = this;
        km.acquire = [](xfrm_state* x, const xfrm_template*, const xfrm_policy*) {
            self->acquires++;
            x->walk.seq = xfrm_get_acqseq();
            return self->answer;
        };
        km.listening = [](const xfrm_km_event* c) { return self->listens && c->net != nullptr; };
        // Registration comes last because lookups can call the callbacks from here on, and they
        // need `self` to be set.
        xfrm_register_km(&km);
    }
    ~test_km() { xfrm_unregister_km(&km); }
};
test_km* test_km::self;

// The default reqid 1 and tunnel mode match the template of lookup_setup; another reqid makes a
// state that find passes over. The state is returned without being inserted.
xfrm_state* valid_state(struct net* net, u32 daddr, u32 saddr, u32 spi, u32 reqid = 1)
{
    xfrm_state* x = xfrm_state_alloc(net);
    x->id.daddr = addr4(daddr);
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.saddr = addr4(saddr);
    x->props.family = AF_INET;
    x->props.reqid = reqid;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->walk.state = XFRM_STATE_VALID;
    return x;
}

struct lookup_setup {
    xfrm_policy* pol;
    xfrm_template tmpl{};
    ipv4_flow fl{};
    xfrm_address_t daddr, saddr;
    explicit lookup_setup(struct net* net, u32 d = 0x0a000001, u32 s = 0x0a000002)
    {
        pol = xfrm_policy_alloc(net, GFP_KERNEL);
        // The policy is never put in a table, so nothing will unlink and kill it. It is marked
        // dead here, ahead of the put in the destructor.
        pol->walk.dead = 1;
        tmpl.id.ipsec_proto = IPPROTO_ESP;
        tmpl.outer_family = AF_INET;
        tmpl.request_id = 1;
        tmpl.mode = XFRM_MODE_TUNNEL;
        daddr = addr4(d);
        saddr = addr4(s);
        // The flow repeats the addresses that find passes separately: selectors are matched with
        // the flow, the state's own addresses with daddr and saddr.
        fl.daddr = daddr.a4;
        fl.saddr = saddr.a4;
        fl.flowi4_proto = IPPROTO_UDP;
        fl.fl4_dport = cpu_to_be16(53);
        fl.fl4_sport = cpu_to_be16(4000);
    }
    ~lookup_setup() { xfrm_pol_put(pol); }
    // A null result comes with its reason in `err`; the tests read `err` only in that case.
    xfrm_state* find(int* err) { return xfrm_state_find(&daddr, &saddr, &fl, &tmpl, pol, err, AF_INET, 0); }
};

TEST(XfrmStateLookup, ExactLookups)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    xfrm_state* x = valid_state(net, 0x0a000001, 0x0a000002, 0x1234);
    // Value 0x10 under mask 0xf0: a lookup mark of 0x1f gives 0x1f & 0xf0 = 0x10 and matches,
    // while 0x20 gives 0x20 and does not.
    x->mark = {0x10, 0xf0};
    insert(x);
    xfrm_address_t d = addr4(0x0a000001), s = addr4(0x0a000002);
    struct {
        u32 mark;
        u32 spi;
        u8 proto;
        bool found;
    } cases[] = {{0x10, 0x1234, IPPROTO_ESP, true}, {0x1f, 0x1234, IPPROTO_ESP, true},
                 {0x20, 0x1234, IPPROTO_ESP, false}, {0x10, 0x1235, IPPROTO_ESP, false},
                 {0x10, 0x1234, IPPROTO_AH, false}};
    for (const auto& c : cases) {
        xfrm_state* got = xfrm_state_lookup(net, c.mark, &d, cpu_to_be32(c.spi), c.proto, AF_INET);
        EXPECT_EQ(got != nullptr, c.found) << c.mark << " " << c.spi;
        if (got) {
            EXPECT_EQ(got, x);
            xfrm_state_put(got);
        }
    }
    xfrm_state* got = xfrm_state_lookup_byaddr(net, 0x10, &d, &s, IPPROTO_ESP, AF_INET);
    EXPECT_EQ(got, x);
    xfrm_state_put(got);
    EXPECT_EQ(xfrm_state_lookup_byaddr(net, 0x10, &s, &d, IPPROTO_ESP, AF_INET), nullptr);
    // By SPI alone, over the list of all states, past a walk cursor.
    xfrm_walk_entry cursor{};
    // The cursor is a bare walk entry with no xfrm_state around it. The dead state marks it as
    // something a lookup must step over instead of converting into a state.
    cursor.state = XFRM_STATE_DEAD;
    {
        spin_bh_guard guard(&net->xfrm.state_lock);
        // Added at the head, the cursor is met before x, so the lookup cannot succeed without
        // passing it.
        list_add(&cursor.all, &net->xfrm.state_all);
    }
    got = xfrm_state_lookup_byspi(net, cpu_to_be32(0x1234), AF_INET);
    EXPECT_EQ(got, x);
    xfrm_state_put(got);
    EXPECT_EQ(xfrm_state_lookup_byspi(net, cpu_to_be32(0x1234), AF_INET6), nullptr);
    {
        spin_bh_guard guard(&net->xfrm.state_lock);
        // The cursor lives on the stack and is destroyed before the database, so it must leave the
        // list first or the teardown would follow a dangling link.
        list_del(&cursor.all);
    }
}

TEST(XfrmStateFind, ScoringPrefersLiveThenNewest)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    lookup_setup l(net);
    xfrm_state* old_live = valid_state(net, 0x0a000001, 0x0a000002, 0x100);
    old_live->usage.add_time = 100;
    xfrm_state* new_dying = valid_state(net, 0x0a000001, 0x0a000002, 0x101);
    new_dying->usage.add_time = 200;
    new_dying->walk.dying = 1;
    insert(old_live);
    insert(new_dying);
    int err = 0;
    // old_live wins with add time 100 against 200 because the other state is dying. Add times
    // decide only between equally live states, which is why `newer` at 150 wins next although
    // new_dying still has 200.
    xfrm_state* got = l.find(&err);
    EXPECT_EQ(got, old_live);
    xfrm_state_put(got);
    xfrm_state* newer = valid_state(net, 0x0a000001, 0x0a000002, 0x102);
    newer->usage.add_time = 150;
    insert(newer);
    got = l.find(&err);
    EXPECT_EQ(got, newer);
    xfrm_state_put(got);
    // Equal add times: the one met first (the newest insert heads its chain).
    xfrm_state* twin = valid_state(net, 0x0a000001, 0x0a000002, 0x103);
    twin->usage.add_time = 150;
    insert(twin);
    got = l.find(&err);
    EXPECT_EQ(got, twin);
    xfrm_state_put(got);
    // A template naming an SPI takes only that state.
    l.tmpl.id.spi = cpu_to_be32(0x100);
    // On score this state would lose to both states with add time 150; the SPI alone selects it.
    got = l.find(&err);
    EXPECT_EQ(got, old_live);
    xfrm_state_put(got);
    // A selector that does not match the flow rules a state out.
    l.tmpl.id.spi = be32{};
    // The flow is IPv4 UDP, so `twin` now fails on the protocol and `newer` on the family. Of the
    // two left, new_dying loses as before.
    twin->selector.family = AF_INET;
    twin->selector.proto = IPPROTO_TCP;
    newer->selector.family = AF_INET6;
    got = l.find(&err);
    EXPECT_EQ(got, old_live);
    xfrm_state_put(got);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmStateFind, WildcardReceiveNeverChosen)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    lookup_setup l(net);
    xfrm_state* x = valid_state(net, 0x0a000001, 0x0a000002, 0x200);
    x->props.flags = XFRM_STATE_WILDRECV;
    insert(x);
    int err = 0;
    EXPECT_EQ(l.find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH);  // no key manager listens
    EXPECT_EQ(xfrm_stateonly_find(net, 0, 0, &l.daddr, &l.saddr, AF_INET, XFRM_MODE_TUNNEL, IPPROTO_ESP, 1), nullptr);
    // Clearing the flag on the same inserted state is enough to have it found, so the flag alone
    // had kept it out.
    x->props.flags = 0;
    xfrm_state* got =
        xfrm_stateonly_find(net, 0, 0, &l.daddr, &l.saddr, AF_INET, XFRM_MODE_TUNNEL, IPPROTO_ESP, 1);
    EXPECT_EQ(got, x);
    xfrm_state_put(got);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmStateFind, WildcardSourceStateFoundBySecondWalk)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    // A source whose pair bucket differs from the wildcard one.
    xfrm_address_t d = addr4(0x0a000001), zero{};
    u32 s = 0x0a000002;
    for (;; s++) {
        xfrm_address_t sa = addr4(s);
        if (xfrm_dst_hash(net, &d, &sa, 1, AF_INET) != xfrm_dst_hash(net, &d, &zero, 1, AF_INET))
            break;
    }
    lookup_setup l(net, 0x0a000001, s);
    xfrm_state* x = valid_state(net, 0x0a000001, 0, 0x300);
    insert(x);
    int err = 0;
    xfrm_state* got = l.find(&err);
    EXPECT_EQ(got, x);
    xfrm_state_put(got);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmStateFind, NoKeyManagerLeavesTheDatabaseUnchanged)
{
    acquiring_sad sad;
    lookup_setup l(sad.net);
    int err = 0;
    EXPECT_EQ(l.find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH);
    // No larval state may stay behind, or later searches would wait on a request that nobody
    // received.
    EXPECT_EQ(sad.net->xfrm.state_num, 0u);
}

TEST(XfrmStateFind, LarvalStateAndAcquire)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    test_km km;
    lookup_setup l(net);
    int err = 0;
    xfrm_state* larval = l.find(&err);
    ASSERT_NE(larval, nullptr);
    EXPECT_EQ(km.acquires, 1);
    EXPECT_EQ(larval->walk.state, XFRM_STATE_ACQ);
    EXPECT_EQ(larval->limits.hard_add_expires, 30u);
    // One reference belongs to the database and one to the returned pointer.
    EXPECT_EQ(refcount_read(&larval->refcount), 2u);
    EXPECT_EQ(net->xfrm.state_num, 1u);
    // Selector and identity from the flow and the template.
    EXPECT_EQ(larval->selector.family, AF_INET);
    EXPECT_EQ(larval->selector.dst_addr.a4, l.daddr.a4);
    EXPECT_EQ(larval->selector.dst_prefix_len, 32);
    EXPECT_EQ(larval->selector.dst_port, cpu_to_be16(53));
    EXPECT_EQ(larval->selector.src_port, cpu_to_be16(4000));
    EXPECT_EQ(larval->selector.proto, IPPROTO_UDP);
    EXPECT_EQ(larval->id.daddr.a4, l.daddr.a4);
    EXPECT_EQ(larval->props.saddr.a4, l.saddr.a4);
    EXPECT_EQ(larval->props.reqid, 1u);
    // Found by its acquire number; further finds wait for it.
    xfrm_state* byseq = xfrm_find_acq_byseq(net, 0, larval->walk.seq);
    EXPECT_EQ(byseq, larval);
    xfrm_state_put(byseq);
    EXPECT_EQ(l.find(&err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_EQ(km.acquires, 1);
    xfrm_state_put(larval);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
    // A rejected acquire leaves nothing behind.
    km.answer = -EINVAL;
    // The manager's -EINVAL is not passed on; the caller sees -ESRCH, just as when no manager is
    // registered.
    EXPECT_EQ(l.find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH);
    EXPECT_EQ(net->xfrm.state_num, 0u);
    // A template naming an SPI that another state holds: -EEXIST.
    km.answer = 0;
    // Reqid 9 differs from the template's 1, so this state is no candidate, yet it holds SPI 0x777
    // for the same destination and protocol. A larval state with that SPI would clash with it.
    xfrm_state* other = valid_state(net, 0x0a000001, 0x0a000002, 0x777, 9);
    insert(other);
    l.tmpl.id.spi = cpu_to_be32(0x777);
    EXPECT_EQ(l.find(&err), nullptr);
    EXPECT_EQ(err, -EEXIST);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmStateFind, ExpiredMatchingStateIsAnError)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    test_km km;
    lookup_setup l(net);
    xfrm_state* x = valid_state(net, 0x0a000001, 0x0a000002, 0x400);
    x->walk.state = XFRM_STATE_EXPIRED;
    insert(x);
    int err = 0;
    EXPECT_EQ(l.find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH);
    // The manager would have accepted a request. The zero count shows that the expired match ended
    // the search before any acquire, so this -ESRCH is not a rejected one.
    EXPECT_EQ(km.acquires, 0);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmStateLookup, FindAcqCreatesOnceAndAcqseqSkipsZero)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    xfrm_mark mark{3, 0xff};
    xfrm_address_t d = addr4(0x0b000001), s = addr4(0x0b000002);
    // The argument before the family decides: with 0 the call only searches, with 1 it creates the
    // state when none is found.
    EXPECT_EQ(xfrm_find_acq(net, &mark, XFRM_MODE_TUNNEL, 5, 0, IPPROTO_ESP, &d, &s, 0, AF_INET), nullptr);
    xfrm_state* x = xfrm_find_acq(net, &mark, XFRM_MODE_TUNNEL, 5, 0, IPPROTO_ESP, &d, &s, 1, AF_INET);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(refcount_read(&x->refcount), 2u);
    EXPECT_EQ(x->walk.state, XFRM_STATE_ACQ);
    // Unlike find, this call is given no flow, so there is nothing to fill the selector from.
    EXPECT_EQ(x->selector.family, AF_UNSPEC);
    xfrm_state* again = xfrm_find_acq(net, &mark, XFRM_MODE_TUNNEL, 5, 0, IPPROTO_ESP, &d, &s, 1, AF_INET);
    EXPECT_EQ(again, x);
    EXPECT_EQ(net->xfrm.state_num, 1u);
    // Both calls returned the same state but each took a reference, so both are dropped; the
    // database's own goes with the flush.
    xfrm_state_put(again);
    xfrm_state_put(x);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
    u32 a = xfrm_get_acqseq(), b = xfrm_get_acqseq();
    EXPECT_NE(a, 0u);
    // If a is 0xffffffff, a + 1 wraps to 0 and the next number must be 1, because 0 is skipped.
    EXPECT_EQ(b, a + 1 ? a + 1 : 1);
}

TEST(XfrmStateLookup, BumpGenidsRaisesOnlySupersededStates)
{
    acquiring_sad sad;
    struct net* net = sad.net;
    xfrm_state* same = valid_state(net, 0x0a000001, 0x0a000002, 0x500);
    xfrm_state* other_reqid = valid_state(net, 0x0a000001, 0x0a000002, 0x501, 2);
    insert(same);
    insert(other_reqid);
    xfrm_state* xnew = valid_state(net, 0x0a000001, 0x0a000002, 0x502);
    {
        spin_bh_guard guard(&net->xfrm.state_lock);
        // Needs the state lock held. `same` shares xnew's addresses and reqid, so its genid goes
        // from 0 to 1 despite the different SPI; other_reqid differs in reqid and stays at 0. xnew
        // itself is never inserted and can be freed directly.
        __xfrm_state_bump_genids(xnew);
    }
    EXPECT_EQ(same->genid, 1u);
    EXPECT_EQ(other_reqid->genid, 0u);
    xfrm_state_free(xnew);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

TEST(XfrmKeyManager, QueryAsksEveryManager)
{
    // Static so that the lambdas can use it without a capture; it keeps its value if the test is
    // repeated, hence the reset.
    static int calls;
    calls = 0;
    xfrm_key_manager reject{}, accept{};
    reject.acquire = [](xfrm_state*, const xfrm_template*, const xfrm_policy*) { return calls++, -EINVAL; };
    accept.acquire = [](xfrm_state*, const xfrm_template*, const xfrm_policy*) { return calls++, 0; };
    EXPECT_EQ(km_query(nullptr, nullptr, nullptr), -EINVAL);
    xfrm_km_event c{};
    EXPECT_FALSE(km_is_alive(&c));
    EXPECT_EQ(km_report(&init_net, 0, nullptr, nullptr), -EINVAL);
    xfrm_register_km(&reject);
    xfrm_register_km(&accept);
    // One acceptance is enough for 0, and the count of 2 shows that neither answer cut the round
    // short.
    EXPECT_EQ(km_query(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(km_is_alive(&c));  // neither listens
    // Both managers are locals on a global list, so they must be taken off before the test
    // returns.
    xfrm_unregister_km(&reject);
    xfrm_unregister_km(&accept);
}

}  // namespace
