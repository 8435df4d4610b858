// Multi-program arrays against a list model: random attach, detach and
// replace requests over every flag, relative objects named by descriptor
// and by id (programs and links, of the right and of another program type),
// and expected revisions, with the owner's protocol around them (publish,
// grace period, finish). After each request the result, the active
// generation, the link slots, the revision and every program's reference
// count must match the model; the generation that readers were walking
// stays whole until the update is finished.
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_mprog.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/slab.h>

#include <random>
#include <set>
#include <vector>

#include "bpf_support.h"
#include "mprog_model.h"
#include "lib/workqueue_boot.h"

namespace bpf_mprog_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::bpf_link;
using orvek::bpf_mprog_control;
using orvek::bpf_mprog_entry;
using orvek::bpf_prog;
using orvek::s64;
using orvek::u32;
using orvek::u64;
using namespace mprog_model;

constexpr unsigned long INSNS_AT = UBASE + 2048;
constexpr unsigned long IDS_AT = UBASE + 4096;

void nolink_release(bpf_link*) {}
void nolink_dealloc(bpf_link* link) { orvek::kfree(link); }
const orvek::bpf_link_ops test_link_ops = {.release = nolink_release, .dealloc = nolink_dealloc};

int load_prog(u32 type)
{
    orvek::bpf_insn p[2] = {};
    p[0].code = 0xb7;  // r0 = 0
    p[1].code = 0x95;  // exit
    put_bytes(INSNS_AT, p, sizeof(p));
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    a.prog_load.insns = INSNS_AT;
    a.prog_load.insn_cnt = 2;
    return int(bpf(orvek::BPF_PROG_LOAD, a));
}

struct obj {
    int fd;
    bpf_prog* prog;
};

struct link_obj {
    int fd;
    bpf_link* link;
};

s64 refs(const bpf_prog* prog) { return orvek::atomic64_read(&prog->aux->refcnt); }

// The owner of one array: its control block and active generation.
struct owner {
    bpf_mprog_control control;
    bpf_mprog_entry* active;
    owner()
    {
        orvek::bpf_mprog_control_init(&control);
        active = &control.entry_a;
    }
};

struct Mprog : ::testing::Test {
    std::vector<obj> progs;     // scheduler-classifier programs
    obj other{};                // a program of another type
    std::vector<link_obj> links;  // each over a program of its own

    int saved_jit = 0;
    // The programs run in the interpreter (nothing runs them here).
    void SetUp() override
    {
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        orvek::bpf_jit_enable = saved_jit;
        for (auto& l : links)
            orvek::close_fd(unsigned(l.fd));
        for (auto& p : progs) {
            orvek::bpf_prog_put(p.prog);
            orvek::close_fd(unsigned(p.fd));
        }
        if (other.prog) {
            orvek::bpf_prog_put(other.prog);
            orvek::close_fd(unsigned(other.fd));
        }
        wq_boot::run_queued_work();
    }
    obj new_prog(u32 type = orvek::BPF_PROG_TYPE_SCHED_CLS)
    {
        int fd = load_prog(type);
        EXPECT_GE(fd, 0);
        bpf_prog* p = orvek::bpf_prog_get(u32(fd));
        EXPECT_FALSE(IS_ERR(p));
        return {fd, p};
    }
    void make(int nprogs, int nlinks)
    {
        for (int i = 0; i < nprogs; i++)
            progs.push_back(new_prog());
        other = new_prog(orvek::BPF_PROG_TYPE_SOCKET_FILTER);
        for (int i = 0; i < nlinks; i++) {
            obj lp = new_prog();
            auto* link = static_cast<bpf_link*>(orvek::kzalloc(sizeof(bpf_link), orvek::GFP_KERNEL));
            // The link takes over the reference new_prog took; the
            // descriptor keeps the program loaded too.
            orvek::bpf_link_init(link, orvek::BPF_LINK_TYPE_TCX, &test_link_ops, lp.prog);
            orvek::bpf_link_primer primer;
            ASSERT_EQ(orvek::bpf_link_prime(link, &primer), 0);
            int fd = orvek::bpf_link_settle(&primer);
            ASSERT_GE(fd, 0);
            orvek::close_fd(unsigned(lp.fd));
            links.push_back({fd, link});
        }
    }
};

// The owner's protocol after a successful request.
void complete(owner& o, bpf_mprog_entry* entry_new)
{
    bpf_mprog_entry* old = o.active;
    if (entry_new != old)
        o.active = entry_new;  // publish; the grace period follows
    orvek::synchronize_rcu();
    orvek::bpf_mprog_finish_update(old);
}

