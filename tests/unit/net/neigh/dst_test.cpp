// Destination entries, the destination cache and lightweight tunnel states:
// allocation and its collection threshold, release through a grace period,
// detaching from a device, the copy-on-write metrics race between two
// kernel threads, the blackhole operations, metadata entries, the tunnel
// registry and its redirect functions.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_in_task.h"
#include "test_nic.h"

#include <orvek/dst.h>
#include <orvek/dst_cache.h>
#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/lwtunnel.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/timer.h>

using namespace orvek;

namespace {
// Names handed to the replacement of request_module below, in call order. It outlives a single
// test, so a test clears it before it counts requests.
std::vector<std::string> module_requests;
// Starts true, so a test that expects false passes only if the replacement ran and found the RTNL
// free.
bool rtnl_held_at_request = true;
}  // namespace

// Takes the place of request_module through the linker's symbol wrapping, hence the mangled name
// with C linkage. It loads nothing and returns -ENOENT, so a type that was missing before the
// request is still missing after it.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[64];
    va_list args;
    va_start(args, fmt);
    // Formats the full name as the caller would have requested it; a name over 63 characters would
    // be cut.
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    module_requests.push_back(name);
    rtnl_held_at_request = rtnl_is_locked();
    return -ENOENT;
}

namespace {

// dst must stay the first member: new_entry takes the start of the allocated object as a
// dst_entry, while the cache hands out objects of this larger size.
struct test_route {
    dst_entry dst;
    int payload;
};

// Both counters run on across tests, so each user resets them or compares against an earlier
// reading.
int gc_calls;
int destroy_calls;
void test_gc(dst_ops*) { gc_calls++; }
void test_destroy(dst_entry*) { destroy_calls++; }
// Ignores the cookie and refuses only DST_OBSOLETE_DEAD, so a test decides the outcome of a check
// by writing validity alone.
dst_entry* test_check_dead(dst_entry* dst, u32) { return dst->validity == DST_OBSOLETE_DEAD ? nullptr : dst; }

dst_ops make_ops()
{
    dst_ops o{};
    o.family = 2;
    // With a threshold of 0, a single live counted entry is enough for the next counted allocation
    // to run the collection.
    o.gc_thresh = 0;
    o.gc = test_gc;
    o.check = test_check_dead;
    o.cow_metrics = dst_cow_metrics_generic;
    o.destroy = test_destroy;
    o.cache = kmem_cache_create("test_dst", sizeof(test_route), 0, 0, nullptr);
    return o;
}

// One table serves the whole file, so its counter carries over from test to test. Being a local
// static, it creates its slab cache on the first call and not during static initialisation.
dst_ops& ops()
{
    static dst_ops o = make_ops();
    return o;
}

net_device* new_nic()
{
    net_device* dev = test_nic::alloc();
    rtnl_lock();
    // Registration runs under the RTNL taken here, so a caller must not already hold it.
    EXPECT_EQ(register_netdevice(dev), 0);
    rtnl_unlock();
    return dev;
}

// The tests release their entries first, and settle where that release is deferred, so that no
// entry still refers to the device.
void drop_nic(net_device* dev)
{
    unregister_netdev(dev);
    free_netdev(dev);
}

dst_entry* new_entry(net_device* dev, unsigned short flags = 0)
{
    // The 1 is the initial reference count: the caller owns that reference and gives it back with
    // dst_release or dst_release_immediate.
    return static_cast<dst_entry*>(dst_alloc(&ops(), dev, 1, DST_OBSOLETE_FORCE_CHK, flags));
}

void settle()
{
    // Waits for the callbacks queued so far; the two ticks then let work started by them run, and
    // the second barrier waits for callbacks queued in the meantime.
    rcu_barrier();
    schedule_timeout_uninterruptible(2);
    rcu_barrier();
}

TEST(Dst, ReleasingNullDoesNothing)
{
    // There is nothing to assert: the test passes when both calls return.
    dst_release(nullptr);
    dst_release_immediate(nullptr);
}

TEST(Dst, NewEntryDiscardsAndSharesTheDefaultMetrics)
{
    net_device* dev = new_nic();
    // A registered device already has references of its own, so the test compares against this
    // reading and not against zero.
    int dev_refs = netdev_refcnt_read(dev);
    dst_entry* d = new_entry(dev);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(netdev_refcnt_read(dev), dev_refs + 1);
    EXPECT_EQ(d->validity, DST_OBSOLETE_FORCE_CHK);
    EXPECT_EQ(d->input_fn, dst_discard);
    EXPECT_EQ(d->output_fn, dst_discard_out);
    EXPECT_TRUE(dst_metrics_read_only(d));
    // Without a private block the entry points straight at the shared one; a copy is made on the
    // first write.
    EXPECT_EQ(dst_metrics_ptr(d), default_metrics.metrics);
    EXPECT_EQ(rcuref_read(&d->refs), 1u);
    dst_release(d);
    // The entry's device reference is given back when the entry is destroyed, which happens after
    // a grace period, so the count is compared only after this.
    settle();
    EXPECT_EQ(netdev_refcnt_read(dev), dev_refs);
    drop_nic(dev);
}

TEST(Dst, CountedAllocationsRunTheCollectionAboveTheThreshold)
{
    net_device* dev = new_nic();
    // Entries of earlier tests may still be counted, so the expectations are relative. With
    // counter0 at 0 the first allocation finds 0 and does not collect, and the second finds 1 and
    // does; with counter0 at 3 both collect.
    s64 counter0 = ops().counter;
    gc_calls = 0;
    dst_entry* first = new_entry(dev);
    EXPECT_EQ(gc_calls, int(counter0 > 0));
    EXPECT_EQ(ops().counter, counter0 + 1);
    dst_entry* second = new_entry(dev);  // one live entry, threshold 0
    EXPECT_EQ(gc_calls, int(counter0 > 0) + 1);
    // Uncounted entries neither collect nor count.
    int before = gc_calls;
    dst_entry* nocount = new_entry(dev, DST_FLAG_NOCOUNT);
    EXPECT_EQ(gc_calls, before);
    EXPECT_EQ(ops().counter, counter0 + 2);
    dst_release(nocount);
    // The flag has to be honoured on release too, or the counter would drop below the number of
    // counted entries.
    EXPECT_EQ(ops().counter, counter0 + 2);
    dst_release(first);
    dst_release(second);
    // Read before settle on purpose: the counter falls at the last release, not when the memory is
    // freed.
    EXPECT_EQ(ops().counter, counter0);
    settle();
    drop_nic(dev);
}

TEST(Dst, HeldAcrossAGracePeriodTheMemoryStaysValid)
{
    net_device* dev = new_nic();
    destroy_calls = 0;
    dst_entry* d = new_entry(dev);
    // The read section opens before the release, so the grace period cannot end before the unlock
    // and the entry cannot be destroyed in between.
    rcu_read_lock();
    dst_release(d);
    // A lockless reader that found the entry may still read it.
    EXPECT_EQ(d->family_ops, &ops());
    EXPECT_EQ(destroy_calls, 0);
    rcu_read_unlock();
    settle();
    EXPECT_EQ(destroy_calls, 1);
    // The immediate form destroys at once.
    d = new_entry(dev);
    dst_release_immediate(d);
    // No settle comes before this check, because this form does not wait for readers.
    EXPECT_EQ(destroy_calls, 2);
    drop_nic(dev);
}

TEST(Dst, DevPutMovesTheEntryToTheBlackholeDevice)
{
    net_device* dev = new_nic();
    dst_entry* d = new_entry(dev);
    // Read after the allocation, so it includes the entry's own reference, the one that
    // dst_dev_put moves to the blackhole device.
    int refs = netdev_refcnt_read(dev);
    int bh_refs = netdev_refcnt_read(blackhole_netdev);
    // A new entry already discards its input. Clearing the pointer makes the later comparison
    // prove that dst_dev_put wrote it.
    d->input_fn = nullptr;
    dst_dev_put(d);
    EXPECT_EQ(d->validity, DST_OBSOLETE_DEAD);
    EXPECT_EQ(d->device, blackhole_netdev);
    EXPECT_EQ(netdev_refcnt_read(dev), refs - 1);
    EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs + 1);
    EXPECT_EQ(d->input_fn, dst_discard);
    EXPECT_EQ(d->output_fn, dst_discard_out);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // The output function takes over the packet, so the test does not free it.
    EXPECT_EQ(d->output_fn(&init_net, nullptr, skb), 0);
    // A holder's check now drops it.
    EXPECT_EQ(dst_check(d, 0), nullptr);
    dst_release(d);
    settle();
    // The entry holds the blackhole device until it is destroyed, so this count is back only after
    // settle.
    EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs);
    drop_nic(dev);
}

