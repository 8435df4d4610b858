// The resource trees: insertion, the conflicts returned, insertion over
// existing resources, removal, resizing, allocation of free space, regions
// (also muxed between two tasks), the memory searches, the text views and
// the legacy DMA channel registry.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/isa_dma.h>
#include <orvek/proc_fs.h>
#include <orvek/sched.h>
#include <orvek/security.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <orvek/fs.h>
#include <orvek/seq_file.h>

#include "lib/seq_read_support.h"
#include "lib/proc_registrations.h"
#include "../sched/sleep_support.h"
#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

// Drives the resource calls against small private roots and against the global iomem_resource and
// ioport_resource, then checks return codes and the links between parents, children and siblings.
// Most calls link the caller's own objects into a tree by address, so an object put into a global
// tree has to be released before it goes out of scope. check_invariants walks a tree after
// changes, and view reads a registered text file back as a string. The capability wrapper consults
// privileged and admin_cred, which is how a test chooses whether real addresses are printed. These
// flags, the global trees, the DMA channels and strict_iomem_checks outlive a single test, so
// tests set or restore them explicitly.
bool privileged = true;
// Credentials that always hold CAP_SYS_ADMIN, whoever reads with them.
const orvek::cred* admin_cred;

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::cap_capable: the reader of a
// text view holds CAP_SYS_ADMIN when the test says so.
extern "C" int __wrap__ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij(const orvek::cred* c,
                                                                               orvek::user_namespace*, int,
                                                                               unsigned)
{
    // The conditional applies to the whole or-expression. Testing admin_cred first keeps a null c
    // from matching while no administrator is set.
    return privileged || (admin_cred && c == admin_cred) ? 0 : -EPERM;
}

