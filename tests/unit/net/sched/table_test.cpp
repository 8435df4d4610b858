// Rate tables (sharing, refusals, link-layer detection), size tables (the
// accounted length against a model of the formula) and the qdisc watchdog
// in virtual time.
#include <fstream>
#include <sstream>

#include "sched_support.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/nlattr.h>
#include <orvek/timekeeping.h>

using namespace orvek;
using namespace schedtest;

namespace {

// An attribute of the given type and payload, in its own aligned block.
struct attr_buf {
    std::vector<u32> words;
    // The u32 vector gives the header its 4-byte alignment. The size is header plus payload
    // rounded up to whole words, plus one zero word to spare: len 5 gives (4 + 5 + 3) / 4 + 1 = 4
    // words.
    attr_buf(int type, const void* data, size_t len) : words((4 + len + 3) / 4 + 1, 0)
    {
        auto* a = reinterpret_cast<nlattr*>(words.data());
        // The length counts the header but not the padding, so a 1024-byte table is announced as
        // 1028.
        a->nla_len = u16(4 + len);
        a->nla_type = u16(type);
        // An empty attribute may come with a null data pointer, which memcpy must not be given
        // even for zero bytes.
        if (len)
            std::memcpy(a + 1, data, len);
    }
    // Points into words, so the attr_buf must outlive every use of the result.
    nlattr* get() { return reinterpret_cast<nlattr*>(words.data()); }
};

// A nested TCA_STAB with a base and (when given) data.
attr_buf stab_attr(const tc_sizespec& s, const std::vector<u16>* data)
{
    std::vector<u8> inner;
    // Appends one attribute to inner. The header holds the unpadded length, and zero bytes then
    // fill up to the next multiple of 4, where the following header has to start: three u16
    // entries give length 10 and take up 12 bytes.
    auto put = [&](int type, const void* p, size_t len) {
        u16 hdr[2] = {u16(4 + len), u16(type)};
        inner.insert(inner.end(), reinterpret_cast<u8*>(hdr), reinterpret_cast<u8*>(hdr) + 4);
        inner.insert(inner.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + len);
        while (inner.size() % 4)
            inner.push_back(0);
    };
    put(TCA_STAB_BASE, &s, sizeof(s));
    if (data)
        put(TCA_STAB_DATA, data->data(), data->size() * 2);
    return attr_buf(TCA_STAB | NLA_F_NESTED, inner.data(), inner.size());
}

// Every slot costs more than the one before (step 10: 10, 20, ... 2560), so no two neighbours are
// equal and the table cannot pass for one made of ATM cells.
std::vector<u32> ramp_table(u32 step)
{
    std::vector<u32> t(256);
    for (u32 i = 0; i < 256; i++)
        t[i] = (i + 1) * step;
    return t;
}

TEST(SchedRateTable, IdenticalTablesAreShared)
{
    rtnl lock;
    tc_ratespec r{.cell_log = 3, .linklayer = TC_LINKLAYER_ETHERNET, .rate = 125000};
    auto data = ramp_table(10);
    attr_buf a(1, data.data(), 1024);
    qdisc_rate_table* t1 = qdisc_get_rtab(&r, a.get(), nullptr);
    // The same request again yields the same object with one more reference, not a second copy.
    qdisc_rate_table* t2 = qdisc_get_rtab(&r, a.get(), nullptr);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(t1->refcnt, 2);
    // One differing entry (2010 becomes 2011) must be enough to get a separate table. Buffer a
    // copied the old data when it was built, so it is unaffected.
    data[200]++;
    attr_buf b(1, data.data(), 1024);
    qdisc_rate_table* t3 = qdisc_get_rtab(&r, b.get(), nullptr);
    ASSERT_NE(t3, nullptr);
    EXPECT_NE(t3, t1);
    EXPECT_EQ(t3->refcnt, 1);
    // t1 and t2 are one object; this drops one of its two references, so t1 may still be read on
    // the next line.
    qdisc_put_rtab(t2);
    EXPECT_EQ(t1->refcnt, 1);
    qdisc_put_rtab(t1);
    qdisc_put_rtab(t3);
    qdisc_put_rtab(nullptr);
}

TEST(SchedRateTable, BadParametersAreRefused)
{
    rtnl lock;
    auto data = ramp_table(10);
    // A 257th word, so that the 1028-byte attribute is copied from within the vector.
    data.push_back(0);
    attr_buf good(1, data.data(), 1024), short_tab(1, data.data(), 1020), long_tab(1, data.data(), 1024 + 4);
    // Each row breaks one parameter and keeps the others valid, so a refusal can only come from
    // the one named.
    struct {
        const char* what;
        u8 cell_log;
        u32 rate;
        nlattr* tab;
    } cases[] = {
        {"cell_log 32", 32, 1000, good.get()},
        {"cell_log 0", 0, 1000, good.get()},
        {"rate 0", 3, 0, good.get()},
        {"no table", 3, 1000, nullptr},
        {"1020-byte table", 3, 1000, short_tab.get()},
        {"1028-byte table", 3, 1000, long_tab.get()},
    };
    for (auto& c : cases) {
        tc_ratespec r{.cell_log = c.cell_log, .rate = c.rate};
        netlink_ext_ack ack{};
        EXPECT_EQ(qdisc_get_rtab(&r, c.tab, &ack), nullptr) << c.what;
        // All the refusals share one message, so only the row's name tells which check failed to
        // fire.
        EXPECT_STREQ(ack._msg, "Invalid rate table parameters for searching") << c.what;
    }
}

TEST(SchedRateTable, LinkLayerDetection)
{
    rtnl lock;
    // An ATM-made table: every 48-byte cell costs the same, so the slots
    // of one cell (cell_log 3: 6 slots) hold one value.
    std::vector<u32> atm(256);
    for (u32 i = 0; i < 256; i++)
        atm[i] = ((i * 8) / 48 + 1) * 53;
    std::vector<u32> zero_first = atm;
    zero_first[0] = 0;
    struct {
        const char* what;
        // Bytes per second: 125000 is 1 Mbit/s, and 12500001 is the first value above 100 Mbit/s.
        u32 rate;
        u16 mpu;
        // A reference member: the ramp_table temporary in the last row lives as long as the array
        // because it is bound in the aggregate's initialiser.
        const std::vector<u32>& data;
        u8 expect;
    } cases[] = {
        {"ATM cells", 125000, 0, atm, TC_LINKLAYER_ATM},
        {"ATM cells above the mpu", 125000, 100, atm, TC_LINKLAYER_ATM},
        {"above 100 Mbit/s", 12500001, 0, atm, TC_LINKLAYER_ETHERNET},
        {"first entry 0", 125000, 0, zero_first, TC_LINKLAYER_ETHERNET},
        {"a ramp", 125000, 0, ramp_table(7), TC_LINKLAYER_ETHERNET},
    };
    for (auto& c : cases) {
        // Built anew for each row, since the call writes the detected link layer back into the
        // request.
        tc_ratespec r{.cell_log = 3, .linklayer = TC_LINKLAYER_UNAWARE, .mpu = c.mpu, .rate = c.rate};
        attr_buf a(1, c.data.data(), 1024);
        qdisc_rate_table* t = qdisc_get_rtab(&r, a.get(), nullptr);
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_EQ(r.linklayer, c.expect) << c.what;
        EXPECT_EQ(t->rate.linklayer, TC_LINKLAYER_UNAWARE) << "the stored copy keeps the request's";
        qdisc_put_rtab(t);
    }
}

u32 accounted(const qdisc_size_table* st, unsigned len)
{
    // The 16 spare bytes only ensure that skb_put fits; the packet's contents are never set, as
    // just its length matters here.
    sk_buff* skb = alloc_skb(len + 16, GFP_KERNEL);
    skb_put(skb, len);
    __qdisc_calculate_pkt_len(skb, st);
    u32 r = qdisc_pkt_len(skb);
    kfree_skb(skb);
    return r;
}

TEST(SchedSizeTable, AccountedLengths)
{
    rtnl lock;
    struct {
        const char* what;
        tc_sizespec s;
        // The table entries by slot: 130 >> 6 is slot 2, so 192. 300 >> 6 is slot 4, one past the
        // end of four entries, which gives the last entry plus slot 0: 256 + 64 = 320.
        std::vector<u16> data;
        unsigned len;
        // Results stay within 1 and 1048576: 60 - 100 is raised to 1, and 40000 << 6 = 2560000 is
        // already beyond the upper bound.
        u32 expect;
    } cases[] = {
        {"overhead 24", {.overhead = 24}, {}, 60, 84},
        {"overhead -100", {.overhead = -100}, {}, 60, 1},
        {"slot inside", {.cell_log = 6, .tsize = 4}, {64, 128, 192, 256}, 130, 192},
        {"slot 4 of 4", {.cell_log = 6, .tsize = 4}, {64, 128, 192, 256}, 300, 320},
        {"2 MB clamped", {.size_log = 6, .tsize = 1}, {40000}, 60, 1048576},
        {"huge overhead clamped", {.overhead = 0x7ffffff0}, {}, 60000, 1048576},
        {"a shift past 64 bits clamped", {.size_log = 20, .overhead = 0x40000000, .tsize = 1}, {65535}, 60, 1048576},
    };
    for (auto& c : cases) {
        // Taken from the vector so that the spec and the data cannot disagree; an empty vector
        // means tsize 0 and no data attribute.
        c.s.tsize = u32(c.data.size());
        auto a = stab_attr(c.s, c.data.empty() ? nullptr : &c.data);
        qdisc_size_table* st = qdisc_get_stab(a.get(), nullptr);
        // Failures come back as an error encoded in the pointer, not as null, so this has to be
        // checked before the table is used.
        ASSERT_FALSE(IS_ERR(st)) << c.what << " " << PTR_ERR(st);
        EXPECT_EQ(accounted(st, c.len), c.expect) << c.what;
        qdisc_put_stab(st);
    }
}

TEST(SchedSizeTable, AgreesWithTheModel)
{
    rtnl lock;
    std::ifstream in(ORVEK_STAB_CASES);
    ASSERT_TRUE(in.good());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        // Read as long and narrowed later: extracting straight into a u8 would read one character
        // instead of a number.
        long overhead, cell_align, cell_log, size_log, tsize;
        f >> overhead >> cell_align >> cell_log >> size_log >> tsize;
        // The number of entries on the line depends on the tsize just read; the packet length and
        // the expected result follow them.
        std::vector<u16> data(static_cast<size_t>(tsize));
        for (auto& d : data) {
            unsigned v;
            f >> v;
            d = u16(v);
        }
        unsigned len;
        u32 expect;
        f >> len >> expect;
        tc_sizespec s{.cell_log = u8(cell_log), .size_log = u8(size_log), .cell_align = s16(cell_align),
                      .overhead = s32(overhead), .tsize = u32(tsize)};
        auto a = stab_attr(s, tsize ? &data : nullptr);
        qdisc_size_table* st = qdisc_get_stab(a.get(), nullptr);
        ASSERT_FALSE(IS_ERR(st)) << line;
        EXPECT_EQ(accounted(st, len), expect) << line;
        qdisc_put_stab(st);
        n++;
    }
    // An empty or truncated case file would otherwise pass without checking anything.
    EXPECT_GT(n, 100);
}