TEST(Dst, BlackholeMtuPrefersTheMetric)
{
    net_device* dev = new_nic();
    dst_entry* d = new_entry(dev);
    // The MTU metric is still 0 in the shared block, which counts as unset, so the device's value
    // is used.
    EXPECT_EQ(dst_blackhole_mtu(d), dev->mtu);
    // The entry is still on the read-only block, so asking for a writable pointer goes through
    // cow_metrics in the test table and installs a private copy.
    u32* m = dst_metrics_write_ptr(d);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(dst_metrics_read_only(d));
    // The RTAX_ numbers start at 1 and the array at 0, hence the subtraction.
    m[RTAX_MTU - 1] = 1280;
    EXPECT_EQ(dst_blackhole_mtu(d), 1280u);
    EXPECT_EQ(default_metrics.metrics[RTAX_MTU - 1], 0u);  // the shared block is untouched
    // test_destroy only counts calls, so the private block has to be freed here; the entry falls
    // back to a read-only block.
    __dst_destroy_metrics_generic(d, d->metrics_word);
    EXPECT_TRUE(dst_metrics_read_only(d));
    EXPECT_EQ(dst_blackhole_check(d, 0), nullptr);
    EXPECT_EQ(dst_blackhole_cow_metrics(d, 0), nullptr);
    dst_release(d);
    settle();
    drop_nic(dev);
}