namespace {

using orvek::resource;

// The end is inclusive, so 0x1000 to 0x17ff spans 0x800 addresses. The links start out null, which
// marks the resource as not yet in a tree. A start above the end is passed through unchanged,
// because one test needs such a range.
resource make(orvek::u32 start, orvek::u32 end, const char* name = "r", unsigned long flags = orvek::IORESOURCE_MEM)
{
    resource r{};
    r.start = start;
    r.end = end;
    r.name = name;
    r.flags = flags;
    return r;
}

// Every child lies inside its parent, points back at it, and the children
// are in increasing order without overlap.
void check_invariants(const resource* root)
{
    const resource* prev = nullptr;
    for (const resource* c = root->child; c; c = c->sibling) {
        ASSERT_EQ(c->parent, root) << c->name;
        ASSERT_LE(c->start, c->end);
        ASSERT_GE(c->start, root->start);
        ASSERT_LE(c->end, root->end);
        if (prev) {
            // Ends are inclusive, so the comparison is strict: a neighbour starting at 0x2000
            // after an end of 0x1fff passes, while one starting at 0x1fff would share an address
            // and fail.
            ASSERT_GT(c->start, prev->end) << prev->name << " and " << c->name;
        }
        prev = c;
        // A fatal assertion in the nested call returns from that call alone, and the walk here
        // goes on. Callers that must stop have to ask HasFatalFailure themselves.
        check_invariants(c);
    }
}

// Non-fatal checks are used because the fatal ones need a function returning void; a missing file
// therefore yields an empty string and a recorded failure.
std::string view(const char* file)
{
    const proc_registrations::entry* e = proc_registrations::find(file);
    EXPECT_NE(e, nullptr) << file;
    if (!e)
        return "";
    std::vector<char> buf(8192);
    long len = seq_read_support::read_all(e->ops, nullptr, buf.data(), buf.size());
    EXPECT_GE(len, 0);
    // A negative error length is clamped to zero before the cast, which would otherwise turn it
    // into an enormous size.
    return std::string(buf.data(), size_t(std::max(len, 0l)));
}

struct Resources : ::testing::Test {
    // Runs before the first test of a suite, so that view can find the text files. MemoryTree
    // inherits it, so a process running both suites makes these calls twice.
    static void SetUpTestSuite()
    {
        orvek::ioresources_init();
        orvek::proc_dma_init();
    }
    // Assigning a new resource also clears the child link, so each test starts with an empty tree
    // covering 0 to 0xffff.
    void SetUp() override { root = make(0, 0xffff, "root"); }
    resource root;
};

// The conflict variant returns the resource in the way, while the plain one reduces that to
// -EBUSY. When the range itself does not fit the root, the root is returned as the conflict.
TEST_F(Resources, RequestFailsOnOverlapAndLinksInOrder)
{
    resource a = make(0x1800, 0x27ff, "a");
    ASSERT_EQ(orvek::request_resource(&root, &a), 0);
    // Shares 0x1800 to 0x1fff with a, so a is the conflict.
    resource b = make(0x1000, 0x1fff, "b");
    EXPECT_EQ(orvek::request_resource_conflict(&root, &b), &a);
    EXPECT_EQ(orvek::request_resource(&root, &b), -EBUSY);
    // Starts right after a's inclusive end of 0x27ff, so the two touch without overlapping.
    resource c = make(0x2800, 0x28ff, "c");
    ASSERT_EQ(orvek::request_resource(&root, &c), 0);
    EXPECT_EQ(a.sibling, &c);
    // Ends one address past the root's 0xffff, which is enough to be refused.
    resource outside = make(0xff00, 0x10000, "outside");
    EXPECT_EQ(orvek::request_resource_conflict(&root, &outside), &root);
    resource backwards = make(0x300, 0x200, "backwards");
    EXPECT_EQ(orvek::request_resource_conflict(&root, &backwards), &root);
    check_invariants(&root);
    EXPECT_EQ(orvek::release_resource(&a), 0);
    EXPECT_EQ(orvek::release_resource(&a), -EINVAL) << "no longer in a tree";
    EXPECT_EQ(root.child, &c);
}

TEST_F(Resources, InsertAdoptsCoveredResourcesAndRefusesPartialOverlap)
{
    resource a = make(0x1000, 0x17ff, "a"), b = make(0x2000, 0x2fff, "b");
    ASSERT_EQ(orvek::request_resource(&root, &a), 0);
    ASSERT_EQ(orvek::request_resource(&root, &b), 0);
    // Covers both a and b completely, sharing its start with a and its end with b. Equal bounds
    // count as covered, so both move below w and keep their order as siblings.
    resource w = make(0x1000, 0x2fff, "w");
    ASSERT_EQ(orvek::insert_resource(&root, &w), 0);
    EXPECT_EQ(root.child, &w);
    EXPECT_EQ(w.child, &a);
    EXPECT_EQ(a.sibling, &b);
    EXPECT_EQ(b.parent, &w);
    check_invariants(&root);

    resource r2 = make(0, 0xffff, "root2");
    resource c = make(0x2800, 0x37ff, "c");
    ASSERT_EQ(orvek::request_resource(&r2, &c), 0);
    // Overlaps c in 0x2800 to 0x2fff, but c runs on to 0x37ff. It can neither contain c nor lie
    // inside it, so the insertion fails.
    resource w2 = make(0x1000, 0x2fff, "w2");
    EXPECT_EQ(orvek::insert_resource(&r2, &w2), -EBUSY);

    // Removing the window hands its children back to the root.
    EXPECT_EQ(orvek::remove_resource(&w), 0);
    EXPECT_EQ(root.child, &a);
    EXPECT_EQ(a.parent, &root);
    check_invariants(&root);
}

TEST_F(Resources, ExpandToFitGrowsOverPartialConflicts)
{
    resource a = make(0x1000, 0x1fff, "a"), b = make(0x3000, 0x3fff, "b");
    ASSERT_EQ(orvek::request_resource(&root, &a), 0);
    ASSERT_EQ(orvek::request_resource(&root, &b), 0);
    resource n = make(0x1800, 0x37ff, "n");
    libtest::log_capture log;
    // Returns nothing, so the outcome is read from n itself. The conflict with a pulls the start
    // from 0x1800 down to 0x1000, the one with b pushes the end from 0x37ff up to 0x3fff, and then
    // both are covered and adopted.
    orvek::insert_resource_expand_to_fit(&root, &n);
    EXPECT_EQ(n.start, 0x1000u);
    EXPECT_EQ(n.end, 0x3fffu);
    EXPECT_EQ(n.child, &a);
    EXPECT_NE(log.text().find("resource: Expanded resource n due to conflict with a"), std::string::npos)
        << log.text();
    check_invariants(&root);
}

TEST_F(Resources, AdjustStaysBetweenNeighboursAndAroundChildren)
{
    resource a = make(0x1000, 0x1fff, "a"), b = make(0x3000, 0x3fff, "b"), k = make(0x3400, 0x34ff, "k");
    ASSERT_EQ(orvek::request_resource(&root, &a), 0);
    ASSERT_EQ(orvek::request_resource(&root, &b), 0);
    ASSERT_EQ(orvek::request_resource(&b, &k), 0);
    // The arguments are a start and a size, not an end: 0x1000 plus 0x2000 ends at 0x2fff,
    // directly below b. One more byte would reach 0x3000, where b begins.
    EXPECT_EQ(orvek::adjust_resource(&a, 0x1000, 0x2000), 0);
    EXPECT_EQ(a.end, 0x2fffu);
    EXPECT_EQ(orvek::adjust_resource(&a, 0x1000, 0x2001), -EBUSY) << "would meet b";
    EXPECT_EQ(orvek::adjust_resource(&b, 0x2fff, 0x100), -EBUSY) << "would meet a";
    // The new range would end at 0x33ff and leave k, at 0x3400 to 0x34ff, outside its parent. The
    // next call shrinks b to exactly k's range, which is still allowed.
    EXPECT_EQ(orvek::adjust_resource(&b, 0x3000, 0x400), -EBUSY) << "would cut k";
    EXPECT_EQ(orvek::adjust_resource(&b, 0x3400, 0x100), 0);
    EXPECT_EQ(orvek::adjust_resource(&b, 0xf000, 0x1001), -EBUSY) << "outside the root";
    check_invariants(&root);
}

TEST_F(Resources, ReleasedChildrenKeepTheirSizes)
{
    resource b = make(0x3000, 0x3fff, "b"), k = make(0x3400, 0x34ff, "k"), l = make(0x3800, 0x380f, "l");
    ASSERT_EQ(orvek::request_resource(&root, &b), 0);
    ASSERT_EQ(orvek::request_resource(&b, &k), 0);
    ASSERT_EQ(orvek::request_resource(&b, &l), 0);
    // Works through the whole subtree, not just the direct children. Each resource is unlinked and
    // moved to start at 0 with its size kept, so l, 16 bytes at 0x3800, becomes 0 to 0xf.
    orvek::release_child_resources(&root);
    EXPECT_EQ(root.child, nullptr);
    EXPECT_EQ(b.start, 0u);
    EXPECT_EQ(b.end, 0xfffu);
    EXPECT_EQ(k.end, 0xffu);
    EXPECT_EQ(l.end, 0xfu);
    EXPECT_EQ(k.parent, nullptr);
    EXPECT_EQ(k.sibling, nullptr);
}

TEST_F(Resources, AllocationFindsAlignedGapsAndMovesResources)
{
    resource first = make(0, 0xfff, "first");
    ASSERT_EQ(orvek::request_resource(&root, &first), 0);
    resource n = make(0, 0, "n");
    // The numbers are size, lowest start, highest end and alignment. The range up to 0xfff is
    // taken by first, so the lowest aligned gap begins at 0x1000.
    ASSERT_EQ(orvek::allocate_resource(&root, &n, 0x1000, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(n.start, 0x1000u);
    EXPECT_EQ(n.end, 0x1fffu);
    resource m = make(0, 0, "m");
    // The minimum of 0x2100 is rounded up to the next multiple of 0x1000, giving 0x3000 even
    // though 0x2100 itself is free.
    ASSERT_EQ(orvek::allocate_resource(&root, &m, 0x100, 0x2100, 0xffff, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(m.start, 0x3000u) << "aligned above the minimum";
    resource big = make(0, 0, "big");
    // The request is as large as the whole root, and first already occupies part of it.
    EXPECT_EQ(orvek::allocate_resource(&root, &big, 0x10000, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);
    // Growing n in place: the space after it is free.
    ASSERT_EQ(orvek::allocate_resource(&root, &n, 0x1100, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(n.start, 0x1000u);
    EXPECT_EQ(n.end, 0x20ffu);
    // Growing it past m moves it to a gap that fits.
    ASSERT_EQ(orvek::allocate_resource(&root, &n, 0x3000, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(n.start, 0x4000u);
    EXPECT_EQ(n.end, 0x6fffu);
    check_invariants(&root);
    // The flag selects where the alignment comes from: the size, 0x1000 here, with SIZEALIGN, or
    // the start, 0x2000, with STARTALIGN.
    resource s = make(0x2000, 0x2fff, "s", orvek::IORESOURCE_MEM | orvek::IORESOURCE_SIZEALIGN);
    EXPECT_EQ(orvek::resource_alignment(&s), 0x1000u);
    s.flags = orvek::IORESOURCE_MEM | orvek::IORESOURCE_STARTALIGN;
    EXPECT_EQ(orvek::resource_alignment(&s), 0x2000u);
}

TEST_F(Resources, RegionsDescendIntoWindowsAndReleaseExactly)
{
    resource win = make(0x4000, 0x7fff, "window");
    ASSERT_EQ(orvek::request_resource(&root, &win), 0);
    // The window is not marked busy, so the request goes down into it and the new region becomes
    // its child. The region itself is busy, so the later request inside it fails instead of
    // nesting further.
    resource* r = orvek::__request_region(&root, 0x4100, 0x100, "dev", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->parent, &win);
    EXPECT_TRUE(r->flags & orvek::IORESOURCE_BUSY);
    EXPECT_EQ(orvek::resource_type(r), orvek::IORESOURCE_MEM);
    EXPECT_EQ(orvek::__request_region(&root, 0x4180, 0x10, "again", 0), nullptr) << "busy";
    libtest::log_capture log;
    // The start matches but the size does not: 0x80 bytes end at 0x417f, while the region ends at
    // 0x41ff. Release needs both bounds to match and otherwise just logs the range.
    orvek::__release_region(&root, 0x4100, 0x80);
    EXPECT_NE(log.text().find("resource: Trying to free nonexistent resource <0x00004100-0x0000417f>"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(win.child, r) << "a size mismatch releases nothing";
    orvek::__release_region(&root, 0x4100, 0x100);
    EXPECT_EQ(win.child, nullptr);
}

// A managed region is released even when its device holds no record of it:
// the missing record only warns.
TEST_F(Resources, ManagedReleaseFreesTheRegionWithoutARecord)
{
    orvek::device dev = {};
    libtest::init_device(&dev, "ports");
    resource* r = orvek::__devm_request_region(&dev, &root, 0x100, 8, "managed");
    ASSERT_NE(r, nullptr);
    orvek::__devm_release_region(&dev, &root, 0x100, 8);
    EXPECT_EQ(root.child, nullptr) << "released with its record";

    // Claimed without the device, so the managed release that follows finds the region in the tree
    // but no matching record on dev.
    ASSERT_NE(orvek::__request_region(&root, 0x100, 8, "plain", 0), nullptr);
    libtest::log_capture log;
    orvek::__devm_release_region(&dev, &root, 0x100, 8);
    EXPECT_NE(log.text().find("WARNING:"), std::string::npos) << "no record to destroy";
    EXPECT_EQ(root.child, nullptr) << "the region itself is released";
    resource* again = orvek::__request_region(&root, 0x100, 8, "again", 0);
    EXPECT_NE(again, nullptr);
    if (again)
        orvek::__release_region(&root, 0x100, 8);
}

// A muxed region: the second requester sleeps until the holder lets go.
class MuxedRegions : public sleep_test::SleepTest {};

TEST_F(MuxedRegions, SecondRequesterWaitsForTheFirst)
{
    static resource ports = make(0, 0xffff, "ports", orvek::IORESOURCE_IO);
    bool release_now = false, second_has_it = false;
    std::vector<std::string> order;
    // Claims the region and sleeps while holding it. The flag is checked again after each wake-up,
    // so waking the task without setting release_now does not make it let go.
    orvek::task_struct* first = spawn([&] {
        ASSERT_NE(orvek::__request_region(&ports, 0x2e, 2, "first", int(orvek::IORESOURCE_MUXED)), nullptr);
        order.push_back("first claimed");
        while (!release_now)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        order.push_back("first releases");
        orvek::__release_region(&ports, 0x2e, 2);
    });
    run_until_idle();
    // Both sides pass the muxed flag, so this request sleeps inside the call rather than returning
    // null. The region is released within the task, leaving ports empty for the last check.
    spawn([&] {
        resource* r = orvek::__request_region(&ports, 0x2e, 2, "second", int(orvek::IORESOURCE_MUXED));
        second_has_it = r != nullptr;
        order.push_back("second claimed");
        orvek::__release_region(&ports, 0x2e, 2);
    });
    // Returns once neither task can run: first sleeps in its loop and the second one inside its
    // request.
    run_until_idle();
    EXPECT_FALSE(second_has_it) << "still waiting";
    EXPECT_EQ(orvek::__request_region(&ports, 0x2e, 2, "plain", 0), nullptr) << "a plain request fails at once";
    // Must be set before the wake-up. Otherwise first would find it still false and go back to
    // sleep, with nothing left to wake it.
    release_now = true;
    orvek::wake_up_process(first);
    run_until_idle();
    EXPECT_TRUE(second_has_it);
    EXPECT_EQ(order, (std::vector<std::string>{"first claimed", "first releases", "second claimed"}));
    EXPECT_EQ(ports.child, nullptr);
}

// Random requests, insertions, removals and resizes against a model of
// which resource is whose child; the tree's invariants hold after every step.
TEST_F(Resources, RandomOperationsAgainstAModel)
{
    // The fixed seed repeats the same sequence on every run, so the step number in a failure
    // message identifies the failing operation.
    std::mt19937 rng(12345);
    constexpr int N = 40;
    // Sized once and left alone, because the tree and the map both hold pointers to the elements.
    std::vector<resource> res(N);
    // Models parentage alone. Ranges are read from the resources themselves, so a resize needs no
    // update here, while removal has to rewrite entries.
    std::map<const resource*, const resource*> parent;  // attached ones only
    auto attached = [&](const resource* r) { return parent.count(r) != 0; };
    // Returns a copy, so callers may change the map while looping over the result. The order
    // follows addresses in memory, not start values; sibling order is left to check_invariants.
    auto children = [&](const resource* p) {
        std::vector<const resource*> out;
        for (auto& [c, par] : parent)
            if (par == p)
                out.push_back(c);
        return out;
    };
    auto overlaps = [](const resource* a, orvek::u32 s, orvek::u32 e) { return a->start <= e && a->end >= s; };
    for (int step = 0; step < 3000; ++step) {
        int i = int(rng() % N);
        resource* r = &res[size_t(i)];
        int op = int(rng() % 5);
        // An unattached resource can only be requested or inserted, so other operations are
        // redrawn. An attached one that draws 0 or 1 is left as it is for this step.
        if (!attached(r) && op >= 2)
            op = int(rng() % 2);
        if (op <= 1 && !attached(r)) {
            orvek::u32 s = rng() % 0x10000, len = 1 + rng() % 0x2000;
            // The limit lies above the root's 0xffff on purpose, so some ranges stick out and must
            // be refused: a start of 0xf000 with length 0x1800 ends at 0x107ff.
            orvek::u32 e = std::min<orvek::u32>(s + len - 1, 0x10fff);
            *r = make(s, e, "x");
            if (op == 0) {
                bool expect_ok = e <= 0xffff;
                // A plain request looks at the root's direct children only and does not descend,
                // so overlap with any one of them means refusal.
                for (const resource* c : children(&root))
                    expect_ok = expect_ok && !overlaps(c, s, e);
                EXPECT_EQ(orvek::request_resource(&root, r), expect_ok ? 0 : -EBUSY) << step;
                if (expect_ok)
                    parent[r] = &root;
            } else {
                // Descend while one child contains the range; then every
                // overlapping child must lie inside it.
                const resource* cur = &root;
                bool ok = e <= 0xffff;
                std::vector<const resource*> adopted;
                while (ok) {
                    std::vector<const resource*> over;
                    for (const resource* c : children(cur))
                        if (overlaps(c, s, e))
                            over.push_back(c);
                    // Descend only into a child that is larger than the new range. A child with
                    // exactly the same bounds is not entered: it counts as covered, so the new
                    // resource takes its place and adopts it.
                    if (over.size() == 1 && over[0]->start <= s && over[0]->end >= e &&
                        !(over[0]->start == s && over[0]->end == e)) {
                        cur = over[0];
                        continue;
                    }
                    // One child sticking out of the new range is enough for refusal. With no
                    // overlapping child at all the insertion succeeds and adopts nothing.
                    for (const resource* c : over)
                        ok = ok && c->start >= s && c->end <= e;
                    adopted = over;
                    break;
                }
                EXPECT_EQ(orvek::insert_resource(&root, r), ok ? 0 : -EBUSY) << step;
                if (ok) {
                    // The new resource goes below the deepest resource containing it, and the
                    // covered children move from there to below it.
                    parent[r] = cur;
                    for (const resource* c : adopted)
                        parent[c] = r;
                }
            }
        } else if (op == 2) {
            // Remove: the children move up.
            const resource* up = parent[r];
            // The children must be given their new parent before r's own entry is erased, though
            // the tree itself is changed only afterwards.
            for (const resource* c : children(r))
                parent[c] = up;
            parent.erase(r);
            EXPECT_EQ(orvek::remove_resource(r), 0);
        } else if (op == 3 && children(r).empty()) {
            parent.erase(r);
            EXPECT_EQ(orvek::release_resource(r), 0);
        } else if (op == 4) {
            // Lowers the start by up to 0x3ff without passing below 0, then extends the end by up
            // to 0x3ff. For 0x1000 to 0x1fff, drawing 0x100 and 0x200 gives start 0xf00, size
            // 0x1300 and end 0x21ff.
            orvek::u32 s = r->start - std::min<orvek::u32>(r->start, rng() % 0x400);
            orvek::u32 size = (r->end - s + 1) + rng() % 0x400;
            if (rng() % 2)
                size = std::max<orvek::u32>(1, size / 2);
            orvek::u32 e = s + size - 1;
            const resource* p = parent[r];
            bool ok = s >= p->start && e <= p->end;
            // The resource's own old range must not count as a conflict, so r is skipped among its
            // siblings. Its children are checked the other way round: each must stay inside the
            // new range.
            for (const resource* c : children(p))
                if (c != r)
                    ok = ok && !overlaps(c, s, e);
            for (const resource* c : children(r))
                ok = ok && c->start >= s && c->end <= e;
            EXPECT_EQ(orvek::adjust_resource(r, s, size), ok ? 0 : -EBUSY) << step;
        }
        check_invariants(&root);
        // A broken tree could mislead or trap the model's next steps, and the failed assertion
        // ended only the helper, so the test stops here.
        if (HasFatalFailure())
            return;
        // Compares each attached resource's parent link with the model, which catches a
        // well-formed tree that has the wrong shape.
        for (auto& [c, p] : parent)
            ASSERT_EQ(c->parent, p) << "step " << step;
    }
}

// A fixture tree under the memory root, as platform code and drivers enter it.
struct MemoryTree : Resources {
    void SetUp() override
    {
        Resources::SetUp();
        ram = make(0, 0x07ffffff, "System RAM", orvek::IORESOURCE_SYSTEM_RAM | orvek::IORESOURCE_BUSY);
        kernel_code = make(0x00000000, 0x003fffff, "Kernel code", orvek::IORESOURCE_SYSTEM_RAM | orvek::IORESOURCE_BUSY);
        window = make(0x80000000, 0x9fffffff, "PCI mem window");
        uart = make(0xe0004500, 0xe0004507, "serial");
        ASSERT_EQ(orvek::request_resource(&orvek::iomem_resource, &ram), 0);
        ASSERT_EQ(orvek::request_resource(&ram, &kernel_code), 0);
        ASSERT_EQ(orvek::request_resource(&orvek::iomem_resource, &window), 0);
        ASSERT_EQ(orvek::request_resource(&orvek::iomem_resource, &uart), 0);
        // Reset for each test, because an earlier one may have left it false.
        privileged = true;
    }
    // The resources are members of the fixture but are linked into the global memory root, so they
    // have to leave it before the fixture is destroyed.
    void TearDown() override
    {
        orvek::release_resource(&uart);
        orvek::release_resource(&window);
        orvek::release_resource(&ram);
        orvek::release_resource(&kernel_code);
    }
    resource ram, kernel_code, window, uart;
};

TEST_F(MemoryTree, IomemTextAndItsUnprivilegedForm)
{
    EXPECT_EQ(view("iomem"), "00000000-07ffffff : System RAM\n"
                             "  00000000-003fffff : Kernel code\n"
                             "80000000-9fffffff : PCI mem window\n"
                             "e0004500-e0004507 : serial\n");
    // Without the capability each address is printed as zero, while names, indentation and the
    // number of lines stay the same.
    privileged = false;
    EXPECT_EQ(view("iomem"), "00000000-00000000 : System RAM\n"
                             "  00000000-00000000 : Kernel code\n"
                             "00000000-00000000 : PCI mem window\n"
                             "00000000-00000000 : serial\n");
}

// The indentation shows the depth below the root, up to five levels.
TEST_F(MemoryTree, IomemIndentationStopsAtFiveLevels)
{
    resource levels[7];
    resource* parent = &window;
    for (int i = 0; i < 7; ++i) {
        // Each end is one lower than the one before, so every level fits inside its parent and its
        // line can be told apart.
        levels[i] = make(0x80000000, 0x8fffffff - orvek::u32(i), "level");
        ASSERT_EQ(orvek::request_resource(parent, &levels[i]), 0);
        parent = &levels[i];
    }
    std::string expected = "00000000-07ffffff : System RAM\n"
                           "  00000000-003fffff : Kernel code\n"
                           "80000000-9fffffff : PCI mem window\n";
    for (int i = 0; i < 7; ++i) {
        char line[64];
        // The empty string padded to a given width produces the indentation: 2 spaces for the
        // first level, 10 for the fifth, and still 10 for the sixth and seventh.
        std::snprintf(line, sizeof line, "%*s80000000-%08x : level\n", 2 * std::min(i + 1, 5), "",
                      0x8fffffffu - unsigned(i));
        expected += line;
    }
    expected += "e0004500-e0004507 : serial\n";
    EXPECT_EQ(view("iomem"), expected);
    // Releases from the innermost outwards, so each level is childless when it goes and no local
    // object stays in the global tree.
    for (int i = 6; i >= 0; --i)
        orvek::release_resource(&levels[i]);
}

// The text a reader sees follows the credentials the file was opened with.
TEST_F(MemoryTree, IomemAddressesFollowTheOpenersCredentials)
{
    const proc_registrations::entry* e = proc_registrations::find("iomem");
    ASSERT_NE(e, nullptr);
    // Calls the sequence operations by hand, so that the file's f_cred can be chosen. The task
    // reading is the same in both cases and only the opener differs.
    auto text_for = [&](const orvek::cred* opener) {
        orvek::file f{};
        f.f_cred = opener;
        orvek::seq_file m{};
        std::vector<char> buf(4096);
        m.buf = buf.data();
        m.size = buf.size();
        m.file = &f;
        m.private_ = e->data;
        orvek::loff_t pos = 0;
        for (void* v = e->ops->start(&m, &pos); v; v = e->ops->next(&m, v, &pos))
            e->ops->show(&m, v);
        e->ops->stop(&m, nullptr);
        return std::string(m.buf, m.count);
    };
    // Turns off the general grant, so access depends on whether the checked credentials are the
    // ones admin_cred points to.
    privileged = false;
    orvek::cred admin{};
    admin_cred = &admin;
    EXPECT_EQ(text_for(&admin).substr(0, 31), "00000000-07ffffff : System RAM\n") << "opened by the administrator";
    orvek::cred other{};
    EXPECT_EQ(text_for(&other).substr(0, 31), "00000000-00000000 : System RAM\n");
    // The object it points to is local, so the pointer must not outlast this test.
    admin_cred = nullptr;
}

TEST_F(MemoryTree, RamQueries)
{
    // Takes a page number, not an address: page 0x1000 is address 0x1000000, inside RAM, and page
    // 0x80000 is 0x80000000, in the window.
    EXPECT_EQ(orvek::page_is_ram(0x1000), 1);
    EXPECT_EQ(orvek::page_is_ram(0x80000), 0);
    EXPECT_EQ(orvek::region_intersects(0x1000, 0x1000, orvek::IORESOURCE_SYSTEM_RAM, orvek::IORES_DESC_NONE),
              orvek::REGION_INTERSECTS);
    EXPECT_EQ(orvek::region_intersects(0x07fff000, 0x2000, orvek::IORESOURCE_SYSTEM_RAM, orvek::IORES_DESC_NONE),
              orvek::REGION_INTERSECTS) << "the part outside RAM lies in no resource";
    // The first page is the window's last and the second belongs to no resource. No part of the
    // range is RAM, so the result is disjoint rather than mixed.
    EXPECT_EQ(orvek::region_intersects(0x9ffff000, 0x2000, orvek::IORESOURCE_SYSTEM_RAM, orvek::IORES_DESC_NONE),
              orvek::REGION_DISJOINT);
    // RAM inside a device window: half in RAM, half in the window.
    resource inner = make(0x80000000, 0x8000ffff, "System RAM", orvek::IORESOURCE_SYSTEM_RAM | orvek::IORESOURCE_BUSY);
    ASSERT_EQ(orvek::request_resource(&window, &inner), 0);
    // The range covers the last page of inner and the first window page after it, up to
    // 0x80010fff.
    EXPECT_EQ(orvek::region_intersects(0x8000f000, 0x2000, orvek::IORESOURCE_SYSTEM_RAM, orvek::IORES_DESC_NONE),
              orvek::REGION_MIXED);
    // Lies wholly inside inner. That the window also contains it does not make the result mixed.
    EXPECT_EQ(orvek::region_intersects(0x80001000, 0x1000, orvek::IORESOURCE_SYSTEM_RAM, orvek::IORES_DESC_NONE),
              orvek::REGION_INTERSECTS);
    orvek::release_resource(&inner);

    std::vector<std::pair<unsigned long, unsigned long>> runs;
    auto collect = [](unsigned long pfn, unsigned long n, void* arg) {
        static_cast<std::vector<std::pair<unsigned long, unsigned long>>*>(arg)->push_back({pfn, n});
        return 0;
    };
    // RAM ends with page 0x7fff, so the 0x100 pages asked for from 0x7ff0 are cut to 0x10. The
    // callback returns 0 to let the walk go on.
    EXPECT_EQ(orvek::walk_system_ram_range(0x7ff0, 0x100, &runs, collect), 0);
    EXPECT_EQ(runs, (std::vector<std::pair<unsigned long, unsigned long>>{{0x7ff0, 0x10}}));

    // RAM that starts inside the last page of the address space covers no
    // whole page: rounding its start up must not wrap to page 0.
    resource top = make(0xfffff800, 0xffffffff, "System RAM", orvek::IORESOURCE_SYSTEM_RAM | orvek::IORESOURCE_BUSY);
    ASSERT_EQ(orvek::request_resource(&orvek::iomem_resource, &top), 0);
    EXPECT_EQ(orvek::page_is_ram(0xfffff), 0);
    runs.clear();
    orvek::walk_system_ram_range(0xffff0, 0x10, &runs, collect);
    EXPECT_TRUE(runs.empty()) << runs.size() << " runs, the first at " << (runs.empty() ? 0 : runs[0].first);
    orvek::release_resource(&top);

    // A search whose end lies past 4 GiB covers the tree to its top.
    std::vector<std::string> found;
    auto name_of = [](resource* r, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->push_back(std::to_string(r->start) + "-" + std::to_string(r->end));
        return 0;
    };
    EXPECT_EQ(orvek::walk_iomem_res_desc(orvek::IORES_DESC_NONE, orvek::IORESOURCE_SYSTEM_RAM, 0x1000, 0x1ffffffffull,
                                         &found, name_of),
              0);
    // The reported range is clipped to the search: 4096 is the requested start and 134217727 is
    // 0x07ffffff, the end of RAM. Kernel code matches the flags too but is not reported separately
    // from the RAM around it.
    EXPECT_EQ(found, (std::vector<std::string>{"4096-134217727"}));
}

TEST_F(MemoryTree, ExclusiveRanges)
{
    EXPECT_FALSE(orvek::iomem_is_exclusive(0xe0004500));
    uart.flags |= orvek::IORESOURCE_BUSY | orvek::IORESOURCE_EXCLUSIVE;
    EXPECT_FALSE(orvek::iomem_is_exclusive(0xe0004500)) << "busy exclusive ranges only when strict";
    orvek::strict_iomem_checks = 1;
    EXPECT_TRUE(orvek::iomem_is_exclusive(0xe0004500));
    // The setting is global, so it is put back; the checks below then show that exclusive RAM is
    // reported without it.
    orvek::strict_iomem_checks = 0;
    kernel_code.flags |= orvek::IORESOURCE_EXCLUSIVE;
    EXPECT_TRUE(orvek::iomem_is_exclusive(0x2000)) << "exclusive RAM";
    EXPECT_FALSE(orvek::iomem_is_exclusive(0x500000));
    // Cut to 32 bits this address would be 0x2000, which was just found exclusive, so a true
    // result would reveal a truncated address.
    EXPECT_FALSE(orvek::iomem_is_exclusive(0x100002000ull)) << "no resource lies above 4 GiB";
}

TEST_F(Resources, IsaDmaChannels)
{
    EXPECT_EQ(orvek::request_dma(3, "floppy"), 0);
    EXPECT_EQ(orvek::request_dma(3, "again"), -EBUSY);
    orvek::free_dma(3);
    EXPECT_EQ(orvek::request_dma(3, "again"), 0);
    orvek::free_dma(3);
    // Channel 8 is the first one past the valid range, and the largest unsigned value checks the
    // same bound at its far end.
    EXPECT_EQ(orvek::request_dma(8, "x"), -EINVAL);
    EXPECT_EQ(orvek::request_dma(unsigned(-1), "x"), -EINVAL);
    libtest::log_capture log;
    // Freeing returns no status, so the log is the only sign of an error: one message for a
    // channel out of range, another for one that is not in use.
    orvek::free_dma(8);
    orvek::free_dma(2);
    EXPECT_NE(log.text().find("Trying to free DMA8\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Trying to free free DMA2\n"), std::string::npos);
    ASSERT_EQ(orvek::request_dma(1, "floppy"), 0);
    ASSERT_EQ(orvek::request_dma(5, "sound"), 0);
    EXPECT_EQ(view("dma"), " 1: floppy\n 5: sound\n");
    // The channel registry is shared by the whole process, so the channels are given back.
    orvek::free_dma(1);
    orvek::free_dma(5);
}

}  // namespace

// The linker defines these two symbols as the bounds of the section named orvek_setup, so the boot
// options can be walked as an array.
extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace {

// Runs the boot option's handler on a copy of value.
int boot_option(const char* name, const std::string& value)
{
    for (const orvek::obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p) {
        // The name must match in full, including the trailing equals sign. Entries without a
        // handler are passed over.
        if (strcmp(p->str, name) == 0 && p->setup_func) {
            std::vector<char> buf(value.begin(), value.end());
            buf.push_back('\0');
            return p->setup_func(buf.data());
        }
    }
    ADD_FAILURE() << name << " is no boot option";
    return -1;
}

// The boot options reserve their regions once in a boot: the case has a
// process of its own.
TEST_F(Resources, ReserveAndIomemOptions)
{
    if (test_support::ran_in_own_process())
        return;
    // A pair whose range runs past the top of the address space is refused
    // and uses up no slot.
    EXPECT_EQ(boot_option("reserve=", "0x3f8,8,0xfffff000,0x2000,0x100000,4096"), 1);
    resource* io = orvek::ioport_resource.child;
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->start, 0x3f8u);
    EXPECT_EQ(io->end, 0x3ffu);
    EXPECT_STREQ(io->name, "reserved");
    EXPECT_EQ(io->flags, orvek::IORESOURCE_IO | orvek::IORESOURCE_BUSY);
    resource* mem = orvek::iomem_resource.child;
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->start, 0x100000u);
    EXPECT_EQ(mem->end, 0x100fffu);
    EXPECT_EQ(mem->flags, orvek::IORESOURCE_MEM | orvek::IORESOURCE_BUSY);
    EXPECT_EQ(mem->sibling, nullptr) << "the wrapping pair was not inserted";
    EXPECT_EQ(view("ioports"), "000003f8-000003ff : reserved\n") << "the port root ends above 0xffff: 8 digits";
    // An overlapping pair uses up no slot; the rest are parsed and ignored.
    EXPECT_EQ(boot_option("reserve=", "0x3f8,8,0x200000,16,0x300000,16,0x400000,16,0x500000,16"), 1);
    int reserved = 0;
    for (resource* r = orvek::iomem_resource.child; r; r = r->sibling)
        reserved += strcmp(r->name, "reserved") == 0;
    for (resource* r = orvek::ioport_resource.child; r; r = r->sibling)
        reserved += strcmp(r->name, "reserved") == 0;
    EXPECT_EQ(reserved, 4) << "four slots in all";
    // The memory children are now 0x100000, 0x200000 and 0x300000 in that order, so the third one
    // is also the last.
    EXPECT_EQ(orvek::iomem_resource.child->sibling->sibling->start, 0x300000u);
    EXPECT_EQ(orvek::iomem_resource.child->sibling->sibling->sibling, nullptr);
    // Releasing the first child makes its sibling the new first child, so the loop ends with an
    // empty tree.
    while (orvek::iomem_resource.child)
        orvek::release_resource(orvek::iomem_resource.child);
    while (orvek::ioport_resource.child)
        orvek::release_resource(orvek::ioport_resource.child);

    EXPECT_EQ(boot_option("iomem=", "strict"), 1);
    EXPECT_EQ(orvek::strict_iomem_checks, 1);
    EXPECT_EQ(boot_option("iomem=", "relaxed"), 1);
    EXPECT_EQ(orvek::strict_iomem_checks, 0);
}

}  // namespace
