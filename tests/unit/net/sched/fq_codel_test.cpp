// fq_codel: options and dumps, the square-root step, classification, the
// overflow drop, and CoDel on a slow link in virtual time.
#include <cmath>
#include <map>
#include <string>

#include "sched_support.h"
#include "sch_fq_codel.h"
#include "support/python_oracle.h"

#include <orvek/gen_stats.h>
#include <orvek/nlattr.h>
#include <orvek/timekeeping.h>

using namespace orvek;
using namespace schedtest;

namespace {

// An IPv4/UDP frame of len bytes; the id sits behind the IP header, the
// source port picks the flow, tos sets the DS field.
sk_buff* ip_frame(net_device* dev, uint32_t id, unsigned len, uint16_t flow, uint8_t tos = 0)
{
    sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_reserve(skb, 64);
    uint8_t* p = static_cast<uint8_t*>(skb_put(skb, len));
    std::memset(p, 0, len);
    const uint8_t eth[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    std::memcpy(p, eth, 14);
    uint8_t* ip = p + 14;
    ip[0] = 0x45;
    ip[1] = tos;
    ip[2] = uint8_t((len - 14) >> 8);
    ip[3] = uint8_t(len - 14);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t addrs[8] = {10, 0, 0, 2, 10, 0, 0, 1};
    std::memcpy(ip + 12, addrs, 8);
    ip[20] = uint8_t(flow >> 8);
    ip[21] = uint8_t(flow);
    ip[23] = 9;
    std::memcpy(ip + 28, &id, 4);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    qdisc_skb_cb(skb)->pkt_len = len;
    return skb;
}

uint32_t ip_id(const sk_buff* skb)
{
    uint32_t id;
    std::memcpy(&id, skb->data + 42, 4);
    return id;
}

// Builds an option nest from (type, u32) pairs; u8 for the two selector
// attributes.
std::vector<uint8_t> options(std::initializer_list<std::pair<int, uint32_t>> attrs)
{
    std::vector<uint8_t> out(4);
    for (auto [type, v] : attrs) {
        bool u8 = type == TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR || type == TCA_FQ_CODEL_CE_THRESHOLD_MASK;
        uint16_t len = uint16_t(4 + (u8 ? 1 : 4));
        uint8_t a[8] = {};
        std::memcpy(a, &len, 2);
        uint16_t t = uint16_t(type);
        std::memcpy(a + 2, &t, 2);
        std::memcpy(a + 4, &v, u8 ? 1 : 4);
        out.insert(out.end(), a, a + 8);
    }
    uint16_t total = uint16_t(out.size());
    std::memcpy(out.data(), &total, 2);
    uint16_t type = TCA_OPTIONS;
    std::memcpy(out.data() + 2, &type, 2);
    return out;
}

nlattr* as_nla(std::vector<uint8_t>& v) { return reinterpret_cast<nlattr*>(v.data()); }

struct instance {
    nic n;
    Qdisc* q;
    std::map<uint32_t, uint64_t> enqueued_at;
    explicit instance(std::vector<uint8_t> opts = {}, uint32_t handle = 0) : n({.open = false})
    {
        q = qdisc_alloc(n.txq(), &fq_codel_qdisc_ops, nullptr);
        EXPECT_FALSE(IS_ERR(q));
        q->handle = handle;
        rtnl lock;
        EXPECT_EQ(q->ops->init(q, opts.empty() ? nullptr : as_nla(opts), nullptr), 0);
    }
    ~instance()
    {
        rtnl lock;
        qdisc_put(q);
    }
    fq_codel_data* priv() const { return static_cast<fq_codel_data*>(qdisc_priv(q)); }
    int enqueue(sk_buff* skb)
    {
        bh b;
        sk_buff* to_free = nullptr;
        int rc = q->enqueue(skb, q, &to_free);
        free_list(to_free);
        return rc;
    }
    sk_buff* dequeue()
    {
        bh b;
        return q->dequeue(q);
    }
    std::vector<uint8_t> dump()
    {
        sk_buff* skb = alloc_skb(512, GFP_KERNEL);
        EXPECT_GT(q->ops->dump(q, skb), 0);
        std::vector<uint8_t> v(skb->data, skb->data + skb->len);
        kfree_skb(skb);
        return v;
    }
};

// The (type -> value) pairs of a dumped TCA_OPTIONS nest, in order.
std::vector<std::pair<int, uint32_t>> parse_dump(const std::vector<uint8_t>& d)
{
    std::vector<std::pair<int, uint32_t>> out;
    size_t off = 4;
    while (off + 4 <= d.size()) {
        uint16_t len, type;
        std::memcpy(&len, &d[off], 2);
        std::memcpy(&type, &d[off + 2], 2);
        uint32_t v = 0;
        std::memcpy(&v, &d[off + 4], std::min<size_t>(4, len - 4));
        out.emplace_back(type, v);
        off += (len + 3u) & ~3u;
    }
    return out;
}

void advance_ns(uint64_t ns) { host_time_advance_ns(ns); }

}  // namespace

TEST(fq_codel, defaults_and_their_dump)
{
    instance i;
    fq_codel_data* p = i.priv();
    EXPECT_EQ(i.q->limit, 10240u);
    EXPECT_EQ(p->flows_cnt, 1024u);
    const uint32_t frame = i.n->mtu + i.n->hard_header_len;
    EXPECT_EQ(p->quantum, frame);
    EXPECT_EQ(p->mtu, frame);
    EXPECT_EQ(p->target, 4882u);
    EXPECT_EQ(p->interval, 97656u);
    EXPECT_TRUE(i.q->flags & QF_CAN_BYPASS);
    using kv = std::vector<std::pair<int, uint32_t>>;
    // 5000 us is 4882 units, which read back as 4999 us.
    EXPECT_EQ(parse_dump(i.dump()), (kv{{TCA_FQ_CODEL_TARGET, 4999}, {TCA_FQ_CODEL_LIMIT, 10240},
                                        {TCA_FQ_CODEL_INTERVAL, 99999}, {TCA_FQ_CODEL_ECN, 1},
                                        {TCA_FQ_CODEL_QUANTUM, frame}, {TCA_FQ_CODEL_DROP_BATCH_SIZE, 64},
                                        {TCA_FQ_CODEL_MEMORY_LIMIT, 4194304}, {TCA_FQ_CODEL_FLOWS, 1024}}));
}

TEST(fq_codel, options_are_clamped_checked_before_anything_changes_and_dumped)
{
    struct row {
        std::initializer_list<std::pair<int, uint32_t>> opts;
        int rc;
        int field;  // attribute to read back
        uint32_t dumped;
    };
    const row rows[] = {
        {{{TCA_FQ_CODEL_QUANTUM, 100}}, 0, TCA_FQ_CODEL_QUANTUM, 256},
        {{{TCA_FQ_CODEL_QUANTUM, 1u << 20}}, 0, TCA_FQ_CODEL_QUANTUM, 1u << 20},
        {{{TCA_FQ_CODEL_QUANTUM, (1u << 20) + 1}}, -EINVAL, TCA_FQ_CODEL_QUANTUM, 1500},
        {{{TCA_FQ_CODEL_DROP_BATCH_SIZE, 0}}, 0, TCA_FQ_CODEL_DROP_BATCH_SIZE, 1},
        {{{TCA_FQ_CODEL_MEMORY_LIMIT, 0xFFFFFFFF}}, 0, TCA_FQ_CODEL_MEMORY_LIMIT, 1u << 31},
        {{{TCA_FQ_CODEL_TARGET, 2000}, {TCA_FQ_CODEL_FLOWS, 16}}, -EINVAL, TCA_FQ_CODEL_TARGET, 4999},
        {{{TCA_FQ_CODEL_ECN, 7}}, 0, TCA_FQ_CODEL_ECN, 1},
        {{{TCA_FQ_CODEL_ECN, 0}}, 0, TCA_FQ_CODEL_ECN, 0},
        {{{TCA_FQ_CODEL_INTERVAL, 50000}}, 0, TCA_FQ_CODEL_INTERVAL, 49999},
        {{{TCA_FQ_CODEL_LIMIT, 3}}, 0, TCA_FQ_CODEL_LIMIT, 3},
    };
    for (const row& r : rows) {
        instance i;
        std::vector<uint8_t> o = options(r.opts);
        netlink_ext_ack ack{};
        {
            rtnl lock;
            EXPECT_EQ(i.q->ops->change(i.q, as_nla(o), &ack), r.rc);
        }
        if (r.rc && r.field == TCA_FQ_CODEL_QUANTUM) {
            EXPECT_STREQ(ack._msg, "Invalid quantum");
        }
        bool found = false;
        for (auto [t, v] : parse_dump(i.dump()))
            if (t == r.field) {
                EXPECT_EQ(v, r.dumped) << r.field;
                found = true;
            }
        EXPECT_TRUE(found);
        EXPECT_EQ(i.priv()->flows_cnt, 1024u) << "the table keeps its size";
    }
}

TEST(fq_codel, flows_are_chosen_at_creation_only)
{
    for (uint32_t flows : {0u, 65537u}) {
        nic n({.open = false});
        std::vector<uint8_t> o = options({{TCA_FQ_CODEL_FLOWS, flows}});
        Qdisc* q = qdisc_alloc(n.txq(), &fq_codel_qdisc_ops, nullptr);
        rtnl lock;
        EXPECT_EQ(q->ops->init(q, as_nla(o), nullptr), -EINVAL) << flows;
        EXPECT_EQ(static_cast<fq_codel_data*>(qdisc_priv(q))->flows_cnt, 0u);
        qdisc_put(q);
    }
    instance i(options({{TCA_FQ_CODEL_FLOWS, 16}}));
    EXPECT_EQ(i.priv()->flows_cnt, 16u);
}

TEST(fq_codel, the_ce_threshold_appears_in_dumps_only_when_set)
{
    instance i(options({{TCA_FQ_CODEL_CE_THRESHOLD, 1000},
                        {TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR, 0x20},
                        {TCA_FQ_CODEL_CE_THRESHOLD_MASK, 0xFC}}));
    auto d = parse_dump(i.dump());
    ASSERT_EQ(d.size(), 11u);
    EXPECT_EQ(d[8], (std::pair<int, uint32_t>{TCA_FQ_CODEL_CE_THRESHOLD, 999}));
    EXPECT_EQ(d[9], (std::pair<int, uint32_t>{TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR, 0x20}));
    EXPECT_EQ(d[10], (std::pair<int, uint32_t>{TCA_FQ_CODEL_CE_THRESHOLD_MASK, 0xFC}));
}

TEST(fq_codel, the_newton_step_tracks_one_over_the_root_of_count)
{
    // One step per count, as during a dropping episode: close to the exact
    // value once count has grown a little.
    codel_vars v{};
    v.inv_sqrt = 0xFFFF;
    for (v.count = 2; v.count <= 400; v.count++) {
        codel_newton_step(&v);
        double exact = 65536.0 / std::sqrt(double(v.count));
        if (v.count >= 16) {
            EXPECT_NEAR(v.inv_sqrt, exact, exact * 0.03) << "count " << v.count;
        }
    }
    // A fat-flow drop raises count by up to 64 at once: the step restarts
    // from a first guess instead of wrapping (count 1 -> 66 gave 32865).
    struct row {
        uint32_t from, to;
    };
    for (row r : {row{1, 66}, row{1, 65}, row{2, 66}, row{3, 67}, row{10, 74}}) {
        codel_vars w{};
        w.count = r.from;
        w.inv_sqrt = uint16_t(std::min(65535.0, 65536.0 / std::sqrt(double(r.from))));
        w.count = r.to;
        codel_newton_step(&w);
        double exact = 65536.0 / std::sqrt(double(r.to));
        EXPECT_NEAR(w.inv_sqrt, exact, exact * 0.02) << r.from << " -> " << r.to;
    }
    // Between two squares the restart still starts at 65536 / sqrt(count),
    // so the one step lands within a few units of the exact value (a start
    // from 65536 / floor(sqrt(count)) is up to 13% high and ends ~2% high).
    for (row r : {row{1, 63}, row{1, 80}, row{2, 48}, row{5, 69}}) {
        codel_vars w{};
        w.inv_sqrt = uint16_t(std::min(65535.0, 65536.0 / std::sqrt(double(r.from))));
        w.count = r.to;
        codel_newton_step(&w);
        double exact = 65536.0 / std::sqrt(double(r.to));
        EXPECT_NEAR(w.inv_sqrt, exact, 4.0) << r.from << " -> " << r.to;
    }
    EXPECT_EQ(codel_control_law(1000, 97656, 0xFFFF), 1000u + 97654u);
    EXPECT_EQ(codel_control_law(0xFFFFFF00u, 97656, 0x8000), 0xFFFFFF00u + 48828u);
}

TEST(fq_codel, a_priority_naming_the_handle_picks_the_flow_and_a_default_instance_hashes)
{
    for (uint32_t handle : {0x10000u, 0u}) {
        SCOPED_TRACE(handle);
        instance i({}, handle);
        // Three different flows, all with priority handle:5.
        for (uint16_t flow = 1; flow <= 3; flow++) {
            sk_buff* skb = ip_frame(i.n.dev, flow, 100, uint16_t(flow * 1000));
            skb->priority = TC_H_MAKE(handle, 5);
            EXPECT_EQ(i.enqueue(skb), NET_XMIT_SUCCESS);
        }
        gnet_stats_queue qs;
        fq_codel_class_xstats xs;
        ASSERT_EQ(fq_codel_flow_stats(i.q, 5, &qs, &xs), 0);
        if (handle) {
            EXPECT_EQ(qs.qlen, 3u) << "flow 5 holds them all";
        } else {
            EXPECT_LT(qs.qlen, 3u) << "hashed apart";
        }
        EXPECT_EQ(fq_codel_flow_stats(i.q, 1025, &qs, &xs), -1);
    }
}

TEST(fq_codel, overflow_drops_from_the_fattest_flow_and_tells_the_enqueuer)
{
    instance i(options({{TCA_FQ_CODEL_LIMIT, 4}}), 0x10000);
    auto on = [&](uint32_t id, uint32_t flow, unsigned len) {
        sk_buff* skb = ip_frame(i.n.dev, id, len, 0);
        skb->priority = TC_H_MAKE(0x10000, flow);
        return i.enqueue(skb);
    };
    EXPECT_EQ(on(1, 1, 1000), NET_XMIT_SUCCESS);
    EXPECT_EQ(on(2, 1, 1000), NET_XMIT_SUCCESS);
    EXPECT_EQ(on(3, 2, 100), NET_XMIT_SUCCESS);
    EXPECT_EQ(on(4, 2, 100), NET_XMIT_SUCCESS);
    // The fifth packet is of the small flow; flow 1 is the fattest.
    EXPECT_EQ(on(5, 2, 100), NET_XMIT_SUCCESS);
    EXPECT_EQ(i.priv()->drop_overlimit, 1u);
    EXPECT_EQ(i.q->q.qlen, 4u);
    // Now flow 1 (1000) and flow 2 (300): flow 1 overflows itself.
    EXPECT_EQ(on(6, 1, 1000), NET_XMIT_CN);
    EXPECT_EQ(i.priv()->drop_overlimit, 2u);
    EXPECT_EQ(i.q->qstats.drops, 2u);
    EXPECT_EQ(i.q->qstats.backlog, 1000u + 300u);
    gnet_stats_queue qs;
    fq_codel_class_xstats xs;
    ASSERT_EQ(fq_codel_flow_stats(i.q, 1, &qs, &xs), 0);
    EXPECT_EQ(xs.count, 2u) << "each overflow drop counts for CoDel";
    // The head of each flow went: flow 1 keeps 6, flow 2 keeps 4 and 5.
    std::vector<uint32_t> ids;
    while (sk_buff* skb = i.dequeue()) {
        ids.push_back(ip_id(skb));
        kfree_skb(skb);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{3, 4, 5, 6}));
}