// Two kernel threads write metrics of one entry at once: one private block
// ends up installed, and both get a pointer to it.
TEST(Dst, ConcurrentCopyOnWriteInstallsOneBlock)
{
    net_device* dev = new_nic();
    for (int round = 0; round < 20; round++) {
        // A fresh entry in each round puts the race back at its start, with the shared block
        // installed.
        dst_entry* d = new_entry(dev);
        // Read once before the threads start. Both try to replace this same value, so whichever
        // comes second finds the word changed and must take the winner's block.
        unsigned long old = d->metrics_word;
        std::atomic<int> ready{0};
        u32* got[2] = {};
        task_struct* t[2];
        for (int i = 0; i < 2; i++) {
            t[i] = test_support::spawn_kthread(
                [&, i] {
                    // Neither thread copies until both have arrived, which makes the two calls
                    // overlap; schedule lets the other one run while this one waits.
                    ready++;
                    while (ready.load() < 2)
                        schedule();
                    got[i] = dst_cow_metrics_generic(d, old);
                },
                "cow", false);
        }
        // A null slot means that its thread has not finished. The wait also keeps ready, got and
        // old alive while the threads use them by reference.
        while (!got[0] || !got[1])
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(got[0], dst_metrics_ptr(d));
        EXPECT_FALSE(dst_metrics_read_only(d));
        __dst_destroy_metrics_generic(d, d->metrics_word);
        dst_release(d);
        (void)t;
    }
    // A loser that finds a read-only block installed gets null.
    dst_entry* d = new_entry(dev);
    unsigned long stale = reinterpret_cast<unsigned long>(&default_metrics);  // not the current word
    // The exchange fails because the word differs from the stale value. What it finds is the
    // shared read-only block, so there is no writable pointer to return.
    EXPECT_EQ(dst_cow_metrics_generic(d, stale), nullptr);
    EXPECT_TRUE(dst_metrics_read_only(d));
    dst_release(d);
    settle();
    drop_nic(dev);
}

TEST(Dst, ForcingABorrowedRouteTakesAReference)
{
    net_device* dev = new_nic();
    dst_entry* d = new_entry(dev);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // A borrowed route is protected only by the read section, so the reference has to be taken
    // before the section ends.
    rcu_read_lock();
    skb_dst_set_noref(skb, d);
    EXPECT_TRUE(skb_dst_is_noref(skb));
    EXPECT_TRUE(skb_dst_force(skb));
    rcu_read_unlock();
    EXPECT_FALSE(skb_dst_is_noref(skb));
    EXPECT_EQ(skb_dst(skb), d);
    // One reference from the allocation and one taken for the packet; the clone below adds a third
    // of its own.
    EXPECT_EQ(rcuref_read(&d->refs), 2u);
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    EXPECT_EQ(rcuref_read(&d->refs), 3u);
    kfree_skb(clone);
    kfree_skb(skb);
    EXPECT_EQ(rcuref_read(&d->refs), 1u);
    dst_release(d);
    settle();
    drop_nic(dev);
}

