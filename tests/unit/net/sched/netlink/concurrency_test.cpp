// Filter requests that run without RTNL, interleaved where the kind's
// change sleeps, with chain flushes, whole-instance deletions and RTNL chain
// requests from other tasks; seeds from ORVEK_TCF_SEEDS (3 by default).
// Every request ends (a replay that raced with a flush or a destruction
// waits for it instead of spinning, and none escapes as -EAGAIN), and the
// tree left is consistent: priorities ascending, no instance marked
// deleting or still in the destroying table, and every reference accounted
// for; the sanitizer watches the teardown. A second run gives each task
// a priority of its own on chain 0 and compares the tree left there, and
// chain 2, with the tasks' models.
#include <cstdlib>
#include <map>
#include <random>

#include "cls_kind.h"
#include "filter_fixture.h"

#include <orvek/kthread.h>
#include <orvek/net.h>
#include <orvek/sched.h>

namespace tctest {
namespace {

using namespace clstest;

constexpr u32 BLOCK = 60;

// A kernel routing-netlink socket for a task of its own.
struct ksock {
    socket* sock = nullptr;
    ksock()
    {
        EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
        netlink_sockaddr sa{};
        sa.nl_family = AF_NETLINK;
        EXPECT_EQ(kernel_bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    ~ksock() { sock_release(sock); }
    // The request's acknowledgement.
    int ask(msg_builder& mb)
    {
        kvec v{mb.b.data(), mb.b.size()};
        msghdr m{};
        netlink_sockaddr to{};
        to.nl_family = AF_NETLINK;
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        if (kernel_sendmsg(sock, &m, &v, 1, mb.b.size()) != int(mb.b.size()))
            return 1;
        std::vector<u8> buf(8192);
        for (;;) {
            kvec rv{buf.data(), buf.size()};
            msghdr rm{};
            int n = kernel_recvmsg(sock, &rm, &rv, 1, buf.size(), 0);
            if (n <= 0)
                return 2;
            std::vector<u8> d(buf.begin(), buf.begin() + n);
            for (auto& x : split(d))
                if (x.h.nlmsg_type == NLMSG_ERROR)
                    return x.error();
        }
    }
};

struct worker {
    u32 seed = 0;
    int unexpected = 0;
    int requests = 0;
};

int work(void* arg)
{
    auto* w = static_cast<worker*>(arg);
    ksock s;
    std::mt19937 rng{w->seed};
    for (int i = 0; i < 24; i++) {
        u32 op = rng() % 7;
        u32 prio = 1 + rng() % 3;
        u32 chain_index = rng() % 2;
        msg_builder m(0, 0);
        if (op <= 2) {
            m = freq(RTM_NEWTFILTER, CREATE, -1, 0, BLOCK, info(prio, ETH_IP), "clstest");
            auto o = opts({{CT_MARK, rng() % 50}});
            m.attr(orvek::TCA_OPTIONS, o.data(), o.size());
        } else if (op == 3) {
            m = freq(RTM_DELTFILTER, REQ, -1, 0, BLOCK, info(prio, ETH_IP), nullptr);
        } else if (op == 4) {
            m = freq(RTM_DELTFILTER, REQ, -1, 0, BLOCK, 0, nullptr);
        } else if (op == 5) {
            m = freq(RTM_NEWCHAIN, CREATE, -1, 0, BLOCK, 0, nullptr);
            chain_index = 2;
        } else {
            m = freq(RTM_DELCHAIN, REQ, -1, 0, BLOCK, 0, nullptr);
            chain_index = 2;
        }
        m.u32a(orvek::TCA_CHAIN, chain_index);
        int err = s.ask(m);
        w->requests++;
        if (err != 0 && err != -ENOENT && err != -EEXIST && err != -EINVAL)
            w->unexpected++;
    }
    return 0;
}

// The model run: each owner task keeps one priority of its own on chain
// 0, where nobody else reaches, and knows after every request what the
// tree holds there and which answer the request must get; it also changes
// its priority on chain 1, which another task flushes under it, and that
// task creates and deletes chain 2 (RTNL requests) with a model of its own.
struct owner {
    u32 seed = 0;
    u32 prio = 0;
    std::map<u32, u32> model;  // chain 0: handle -> mark
    int wrong = 0;             // answers the model did not predict
    int requests = 0;
};

int own_work(void* arg)
{
    auto* o = static_cast<owner*>(arg);
    ksock s;
    std::mt19937 rng{o->seed};
    for (int i = 0; i < 24; i++) {
        u32 op = rng() % 4;
        u32 chain_index = rng() % 2;
        u32 handle = 1 + rng() % 3;
        u32 mark = 1 + rng() % 50;
        msg_builder m(0, 0);
        int expect = 0;
        if (op <= 1) {
            m = freq(RTM_NEWTFILTER, CREATE, -1, handle, BLOCK, info(o->prio, ETH_IP), "clstest");
            auto b = opts({{CT_MARK, mark}});
            m.attr(orvek::TCA_OPTIONS, b.data(), b.size());
            if (!chain_index)
                o->model[handle] = mark;
        } else if (op == 2) {
            m = freq(RTM_DELTFILTER, REQ, -1, handle, BLOCK, info(o->prio, ETH_IP), "clstest");
            if (!chain_index) {
                expect = o->model.erase(handle) ? 0 : -ENOENT;
            }
        } else {
            m = freq(RTM_DELTFILTER, REQ, -1, 0, BLOCK, info(o->prio, ETH_IP), nullptr);
            if (!chain_index) {
                expect = o->model.empty() ? -ENOENT : 0;
                o->model.clear();
            }
        }
        m.u32a(orvek::TCA_CHAIN, chain_index);
        int err = s.ask(m);
        o->requests++;
        bool ok = chain_index ? (err == 0 || err == -ENOENT) : err == expect;
        if (!ok)
            o->wrong++;
    }
    return 0;
}

struct flusher {
    u32 seed = 0;
    bool chain2 = false;  // the model: chain 2 explicitly created
    int wrong = 0;
};

int flush_work(void* arg)
{
    auto* f = static_cast<flusher*>(arg);
    ksock s;
    std::mt19937 rng{f->seed};
    for (int i = 0; i < 24; i++) {
        u32 op = rng() % 3;
        msg_builder m(0, 0);
        int err;
        if (op == 0) {
            m = freq(RTM_DELTFILTER, REQ, -1, 0, BLOCK, 0, nullptr);
            m.u32a(orvek::TCA_CHAIN, 1);
            err = s.ask(m);
            if (err != 0 && err != -ENOENT)
                f->wrong++;
            continue;
        }
        m = freq(op == 1 ? RTM_NEWCHAIN : RTM_DELCHAIN, op == 1 ? CREATE : REQ, -1, 0, BLOCK, 0, nullptr);
        m.u32a(orvek::TCA_CHAIN, 2);
        err = s.ask(m);
        int expect = op == 1 ? (f->chain2 ? -EEXIST : 0) : (f->chain2 ? 0 : -EINVAL);
        if (err != expect)
            f->wrong++;
        f->chain2 = op == 1;
    }
    return 0;
}

class TcfConcurrency : public ClsNl {
protected:
    // The tree is consistent: ascending priorities, no instance deleting
    // or left in the destroying table, every reference accounted for.
    void expect_consistent(tcf_block* b)
    {
        unsigned chains = 0;
        tcf_chain* c;
        list_for_each_entry(c, &b->chain_list, list)
        {
            chains++;
            unsigned n = 0;
            u32 last = 0;
            for (tcf_proto* tp = c->filter_chain; tp; tp = tp->next, n++) {
                EXPECT_GT(tp->prio, last) << "ascending priorities";
                last = tp->prio;
                EXPECT_FALSE(tp->deleting);
                EXPECT_EQ(orvek::refcount_read(&tp->refcnt), 1) << "only the list holds it";
                EXPECT_FALSE(head_of(tp)->filters.empty());
            }
            EXPECT_EQ(c->refcnt, n + (c->explicitly_created ? 1 : 0)) << "chain " << c->index;
            EXPECT_EQ(c->action_refcnt, 0u);
        }
        for (auto& bucket : b->proto_destroy_ht)
            EXPECT_EQ(bucket.first, nullptr) << "nothing is left being destroyed";
        EXPECT_LE(chains, 3u);
        EXPECT_EQ(orvek::refcount_read(&b->refcnt), 1);
    }
};

TEST_F(TcfConcurrency, UnlockedRequestsInterleaveAndLeaveAConsistentTree)
{
    const char* wanted = std::getenv("ORVEK_TCF_SEEDS");
    const int seeds = wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 3;
    kind().flags = TCF_PROTO_UNLOCKED;
    for (int seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        tcf_block* b = nullptr;
        tcf_proto* list = nullptr;
        tcf_block_ext_info ei{0, tcf_chain_head_change_dflt, &list, BLOCK};
        {
            schedtest::rtnl l;
            ASSERT_EQ(tcf_block_get_ext(&b, root(), &ei, nullptr), 0);
        }
        change_sleep_ticks() = 1;
        worker w[3];
        task_struct* k[3];
        for (int i = 0; i < 3; i++) {
            w[i].seed = u32(seed * 10 + i);
            k[i] = kthread_create(work, &w[i], "tcf-worker");
            ASSERT_FALSE(IS_ERR(k[i]));
            get_task_struct(k[i]);
            wake_up_process(k[i]);
        }
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(kthread_stop_put(k[i]), 0);
            EXPECT_EQ(w[i].requests, 24);
            EXPECT_EQ(w[i].unexpected, 0);
        }
        change_sleep_ticks() = 0;
        {
            schedtest::rtnl l;
            expect_consistent(b);
            tcf_chain* c0 = chain(0, b);
            EXPECT_EQ(list, c0 ? c0->filter_chain : nullptr) << "the owner follows the chain-0 head";
            tcf_block_put_ext(b, root(), &ei);
        }
        orvek::rcu_barrier();
    }
    kind().flags = 0;
}

TEST_F(TcfConcurrency, FinalTreeEqualsTheOwnersModels)
{
    const char* wanted = std::getenv("ORVEK_TCF_SEEDS");
    const int seeds = wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 3;
    kind().flags = TCF_PROTO_UNLOCKED;
    for (int seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        tcf_block* b = nullptr;
        tcf_proto* list = nullptr;
        tcf_block_ext_info ei{0, tcf_chain_head_change_dflt, &list, BLOCK};
        {
            schedtest::rtnl l;
            ASSERT_EQ(tcf_block_get_ext(&b, root(), &ei, nullptr), 0);
        }
        change_sleep_ticks() = 1;
        owner o[3];
        flusher fl;
        fl.seed = u32(seed * 100);
        task_struct* k[4];
        for (int i = 0; i < 4; i++) {
            if (i < 3) {
                o[i].seed = u32(seed * 10 + i);
                o[i].prio = u32(i + 1);
            }
            k[i] = i < 3 ? kthread_create(own_work, &o[i], "tcf-owner") : kthread_create(flush_work, &fl, "tcf-flush");
            ASSERT_FALSE(IS_ERR(k[i]));
            get_task_struct(k[i]);
            wake_up_process(k[i]);
        }
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(kthread_stop_put(k[i]), 0);
        change_sleep_ticks() = 0;
        {
            schedtest::rtnl l;
            expect_consistent(b);
            // Chain 0 holds exactly the owners' models.
            std::map<u32, std::map<u32, u32>> seen;
            tcf_chain* c0 = chain(0, b);
            for (tcf_proto* tp = c0 ? c0->filter_chain : nullptr; tp; tp = tp->next)
                for (ct_filter* f : head_of(tp)->filters)
                    seen[tp->prio >> 16][f->handle] = f->mark;
            for (auto& ow : o) {
                EXPECT_EQ(ow.requests, 24);
                EXPECT_EQ(ow.wrong, 0) << "priority " << ow.prio;
                EXPECT_EQ(seen[ow.prio], ow.model) << "priority " << ow.prio;
                if (seen[ow.prio].empty())
                    seen.erase(ow.prio);
            }
            EXPECT_LE(seen.size(), 3u);
            EXPECT_EQ(fl.wrong, 0);
            tcf_chain* c2 = chain(2, b);
            EXPECT_EQ(c2 && c2->explicitly_created, fl.chain2);
            EXPECT_EQ(list, c0 ? c0->filter_chain : nullptr) << "the owner follows the chain-0 head";
            tcf_block_put_ext(b, root(), &ei);
        }
        orvek::rcu_barrier();
    }
    kind().flags = 0;
}

}  // namespace
}  // namespace tctest