void expect_matches(const owner& o, const model& m)
{
    ASSERT_EQ(o.control.count, int(m.slots.size()));
    for (size_t i = 0; i < 64; i++) {
        bpf_prog* want = i < m.slots.size() ? m.slots[i].prog : nullptr;
        ASSERT_EQ(o.active->progs[i], want) << "slot " << i;
        if (i < m.slots.size()) {
            ASSERT_EQ(o.control.links[i], m.slots[i].link) << "link slot " << i;
        }
    }
    ASSERT_EQ(u64(orvek::atomic64_read(&o.control.revision)), m.revision);
}

TEST_F(Mprog, RandomRequestsFollowTheModel)
{
    make(10, 4);
    owner o;
    model m;
    std::mt19937 rng(4242);
    // The programs a test reference is held for besides the array's.
    std::vector<long long> base(progs.size());
    for (size_t i = 0; i < progs.size(); i++)
        base[i] = refs(progs[i].prog);
    const u32 flag_bits[] = {orvek::BPF_ATTACH_REPLACE, orvek::BPF_ATTACH_BEFORE, orvek::BPF_ATTACH_AFTER,
                             orvek::BPF_ATTACH_ID, orvek::BPF_ATTACH_LINK, 0x1};
    auto pick_flags = [&]() {
        u32 f = 0;
        for (u32 b : flag_bits)
            if (rng() % (b == 0x1 ? 16 : 3) == 0)
                f |= b;
        return f;
    };
    // A relative object: none, a program or link by descriptor or id,
    // another type's program, or nothing that exists.
    auto pick_rel = [&](u32* flags) -> u32 {
        switch (rng() % 8) {
        case 0: return 0;
        case 1: {
            auto& p = progs[rng() % progs.size()];
            return (*flags & orvek::BPF_ATTACH_ID) ? p.prog->aux->id : u32(p.fd);
        }
        case 2: {
            auto& l = links[rng() % links.size()];
            return (*flags & orvek::BPF_ATTACH_ID) ? l.link->id : u32(l.fd);
        }
        case 3: return (*flags & orvek::BPF_ATTACH_ID) ? other.prog->aux->id : u32(other.fd);
        case 4: return 999999;
        default: {
            // Something attached now, named the way the flags say.
            if (m.slots.empty())
                return 0;
            auto& s = m.slots[rng() % m.slots.size()];
            if (s.link) {
                *flags |= orvek::BPF_ATTACH_LINK;
                for (auto& l : links)
                    if (l.link == s.link)
                        return (*flags & orvek::BPF_ATTACH_ID) ? l.link->id : u32(l.fd);
            }
            *flags &= ~u32(orvek::BPF_ATTACH_LINK);
            for (auto& p : progs)
                if (p.prog == s.prog)
                    return (*flags & orvek::BPF_ATTACH_ID) ? p.prog->aux->id : u32(p.fd);
            return 0;
        }
        }
    };
    int ok_attach = 0, ok_detach = 0, ok_replace = 0;
    std::set<int> seen;
    for (int step = 0; step < 4000; step++) {
        u32 flags = pick_flags();
        u32 rel = pick_rel(&flags);
        u64 rev = rng() % 4 == 0 ? (rng() % 2 ? m.revision : m.revision - 1 - rng() % 3) : 0;
        std::vector<bpf_prog*> before(o.active->progs, o.active->progs + 64);
        bpf_mprog_entry* old = o.active;
        model mm = m;
        bpf_mprog_entry* entry_new = nullptr;
        int want, got;
        if (rng() % 2) {
            // Attach: a direct program (perhaps replacing one) or a link.
            bool by_link = rng() % 3 == 0 && !(flags & orvek::BPF_ATTACH_REPLACE);
            bpf_prog* nprog;
            bpf_link* link = nullptr;
            if (by_link) {
                link = links[rng() % links.size()].link;
                nprog = link->prog;
            } else {
                nprog = rng() % 8 == 0 ? other.prog : progs[rng() % progs.size()].prog;
            }
            bpf_prog* oprog = progs[rng() % progs.size()].prog;
            if ((flags & orvek::BPF_ATTACH_REPLACE) && !m.slots.empty() && rng() % 2)
                oprog = m.slots[rng() % m.slots.size()].prog;
            bpf_prog* replaced;
            want = m_attach(mm, nprog, link, oprog, flags, rel, rev, &replaced);
            s64 nrefs = refs(nprog);
            s64 rrefs = replaced ? refs(replaced) : 0;
            if (!link)
                orvek::bpf_prog_inc(nprog);  // the reference the array takes over
            got = orvek::bpf_mprog_attach(o.active, &entry_new, nprog, link, oprog, flags, rel, rev);
            ASSERT_EQ(got, want) << "attach step " << step << " flags " << flags << " rel " << rel;
            if (got) {
                if (!link)
                    orvek::bpf_prog_put(nprog);
                ASSERT_EQ(refs(nprog), nrefs);
            } else {
                if (flags & orvek::BPF_ATTACH_REPLACE) {
                    ASSERT_EQ(entry_new, old) << "a replacement stays in the active generation";
                    ok_replace++;
                    if (replaced) {
                        ASSERT_EQ(refs(replaced), rrefs - 1) << "the replaced program goes at once";
                    }
                } else {
                    ASSERT_NE(entry_new, old);
                    ok_attach++;
                    // Readers of the old generation still see it whole.
                    ASSERT_TRUE(std::equal(before.begin(), before.end(), old->progs));
                }
                mm.revision++;
                complete(o, entry_new);
            }
        } else {
            bpf_prog* prog = nullptr;
            bpf_link* link = nullptr;
            switch (rng() % 4) {
            case 0: break;
            case 1: prog = progs[rng() % progs.size()].prog; break;
            case 2:
                link = links[rng() % links.size()].link;
                prog = link->prog;
                break;
            default:
                if (!m.slots.empty()) {
                    auto& s = m.slots[rng() % m.slots.size()];
                    prog = s.prog;
                    link = rng() % 4 ? s.link : nullptr;
                }
            }
            model_slot removed{};
            want = m_detach(mm, prog, link, flags, rel, rev, &removed);
            got = orvek::bpf_mprog_detach(o.active, &entry_new, prog, link, flags, rel, rev);
            ASSERT_EQ(got, want) << "detach step " << step << " flags " << flags << " rel " << rel;
            if (!got) {
                ok_detach++;
                ASSERT_NE(entry_new, old);
                ASSERT_TRUE(std::equal(before.begin(), before.end(), old->progs));
                o.active = entry_new;
                if (!removed.link) {
                    // The array's reference stays until the update is done.
                    s64 r = refs(removed.prog);
                    ASSERT_EQ(o.control.pending_release, removed.prog);
                    orvek::synchronize_rcu();
                    ASSERT_EQ(refs(removed.prog), r);
                    orvek::bpf_mprog_finish_update(old);
                    ASSERT_EQ(refs(removed.prog), r - 1);
                } else {
                    ASSERT_EQ(o.control.pending_release, nullptr);
                    orvek::bpf_mprog_finish_update(old);
                }
                mm.revision++;
            }
        }
        seen.insert(got);
        if (!got)
            m = mm;
        expect_matches(o, m);
        // Each directly attached program holds exactly one array reference.
        for (size_t i = 0; i < progs.size(); i++) {
            s64 held = 0;
            for (auto& s : m.slots)
                held += s.prog == progs[i].prog && !s.link;
            ASSERT_EQ(refs(progs[i].prog), base[i] + held) << "program " << i << " step " << step;
        }
    }
    EXPECT_GT(ok_attach, 100);
    EXPECT_GT(ok_detach, 100);
    EXPECT_GT(ok_replace, 10);
    for (int err : {-ESTALE, -EEXIST, -EBUSY, -ERANGE, -ENOENT, -EINVAL, -EBADF})
        EXPECT_TRUE(seen.count(err)) << "no request met " << err;
    // Empty the array to give its references back.
    while (!m.slots.empty()) {
        bpf_mprog_entry* entry_new;
        auto s = m.slots.back();
        ASSERT_EQ(orvek::bpf_mprog_detach(o.active, &entry_new, s.prog, s.link, 0, 0, 0), 0);
        m.slots.pop_back();
        complete(o, entry_new);
    }
}