TEST(fq_codel, a_lowered_limit_drops_at_once)
{
    instance i;
    for (uint32_t id = 0; id < 10; id++)
        i.enqueue(ip_frame(i.n.dev, id, 200, uint16_t(id)));
    std::vector<uint8_t> o = options({{TCA_FQ_CODEL_LIMIT, 4}});
    {
        rtnl lock;
        EXPECT_EQ(i.q->ops->change(i.q, as_nla(o), nullptr), 0);
    }
    EXPECT_EQ(i.q->q.qlen, 4u);
    EXPECT_EQ(i.q->qstats.backlog, 800u);
}

TEST(fq_codel, a_peeked_packet_is_counted_and_sent_next)
{
    instance i;
    i.enqueue(ip_frame(i.n.dev, 1, 200, 1));
    i.enqueue(ip_frame(i.n.dev, 2, 200, 2));
    sk_buff* peeked;
    {
        bh b;
        peeked = i.q->ops->peek(i.q);
    }
    ASSERT_NE(peeked, nullptr);
    EXPECT_EQ(i.q->q.qlen, 2u);
    EXPECT_EQ(skb_peek(&i.q->requeue_list), peeked);
    // The engine's next dequeue step takes it from the requeue list.
    EXPECT_EQ(i.q->ops->peek(i.q), peeked);
}