// ---- The destination cache ----

TEST(DstCache, ResetNowMissesAndALazyResetInTheSameJiffyStaysStale)
{
    net_device* dev = new_nic();
    dst_cache c{};
    EXPECT_EQ(dst_cache_get(&c), nullptr);  // uninitialised: a miss
    ASSERT_EQ(dst_cache_init(&c, GFP_KERNEL), 0);
    dst_entry* d = new_entry(dev);
    d->validity = 0;
    // Leaves the jiffy of the initialisation: stamps are compared in whole jiffies, and a slot
    // stamped in the same one as a reset does not count as newer.
    schedule_timeout_uninterruptible(1);
    EXPECT_EQ(dst_cache_get(&c), nullptr);  // the miss refreshes the slot
    dst_cache_set_ip4(&c, d, be32(0x0a000001));
    schedule_timeout_uninterruptible(1);
    be32 saddr{};
    dst_entry* got = dst_cache_get_ip4(&c, &saddr);
    EXPECT_EQ(got, d);
    EXPECT_EQ(saddr, be32(0x0a000001));
    // A hit returns a reference of its own, separate from the one the cache keeps.
    dst_release(got);

    dst_cache_reset_now(&c);
    // This form empties the slot itself, while the lazy one below only makes its content stale.
    EXPECT_EQ(c.percpu_slots->entry, nullptr);
    EXPECT_EQ(dst_cache_get(&c), nullptr);

    // A miss and a lazy reset in one jiffy: the store made then stays stale.
    schedule_timeout_uninterruptible(1);
    EXPECT_EQ(dst_cache_get(&c), nullptr);
    // In jiffy J the miss stamps the slot with J and this reset stamps the cache with J. The store
    // keeps the slot's stamp, and J is not later than J, so the next lookup misses. A miss in J+1
    // stamps the slot later than the reset.
    dst_cache_reset(&c);
    dst_cache_set_ip4(&c, d, be32(0x0a000002));
    EXPECT_EQ(dst_cache_get(&c), nullptr);
    // A miss in a later jiffy refreshes the slot; a store then holds.
    schedule_timeout_uninterruptible(1);
    EXPECT_EQ(dst_cache_get(&c), nullptr);
    dst_cache_set_ip4(&c, d, be32(0x0a000002));
    got = dst_cache_get(&c);
    EXPECT_EQ(got, d);
    dst_release(got);

    // A dead entry fails its check and is dropped.
    d->validity = DST_OBSOLETE_DEAD;
    EXPECT_EQ(dst_cache_get(&c), nullptr);
    EXPECT_EQ(c.percpu_slots->entry, nullptr);
    // Only the allocation's reference is left: both hits were released, and the cache gave its own
    // back when the check failed.
    EXPECT_EQ(rcuref_read(&d->refs), 1u);
    dst_cache_destroy(&c);
    dst_release(d);
    settle();
    drop_nic(dev);
}

TEST(DstMetadata, LastReleaseEmptiesTheTunnelCacheAtOnce)
{
    net_device* dev = new_nic();
    metadata_dst* md = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->dst.dst_flags, DST_FLAG_METADATA | DST_FLAG_NOCOUNT);
    EXPECT_EQ(md->dst.family_ops, &dst_metadata_table);
    EXPECT_EQ(md->dst.device, nullptr);
    ASSERT_EQ(dst_cache_init(&md->u.tun_info.cache, GFP_KERNEL), 0);
    dst_entry* d = new_entry(dev);
    dst_cache_set_ip4(&md->u.tun_info.cache, d, be32(1));
    // One reference from the allocation and one held by the tunnel's cache.
    EXPECT_EQ(rcuref_read(&d->refs), 2u);
    // Keeps the grace period open, so a drop of the count seen inside the section must come from
    // dst_release itself and not from a deferred callback.
    rcu_read_lock();
    dst_release(&md->dst);
    // Before the grace period ends the cached route is already released.
    EXPECT_EQ(rcuref_read(&d->refs), 1u);
    rcu_read_unlock();
    settle();
    dst_release(d);
    settle();
    drop_nic(dev);
}

