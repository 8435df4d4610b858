// Random programs of several subprograms, with jumps (16-bit and 32-bit
// distances), subprogram calls, line records and func info records, under
// random insertions (a patch ending in the instruction it replaces, some
// with a jump of their own) and removals (inside one subprogram, its front
// or tail, or whole uncalled subprograms), through the real patching and
// removal. A model of the program follows every step: after each one every
// jump and call still reaches the instruction it aimed at (the first of a
// patch that replaced it), every instruction keeps its line, each
// subprogram starts at its first surviving instruction with its line
// record and func info, and the per-instruction records stay with their
// instructions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <orvek/slab.h>

#include "pass_env.h"

extern "C" orvek::bpf_prog* __real__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(
    orvek::bpf_verifier_env* env, orvek::u32 off, const orvek::bpf_insn* patch, orvek::u32 len);
extern "C" int __real__ZN5orvek21verifier_remove_insnsEPNS_16bpf_verifier_envEjj(orvek::bpf_verifier_env* env,
                                                                                orvek::u32 off, orvek::u32 cnt);

namespace rewrite_random_test {

namespace {

using namespace pass_test;

enum kind { PLAIN, JUMP, JUMP32, CALL, EXIT };

// One instruction of the model: its identity (a plain instruction also
// carries it in its immediate), what it aims at, its subprogram and line.
struct entry {
    u32 id;
    kind k;
    u32 target;  // the id a jump or call reaches
    u32 sub;     // the subprogram's first id, its identity
    u32 line;
    bool fresh;  // put in by a patch
};

struct line_rec {
    u32 start;  // the id of the instruction it starts at
    u32 line;
};

struct model {
    std::vector<entry> e;
    std::vector<line_rec> lines;
    std::vector<u32> subs;  // subprograms in order, by identity
    u32 next_id = 1;

    int pos(u32 id) const
    {
        for (size_t i = 0; i < e.size(); i++)
            if (e[i].id == id)
                return int(i);
        return -1;
    }
    // Where subprogram s (by its place in subs) starts now.
    int first_of(size_t s) const
    {
        for (size_t i = 0; i < e.size(); i++)
            if (e[i].sub == subs[s])
                return int(i);
        return -1;
    }
    bpf_insn insn_of(size_t i) const
    {
        const entry& x = e[i];
        int dist = x.k == PLAIN || x.k == EXIT ? 0 : pos(x.target) - int(i) - 1;
        switch (x.k) {
        case PLAIN: return mov64(0, int(x.id));
        case JUMP: return insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, short(dist), int(x.id));
        case JUMP32: return insn(BPF_JMP32 | BPF_JA, 0, 0, 0, dist);
        case CALL: return insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, dist);
        default: return exit_insn();
        }
    }
    // Moves every reference to old (jumps, calls, line records) to now;
    // subprograms are known by their first instruction's id as built.
    void retarget(u32 old, u32 now)
    {
        for (entry& x : e)
            if ((x.k == JUMP || x.k == JUMP32 || x.k == CALL) && x.target == old)
                x.target = now;
        for (line_rec& l : lines)
            if (l.start == old)
                l.start = now;
    }
};

// A program of 1 to 4 subprograms of 3 to 12 instructions. Jumps stay in
// their subprogram; calls go to a later subprogram's start, so every call
// is forward and removals of uncalled subprograms stay possible.
model random_program(std::mt19937& rng)
{
    model m;
    u32 nsub = 1 + rng() % 4;
    std::vector<std::vector<size_t>> members(nsub);
    u32 line = 100;
    for (u32 s = 0; s < nsub; s++) {
        u32 len = 3 + rng() % 10;
        u32 first = m.next_id;
        m.subs.push_back(first);
        for (u32 i = 0; i < len; i++) {
            entry x{m.next_id++, PLAIN, 0, first, 0, false};
            if (i == len - 1)
                x.k = EXIT;
            else if (rng() % 4 == 0)
                x.k = rng() % 3 ? JUMP : JUMP32;
            else if (s + 1 < nsub && rng() % 6 == 0)
                x.k = CALL;
            // A line record at the start and now and then after it.
            if (i == 0 || rng() % 3 == 0)
                m.lines.push_back({x.id, line++});
            x.line = m.lines.back().line;
            members[s].push_back(m.e.size());
            m.e.push_back(x);
        }
    }
    for (u32 s = 0; s < nsub; s++)
        for (size_t i : members[s]) {
            entry& x = m.e[i];
            if (x.k == JUMP || x.k == JUMP32)
                x.target = m.e[members[s][rng() % members[s].size()]].id;
            else if (x.k == CALL)
                x.target = m.subs[s + 1 + rng() % (nsub - s - 1)];
        }
    return m;
}