namespace {

// A slow link in virtual time: the NIC completes one frame per frame time;
// senders offer frames at fixed gaps. Returns, per id, the sojourn (ns)
// or -1 for a drop, and the CE marks.
struct link_run {
    std::map<uint32_t, int64_t> sojourn;
    std::map<uint32_t, bool> ce;
    std::vector<uint64_t> drop_times;  // ns since the start
    std::vector<std::pair<uint64_t, uint32_t>> served;  // (time, flow)
};

struct sender {
    uint16_t flow;
    uint64_t gap_ns;
    unsigned len;
    uint8_t tos;
    uint64_t start_ns = 0;
    uint64_t stop_ns = ~0ull;
};

link_run run_link(instance& i, uint64_t link_bps, std::vector<sender> senders, uint64_t duration_ns)
{
    link_run out;
    uint64_t t0 = ktime_get_ns();
    std::vector<uint64_t> next(senders.size());
    for (size_t s = 0; s < senders.size(); s++)
        next[s] = senders[s].start_ns;
    std::map<uint32_t, uint64_t> at;
    std::map<uint32_t, uint16_t> flow_of;
    uint32_t id = 0;
    uint64_t link_free = 0;
    uint64_t now = 0;
    while (now < duration_ns) {
        // The next event: an arrival or the link becoming free.
        uint64_t t = link_free;
        for (size_t s = 0; s < senders.size(); s++)
            if (next[s] < senders[s].stop_ns)
                t = std::min(t, next[s]);
        if (t > now) {
            advance_ns(t - now);
            now = t;
        }
        for (size_t s = 0; s < senders.size(); s++) {
            if (next[s] == now && now < senders[s].stop_ns) {
                at[id] = now;
                flow_of[id] = senders[s].flow;
                out.sojourn[id] = -1;
                i.enqueue(ip_frame(i.n.dev, id, senders[s].len, senders[s].flow, senders[s].tos));
                id++;
                next[s] += senders[s].gap_ns;
            }
        }
        if (link_free <= now) {
            sk_buff* skb = i.dequeue();
            if (skb) {
                uint32_t got = ip_id(skb);
                out.sojourn[got] = int64_t(now - at[got]);
                out.ce[got] = (skb->data[15] & 3) == 3;
                out.served.emplace_back(now, flow_of[got]);
                link_free = now + uint64_t(skb->len) * 8 * 1000000000ull / link_bps;
                kfree_skb(skb);
            } else {
                link_free = now + 1000;
            }
        }
    }
    (void)t0;
    return out;
}

}  // namespace

