// SPI ranges and allocation, the binding of a state to its modes and
// transform type, the per-family registry, and resumable filtered walks.
#include <cstring>
#include <string>
#include <vector>

#include "xfrm_support.h"

#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/kmod.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// Exercises the set-up of xfrm states against a private database: SPI checks and allocation, the
// binding of mode, type and family records, and walks that stop and resume. The tests build states
// through a helper that takes addresses and SPIs in host order and returns the state valid but not
// inserted. A test therefore inserts the states that are to occupy an SPI or be walked, and frees
// or puts the others itself. The init test also replaces global family records, which have to be
// put back when it ends.
xfrm_state* state_of(struct net* net, u32 daddr, u32 spi, u8 proto = IPPROTO_ESP, u16 family = AF_INET)
{
    xfrm_state* x = xfrm_state_alloc(net);
    x->id.daddr = addr4(daddr);
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = proto;
    x->props.family = family;
    x->walk.state = XFRM_STATE_VALID;
    return x;
}

TEST(XfrmSpi, RangeChecks)
{
    // The row 70000 to 65536 breaks two rules at once, min above max and an IPCOMP maximum over
    // 65535. It expects the IPCOMP message, which fixes the order of the two checks.
    struct {
        u8 proto;
        u32 min, max;
        int err;
        const char* msg;
    } cases[] = {
        {IPPROTO_ESP, 1, 2, 0, nullptr},
        {IPPROTO_AH, 3, 2, -EINVAL, "Invalid SPI range: min > max"},
        {IPPROTO_COMP, 1, 65535, 0, nullptr},
        {IPPROTO_COMP, 1, 65536, -EINVAL, "IPCOMP SPI must be <= 65535"},
        {IPPROTO_COMP, 70000, 65536, -EINVAL, "IPCOMP SPI must be <= 65535"},
        {IPPROTO_UDP, 1, 2, -EINVAL, "Invalid protocol, must be one of AH, ESP, IPCOMP"},
    };
    for (const auto& c : cases) {
        // A fresh ack for each row keeps a message left by one case from satisfying the next.
        netlink_ext_ack ack{};
        EXPECT_EQ(verify_spi_info(c.proto, c.min, c.max, &ack), c.err) << int(c.proto) << " " << c.max;
        if (c.msg) {
            EXPECT_STREQ(ack._msg, c.msg);
        }
    }
}