struct random_env : pass_env {
    model m;
    explicit random_env(const model& given) : pass_env(program_of(given), true), m(given)
    {
        env.subprog_cnt = u32(m.subs.size());
        aux.func_info = static_cast<bpf_func_info*>(kcalloc(m.subs.size(), sizeof(bpf_func_info), GFP_KERNEL));
        aux.func_info_cnt = u32(m.subs.size());
        aux.linfo = static_cast<bpf_line_info*>(kcalloc(m.lines.size(), sizeof(bpf_line_info), GFP_KERNEL));
        aux.nr_linfo = u32(m.lines.size());
        for (size_t k = 0; k < m.lines.size(); k++) {
            aux.linfo[k].insn_off = u32(m.pos(m.lines[k].start));
            aux.linfo[k].line_col = m.lines[k].line;
        }
        for (size_t s = 0; s < m.subs.size(); s++) {
            env.subprog_info[s].start = u32(m.pos(m.subs[s]));
            aux.func_info[s].type_id = m.subs[s];
            for (size_t k = 0; k < m.lines.size(); k++)
                if (m.lines[k].start == m.subs[s])
                    env.subprog_info[s].linfo_idx = u32(k);
        }
        env.subprog_info[m.subs.size()].start = u32(m.e.size());
        env.subprog_info[m.subs.size()].linfo_idx = u32(m.lines.size());
        for (size_t i = 0; i < m.e.size(); i++) {
            ia(u32(i)).orig_idx = m.e[i].id;
            ia(u32(i)).seen = 1 + m.e[i].id % 3;
        }
    }
    ~random_env()
    {
        kfree(env.prog->aux->func_info);
        env.prog->aux->func_info = nullptr;
        kfree(env.prog->aux->linfo);
        env.prog->aux->linfo = nullptr;
    }
    static std::vector<bpf_insn> program_of(const model& m)
    {
        std::vector<bpf_insn> p;
        for (size_t i = 0; i < m.e.size(); i++)
            p.push_back(m.insn_of(i));
        return p;
    }