TEST_F(Mprog, FullArrayAndPositions)
{
    make(64, 1);
    owner o;
    bpf_mprog_entry* entry_new;
    // Before with no relative object puts a program first, after puts it last.
    orvek::bpf_prog_inc(progs[0].prog);
    ASSERT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, progs[0].prog, nullptr, nullptr, 0, 0, 0), 0);
    complete(o, entry_new);
    orvek::bpf_prog_inc(progs[1].prog);
    ASSERT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, progs[1].prog, nullptr, nullptr,
                                      orvek::BPF_ATTACH_BEFORE, 0, 0),
              0);
    complete(o, entry_new);
    EXPECT_EQ(o.active->progs[0], progs[1].prog);
    EXPECT_EQ(o.active->progs[1], progs[0].prog);
    // Both position flags at once cannot agree.
    EXPECT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, progs[2].prog, nullptr, nullptr,
                                      orvek::BPF_ATTACH_BEFORE | orvek::BPF_ATTACH_AFTER, 0, 0),
              -ERANGE);
    // A relative link named by descriptor 0 is refused.
    EXPECT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, progs[2].prog, nullptr, nullptr,
                                      orvek::BPF_ATTACH_LINK | orvek::BPF_ATTACH_AFTER, 0, 0),
              -EINVAL);
    // Fill to 63; the 64th is refused, a replacement still works.
    for (int i = 2; i < 63; i++) {
        orvek::bpf_prog_inc(progs[size_t(i)].prog);
        ASSERT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, progs[size_t(i)].prog, nullptr, nullptr,
                                          orvek::BPF_ATTACH_AFTER, 0, 0),
                  0);
        complete(o, entry_new);
    }
    EXPECT_EQ(orvek::bpf_mprog_count(o.active), 63);
    EXPECT_EQ(o.active->progs[63], nullptr);
    EXPECT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, progs[63].prog, nullptr, nullptr, 0, 0, 0), -ERANGE);
    EXPECT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, links[0].link->prog, links[0].link, nullptr, 0, 0, 0),
              -ERANGE);
    orvek::bpf_prog_inc(progs[63].prog);
    ASSERT_EQ(orvek::bpf_mprog_attach(o.active, &entry_new, progs[63].prog, nullptr, progs[5].prog,
                                      orvek::BPF_ATTACH_REPLACE, 0, 0),
              0);
    EXPECT_EQ(entry_new, o.active);
    complete(o, entry_new);
    // A detach that names neither program nor position with 63 attached.
    EXPECT_EQ(orvek::bpf_mprog_detach(o.active, &entry_new, nullptr, nullptr, 0, 0, 0), -ERANGE);
    // Query: capacity 2 of 63 writes two ids, reports 63 and -ENOSPC.
    u32 zeros[32] = {};
    put_bytes(IDS_AT, zeros, sizeof(zeros));
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.query.prog_ids = IDS_AT;
    a.query.prog_cnt = 2;
    a.query.link_ids = IDS_AT + 64;
    put_bytes(UBASE, &a, sizeof(a));
    auto* ua = reinterpret_cast<bpf_attr*>(UBASE);
    EXPECT_EQ(orvek::bpf_mprog_query(&a, ua, o.active), -ENOSPC);
    bpf_attr out;
    get_bytes(UBASE, &out, sizeof(out));
    EXPECT_EQ(out.query.prog_cnt, 63u);
    EXPECT_EQ(out.query.revision, u64(orvek::atomic64_read(&o.control.revision)));
    u32 ids[3] = {};
    get_bytes(IDS_AT, ids, sizeof(ids));
    EXPECT_EQ(ids[0], progs[1].prog->aux->id);
    EXPECT_EQ(ids[1], progs[0].prog->aux->id);
    EXPECT_EQ(ids[2], 0u);
    // No array at all: revision 1 and count 0.
    EXPECT_EQ(orvek::bpf_mprog_query(&a, ua, nullptr), 0);
    get_bytes(UBASE, &out, sizeof(out));
    EXPECT_EQ(out.query.prog_cnt, 0u);
    EXPECT_EQ(out.query.revision, 1u);
    // Query flags are refused.
    a.query.query_flags = 1;
    EXPECT_EQ(orvek::bpf_mprog_query(&a, ua, o.active), -EINVAL);
    // Remove everything at once as an owner would on teardown.
    bpf_mprog_entry* old = o.active;
    orvek::bpf_mprog_clear_peer(o.active, &entry_new);
    EXPECT_EQ(orvek::bpf_mprog_count(entry_new), 0);
    EXPECT_EQ(entry_new->progs[0], nullptr);
    for (int i = 0; i < 63; i++)
        orvek::bpf_prog_put(old->progs[i]);
}

}  // namespace
}  // namespace bpf_mprog_tests