TEST(XfrmSpi, Allocation)
{
    test_sad sad;
    struct net* net = sad.net;
    netlink_ext_ack ack{};
    xfrm_state* x = state_of(net, 0x0a000001, 0);
    x->walk.state = XFRM_STATE_ACQ;
    // Zero stands for "no SPI yet", so a range of 0 to 0 holds nothing that could be handed out.
    EXPECT_EQ(xfrm_alloc_spi(x, 0, 0, &ack), -ENOENT);
    EXPECT_STREQ(ack._msg, "No SPI available in the requested range");
    // An SPI of the same protocol at any destination is taken.
    xfrm_state* other = state_of(net, 0x0b000001, 0x100);
    xfrm_state_insert(other);
    // A range of one value leaves the allocator no other candidate, so the result does not depend
    // on the order in which it tries numbers.
    EXPECT_EQ(xfrm_alloc_spi(x, 0x100, 0x100, &ack), -ENOENT);
    xfrm_state* ah = state_of(net, 0x0b000001, 0x101, IPPROTO_AH);
    xfrm_state_insert(ah);
    EXPECT_EQ(xfrm_alloc_spi(x, 0x101, 0x101, &ack), 0);  // AH's does not count
    EXPECT_EQ(x->id.spi, cpu_to_be32(0x101));
    // Allocation links x into the SPI hash although x was never inserted, which is why the loop
    // below has to unlink it before the free.
    EXPECT_FALSE(hlist_unhashed(&x->spi_node));
    EXPECT_EQ(xfrm_alloc_spi(x, 0x200, 0x300, &ack), 0);  // already has one
    EXPECT_EQ(x->id.spi, cpu_to_be32(0x101));
    // The whole 32-bit range is searched, not skipped.
    xfrm_state* y = state_of(net, 0x0a000001, 0);
    // The size of this range, max - min + 1, is 2^32 and wraps to 0 in 32 bits. The range also
    // contains the reserved 0, so the call must succeed with some other value.
    EXPECT_EQ(xfrm_alloc_spi(y, 0, 0xffffffff, &ack), 0);
    EXPECT_NE(y->id.spi, be32{});
    xfrm_state* z = state_of(net, 0x0a000001, 0);
    EXPECT_EQ(xfrm_alloc_spi(z, 5000, 6000, &ack), 0);
    EXPECT_GE(be32_to_cpu(z->id.spi), 5000u);
    EXPECT_LE(be32_to_cpu(z->id.spi), 6000u);
    // These states hang only on the SPI hash. Freed while still linked, they would leave the table
    // pointing at released memory; `other` and `ah` were inserted and stay for the database's
    // teardown.
    for (xfrm_state* s : {x, y, z}) {
        spin_bh_guard guard(&net->xfrm.state_lock);
        hlist_del_init_rcu(&s->spi_node);
    }
    xfrm_state_free(x);
    xfrm_state_free(y);
    xfrm_state_free(z);
    xfrm_state* dead = state_of(net, 1, 0);
    dead->walk.state = XFRM_STATE_DEAD;
    // The larval x and the valid y and z all received SPIs. A dead state gets the same -ENOENT as
    // an exhausted range, so only the message tells the two apart.
    EXPECT_EQ(xfrm_alloc_spi(dead, 1, 10, &ack), -ENOENT);
    EXPECT_STREQ(ack._msg, "Target ACQUIRE is in DEAD state");
    xfrm_state_free(dead);
}

int init_calls;
// Counts the call and returns 0 for success. The counter is reset for each table row, so a
// successful row can show that the hook ran exactly once.
int test_init_state(xfrm_state*, void*) { return init_calls++, 0; }