    // Replaces the plain instruction at p by len instructions ending in it;
    // with jump set the first of them jumps to another one of the patch.
    ::testing::AssertionResult patch(u32 p, u32 len, bool jump, std::mt19937& rng)
    {
        entry orig = m.e[p];
        std::vector<entry> added;
        for (u32 i = 0; i + 1 < len; i++)
            added.push_back({m.next_id++, PLAIN, 0, orig.sub, orig.line, true});
        m.retarget(orig.id, added[0].id);
        if (jump && len > 2)
            added[0] = {added[0].id, JUMP, 0, orig.sub, orig.line, true};
        m.e.insert(m.e.begin() + p, added.begin(), added.end());
        if (jump && len > 2) {
            // Any later instruction of the patch, its last (the original) too.
            m.e[p].target = m.e[p + 1 + rng() % (len - 1)].id;
        }
        std::vector<bpf_insn> buf;
        for (u32 i = 0; i < len; i++)
            buf.push_back(m.insn_of(p + i));
        bpf_prog* np = __real__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(&env, p, buf.data(),
                                                                                                    len);
        if (!np)
            return ::testing::AssertionFailure() << "patch at " << p << " refused";
        env.prog = np;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult remove(u32 off, u32 cnt)
    {
        int err = __real__ZN5orvek21verifier_remove_insnsEPNS_16bpf_verifier_envEjj(&env, off, cnt);
        if (err)
            return ::testing::AssertionFailure() << "removal of " << cnt << " at " << off << ": " << err;
        m.e.erase(m.e.begin() + off, m.e.begin() + off + cnt);
        // Subprograms with no instruction left go; line records follow the
        // first surviving instruction of their stretch (checked by lines).
        std::vector<u32> subs;
        for (u32 s : m.subs) {
            int first = -1;
            for (size_t i = 0; i < m.e.size(); i++)
                if (m.e[i].sub == s) {
                    first = int(i);
                    break;
                }
            if (first >= 0)
                subs.push_back(s);
        }
        m.subs = subs;
        return ::testing::AssertionSuccess();
    }

    // Ranges that no surviving jump or call reaches into: inside one
    // subprogram (not all of it), or whole subprograms nothing calls.
    bool pick_removal(std::mt19937& rng, u32* off, u32* cnt)
    {
        for (int tries = 0; tries < 20; tries++) {
            u32 o, c;
            if (rng() % 4 == 0 && m.subs.size() > 1) {
                u32 s = 1 + rng() % u32(m.subs.size() - 1);
                u32 t = s + rng() % u32(m.subs.size() - s);
                o = u32(m.first_of(s));
                u32 end = t + 1 < m.subs.size() ? u32(m.first_of(t + 1)) : u32(m.e.size());
                c = end - o;
            } else {
                u32 s = rng() % u32(m.subs.size());
                u32 b = u32(m.first_of(s));
                u32 end = s + 1 < m.subs.size() ? u32(m.first_of(s + 1)) : u32(m.e.size());
                if (end - b < 2)
                    continue;
                o = b + rng() % (end - b);
                c = 1 + rng() % (end - o);
                if (o == b && c == end - b)
                    c--;
                if (!c)
                    continue;
            }
            bool reached = false;
            for (size_t i = 0; i < m.e.size(); i++) {
                if (i >= o && i < o + c)
                    continue;
                const entry& x = m.e[i];
                if (x.k != JUMP && x.k != JUMP32 && x.k != CALL)
                    continue;
                int t = m.pos(x.target);
                if (t >= int(o) && t < int(o + c))
                    reached = true;
            }
            if (!reached) {
                *off = o;
                *cnt = c;
                return true;
            }
        }
        return false;
    }

    ::testing::AssertionResult agrees()
    {
        const bpf_prog* prog = env.prog;
        const bpf_prog_aux* a = prog->aux;
        if (prog->len != m.e.size())
            return ::testing::AssertionFailure() << "length " << prog->len << ", model " << m.e.size();
        for (size_t i = 0; i < m.e.size(); i++) {
            bpf_insn want = m.insn_of(i);
            if (std::memcmp(&want, &prog->insnsi[i], sizeof(want)))
                return ::testing::AssertionFailure()
                       << "instruction " << i << " (id " << m.e[i].id << ", kind " << m.e[i].k << "): code "
                       << int(prog->insnsi[i].code) << " off " << prog->insnsi[i].off << " imm "
                       << prog->insnsi[i].imm << ", want off " << want.off << " imm " << want.imm;
            const bpf_insn_aux_data& d = env.insn_aux_data[i];
            if (!m.e[i].fresh && d.orig_idx != m.e[i].id)
                return ::testing::AssertionFailure() << "record of " << i << " is instruction " << d.orig_idx
                                                     << "'s, want " << m.e[i].id;
        }
        // Every instruction is described by its own line.
        u32 k = 0;
        for (u32 r = 1; r < a->nr_linfo; r++)
            if (a->linfo[r].insn_off <= a->linfo[r - 1].insn_off)
                return ::testing::AssertionFailure() << "line records " << r - 1 << " and " << r << " out of order";
        if (a->nr_linfo && (a->linfo[0].insn_off != 0 || a->linfo[a->nr_linfo - 1].insn_off >= prog->len))
            return ::testing::AssertionFailure() << "line records outside the program";
        for (u32 i = 0; i < prog->len; i++) {
            while (k + 1 < a->nr_linfo && a->linfo[k + 1].insn_off <= i)
                k++;
            if (a->linfo[k].line_col != m.e[i].line)
                return ::testing::AssertionFailure() << "instruction " << i << " described by line "
                                                     << a->linfo[k].line_col << ", want " << m.e[i].line;
        }
        // Subprograms: their starts, end marker, line records, func info.
        if (env.subprog_cnt != m.subs.size() || a->func_info_cnt != m.subs.size())
            return ::testing::AssertionFailure() << env.subprog_cnt << " subprograms, " << a->func_info_cnt
                                                 << " func info records, model " << m.subs.size();
        for (size_t s = 0; s < m.subs.size(); s++) {
            int first = m.first_of(s);
            const bpf_subprog_info& si = env.subprog_info[s];
            if (si.start != u32(first))
                return ::testing::AssertionFailure() << "subprogram " << s << " starts at " << si.start << ", want "
                                                     << first;
            if (a->func_info[s].type_id != m.subs[s])
                return ::testing::AssertionFailure() << "func info " << s << " is subprogram "
                                                     << a->func_info[s].type_id << "'s";
            if (si.linfo_idx >= a->nr_linfo || a->linfo[si.linfo_idx].insn_off != si.start)
                return ::testing::AssertionFailure() << "subprogram " << s << "'s line record " << si.linfo_idx
                                                     << " is not at its start " << si.start;
        }
        if (env.subprog_info[m.subs.size()].start != prog->len)
            return ::testing::AssertionFailure() << "end marker " << env.subprog_info[m.subs.size()].start;
        return ::testing::AssertionSuccess();
    }
};

std::string describe(const model& m)
{
    std::string s;
    for (const entry& x : m.e)
        s += std::to_string(x.id) + ":" + std::to_string(x.k) + (x.k != PLAIN && x.k != EXIT
                                                                    ? ">" + std::to_string(x.target)
                                                                    : "") + " ";
    return s;
}

TEST(RewriteRandom, JumpsLinesAndStartsStayInStep)
{
    std::mt19937 rng(20270102);
    int patches = 0, removals = 0;
    for (int round = 0; round < 400; round++) {
        random_env t(random_program(rng));
        ASSERT_TRUE(t.agrees()) << "round " << round << " as built";
        for (int step = 0; step < 24; step++) {
            std::string before = describe(t.m);
            if (rng() % 3 && t.m.e.size() < 200) {
                std::vector<u32> plain;
                for (u32 i = 0; i < t.m.e.size(); i++)
                    if (t.m.e[i].k == PLAIN)
                        plain.push_back(i);
                if (plain.empty())
                    continue;
                u32 p = plain[rng() % plain.size()];
                u32 len = 2 + rng() % 4;
                ASSERT_TRUE(t.patch(p, len, rng() % 3 == 0, rng)) << before;
                ASSERT_TRUE(t.agrees()) << "round " << round << " step " << step << ": patch of " << len << " at "
                                        << p << " of " << before;
                patches++;
            } else {
                u32 off, cnt;
                if (!t.pick_removal(rng, &off, &cnt))
                    continue;
                ASSERT_TRUE(t.remove(off, cnt));
                ASSERT_TRUE(t.agrees()) << "round " << round << " step " << step << ": removal of " << cnt
                                        << " at " << off << " of " << before;
                removals++;
            }
        }
    }
    EXPECT_GT(patches, 1000);
    EXPECT_GT(removals, 500);
}

// Patches that push a 16-bit jump past its reach are refused and leave the
// program and its records as they were.
TEST(RewriteRandom, AJumpOutOfReachRefusesThePatch)
{
    std::vector<bpf_insn> p = {insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 32767, 0)};
    for (int i = 0; i < 32767; i++)
        p.push_back(mov64(0, i));
    p.push_back(exit_insn());
    pass_env t(p);
    t.env.subprog_cnt = 1;
    t.env.subprog_info[1].start = u32(p.size());
    const bpf_insn patch[] = {mov64(2, 1), mov64(0, 5)};
    EXPECT_EQ(__real__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(&t.env, 5, patch, 2),
              nullptr);
    EXPECT_NE(verifier_log().find("insn 5 cannot be patched due to 16-bit range\n"), std::string::npos)
        << verifier_log();
    EXPECT_EQ(t.env.prog->len, p.size());
    EXPECT_EQ(t.insns()[0].off, 32767);
    EXPECT_EQ(t.insns()[5].imm, 4);
    EXPECT_EQ(t.env.subprog_info[1].start, u32(p.size()));
}

}  // namespace
}  // namespace rewrite_random_test
