// Program records: the valid-opcode table, the tag, growth, patching with
// its branch and line-info fixing, removal, poke descriptors, the JIT line
// info and the deferred release.
#include <orvek/bpf_jit.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/workqueue.h>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_core_tests {
namespace {

using orvek::bpf_insn;
using orvek::bpf_prog;
using orvek::u32;
using orvek::u8;

bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, short off = 0, int imm = 0)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

// A record holding prog's instructions.
bpf_prog* make_prog(const std::vector<bpf_insn>& prog)
{
    bpf_prog* fp = orvek::bpf_prog_alloc(unsigned(orvek::bpf_prog_size(u32(prog.size()))), orvek::gfp_t{});
    EXPECT_NE(fp, nullptr);
    fp->len = u32(prog.size());
    std::memcpy(fp->insnsi, prog.data(), prog.size() * sizeof(bpf_insn));
    return fp;
}

std::vector<bpf_insn> insns_of(const bpf_prog* fp) { return {fp->insnsi, fp->insnsi + fp->len}; }

bool same(const bpf_insn& a, const bpf_insn& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

std::string hex(const u8* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(BpfOpcodeTable, AcceptsWhatProgramsMayHoldAndRefusesTheInternalOnes)
{
    struct {
        u8 code;
        bool ok;
    } cases[] = {
        {0x18, true},  {0x20, true},  {0x50, true},  {0x38, false},  // LD: IMM DW, ABS W, IND B; ABS DW
        {0x79, true},  {0x91, true},  {0x99, false},                 // LDX MEM DW, MEMSX B; MEMSX DW
        {0x21, false}, {0x39, false}, {0x41, false}, {0x51, false},  // probe loads
        {0x7a, true},  {0x6b, true},  {0xc3, true},  {0xdb, true},   // ST, STX, atomics
        {0xc2, false}, {0xcb, false},                                // barrier, atomic H
        {0x84, true},  {0x8c, false}, {0x87, true},  {0x8f, false},  // NEG K and X
        {0xd4, true},  {0xdc, true},  {0xd7, true},  {0xdf, false},  // END
        {0xbf, true},  {0xcc, true},  {0x9f, true},  {0xe4, false},  // MOV X, ARSH X, MOD X; operation 0xe0
        {0x05, true},  {0x0d, false}, {0x06, true},  {0x0e, false},  // JA K and X
        {0x85, true},  {0x8d, false}, {0x86, false}, {0x95, true},   // CALL
        {0x96, false}, {0xde, true},  {0xf5, false}, {0xe5, false},  // EXIT JMP32, JSLE X, tail call, call args
        {0x00, false}, {0xff, false},
    };
    for (auto c : cases)
        EXPECT_EQ(orvek::bpf_opcode_in_insntable(c.code), c.ok) << std::hex << int(c.code);
    int n = 0;
    for (int code = 0; code < 256; code++)
        n += orvek::bpf_opcode_in_insntable(u8(code));
    EXPECT_EQ(n, 125);
}

// Seven slots: two map loads (descriptor and value) around plain code. The
// expected tags are python hashlib's SHA-1 of the bytes with the map
// immediates zeroed (and, in the second, the first load's second slot
// kept as it is not a plain second slot).
std::vector<bpf_insn> tag_prog(int fd1, int fd2, int second_imm, u8 second_dst)
{
    return {I(0x18, 1, 1, 0, fd1), I(0, second_dst, 0, 0, second_imm), I(0xb7, 0, 0, 0, 0), I(0x18, 2, 2, 0, fd2),
            I(0, 0, 0, 0, 16),     I(0x07, 0, 0, 0, 1),                 I(0x95)};
}

TEST(BpfProgTag, IsTheDigestOfTheCodeWithoutMapDescriptors)
{
    struct {
        std::vector<bpf_insn> prog;
        const char* tag;
    } cases[] = {
        {tag_prog(5, 6, 0, 0), "a72c80542c5612e6"},
        {tag_prog(9, 3, 0, 0), "a72c80542c5612e6"},
        {tag_prog(9, 3, 7, 1), "7d4a383c1d58e3c6"},
        {tag_prog(4, 4, 7, 1), "7d4a383c1d58e3c6"},
    };
    for (auto& c : cases) {
        bpf_prog* fp = make_prog(c.prog);
        ASSERT_EQ(orvek::bpf_prog_calc_tag(fp), 0);
        EXPECT_EQ(hex(fp->tag, sizeof(fp->tag)), c.tag);
        // The instructions themselves keep their descriptors.
        EXPECT_EQ(fp->insnsi[0].imm, c.prog[0].imm);
        orvek::__bpf_prog_free(fp);
    }
}

TEST(BpfProgRecord, GrowsOnlyWhenItsPagesDoNotSuffice)
{
    bpf_prog* fp = make_prog({I(0xb7, 0, 0, 0, 3), I(0x95)});
    EXPECT_EQ(fp->pages, 1);
    EXPECT_EQ(orvek::bpf_prog_realloc(fp, 4096, orvek::gfp_t{}), fp);
    orvek::bpf_prog_aux* aux = fp->aux;
    bpf_prog* big = orvek::bpf_prog_realloc(fp, unsigned(orvek::bpf_prog_size(1000)), orvek::gfp_t{});
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->pages, 2);
    EXPECT_EQ(big->aux, aux);
    EXPECT_EQ(aux->prog, big);
    EXPECT_EQ(big->len, 2u);
    EXPECT_EQ(big->insnsi[0].imm, 3);
    orvek::__bpf_prog_free(big);
}

TEST(BpfPatch, OneInstructionReplacesOnlyThatSlot)
{
    std::vector<bpf_insn> p = {I(0xb7, 0, 0, 0, 1), I(0x05, 0, 0, -2), I(0x95)};
    bpf_prog* fp = make_prog(p);
    bpf_insn repl = I(0xb7, 0, 0, 0, 42);
    EXPECT_EQ(orvek::bpf_patch_insn_single(fp, 0, &repl, 1), fp);
    EXPECT_TRUE(same(fp->insnsi[0], repl));
    EXPECT_TRUE(same(fp->insnsi[1], p[1]));
    EXPECT_EQ(fp->len, 3u);
    orvek::__bpf_prog_free(fp);
}

TEST(BpfPatch, MovesEveryKindOfDistanceAcrossThePatch)
{
    // 0: jeq r1, 0, +4 (to 5)        forward across the patch point 2
    // 1: ja32 +3 (to 5, in imm)       long jump: imm moves
    // 2: mov r0, 0                    replaced by three slots
    // 3: call pc+1 (to 5)             subprogram call: imm moves
    // 4: ja -5 (to 0)                 backward, not across: unchanged
    // 5: ld_imm64 r2, func pc-4 (to 2) subprogram address
    // 6: (second slot)
    // 7: jne r1, r2, -6 (to 2)        backward to the patched slot
    // 8: exit
    std::vector<bpf_insn> p = {
        I(0x15, 1, 0, 4),    I(0x06, 0, 0, 0, 3),  I(0xb7, 0, 0, 0, 0), I(0x85, 0, 1, 0, 1), I(0x05, 0, 0, -5),
        I(0x18, 2, 4, 0, -4), I(0),                I(0x5d, 1, 2, -6),   I(0x95),
    };
    bpf_prog* fp = make_prog(p);
    fp->aux->linfo = static_cast<orvek::bpf_line_info*>(orvek::kzalloc(3 * sizeof(orvek::bpf_line_info), orvek::GFP_KERNEL));
    fp->aux->nr_linfo = 3;
    fp->aux->linfo[0].insn_off = 0;
    fp->aux->linfo[1].insn_off = 2;
    fp->aux->linfo[2].insn_off = 3;
    bpf_insn patch[3] = {I(0xb7, 0, 0, 0, 7), I(0x07, 0, 0, 0, 1), I(0x07, 0, 0, 0, 2)};
    bpf_prog* np = orvek::bpf_patch_insn_single(fp, 2, patch, 3);
    ASSERT_FALSE(orvek::IS_ERR(np));
    ASSERT_EQ(np->len, 11u);
    auto q = insns_of(np);
    EXPECT_EQ(q[0].off, 6);
    EXPECT_EQ(q[1].imm, 5);
    EXPECT_EQ(q[1].off, 0);
    EXPECT_TRUE(same(q[2], patch[0]));
    EXPECT_TRUE(same(q[4], patch[2]));
    EXPECT_EQ(q[5].imm, 1);   // call: 5 -> 7
    EXPECT_EQ(q[6].off, -7);  // ja: 6 -> 0
    EXPECT_EQ(q[7].imm, -6);  // ld_imm64 func: 7 -> 2
    EXPECT_EQ(q[9].off, -8);  // jne: 9 -> 2
    EXPECT_EQ(q[10].code, 0x95);
    // Line info after the patched slot moves with the code.
    EXPECT_EQ(np->aux->linfo[0].insn_off, 0u);
    EXPECT_EQ(np->aux->linfo[1].insn_off, 2u);
    EXPECT_EQ(np->aux->linfo[2].insn_off, 5u);
    orvek::kfree(np->aux->linfo);
    orvek::__bpf_prog_free(np);
}

TEST(BpfPatch, AJumpThatWouldNoLongerReachLeavesTheProgramAsItWas)
{
    // 32766 slots whose last jumps back to the first: a patch of four slots
    // makes it 32769 long and the jump's distance -32769.
    std::vector<bpf_insn> p(32766, I(0xb7, 0, 0, 0, 1));
    p.back() = I(0x05, 0, 0, -32766);
    bpf_prog* fp = make_prog(p);
    bpf_insn patch[4] = {I(0x07), I(0x07), I(0x07), I(0x07)};
    bpf_prog* np = orvek::bpf_patch_insn_single(fp, 1, patch, 4);
    ASSERT_TRUE(orvek::IS_ERR(np));
    EXPECT_EQ(orvek::PTR_ERR(np), -ERANGE);
    EXPECT_EQ(fp->len, 32766u);
    auto q = insns_of(fp);
    EXPECT_TRUE(std::equal(q.begin(), q.end(), p.begin(), same));
    // Patching past the jump's span keeps every distance in range.
    np = orvek::bpf_patch_insn_single(fp, 32765, patch, 4);
    ASSERT_FALSE(orvek::IS_ERR(np));
    EXPECT_EQ(np->len, 32769u);
    EXPECT_EQ(np->insnsi[32765].code, 0x07);
    orvek::__bpf_prog_free(np);
}

TEST(BpfRemove, ClosesTheGapAndMovesTheJumps)
{
    // 0: jeq +3 (to 4); 1: mov; 2: mov (both removed); 3: ja -4 (to 0); 4: exit
    bpf_prog* fp = make_prog({I(0x15, 1, 0, 3), I(0xb7), I(0xb7), I(0x05, 0, 0, -4), I(0x95)});
    EXPECT_EQ(orvek::bpf_remove_insns(fp, 1, 2), 0);
    ASSERT_EQ(fp->len, 3u);
    EXPECT_EQ(fp->insnsi[0].off, 1);
    EXPECT_EQ(fp->insnsi[1].off, -2);
    EXPECT_EQ(fp->insnsi[2].code, 0x95);
    EXPECT_EQ(orvek::bpf_remove_insns(fp, 1, 0), 0);
    EXPECT_EQ(fp->len, 3u);
    orvek::__bpf_prog_free(fp);
}

TEST(BpfPoke, TheTableTakesWellFormedDescriptorsUpToItsSize)
{
    bpf_prog* fp = make_prog({I(0x95)});
    orvek::bpf_map map{};
    orvek::bpf_jit_poke_descriptor ok{};
    ok.map = &map;
    struct {
        void (*spoil)(orvek::bpf_jit_poke_descriptor*);
    } bad[] = {
        {[](orvek::bpf_jit_poke_descriptor* d) { d->map = nullptr; }},
        {[](orvek::bpf_jit_poke_descriptor* d) { d->reason = 1; }},
        {[](orvek::bpf_jit_poke_descriptor* d) { d->tailcall_target = d; }},
        {[](orvek::bpf_jit_poke_descriptor* d) { d->tailcall_bypass = d; }},
        {[](orvek::bpf_jit_poke_descriptor* d) { d->bypass_addr = d; }},
        {[](orvek::bpf_jit_poke_descriptor* d) { d->tailcall_target_stable = true; }},
        {[](orvek::bpf_jit_poke_descriptor* d) { d->adj_off = 1; }},
    };
    for (auto b : bad) {
        orvek::bpf_jit_poke_descriptor d = ok;
        b.spoil(&d);
        EXPECT_EQ(orvek::bpf_jit_add_poke_descriptor(fp, &d), -EINVAL);
    }
    for (int i = 0; i < 1024; i++) {
        ok.key = u32(i);
        ASSERT_EQ(orvek::bpf_jit_add_poke_descriptor(fp, &ok), i);
    }
    EXPECT_EQ(orvek::bpf_jit_add_poke_descriptor(fp, &ok), -ENOSPC);
    EXPECT_EQ(fp->aux->size_poke_tab, 1024u);
    EXPECT_EQ(fp->aux->poke_tab[1023].key, 1023u);
    orvek::__bpf_prog_free(fp);
}

TEST(BpfJitedLinfo, ASubprogramsEntriesStopAtItsEnd)
{
    bpf_prog* fp = make_prog({I(0xb7), I(0xb7), I(0xb7), I(0x95)});
    fp->jit_requested = 1;
    orvek::bpf_line_info linfo[4] = {};
    linfo[0].insn_off = 0;
    linfo[1].insn_off = 1;
    linfo[2].insn_off = 3;
    linfo[3].insn_off = 4;  // the next subprogram's
    fp->aux->linfo = linfo;
    fp->aux->nr_linfo = 4;
    ASSERT_EQ(orvek::bpf_prog_alloc_jited_linfo(fp), 0);
    ASSERT_NE(fp->aux->jited_linfo, nullptr);
    alignas(4) static u8 image[64];
    fp->bpf_func = reinterpret_cast<orvek::bpf_func_t>(image);
    const u32 offs[] = {4, 8, 12, 16};
    orvek::bpf_prog_fill_jited_linfo(fp, offs);
    EXPECT_EQ(fp->aux->jited_linfo[0], image);
    EXPECT_EQ(fp->aux->jited_linfo[1], image + 4);
    EXPECT_EQ(fp->aux->jited_linfo[2], image + 12);
    EXPECT_EQ(fp->aux->jited_linfo[3], nullptr);
    // Not jited: the array goes.
    orvek::bpf_prog_jit_attempt_done(fp);
    EXPECT_EQ(fp->aux->jited_linfo, nullptr);
    fp->aux->linfo = nullptr;
    orvek::__bpf_prog_free(fp);
}

TEST(BpfProgFree, TheDeferredReleaseFreesSubprogramsAndDropsTheTarget)
{
    bpf_prog* target = make_prog({I(0x95)});
    orvek::atomic64_set(&target->aux->refcnt, 2);
    bpf_prog* fp = make_prog({I(0x95)});
    fp->aux->dst_prog = target;
    fp->aux->func_cnt = 2;
    fp->aux->func = static_cast<bpf_prog**>(orvek::kcalloc(2, sizeof(bpf_prog*), orvek::GFP_KERNEL));
    for (int i = 0; i < 2; i++)
        fp->aux->func[i] = make_prog({I(0x95)});
    orvek::bpf_prog_free(fp);
    wq_boot::run_queued_work();
    EXPECT_EQ(orvek::atomic64_read(&target->aux->refcnt), 1);
    orvek::__bpf_prog_free(target);
    // Leak checking finds anything left behind.
}

TEST(BpfProgRecord, TheKnobsAreSampledAtAllocation)
{
    int saved_enable = orvek::bpf_jit_enable, saved_harden = orvek::bpf_jit_harden;
    struct {
        int enable, harden;
        bool capable, jit, blind;
    } cases[] = {
        {0, 2, false, false, false}, {1, 0, false, true, false}, {1, 1, true, true, false},
        {1, 1, false, true, true},   {1, 2, true, true, true},   {2, 2, false, true, true},
    };
    for (auto c : cases) {
        orvek::bpf_jit_enable = c.enable;
        orvek::bpf_jit_harden = c.harden;
        bpf_prog* fp;
        if (c.capable) {
            bpf_test::with_caps caps({orvek::CAP_BPF});
            fp = make_prog({I(0x95)});
        } else {
            bpf_test::with_caps caps({});
            fp = make_prog({I(0x95)});
        }
        EXPECT_EQ(bool(fp->jit_requested), c.jit) << c.enable << " " << c.harden << " " << c.capable;
        EXPECT_EQ(bool(fp->blinding_requested), c.blind) << c.enable << " " << c.harden << " " << c.capable;
        orvek::__bpf_prog_free(fp);
    }
    orvek::bpf_jit_enable = saved_enable;
    orvek::bpf_jit_harden = saved_harden;
}

}  // namespace
}  // namespace bpf_core_tests