// The host board's clock advances by whole ticks (10 ms), so the link
// tests run CoDel ten times slower than its defaults: a 50 ms target and a
// 1 s interval.
constexpr uint64_t SCALE = 10;
std::vector<uint8_t> scaled_codel()
{
    // The queue may grow long before the slowed-down law catches up: no
    // overflow drop within the runs.
    return options({{TCA_FQ_CODEL_TARGET, 5000 * SCALE},
                    {TCA_FQ_CODEL_INTERVAL, 100000 * SCALE},
                    {TCA_FQ_CODEL_MEMORY_LIMIT, 1u << 30},
                    {TCA_FQ_CODEL_LIMIT, 1u << 20}});
}

// The times of the drops of a one-flow run: a dropped id went at the
// service of the next one served.
std::vector<uint64_t> drop_times(const link_run& r)
{
    std::vector<uint64_t> drop_at;
    size_t served_k = 0, pending = 0;
    for (auto [id, s] : r.sojourn) {
        (void)id;
        if (s < 0) {
            pending++;
            continue;
        }
        uint64_t t = r.served[served_k++].first;
        for (; pending; pending--)
            drop_at.push_back(t);
    }
    return drop_at;
}

TEST(fq_codel, an_overloaded_flow_settles_near_the_target)
{
    struct row {
        uint64_t rate;
        unsigned over_in;  // the flow sends (over_in + 1) frames per over_in frame times
    };
    for (row r : {row{1000000, 20}, row{10000000, 100}}) {
        SCOPED_TRACE(r.rate);
        instance i(scaled_codel());
        const unsigned len = 1000;
        uint64_t frame_ns = uint64_t(len) * 8 * 1000000000ull / r.rate;
        link_run run = run_link(i, r.rate,
                                {{.flow = 7, .gap_ns = frame_ns * r.over_in / (r.over_in + 1), .len = len, .tos = 0}},
                                40000000000ull);
        std::vector<uint64_t> drop_at = drop_times(run);
        ASSERT_GT(drop_at.size(), 5u);
        EXPECT_NEAR(double(drop_at[1] - drop_at[0]), 1e9, 2.0 * double(frame_ns) + 10e6) << "one interval";
        // Once the drop rate matches the excess, the smallest sojourn of
        // each interval stays near the target (unmanaged, the queue would
        // hold seconds by now).
        std::map<uint64_t, int64_t> window_min;
        size_t served_k = 0;
        for (auto [id, s] : run.sojourn) {
            (void)id;
            if (s < 0)
                continue;
            uint64_t w = run.served[served_k++].first / 1000000000ull;
            auto it = window_min.find(w);
            if (it == window_min.end() || s < it->second)
                window_min[w] = s;
        }
        // The faster link needs more drops per interval and is still
        // closing in: its minimum keeps falling.
        std::vector<int64_t> late;
        for (auto [w, m] : window_min) {
            if (w < 30 || w >= 39)
                continue;
            late.push_back(m);
            EXPECT_LT(m, int64_t(4 * 5000000 * SCALE)) << "window " << w;
            EXPECT_GT(m, int64_t(5000000 * SCALE / 4)) << "window " << w;
        }
        ASSERT_GE(late.size(), 8u);
        EXPECT_LE(late.back(), late.front());
        EXPECT_EQ(i.priv()->ecn_mark, 0u);
        EXPECT_EQ(i.priv()->drop_overlimit, 0u);
    }
}