TEST(XfrmInitState, ModesTypesAndMessages)
{
    test_sad sad;
    // The system's IPv4 and IPv6 records step aside for the test's own.
    struct system_records {
        xfrm_state_afinfo* saved[2];
        system_records()
        {
            {
                rcu_read_guard rcu;
                saved[0] = xfrm_state_get_afinfo(AF_INET);
                saved[1] = xfrm_state_get_afinfo(AF_INET6);
            }
            // A family without a record was saved as null and is skipped both here and when the
            // records are restored.
            for (xfrm_state_afinfo* a : saved)
                if (a)
                    xfrm_state_unregister_afinfo(a);
        }
        // Runs when the test returns. By then `four` and `six` must be unregistered, because a
        // family holds one record and a second registration answers -EEXIST.
        ~system_records()
        {
            for (xfrm_state_afinfo* a : saved) {
                if (a) {
                    EXPECT_EQ(xfrm_state_register_afinfo(a), 0);
                }
            }
        }
    } system;
    // The registry hands back the very pointers it was given, so these records are static and
    // outlive the test body.
    static xfrm_state_afinfo four = {.family = AF_INET, .proto = IPPROTO_IPIP};
    static xfrm_state_afinfo six = {.family = AF_INET6, .proto = IPPROTO_IPV6};
    bool own4 = xfrm_state_register_afinfo(&four) == 0, own6 = xfrm_state_register_afinfo(&six) == 0;
    ASSERT_TRUE(own4 && own6) << "the families' records belong to the test";
    EXPECT_EQ(xfrm_state_register_afinfo(&four), -EEXIST);
    {
        // The lookup modules bind to: the slot of a family up to 45.
        rcu_read_guard rcu;
        EXPECT_EQ(xfrm_state_afinfo_get_rcu(AF_INET), &four);
        EXPECT_EQ(xfrm_state_afinfo_get_rcu(AF_INET6), &six);
        EXPECT_EQ(xfrm_state_afinfo_get_rcu(45), nullptr);
        EXPECT_EQ(xfrm_state_afinfo_get_rcu(46), nullptr);
    }
    static const xfrm_type esp = {.proto = IPPROTO_ESP, .init_state = test_init_state};
    ASSERT_EQ(xfrm_register_type(&esp, AF_INET), 0);
    ASSERT_EQ(xfrm_register_type(&esp, AF_INET6), 0);
    static const xfrm_type udp = {.proto = IPPROTO_UDP};
    // The two refusals differ: here the family is registered but the protocol cannot have a type,
    // while the next call has a good protocol and an unsupported family.
    EXPECT_EQ(xfrm_register_type(&udp, AF_INET), -EPROTONOSUPPORT);
    EXPECT_EQ(xfrm_register_type(&esp, 7), -EAFNOSUPPORT);
    char saved[sizeof(modprobe_command)];
    // Rows asking for an unknown mode or type may try to load a module. The command is global, so
    // it is saved whole and written back after the table has run.
    std::memcpy(saved, modprobe_command, sizeof(saved));
    modprobe_command[0] = '\0';  // no helper to run
    // The first two rows differ only in mode, and the mode 2 rows only in family: refused for
    // IPv4, accepted for IPv6. The last row has a good mode and fails later, since only ESP has a
    // type registered.
    struct {
        u8 mode;
        u16 family, sel_family;
        u8 proto;
        int err;
        const char* msg;
    } cases[] = {
        {XFRM_MODE_TRANSPORT, AF_INET, AF_INET6, IPPROTO_ESP, -EPROTONOSUPPORT,
         "Only tunnel modes can accommodate a change of family"},
        {XFRM_MODE_TUNNEL, AF_INET, AF_INET6, IPPROTO_ESP, 0, nullptr},
        {3, AF_INET, 0, IPPROTO_ESP, -EPROTONOSUPPORT, "Requested mode not found"},
        {3, AF_INET6, 0, IPPROTO_ESP, -EPROTONOSUPPORT, "Requested mode not found"},
        {2, AF_INET, 0, IPPROTO_ESP, -EPROTONOSUPPORT, "Requested mode not found"},
        {2, AF_INET6, 0, IPPROTO_ESP, 0, nullptr},
        {XFRM_MODE_TUNNEL, AF_INET, 0, IPPROTO_AH, -EPROTONOSUPPORT, "Requested type not found"},
    };
    for (const auto& c : cases) {
        xfrm_state* x = state_of(sad.net, 1, 0x10, c.proto, c.family);
        x->walk.state = XFRM_STATE_VOID;
        x->props.mode = c.mode;
        x->selector.family = c.sel_family;
        netlink_ext_ack ack{};
        init_calls = 0;
        EXPECT_EQ(__xfrm_init_state(x, true, false, &ack), c.err) << int(c.mode) << " " << c.family;
        if (c.msg) {
            EXPECT_STREQ(ack._msg, c.msg);
        } else {
            EXPECT_EQ(init_calls, 1);
            EXPECT_EQ(x->type, &esp);
            EXPECT_EQ(x->outer_mode.encap, c.mode);
            // In the tunnel row the state is IPv4 and its selector IPv6, so this shows that the
            // outer mode follows the state's own family.
            EXPECT_EQ(x->outer_mode.family, c.family);
        }
        // The state was never inserted, so no delete will mark it dead; the test does that before
        // dropping its reference.
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    // An IPv4 tunnel state may carry IPv6 inner traffic.
    xfrm_state* t = state_of(sad.net, 1, 0x11);
    t->props.mode = XFRM_MODE_TUNNEL;
    EXPECT_EQ(xfrm_init_state(t), 0);
    EXPECT_EQ(t->walk.state, XFRM_STATE_VALID);
    EXPECT_EQ(t->inner_mode_other_family.family, AF_INET6);
    t->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(t);
    // Destruction of the dropped states may be deferred, so it is completed here while `esp`, to
    // which they point, is still registered.
    xfrm_flush_gc();
    std::memcpy(modprobe_command, saved, sizeof(saved));
    xfrm_unregister_type(&esp, AF_INET);
    xfrm_unregister_type(&esp, AF_INET6);
    static xfrm_state_afinfo stranger = {.family = AF_INET};
    // Sharing the family is not enough: the record must be the registered one. The refusal leaves
    // `four` in place, as the next call shows.
    EXPECT_EQ(xfrm_state_unregister_afinfo(&stranger), -EINVAL);
    EXPECT_EQ(xfrm_state_unregister_afinfo(&four), 0);
    EXPECT_EQ(xfrm_state_unregister_afinfo(&six), 0);
}

// Collects the walked states, failing once on the third.
bool failed_once;
// The refusal comes before the push, so the refused state is missing from `seen` and has to be
// offered again on resuming. `failed_once` lets that second offer through even if `count` is 2
// again.
int collect(xfrm_state* x, int count, void* data)
{
    auto* seen = static_cast<std::vector<xfrm_state*>*>(data);
    if (count == 2 && !failed_once) {
        failed_once = true;
        return -EINTR;
    }
    seen->push_back(x);
    return 0;
}

TEST(XfrmStateWalk, ResumesFiltersAndFinishes)
{
    test_sad sad;
    struct net* net = sad.net;
    xfrm_walk_entry walk;
    std::vector<xfrm_state*> seen;
    xfrm_state_walk_init(&walk, 0, nullptr);
    // An empty database gives -ENOENT, unlike a finished walk, which returns 0 when called again.
    EXPECT_EQ(xfrm_state_walk(net, &walk, collect, &seen), -ENOENT);
    xfrm_state_walk_done(&walk, net);
    std::vector<xfrm_state*> states;
    for (u32 i = 0; i < 5; i++) {
        states.push_back(state_of(net, 0x0a000000 + i, 0x20 + i, i == 4 ? IPPROTO_IPIP : IPPROTO_ESP));
        xfrm_state_insert(states.back());
    }
    failed_once = false;
    xfrm_state_walk_init(&walk, 255, nullptr);  // ESP, AH and IPcomp
    // The IPIP state is the newest and is met first, but it is filtered out before the callback
    // and not counted. The third call is thus for states[1], after 3 and 2 were collected.
    EXPECT_EQ(xfrm_state_walk(net, &walk, collect, &seen), -EINTR);
    EXPECT_EQ(seen.size(), 2u);
    // Another lookup walking the list passes over the suspended cursor.
    xfrm_state* got = xfrm_state_lookup_byspi(net, cpu_to_be32(0x20), AF_INET);
    EXPECT_EQ(got, states[0]);
    xfrm_state_put(got);
    EXPECT_EQ(xfrm_state_walk(net, &walk, collect, &seen), 0);
    // Newest first: 3, 2, then 1 (the one refused) and 0; the IPIP state
    // is filtered out.
    EXPECT_EQ(seen, (std::vector<xfrm_state*>{states[3], states[2], states[1], states[0]}));
    EXPECT_EQ(xfrm_state_walk(net, &walk, collect, &seen), 0);  // finished
    xfrm_state_walk_done(&walk, net);
    // An address filter: destinations in 10.0.0.2/31.
    auto* filter = static_cast<xfrm_addr_filter*>(kzalloc(sizeof(xfrm_addr_filter), GFP_KERNEL));
    filter->family = AF_INET;
    filter->daddr = addr4(0x0a000002);
    filter->dst_prefix = 31;
    seen.clear();
    xfrm_state_walk_init(&walk, 0, filter);
    EXPECT_EQ(xfrm_state_walk(net, &walk, collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<xfrm_state*>{states[3], states[2]}));
    xfrm_state_walk_done(&walk, net);
    EXPECT_EQ(xfrm_state_flush(net, 0, false), 0);
}

}  // namespace
