// Id maps: the text a map file accepts, the limits on extents, lookups in
// both directions against a brute-force scan, the unprivileged one-id
// rules, read-back, and the set-groups switch.
#include <algorithm>
#include <random>
#include <vector>

#include <orvek/seq_file.h>

#include "lib/seq_read_support.h"
#include "ns_support.h"

namespace {

using ns_test::NsTest;
using orvek::cred;
using orvek::user_namespace;

// Every text in these tests passes through this one user address, so each write replaces the text
// before it. The address is mapped only while a run_user body runs.
constexpr unsigned long TEXT = ns_test::UBASE;

// A child namespace of the caller's, on a prepared record that the caller
// keeps (it is not entered).
struct child_ns {
    // The namespace is reached through this record, so ns is used only while c is alive. Both go
    // when the child_ns leaves its scope.
    cred* c = nullptr;
    user_namespace* ns = nullptr;
    child_ns()
    {
        // The record starts as a copy of the caller's present credentials, so a set_creds or
        // commit_creds made earlier in a test decides the owner and the rights of the namespace
        // made here.
        c = orvek::prepare_creds();
        // A fatal ASSERT returns from its function and cannot be used in a constructor, hence
        // EXPECT.
        EXPECT_EQ(orvek::create_user_ns(c), 0);
        ns = c->user_ns;
    }
    // The record was never committed, so it is dropped with abort_creds, the counterpart of
    // prepare_creds.
    ~child_ns() { orvek::abort_creds(c); }
};

// Puts the text in user memory and hands it to one of the map writers as the calling thread, which
// stays outside ns. The result is the writer's own: the bytes taken or a negative error. pos is a
// private copy, so every call starts at the position it names.
long write_map(long (*w)(user_namespace*, const cred*, const char __user*, size_t, orvek::loff_t*),
               user_namespace* ns, const std::string& text, orvek::loff_t pos = 0)
{
    ns_test::put_str(TEXT, text);
    return w(ns, orvek::current_cred(), ns_test::ustr(TEXT), text.size(), &pos);
}

long write_uid_map(user_namespace* ns, const std::string& text)
{
    return write_map(orvek::proc_uid_map_write, ns, text);
}

TEST_F(NsTest, MapTextTable)
{
    // Ranges are inclusive: 4294967290 with length 10 would end at 4294967299, past 32 bits. Inner
    // 0-9 and 5-14 overlap, as do outer 1000-1009 and 1005-1014, and both are refused. 0-9
    // followed by 10-19 merely touch and are accepted. Spaces separate numbers, tabs do not, and
    // one final newline may follow the last line but no empty line.
    struct case_ {
        const char* text;
        long result;  // 0: the whole text is taken
    } cases[] = {
        {"0 1000 1", 0},
        {"   0   1000    1   ", 0},
        {"0 1000 1\n", 0},
        {"0 1000 1\n5 2000 3\n", 0},
        {"0 1000 1 5", -EINVAL},
        {"0 1000", -EINVAL},
        {"0", -EINVAL},
        {"", -EINVAL},
        {"\n", -EINVAL},
        {"0 1000 1\n\n", -EINVAL},
        {"0 1000 0", -EINVAL},
        {"4294967295 1000 1", -EINVAL},
        {"0 4294967295 1", -EINVAL},
        {"4294967290 0 10", -EINVAL},
        {"0 4294967290 10", -EINVAL},
        {"0 1000 10\n5 2000 10", -EINVAL},
        {"0 1000 10\n20 1005 10", -EINVAL},
        {"0 1000 10\n10 1010 10", 0},
        {"a 1000 1", -EINVAL},
        {"-1 1000 1", -EINVAL},
        {"0 1000 1\t", -EINVAL},
        {"0\t1000 1", -EINVAL},
        {"0 1000 x", -EINVAL},
    };
    run_user([&] {
        for (const case_& k : cases) {
            // A map can be written once, so each row needs a namespace of its own.
            child_ns child;
            std::string text = k.text;
            // A zero in the table becomes the length of the text, so a write that took just a part
            // of it would fail the check too.
            long want = k.result == 0 ? long(text.size()) : k.result;
            EXPECT_EQ(write_uid_map(child.ns, text), want) << '"' << text << '"';
            if (k.result) {
                EXPECT_EQ(child.ns->uid_map.extent_count, 0u) << "nothing installed for \"" << text << '"';
            }
        }
    });
}

TEST_F(NsTest, MapIsWrittenOnceAtPositionZeroAndBelowAPage)
{
    run_user([&] {
        child_ns child;
        EXPECT_EQ(write_map(orvek::proc_uid_map_write, child.ns, "0 1000 1", 1), -EINVAL);
        // A valid map padded with spaces to 4096 bytes. The table above shows that trailing spaces
        // are accepted, so the length alone is what gets this one refused.
        std::string big(4096, ' ');
        big.replace(0, 8, "0 1000 1");
        EXPECT_EQ(write_uid_map(child.ns, big), -EINVAL);
        // The two refused writes before this one must not use up the single write, or this would
        // give -EPERM.
        EXPECT_EQ(write_uid_map(child.ns, "0 1000 1"), 8);
        // Ids 1 and 1001 clash with nothing in the first map, so the refusal comes from this being
        // a second write.
        EXPECT_EQ(write_uid_map(child.ns, "1 1001 1"), -EPERM) << "a map is written once";
        EXPECT_EQ(orvek::make_kuid(child.ns, 0), 1000u);
        EXPECT_EQ(orvek::make_kuid(child.ns, 1), orvek::INVALID_UID);
        EXPECT_EQ(orvek::from_kuid(child.ns, 1000), 0u);
        EXPECT_EQ(orvek::from_kuid_munged(child.ns, 5), 65534u) << "the overflow uid";
        EXPECT_EQ(orvek::from_kgid_munged(child.ns, 5), 65534u) << "no gid map at all";
    });
}

// The munged form of a kernel id: the mapped id, or the overflow id when
// the map has none, for maps of one extent and of several.
TEST_F(NsTest, MungedUidOfOneAndSeveralExtents)
{
    struct case_ {
        orvek::kuid_t kuid;
        orvek::u32 want;
    };
    run_user([&] {
        // 4294967295 is the invalid id and gives the overflow id even in the initial namespace,
        // while 4294967294 is the last one that maps to itself.
        const case_ identity[] = {{0, 0}, {1000, 1000}, {4294967294u, 4294967294u}, {4294967295u, 65534}};
        for (const case_& k : identity)
            EXPECT_EQ(orvek::from_kuid_munged(&orvek::init_user_ns, k.kuid), k.want) << k.kuid;
        child_ns one;
        EXPECT_EQ(write_uid_map(one.ns, "5 1000 10"), 9);
        // The extent covers kernel ids 1000 to 1009, so 1009 gives 1009 - 1000 + 5 = 14, and 999
        // and 1010 are its neighbours on either side.
        const case_ in_one[] = {{999, 65534}, {1000, 5}, {1009, 14}, {1010, 65534}, {0, 65534}};
        for (const case_& k : in_one)
            EXPECT_EQ(orvek::from_kuid_munged(one.ns, k.kuid), k.want) << k.kuid;
        child_ns two;
        const std::string two_extents = "0 1000 10\n10 2000 5";
        EXPECT_EQ(write_uid_map(two.ns, two_extents), long(two_extents.size()));
        // The second extent turns 2000-2004 into 10-14. 1010 lies in the gap between the extents
        // and 2005 just past the last.
        const case_ in_two[] = {{1000, 0}, {1010, 65534}, {2000, 10}, {2004, 14}, {2005, 65534}};
        for (const case_& k : in_two)
            EXPECT_EQ(orvek::from_kuid_munged(two.ns, k.kuid), k.want) << k.kuid;
    });
}

// Builds n extents of one id each on even ids: lines(3) maps 0, 2 and 4 to 1000, 1002 and 1004.
// The odd ids stay unmapped, so neighbouring extents never touch.
std::string lines(unsigned n)
{
    std::string t;
    for (unsigned i = 0; i < n; ++i)
        t += std::to_string(i * 2) + " " + std::to_string(1000 + i * 2) + " 1\n";
    return t;
}

TEST_F(NsTest, AtMost340Extents)
{
    run_user([&] {
        child_ns a;
        std::string t340 = lines(340);
        std::string t341 = lines(341);
        // A line takes at most 11 bytes, so 341 lines stay within 3751. The longer text is
        // therefore refused for its number of extents and not for its size.
        EXPECT_EQ(t340.size() < 4096 && t341.size() < 4096, true);
        EXPECT_EQ(write_uid_map(a.ns, t340), long(t340.size()));
        EXPECT_EQ(a.ns->uid_map.extent_count, 340u);
        // The last extent maps 678 to 1678, and 679 falls in the gap after it.
        EXPECT_EQ(orvek::make_kuid(a.ns, 339 * 2), 1000u + 339 * 2);
        EXPECT_EQ(orvek::make_kuid(a.ns, 339 * 2 + 1), orvek::INVALID_UID);
        child_ns b;
        EXPECT_EQ(write_uid_map(b.ns, t341), -EINVAL);
        EXPECT_EQ(b.ns->uid_map.extent_count, 0u);
    });
}

// The three columns of a map line, in the order they are written. The scans below compare outer
// with kernel ids directly, which holds because the writer is in the initial namespace.
struct extent {
    uint32_t inner, outer, len;
};

// Disjoint extents on both sides, in random order.
std::vector<extent> random_map(std::mt19937& rng, unsigned n)
{
    std::vector<uint32_t> inner_slots(n), outer_slots(n);
    for (unsigned i = 0; i < n; ++i)
        inner_slots[i] = outer_slots[i] = i;
    // Shuffling one side alone makes the order by inner id differ from the order by outer id, so a
    // lookup that searched one direction with the other's order would show up.
    std::shuffle(outer_slots.begin(), outer_slots.end(), rng);
    std::vector<extent> m;
    for (unsigned i = 0; i < n; ++i) {
        // Each slot is 50 ids wide. An extent starts at most 4 into it and is at most 20 long, so
        // it ends by offset 23 and cannot reach the next slot.
        uint32_t len = 1 + rng() % 20;
        m.push_back({inner_slots[i] * 50 + rng() % 5, 7000 + outer_slots[i] * 50 + rng() % 5, len});
    }
    std::shuffle(m.begin(), m.end(), rng);
    return m;
}

// The model for lookups into the parent: the whole range must lie in a single extent. With {100,
// 7000, 10}, id 105 and count 5 end at 109 and give 7005, while count 6 gives 0xffffffff. count
// must be at least 1.
uint32_t brute_down(const std::vector<extent>& m, uint32_t id, uint32_t count)
{
    for (const extent& e : m)
        if (id >= e.inner && id + count - 1 <= e.inner + e.len - 1)
            return id - e.inner + e.outer;
    return 0xffffffff;
}

// The same scan from the outer side, for one id: with {100, 7000, 10}, 7009 gives 109 and 7010
// gives 0xffffffff.
uint32_t brute_up(const std::vector<extent>& m, uint32_t id)
{
    for (const extent& e : m)
        if (id >= e.outer && id <= e.outer + e.len - 1)
            return id - e.outer + e.inner;
    return 0xffffffff;
}

TEST_F(NsTest, LookupsOnRandomMapsMatchABruteForceScan)
{
    run_user([&] {
        // The fixed seed makes a failing map come back on the next run.
        std::mt19937 rng(11);
        // The sizes lie on both sides of 5 extents, where the read-back order changes.
        for (unsigned n : {1u, 3u, 5u, 6u, 9u, 40u}) {
            for (int round = 0; round < 3; ++round) {
                std::vector<extent> m = random_map(rng, n);
                std::string text;
                for (const extent& e : m)
                    text += std::to_string(e.inner) + " " + std::to_string(e.outer) + " " + std::to_string(e.len) + "\n";
                child_ns child;
                ASSERT_EQ(write_uid_map(child.ns, text), long(text.size()));
                // The last extent ends by (n - 1) * 50 + 23, so the scan also covers every gap and
                // a stretch of unmapped ids past the end.
                for (uint32_t id = 0; id < n * 50 + 60; ++id) {
                    ASSERT_EQ(orvek::make_kuid(child.ns, id), brute_down(m, id, 1)) << n << " extents, id " << id;
                    // Counts of 1 to 6 make some ranges run over the end of an extent, which must
                    // fail as a whole.
                    uint32_t count = 1 + rng() % 6;
                    ASSERT_EQ(orvek::map_id_range_down(&child.ns->uid_map, id, count), brute_down(m, id, count));
                }
                for (uint32_t k = 6990; k < 7000 + n * 50 + 30; ++k)
                    ASSERT_EQ(orvek::from_kuid(child.ns, k), brute_up(m, k)) << n << " extents, kernel id " << k;

                // Read back with outer ids as the parent sees them: up to 5
                // extents in the order written, more in inner order.
                if (n > 5)
                    std::sort(m.begin(), m.end(), [](const extent& a, const extent& b) { return a.inner < b.inner; });
                std::string want;
                for (const extent& e : m) {
                    char line[64];
                    snprintf(line, sizeof(line), "%10u %10u %10u\n", e.inner, e.outer, e.len);
                    want += line;
                }
                orvek::map_seq_private priv = {child.ns, orvek::current_user_ns()};
                std::vector<char> buf(32768);
                long len = seq_read_support::read_all(&orvek::proc_uid_seq_operations, &priv, buf.data(), buf.size());
                ASSERT_GT(len, 0);
                EXPECT_EQ(std::string(buf.data(), size_t(len)), want);
            }
        }
    });
}

TEST_F(NsTest, UnprivilegedOwnerMapsOneIdOfItsOwn)
{
    run_user([&] {
        // The gids become 1000 as well, and all capabilities go, so the rules for an unprivileged
        // owner apply to both maps below.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        {
            child_ns child;
            EXPECT_EQ(child.ns->owner, 1000u);
            EXPECT_EQ(write_uid_map(child.ns, "0 1000 1"), 8);
            EXPECT_EQ(orvek::make_kuid(child.ns, 0), 1000u);
        }
        // In turn: an id that is not the owner's, two ids in one extent, two extents, and the
        // parent's root.
        struct case_ {
            const char* text;
        } refused[] = {{"0 1001 1"}, {"0 1000 2"}, {"0 1000 1\n1 1001 1"}, {"0 0 1"}};
        for (const case_& k : refused) {
            child_ns child;
            EXPECT_EQ(write_uid_map(child.ns, k.text), -EPERM) << k.text;
        }
        // A gid of one's own only once setgroups is denied for good.
        child_ns g;
        // The same text is refused here and accepted after the write of "deny", so the switch is
        // what decides, and the refusal leaves the map unwritten.
        EXPECT_EQ(write_map(orvek::proc_gid_map_write, g.ns, "0 1000 1"), -EPERM);
        ns_test::put_str(TEXT, "deny");
        orvek::loff_t pos = 0;
        EXPECT_EQ(orvek::proc_setgroups_write(g.ns, ns_test::ustr(TEXT), 4, &pos), 4);
        EXPECT_EQ(write_map(orvek::proc_gid_map_write, g.ns, "0 1000 1"), 8);
        EXPECT_FALSE(orvek::userns_may_setgroups(g.ns));
        // Project ids need no privilege.
        child_ns p;
        EXPECT_EQ(write_map(orvek::proc_projid_map_write, p.ns, "0 0 100"), 7);
    });
}