TEST(SchedSizeTable, RefusalsAndSharing)
{
    rtnl lock;
    std::vector<u16> four = {1, 2, 3, 4}, three = {1, 2, 3};
    struct {
        const char* what;
        tc_sizespec s;
        // Null leaves the data attribute out. Three entries are 6 bytes where tsize 4 needs 8,
        // while the size_log row passes all four so that only the shift is wrong.
        const std::vector<u16>* data;
        bool base;
        const char* msg;
    } cases[] = {
        {"no base", {}, nullptr, false, "Size table base attribute is missing"},
        {"no data", {.tsize = 4}, nullptr, true, "Size table data attribute is missing"},
        {"short data", {.tsize = 4}, &three, true, "Invalid size of size table"},
        {"size_log 31", {.size_log = 31, .tsize = 4}, &four, true, "Invalid logarithmic size of size table"},
        {"cell_log 31", {.cell_log = 31}, nullptr, true, "Invalid logarithmic size of size table"},
    };
    for (auto& c : cases) {
        netlink_ext_ack ack{};
        qdisc_size_table* st;
        if (c.base) {
            auto a = stab_attr(c.s, c.data);
            st = qdisc_get_stab(a.get(), &ack);
        } else {
            // A nest with no payload at all, which stab_attr cannot make because it always writes
            // the base.
            attr_buf a(TCA_STAB | NLA_F_NESTED, nullptr, 0);
            st = qdisc_get_stab(a.get(), &ack);
        }
        EXPECT_EQ(PTR_ERR(st), -EINVAL) << c.what;
        EXPECT_STREQ(ack._msg, c.msg) << c.what;
    }
    // With tsize 0 any data is ignored; equal specs share one table.
    tc_sizespec s{.overhead = 8};
    // Buffer a carries four entries although its tsize is 0, and b carries none; both must still
    // lead to the same table.
    auto a = stab_attr(s, &four), b = stab_attr(s, nullptr);
    qdisc_size_table* t1 = qdisc_get_stab(a.get(), nullptr);
    qdisc_size_table* t2 = qdisc_get_stab(b.get(), nullptr);
    ASSERT_FALSE(IS_ERR(t1));
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(t1->refcnt, 2);
    qdisc_put_stab(t1);
    qdisc_put_stab(t2);
}