TEST(fq_codel, drop_gaps_shrink_with_the_root_of_the_drop_count)
{
    instance i(scaled_codel());
    const uint64_t rate = 10000000;
    uint64_t frame_ns = 1000ull * 8 * 1000000000ull / rate;
    // 25% above the link rate: one long dropping episode.
    link_run r = run_link(i, rate, {{.flow = 3, .gap_ns = frame_ns * 4 / 5, .len = 1000, .tos = 0}}, 20000000000ull);
    std::vector<uint64_t> drop_at = drop_times(r);
    ASSERT_GT(drop_at.size(), 30u);
    EXPECT_EQ(i.priv()->drop_overlimit, 0u);
    EXPECT_NEAR(double(drop_at[1] - drop_at[0]), 1e9, 2.0 * double(frame_ns) + 10e6);
    for (size_t k = 8; k < 30; k++) {
        double want = 1e9 / std::sqrt(double(k));
        EXPECT_NEAR(double(drop_at[k] - drop_at[k - 1]), want, want * 0.1 + 10e6) << k;
    }
}

TEST(fq_codel, no_drop_while_the_backlog_fits_one_mtu)
{
    struct row {
        unsigned depth;  // packets kept queued, each waiting 20 ms
        bool drops;
    };
    for (row r : {row{2, false}, row{4, true}}) {
        SCOPED_TRACE(r.depth);
        instance i;
        uint32_t id = 0;
        for (; id < r.depth; id++)
            i.enqueue(ip_frame(i.n.dev, id, 1000, 1));
        unsigned served = 0;
        for (int step = 0; step < 100; step++) {
            advance_ns(20000000);
            if (sk_buff* skb = i.dequeue()) {
                served++;
                kfree_skb(skb);
            }
            i.enqueue(ip_frame(i.n.dev, id++, 1000, 1));
        }
        EXPECT_EQ(i.q->qstats.drops != 0, r.drops) << i.q->qstats.drops;
    }
}