TEST_F(NsTest, MappingTheParentsRootNeedsCapSetfcap)
{
    run_user([&] {
        {
            child_ns child;
            EXPECT_TRUE(child.ns->parent_could_setfcap);
            EXPECT_EQ(write_uid_map(child.ns, "0 0 1"), 5);
        }
        // Without CAP_SETFCAP in the parent, uid 0 of the parent stays out.
        orvek::cred* c = orvek::prepare_creds();
        // The flag checked below is settled when the namespace is made, so the capability has to
        // be dropped and committed before the child is created.
        c->cap_effective &= ~orvek::cap_to_mask(orvek::CAP_SETFCAP);
        orvek::commit_creds(c);
        child_ns child;
        EXPECT_FALSE(child.ns->parent_could_setfcap);
        EXPECT_EQ(write_uid_map(child.ns, "0 0 1"), -EPERM);
        // Another id of the parent is still accepted, so the refusal above is about uid 0 and not
        // about a general loss of rights.
        EXPECT_EQ(write_uid_map(child.ns, "0 5 1"), 5);
    });
}

TEST_F(NsTest, SetgroupsSwitch)
{
    auto show = [](user_namespace* ns) {
        char buf[16];
        struct ctx {
            user_namespace* ns;
        } x{ns};
        // Lambdas that become function pointers cannot capture, so the namespace travels in the
        // sequence's private_ pointer. start yields that one element at position 0, and next moves
        // the position on and ends the sequence.
        static const orvek::seq_operations ops = {
            .start = [](orvek::seq_file* m, orvek::loff_t* pos) -> void* {
                return *pos == 0 ? m->private_ : nullptr;
            },
            .stop = [](orvek::seq_file*, void*) {},
            .next = [](orvek::seq_file*, void*, orvek::loff_t* pos) -> void* {
                ++*pos;
                return nullptr;
            },
            .show = [](orvek::seq_file* m, void* v) {
                return orvek::proc_setgroups_show(m, static_cast<ctx*>(v)->ns);
            },
        };
        long n = seq_read_support::read_all(&ops, &x, buf, sizeof(buf));
        // A negative result becomes an empty string, as a cast to size_t would turn it into a huge
        // length.
        return std::string(buf, size_t(n > 0 ? n : 0));
    };
    auto write = [](user_namespace* ns, const std::string& t, orvek::loff_t pos = 0) {
        ns_test::put_str(TEXT, t);
        return orvek::proc_setgroups_write(ns, ns_test::ustr(TEXT), t.size(), &pos);
    };
    run_user([&] {
        child_ns a;
        EXPECT_EQ(show(a.ns), "allow\n");
        EXPECT_EQ(write(a.ns, "allow"), 5) << "allowed while still allowed";
        EXPECT_EQ(write(a.ns, "bogus"), -EINVAL);
        EXPECT_EQ(write(a.ns, "deny x"), -EINVAL);
        EXPECT_EQ(write(a.ns, "allow\n"), 6) << "a shell's echo ends its text with a newline";
        EXPECT_EQ(write(a.ns, "deny x\n"), -EINVAL);
        // This write turns the switch. The refused ones after it leave it at "deny".
        EXPECT_EQ(write(a.ns, "deny   "), 7);
        EXPECT_EQ(write(a.ns, "denyyyyy"), -EINVAL) << "8 bytes";
        EXPECT_EQ(write(a.ns, "deny", 1), -EINVAL);
        EXPECT_EQ(show(a.ns), "deny\n");
        EXPECT_EQ(write(a.ns, "allow"), -EPERM) << "never allowed again";
        EXPECT_EQ(write(a.ns, "deny"), 4);
        // A tab is accepted after the word here, unlike in the text of an id map.
        EXPECT_EQ(write(a.ns, "deny\t\n"), 6);

        child_ns b;
        EXPECT_EQ(write_map(orvek::proc_gid_map_write, b.ns, "0 0 10"), 6);
        EXPECT_TRUE(orvek::userns_may_setgroups(b.ns));
        EXPECT_EQ(write(b.ns, "deny"), -EPERM) << "the gid map is written";
        // Writing the value that already holds is accepted even after the gid map is in place.
        EXPECT_EQ(write(b.ns, "allow"), 5);

        // A child starts with its parent's switch.
        EXPECT_EQ(write_uid_map(a.ns, "0 0 10"), 6);
        EXPECT_EQ(write_map(orvek::proc_gid_map_write, a.ns, "0 0 10"), 6);
        orvek::cred* c = orvek::prepare_creds();
        // The record gives back its reference to the current namespace and takes one to a.ns, so
        // that create_user_ns makes a child of a.ns without the thread having to enter it.
        orvek::put_user_ns(c->user_ns);
        c->user_ns = orvek::get_user_ns(a.ns);
        ASSERT_EQ(orvek::create_user_ns(c), 0);
        EXPECT_EQ(show(c->user_ns), "deny\n");
        orvek::abort_creds(c);
    });
}

}  // namespace