// ---- Lightweight tunnel states ----

int fake_output_calls;
// Owns the packet and frees it, as an output operation must; the counter shows whether a redirect
// got this far.
int fake_output(struct net*, sock*, sk_buff* skb)
{
    fake_output_calls++;
    kfree_skb(skb);
    return 0;
}
// Returns 7 because the generic comparison yields 0 or 1 in the cases below, so a 7 can only have
// come from here.
int fake_cmp(lwtunnel_state*, lwtunnel_state*) { return 7; }
int fake_build(struct net*, nlattr*, unsigned int, const void*, lwtunnel_state** ts, netlink_ext_ack*)
{
    *ts = lwtunnel_state_alloc(4);
    (*ts)->encap_type = LWTUNNEL_ENCAP_ILA;
    // This is the reference the builder's caller receives; the test gives it back with
    // lwtstate_put.
    atomic_set(&(*ts)->refs, 1);
    return 0;
}
const lwtunnel_encap_ops fake_ops = {
    .build_state = fake_build,
    .destroy_state = nullptr,
    .output = fake_output,
    .input = nullptr,
    .fill_encap = nullptr,
    .get_encap_size = nullptr,
    .cmp_encap = fake_cmp,
    .xmit = nullptr,
    .owner = nullptr,
};
// Same contents at another address, to show that the registry identifies an owner by pointer.
const lwtunnel_encap_ops other_ops = fake_ops;

TEST(Lwtunnel, RegistrySlotsAreTakenOnce)
{
    EXPECT_EQ(lwtunnel_encap_add_ops(&fake_ops, 11), -ERANGE);
    ASSERT_EQ(lwtunnel_encap_add_ops(&fake_ops, LWTUNNEL_ENCAP_ILA), 0);
    EXPECT_EQ(lwtunnel_encap_add_ops(&other_ops, LWTUNNEL_ENCAP_ILA), -1);
    // A table that does not own the slot cannot clear it; the lookup further down still finds the
    // type registered.
    EXPECT_EQ(lwtunnel_encap_del_ops(&other_ops, LWTUNNEL_ENCAP_ILA), -1);
    EXPECT_EQ(lwtunnel_encap_del_ops(&fake_ops, 0), -ERANGE);
    rtnl_lock();
    EXPECT_EQ(lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_ILA, nullptr), 0);
    rtnl_unlock();
    // The registry is global and a later test takes the same slot, so it must be left empty.
    EXPECT_EQ(lwtunnel_encap_del_ops(&fake_ops, LWTUNNEL_ENCAP_ILA), 0);
}

TEST(Lwtunnel, AMissingTypeIsRequestedWithTheRtnlReleased)
{
    module_requests.clear();
    netlink_ext_ack extack{};
    rtnl_lock();
    // The first lookup fails, the RTNL is dropped for the request, and the lookup is repeated with
    // the lock held again. The replacement loaded nothing, so the type is still unsupported.
    EXPECT_EQ(lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_RPL, &extack), -EOPNOTSUPP);
    EXPECT_TRUE(rtnl_is_locked());
    rtnl_unlock();
    ASSERT_EQ(module_requests, std::vector<std::string>{"rtnl-lwt-RPL"});
    EXPECT_FALSE(rtnl_held_at_request);
    EXPECT_STREQ(extack._msg, "lwt encapsulation type not supported");
    extack = {};
    rtnl_lock();
    EXPECT_EQ(lwtunnel_valid_encap_type(11, &extack), -EINVAL);
    EXPECT_EQ(lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_XFRM, &extack), -EOPNOTSUPP);
    rtnl_unlock();
    EXPECT_EQ(module_requests.size(), 1u);  // no request for the interface type
}