TEST(fq_codel, ecn_capable_flows_are_marked_instead_of_dropped)
{
    instance i(scaled_codel());
    const uint64_t rate = 10000000;
    uint64_t frame_ns = 1000ull * 8 * 1000000000ull / rate;
    link_run r = run_link(i, rate, {{.flow = 9, .gap_ns = frame_ns * 4 / 5, .len = 1000, .tos = 2}}, 10000000000ull);
    EXPECT_GT(i.priv()->ecn_mark, 5u);
    EXPECT_EQ(i.q->qstats.drops, 0u);
    unsigned marked = 0;
    for (auto [id, ce] : r.ce)
        marked += ce;
    EXPECT_EQ(marked, i.priv()->ecn_mark);
}

TEST(fq_codel, backlogged_flows_share_bytes_within_a_quantum_and_a_sparse_flow_goes_first)
{
    // CoDel is held off (a 1 s target) to look at the round robin alone.
    instance i(options({{TCA_FQ_CODEL_TARGET, 1000000}}), 0x10000);
    auto on = [&](uint32_t id, uint32_t flow, unsigned len) {
        sk_buff* skb = ip_frame(i.n.dev, id, len, 0);
        skb->priority = TC_H_MAKE(0x10000, flow);
        return i.enqueue(skb);
    };
    uint32_t id = 0;
    for (int k = 0; k < 300; k++) {
        on(id++, 1, 1500);
        on(id++, 2, 300);
        on(id++, 2, 300);
        on(id++, 2, 300);
        on(id++, 2, 300);
        on(id++, 2, 300);
    }
    std::map<uint32_t, uint64_t> bytes;
    for (int k = 0; k < 600; k++) {
        sk_buff* skb = i.dequeue();
        ASSERT_NE(skb, nullptr);
        bytes[ip_id(skb) % 6 == 0 ? 1 : 2] += skb->len;
        kfree_skb(skb);
        int64_t diff = int64_t(bytes[1]) - int64_t(bytes[2]);
        EXPECT_LE(std::abs(diff), 2 * int64_t(i.priv()->quantum)) << k;
    }
    // A sparse flow's packet is served at the next dequeue.
    on(999999, 3, 100);
    sk_buff* skb = i.dequeue();
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(ip_id(skb), 999999u);
    kfree_skb(skb);
    fq_codel_xstats st;
    fq_codel_read_xstats(i.q, &st);
    EXPECT_EQ(st.new_flow_count, 3u);
    EXPECT_EQ(st.type, FQ_CODEL_XSTATS_QDISC);
}