// ---- The watchdog ----

TEST(SchedWatchdog, ArmsOnceAndSchedulesTheRoot)
{
    nic n;
    Qdisc* root = n.sleeping();
    qdisc_watchdog wd;
    qdisc_watchdog_init(&wd, root);
    // Read once, so that all the requests below are offsets from the same instant.
    u64 now = ktime_get_ns();
    qdisc_watchdog_schedule_range_ns(&wd, now + 5000000, 1000000);
    EXPECT_TRUE(hrtimer_is_queued(&wd.timer));
    EXPECT_EQ(u64(hrtimer_get_softexpires(&wd.timer)), now + 5000000);
    // Within the armed window: left as it is.
    qdisc_watchdog_schedule_range_ns(&wd, now + 4500000, 1000000);
    // The request spans 4.5 to 5.5 ms and the armed 5 ms lies inside it.
    EXPECT_EQ(u64(hrtimer_get_softexpires(&wd.timer)), now + 5000000);
    // Earlier than the window allows: re-armed.
    qdisc_watchdog_schedule_range_ns(&wd, now + 3000000, 0);
    // With no slack the request is the single point 3 ms, which the armed 5 ms misses.
    EXPECT_EQ(u64(hrtimer_get_softexpires(&wd.timer)), now + 3000000);
    EXPECT_FALSE(test_bit(QSTATE_SCHED, &root->state));
    {
        // The scope ends before run_pending, so the scheduled bit is checked before the softirq
        // can run the root and clear it.
        bh off;  // the softirq stays pending while we look
        host_time_advance_ns(20000000);  // past the next tick: low-resolution timers run on ticks
        EXPECT_FALSE(hrtimer_is_queued(&wd.timer));
        EXPECT_TRUE(test_bit(QSTATE_SCHED, &root->state)) << "the root was scheduled";
    }
    test_nic::run_pending();
    // The timer lives in this stack frame and must not stay queued when the function returns.
    qdisc_watchdog_cancel(&wd);
}

TEST(SchedWatchdog, ADeactivatedRootIsNotArmed)
{
    nic n;
    qdisc_watchdog wd;
    qdisc_watchdog_init(&wd, n.sleeping());
    // Closed after the watchdog was bound to the root, so the request below meets a root that has
    // been deactivated in the meantime.
    n.close();
    qdisc_watchdog_schedule_range_ns(&wd, ktime_get_ns() + 1000000, 0);
    EXPECT_FALSE(hrtimer_is_queued(&wd.timer));
    qdisc_watchdog_cancel(&wd);
}

}  // namespace