TEST(Lwtunnel, MultipathEncapTypeOfOneByteIsRefused)
{
    // One next-hop record (8-byte header) with a 1-byte type attribute.
    alignas(4) u8 buf[16] = {};
    u16 len = 16;
    std::memcpy(buf, &len, 2);
    // 5 is the 4-byte attribute header plus one byte of value; padded to 8, it fills the record's
    // 16 bytes together with the 8-byte record header.
    u16 alen = 5, atype = RTA_ENCAP_TYPE;
    std::memcpy(buf + 8, &alen, 2);
    std::memcpy(buf + 10, &atype, 2);
    buf[12] = 1;
    netlink_ext_ack extack{};
    rtnl_lock();
    EXPECT_EQ(lwtunnel_valid_encap_type_attr(reinterpret_cast<nlattr*>(buf), sizeof(buf), &extack), -EINVAL);
    rtnl_unlock();
    EXPECT_STREQ(extack._msg, "Invalid RTA_ENCAP_TYPE");
}

TEST(Lwtunnel, StatesBuildCompareDumpAndRedirect)
{
    ASSERT_EQ(lwtunnel_encap_add_ops(&fake_ops, LWTUNNEL_ENCAP_ILA), 0);
    lwtunnel_state* a = nullptr;
    netlink_ext_ack extack{};
    EXPECT_EQ(lwtunnel_build_state(&init_net, 0, nullptr, 2, nullptr, &a, &extack), -EINVAL);
    EXPECT_STREQ(extack._msg, "Unknown LWT encapsulation type");
    EXPECT_EQ(lwtunnel_build_state(&init_net, LWTUNNEL_ENCAP_BPF, nullptr, 2, nullptr, &a, &extack), -EOPNOTSUPP);
    ASSERT_EQ(lwtunnel_build_state(&init_net, LWTUNNEL_ENCAP_ILA, nullptr, 2, nullptr, &a, &extack), 0);
    EXPECT_EQ(lwtunnel_cmp_encap(nullptr, nullptr), 0);
    EXPECT_EQ(lwtunnel_cmp_encap(a, nullptr), 1);
    // Comparing a state with itself still reaches the type's own operation; there is no shortcut
    // for equal pointers.
    EXPECT_EQ(lwtunnel_cmp_encap(a, a), 7);
    EXPECT_EQ(lwtunnel_get_encap_size(a), 0);  // no size operation
    // No fill operation: the route is dumped without its encapsulation.
    sk_buff* msg = alloc_skb(256, GFP_KERNEL);
    EXPECT_EQ(lwtunnel_fill_encap(msg, a, 22, 21), 0);
    EXPECT_EQ(msg->len, 0u);
    kfree_skb(msg);

    net_device* dev = new_nic();
    dst_entry* d = new_entry(dev);
    // The entry gets a reference of its own, so the state outlives whichever of the entry and the
    // test lets go first.
    d->lwt_state = lwtstate_get(a);
    fake_output_calls = 0;
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_dst_set(skb, d);
    // skb_dst_set hands the test's reference to the packet, so this one replaces it; the same pair
    // follows for each later packet.
    dst_hold(d);
    EXPECT_EQ(lwtunnel_output(&init_net, nullptr, skb), 0);
    EXPECT_EQ(fake_output_calls, 1);
    // No route: -EINVAL; no input operation: -EOPNOTSUPP; both free the packet.
    EXPECT_EQ(lwtunnel_output(&init_net, nullptr, alloc_skb(64, GFP_KERNEL)), -EINVAL);
    skb = alloc_skb(64, GFP_KERNEL);
    skb_dst_set(skb, d);
    dst_hold(d);
    EXPECT_EQ(lwtunnel_input(skb), -EOPNOTSUPP);
    // Past the recursion limit the redirect refuses.
    skb = alloc_skb(64, GFP_KERNEL);
    skb_dst_set(skb, d);
    dst_hold(d);
    this_softnet()->xmit.recursion = 9;
    EXPECT_EQ(lwtunnel_xmit(skb), -ENETDOWN);
    // The counter belongs to the CPU and not to the test, so it is put back before anything else
    // transmits.
    this_softnet()->xmit.recursion = 0;
    EXPECT_EQ(fake_output_calls, 1);
    dst_release(d);
    lwtstate_put(a);
    // Destroys the entry, and with it the last use of the state, before the device goes and the
    // type is unregistered.
    settle();
    drop_nic(dev);
    EXPECT_EQ(lwtunnel_encap_del_ops(&fake_ops, LWTUNNEL_ENCAP_ILA), 0);
}

}  // namespace