namespace {

// One sender of the model runs: fixed-size frames at fixed gaps into a
// flow named by the priority (the instance's handle as major).
struct model_sender {
    uint16_t flow;
    uint64_t gap_ns;
    unsigned len;
    uint8_t tos;
    uint64_t start_ns;
    uint64_t stop_ns;
};

struct model_row {
    const char* name;
    uint64_t link_bps;
    uint32_t limit;
    uint64_t duration_ns;
    std::vector<model_sender> senders;
    bool ecn = true;
    uint32_t ce_threshold_us = 0;  // 0: none
};

}  // namespace

// A slow link in virtual time (one frame per frame time, the link idle until
// the next arrival when the instance is empty) drives enqueues and dequeues;
// every event goes, with the clock value the instance read, to a model
// written independently, which must return the same enqueue results and the
// same packet, CE mark and sojourn for every dequeue. Packets the model drops
// are then exactly those the instance never sends.
TEST(fq_codel, a_slow_link_agrees_with_the_model_per_packet)
{
    constexpr uint32_t HANDLE = 0x00010000;  // "1:"
    constexpr uint32_t FLOWS = 8;
    constexpr uint64_t MS = 1000000;
    const model_row rows[] = {
        {"1 Mbit/s, two flows above the rate, a sparse flow",
         1000000, 10240, 12000 * MS,
         {{1, 4 * MS, 1000, 0, 0, ~0ull}, {2, 5 * MS, 1000, 0, 1 * MS, ~0ull}, {3, 200 * MS, 100, 0, 0, ~0ull}}},
        {"1 Mbit/s, an ECT(0) flow beside a plain one, short limit",
         1000000, 300, 10000 * MS,
         {{1, 3 * MS, 1000, 0, 0, ~0ull}, {2, 3 * MS, 1000, 2, 0, ~0ull}, {5, 150 * MS, 80, 0, 0, ~0ull}}},
        {"10 Mbit/s, four flows above the rate, one ECT(0), a sparse flow, overflow drops",
         10000000, 400, 8000 * MS,
         {{1, 1 * MS, 1200, 0, 0, ~0ull},
          {2, 1 * MS, 1200, 0, 0, ~0ull},
          {3, 2 * MS, 600, 0, 0, 5000 * MS},
          {4, 1 * MS, 1200, 2, 0, ~0ull},
          {8, 50 * MS, 64, 0, 0, ~0ull}}},
        {"1 Mbit/s, ECN off: ECT(0) flows are dropped like the others",
         1000000, 10240, 8000 * MS,
         {{1, 3 * MS, 1000, 2, 0, ~0ull}, {2, 6 * MS, 1000, 1, 0, ~0ull}}, false},
        {"10 Mbit/s, a CE threshold of 20 ms on ECT(0) and ECT(1) flows",
         10000000, 10240, 6000 * MS,
         {{1, 1 * MS, 1400, 2, 0, ~0ull}, {2, 1 * MS, 1400, 1, 0, ~0ull}, {3, 1 * MS, 1400, 0, 0, ~0ull}}, true,
         20000},
    };
    for (const model_row& r : rows) {
        SCOPED_TRACE(r.name);
        // CoDel ten times slower than its defaults: the host clock moves in
        // whole ticks.
        std::vector<uint8_t> opts = options({{TCA_FQ_CODEL_TARGET, 50000},
                                             {TCA_FQ_CODEL_INTERVAL, 1000000},
                                             {TCA_FQ_CODEL_LIMIT, r.limit},
                                             {TCA_FQ_CODEL_MEMORY_LIMIT, 1u << 30},
                                             {TCA_FQ_CODEL_ECN, r.ecn ? 1u : 0u},
                                             {TCA_FQ_CODEL_FLOWS, FLOWS}});
        if (r.ce_threshold_us) {
            std::vector<uint8_t> ce = options({{TCA_FQ_CODEL_CE_THRESHOLD, r.ce_threshold_us}});
            opts.insert(opts.end(), ce.begin() + 4, ce.end());
            uint16_t total = uint16_t(opts.size());
            std::memcpy(opts.data(), &total, 2);
        }
        instance i(opts, HANDLE);
        const uint32_t ce_threshold = r.ce_threshold_us ? uint32_t((uint64_t(r.ce_threshold_us) * 1000) >> 10)
                                                        : 0x7FFFFFFFu;
        EXPECT_EQ(i.priv()->ce_threshold, ce_threshold);
        fq_codel_data* p = i.priv();
        std::vector<std::string> req, got;
        req.push_back("P " + std::to_string((50000ull * 1000) >> 10) + " " + std::to_string((1000000ull * 1000) >> 10) +
                      " " + std::to_string(r.limit) + " " + std::to_string(p->quantum) + " " +
                      std::to_string(p->mtu) + " 64 " + (r.ecn ? "1 " : "0 ") + std::to_string(FLOWS) + " " +
                      std::to_string(ce_threshold));
        got.push_back("ok");
        std::map<uint32_t, uint16_t> flow_of;
        std::vector<uint64_t> next(r.senders.size());
        for (size_t s = 0; s < r.senders.size(); s++)
            next[s] = r.senders[s].start_ns;
        uint64_t now = 0, link_free = 0;
        uint32_t id = 0;
        unsigned sent = 0, marked = 0;
        auto dequeue = [&] {
            uint64_t t = ktime_get_ns();
            req.push_back("D " + std::to_string(t));
            sk_buff* skb = i.dequeue();
            if (!skb) {
                got.push_back("-");
                return false;
            }
            uint32_t pid = ip_id(skb);
            bool ce = (skb->data[15] & 3) == 3;
            got.push_back(std::to_string(pid) + " " + (ce ? "1" : "0") + " " +
                          std::to_string(p->flows[flow_of[pid] - 1].cvars.ldelay));
            sent++;
            marked += ce;
            link_free = now + uint64_t(skb->len) * 8 * 1000000000ull / r.link_bps;
            kfree_skb(skb);
            return true;
        };
        for (;;) {
            bool arrivals = now < r.duration_ns;
            uint64_t t = link_free;
            if (arrivals)
                for (size_t s = 0; s < r.senders.size(); s++)
                    if (next[s] < r.senders[s].stop_ns)
                        t = std::min(t, next[s]);
            if (t == ~0ull)
                break;  // no sender left and the link idle: drained
            if (t > now) {
                advance_ns(t - now);
                now = t;
            }
            for (size_t s = 0; arrivals && s < r.senders.size(); s++) {
                const model_sender& m = r.senders[s];
                if (next[s] != now || now >= m.stop_ns)
                    continue;
                sk_buff* skb = ip_frame(i.n.dev, id, m.len, m.flow, m.tos);
                skb->priority = HANDLE | m.flow;
                flow_of[id] = m.flow;
                req.push_back("E " + std::to_string(ktime_get_ns()) + " " + std::to_string(id) + " " +
                              std::to_string(m.flow) + " " + std::to_string(m.len) + " " +
                              std::to_string(m.tos & 3));
                got.push_back(std::to_string(i.enqueue(skb) & NET_XMIT_MASK));
                id++;
                next[s] += m.gap_ns;
                if (link_free == ~0ull)
                    link_free = now;  // the enqueue wakes the idle link
            }
            if (link_free <= now && !dequeue())
                link_free = ~0ull;
        }
        EXPECT_EQ(i.q->q.qlen, 0u);
        req.push_back("S");
        got.push_back(std::to_string(i.q->qstats.drops) + " " + std::to_string(p->ecn_mark) + " " +
                      std::to_string(p->drop_overlimit));
        auto want = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_FQ_CODEL_MODEL, req);
        size_t mismatches = 0;
        for (size_t k = 0; k < req.size() && mismatches < 5; k++)
            if (got[k] != want[k]) {
                ADD_FAILURE() << "event " << k << " \"" << req[k] << "\": instance \"" << got[k] << "\", model \""
                              << want[k] << "\"";
                mismatches++;
            }
        // The runs reach what they are meant to cover.
        EXPECT_GT(i.q->qstats.drops, 0u);
        EXPECT_GT(sent, 100u);
        if (r.ce_threshold_us) {
            EXPECT_GT(p->ce_mark, 0u);
        } else {
            EXPECT_EQ(p->ce_mark, 0u);
        }
        if (!r.ecn) {
            EXPECT_EQ(p->ecn_mark, 0u);
            EXPECT_EQ(marked, 0u);
        }
    }
}
