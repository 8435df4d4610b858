// The 32-bit PowerPC JIT on the host: images disassembled by the cross
// objdump against the expected frames and branch forms, refusals, and
// images run in a PowerPC emulator (run_image.py) against this kernel's
// interpreter on the same programs.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/extable.h>
#include <orvek/filter.h>
#include <orvek/gfp.h>

#include "bpf_jit32.h"
#include "jit_support.h"
#include "lib/test_support.h"

namespace {

using namespace orvek;

using ppc_jit_test::I;

// A 64-bit constant takes two instruction slots: the first carries opcode 0x18 and the low word,
// the second has code 0 and the high word. Jump offsets have to count both slots.
void ld_imm64(std::vector<bpf_insn>& p, u8 dst, u64 v)
{
    p.push_back(I(0x18, dst, 0, 0, s32(u32(v))));
    p.push_back(I(0, 0, 0, 0, s32(u32(v >> 32))));
}

// The helper stubs the emulator implements at these addresses, aligned as
// PowerPC code is (a branch target's low two bits are dropped).
[[gnu::noinline, gnu::aligned(16)]] u64 helper_1(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
    return r1 + 2 * r2 + 3 * r3 + 4 * r4 + 5 * r5;
}
// Uses R1 alone and changes both halves of it, so a lost or swapped half shows in the result. The
// interpreter and the expected values run this host function, while the emulator runs its own
// stub, so the two must agree on the constant.
[[gnu::noinline, gnu::aligned(16)]] u64 helper_2(u64 r1, u64, u64, u64, u64) { return r1 ^ 0xdeadbeefcafef00dull; }

// BPF encodes a helper as its distance from __bpf_call_base in a signed 32-bit immediate. The
// helpers must therefore lie within 2 GB of that symbol.
s32 call_imm(const void* fn) { return s32(orvek::uintptr_t(fn) - orvek::uintptr_t(&__bpf_call_base)); }

// What the verifier would have recorded about a program. These tests skip the verifier, so a
// program that uses its stack or faulting loads has to state it here.
struct prog_opts {
    u32 stack_depth = 0;
    bool zext = false;
    // Number of exception table entries to make room for, one for each load instruction that may
    // fault: a 64-bit load counts as two.
    u32 exentries = 0;
};

// Copies the instructions into a new program with compilation requested and blinding off. The
// caller owns the result, which is null if the allocation fails.
bpf_prog* make_prog(const std::vector<bpf_insn>& insns, const prog_opts& o = {})
{
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(u32(insns.size()))), GFP_KERNEL);
    if (!fp)
        return nullptr;
    std::memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
    fp->len = u32(insns.size());
    fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
    fp->jit_requested = 1;
    fp->blinding_requested = 0;
    fp->aux->stack_depth = o.stack_depth;
    fp->aux->verifier_zext = o.zext;
    fp->aux->num_exentries = o.exentries;
    return fp;
}

// Calls the compiler directly instead of going through bpf_prog_select_runtime. A refusal
// therefore shows as a returned program with jited clear, not as an error code.
bpf_prog* jit(const std::vector<bpf_insn>& insns, const prog_opts& o = {})
{
    bpf_prog* fp = make_prog(insns, o);
    return fp ? bpf_int_jit_compile(fp) : nullptr;
}

// Collapses each run of blanks and tabs into one space and drops those at both ends, so "li\t r3,0
// " becomes "li r3,0". A space is held back until a further character follows, which is how
// trailing ones vanish.
std::string squeeze(const std::string& s)
{
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The process id keeps test processes running in parallel apart. Within one process a name is used
// again, so its user removes the file when done.
std::string tmp_path(const char* what)
{
    return std::string("/tmp/orvek_ppcjit_") + what + "_" + std::to_string(getpid());
}

// The instructions of len bytes at p, as objdump spells them (addresses
// from 0).
std::vector<std::string> disasm(const void* p, u32 len)
{
    std::string path = tmp_path("image");
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(p, 1, len, f);
    fclose(f);
    // The image is raw code without headers, so the format, the machine and the big-endian order
    // have to be named.
    std::string cmd = "powerpc-linux-gnu-objdump -D -b binary -m powerpc:common -EB " + path;
    FILE* pipe = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        // An instruction row reads address, colon, tab, bytes, tab, text. Headings and blank lines
        // lack the tabs or have no colon before the first one, and are skipped.
        size_t t1 = l.find('\t');
        if (t1 == std::string::npos || l.find(':') > t1)
            continue;
        size_t t2 = l.find('\t', t1 + 1);
        if (t2 == std::string::npos)
            continue;
        out.push_back(squeeze(l.substr(t2 + 1)));
    }
    pclose(pipe);
    remove(path.c_str());
    return out;
}

// Covers jited_len bytes, which is the sized room and may be longer than the code: trap words can
// follow the final blr.
std::vector<std::string> disasm(const bpf_prog* fp)
{
    return disasm(reinterpret_cast<const void*>(fp->bpf_func), fp->jited_len);
}

using ppc_jit_test::hex;

// The board is big-endian and the host is not, so words the emulated code will read are stored
// byte by byte.
void put_be32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// A batch of emulator runs: the images and memory to place, the cases.
struct emu_batch {
    // The script for the emulator, one command a line: "helper" names a stub, "map" places bytes
    // at an address, "case" starts a program.
    std::ostringstream in;
    std::vector<std::string> ids;

    // The hex setting stays with the stream, so addresses and contexts written later are in hex as
    // well.
    emu_batch()
    {
        in << std::hex;
        in << "helper " << ppc_addr(reinterpret_cast<const void*>(&helper_1)) << " 1\n";
        in << "helper " << ppc_addr(reinterpret_cast<const void*>(&helper_2)) << " 2\n";
    }
    // Takes a copy of the bytes at the time of the call. Memory that is patched afterwards keeps
    // its old content in this batch, so fill tables first and map them last.
    void map(const void* p, size_t n) { in << "map " << ppc_addr(p) << " " << hex(p, n) << "\n"; }
    void map(const bpf_prog* fp) { map(reinterpret_cast<const void*>(fp->bpf_func), fp->jited_len); }
    // Only queues the case, nothing runs before results(). The image has to be mapped separately,
    // and ctx is the 32-bit value the program receives as its context pointer, null by default.
    void run(const std::string& id, const bpf_prog* fp, u32 ctx = 0)
    {
        in << "case " << id << " " << ppc_addr(reinterpret_cast<const void*>(fp->bpf_func)) << " " << ctx << "\n";
        ids.push_back(id);
    }
    // Each case's "R3 R4" in hex, or "fault ...".
    std::map<std::string, std::string> results()
    {
        std::string path = tmp_path("emu");
        FILE* f = fopen(path.c_str(), "w");
        std::string s = in.str();
        fwrite(s.data(), 1, s.size(), f);
        fclose(f);
        std::string cmd = std::string("/usr/bin/python3 ") + ORVEK_SOURCE_DIR +
                          "/tests/unit/arch/powerpc/net/run_image.py " + path;
        FILE* pipe = popen(cmd.c_str(), "r");
        std::map<std::string, std::string> out;
        char line[512];
        while (pipe && fgets(line, sizeof(line), pipe)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            // The id ends at the first space, so ids must not contain one. Lines without a space
            // are dropped.
            size_t sp = l.find(' ');
            if (sp != std::string::npos)
                out[l.substr(0, sp)] = l.substr(sp + 1);
        }
        if (pipe)
            pclose(pipe);
        remove(path.c_str());
        return out;
    }
};

// The 32-bit result an emulated run returned in r3.
u32 r3_of(const std::string& r)
{
    // Parses the part before the space as hex. The word "fault" would itself parse as 0xfa, as f
    // and a are hex digits, so tests that compare arbitrary values look for that word first.
    return u32(strtoul(r.substr(0, r.find(' ')).c_str(), nullptr, 16));
}

// Owns the programs handed to keep() and frees them after the test, also when an assertion ended
// it early.
class PpcJit : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (bpf_prog* fp : progs)
            bpf_jit_free(fp);
    }
    // Returns its argument so that it can wrap a compile call. Null is passed through without
    // being recorded.
    bpf_prog* keep(bpf_prog* fp)
    {
        if (fp)
            progs.push_back(fp);
        return fp;
    }
    std::vector<bpf_prog*> progs;
};

using ppc_jit_test::ADD64_K;
using ppc_jit_test::CALL;
using ppc_jit_test::EXIT;
using ppc_jit_test::MOV64_K;
using ppc_jit_test::MOV64_X;

// R1 lives in r3:r4 and R0 in r11:r12, high word first. The context arrives as one 32-bit pointer
// in r3, so it moves to the low half r4 and the high half is cleared. On exit the low word of R0
// goes to r3. The leading nop holds the place where a program with tail calls clears its count.
TEST_F(PpcJit, AProgramWithoutStackRegistersOrCallsHasNoFrame)
{
    bpf_prog* fp = keep(jit({I(MOV64_K, 0, 0, 0, 1), I(EXIT)}));
    ASSERT_TRUE(fp->jited);
    EXPECT_EQ(disasm(fp), (std::vector<std::string>{"nop", "mr r4,r3", "li r3,0", "li r12,1", "li r11,0",
                                                    "mr r3,r12", "blr"}));
}

TEST_F(PpcJit, StackDepthOneGivesA96ByteFrame)
{
    prog_opts o;
    o.stack_depth = 1;
    // Stores the byte 7 at R10 - 1 and loads it back. R10 is r17:r18 and points to r1 + 32, so the
    // byte lies at r1 + 31, below the register saves at 36 and 40. One byte of BPF stack costs 16
    // bytes here: 96 instead of the 80 of the call test below.
    bpf_prog* fp = keep(jit({I(0x72, 10, 0, -1, 7), I(0x71, 0, 10, -1), I(EXIT)}, o));
    ASSERT_TRUE(fp->jited);
    EXPECT_EQ(disasm(fp),
              (std::vector<std::string>{"nop", "stwu r1,-96(r1)", "mr r4,r3", "li r3,0", "stw r17,36(r1)",
                                        "stw r18,40(r1)", "li r17,0", "addi r18,r1,32", "li r0,7", "stb r0,-1(r18)",
                                        "lbz r12,-1(r18)", "li r11,0", "mr r3,r12", "lwz r17,36(r1)",
                                        "lwz r18,40(r1)", "addi r1,r1,96", "blr"}));
}

TEST_F(PpcJit, ACallSavesTheLinkRegisterAndPassesR5InTheFrame)
{
    // With R1 - R4 and R0 in use no volatile register is free for R5.
    std::vector<bpf_insn> p = {I(MOV64_K, 1, 0, 0, 1), I(MOV64_K, 2, 0, 0, 2), I(MOV64_K, 3, 0, 0, 3),
                               I(MOV64_K, 4, 0, 0, 4), I(MOV64_K, 5, 0, 0, 9),
                               I(CALL, 0, 0, 0, call_imm((void*)&helper_1)), I(EXIT)};
    bpf_prog* fp = keep(jit(p));
    ASSERT_TRUE(fp->jited);
    auto d = disasm(fp);
    // R5 is preserved (r21:r22) as the program calls: saved and restored.
    ASSERT_GE(d.size(), 8u);
    EXPECT_EQ(d[0], "nop");
    EXPECT_EQ(d[1], "stwu r1,-80(r1)");
    EXPECT_EQ(d[4], "mflr r0");
    EXPECT_EQ(d[5], "stw r21,36(r1)");
    EXPECT_EQ(d[6], "stw r22,40(r1)");
    // 84 is the 80-byte frame plus 4, the link register word in the caller's frame.
    EXPECT_EQ(d[7], "stw r0,84(r1)");
    // Index of the first instruction spelled exactly so, or -1 if there is none.
    auto at = [&](const std::string& s) {
        for (size_t i = 0; i < d.size(); i++)
            if (d[i] == s)
                return int(i);
        return -1;
    };
    // The first four arguments fill the register pairs r3 to r10, so the fifth goes to the frame
    // at 8(r1) and 12(r1).
    int st = at("stw r21,8(r1)");
    ASSERT_GE(st, 0);
    EXPECT_EQ(d[st + 1], "stw r22,12(r1)");
    // A helper in reach is called by one bl directly after the two stores. One out of reach takes
    // four instructions, ending in bctrl at st + 5. Which form appears depends on where the host
    // placed the image, so both are accepted.
    EXPECT_TRUE(d[st + 2].rfind("bl ", 0) == 0 || d[st + 5] == "bctrl") << d[st + 2];
    // The helper returns its 64 bits in r3:r4, which move to the pair of R0.
    int mv = at("mr r11,r3");
    ASSERT_GT(mv, st);
    EXPECT_EQ(d[mv + 1], "mr r12,r4");
    std::vector<std::string> tail(d.end() - 7, d.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"mr r3,r12", "lwz r21,36(r1)", "lwz r22,40(r1)", "lwz r0,84(r1)",
                                              "addi r1,r1,80", "mtlr r0", "blr"}));

    emu_batch e;
    e.map(fp);
    e.run("call", fp);
    auto r = e.results();
    // 1 + 2*2 + 3*3 + 4*4 + 5*9 = 75. The 9 reaches the result only if R5 was passed through the
    // frame.
    EXPECT_EQ(r3_of(r["call"]), u32(helper_1(1, 2, 3, 4, 9))) << r["call"];
}

TEST_F(PpcJit, ANearConditionalJumpIsABranchAndANop)
{
    // Opcode 0x15 skips one instruction if R1 equals 0. With a null context R0 stays 1, otherwise
    // it becomes 2.
    std::vector<bpf_insn> p = {I(MOV64_K, 0, 0, 0, 1), I(0x15, 1, 0, 1, 0), I(MOV64_K, 0, 0, 0, 2), I(EXIT)};
    bpf_prog* fp = keep(jit(p));
    ASSERT_TRUE(fp->jited);
    auto d = disasm(fp);
    // nop, mr, li, li r12, li r11, then the 64-bit compare.
    ASSERT_GE(d.size(), 12u);
    EXPECT_EQ(d[5], "cmpwi r3,0");
    // The high words are compared first. If they differ, the branch goes to the beq at 0x20, past
    // the low compare. The condition still says "not equal" there, so the beq falls through, as it
    // should.
    EXPECT_EQ(d[6], "bne 0x20");
    EXPECT_EQ(d[7], "cmplwi r4,0");
    EXPECT_EQ(d[8], "beq 0x30");
    // The nop fills the second slot of the jump, so the near form is as long as the far form and
    // the choice between them moves no later address.
    EXPECT_EQ(d[9], "nop");
    EXPECT_EQ(d[10], "li r12,2");
    EXPECT_EQ(d[12], "mr r3,r12");
}

TEST_F(PpcJit, AJumpOver40000InstructionsIsAnInvertedBranchAndAB)
{
    // 20000 64-bit additions of two instructions each.
    std::vector<bpf_insn> p = {I(MOV64_K, 0, 0, 0, 0), I(0x55, 1, 0, 20000, 0)};
    for (int i = 0; i < 20000; i++)
        p.push_back(I(ADD64_K, 0, 0, 0, 1));
    p.push_back(I(EXIT));
    bpf_prog* fp = keep(jit(p));
    ASSERT_TRUE(fp->jited);
    auto d = disasm(fp);
    ASSERT_GE(d.size(), 12u);
    EXPECT_EQ(d[7], "cmplwi r4,0");
    // A conditional branch has a signed 16-bit byte displacement and reaches about 32 KB, while
    // the target is 160000 bytes away. The condition is therefore inverted to step over an
    // unconditional b, which reaches 32 MB.
    EXPECT_EQ(d[8], "beq 0x28");
    // 40000 instructions of additions from 0x28 to the epilogue.
    char b[32];
    // 0x28 + 160000 is 0x27128, the address of instruction 10 + 40000, where the epilogue begins.
    snprintf(b, sizeof(b), "b 0x%x", 0x28 + 40000 * 4);
    EXPECT_EQ(d[9], b);
    EXPECT_EQ(d[10], "addic r12,r12,1");
    EXPECT_EQ(d[10 + 40000], "mr r3,r12");

    // Taken with a non-null context, not taken with null.
    emu_batch e;
    e.map(fp);
    e.run("taken", fp, 0x1000);
    e.run("fallthrough", fp, 0);
    auto r = e.results();
    EXPECT_EQ(r3_of(r["taken"]), 0u) << r["taken"];
    EXPECT_EQ(r3_of(r["fallthrough"]), 20000u) << r["fallthrough"];
}

TEST_F(PpcJit, RefusedInstructionsFailTheLoad)
{
    // One instruction or form the compiler does not take in each row, with the name printed on
    // failure.
    struct refusal {
        const char* what;
        std::vector<bpf_insn> insns;
    } cases[] = {
        {"64-bit DIV X", {I(0x3f, 0, 1)}},
        {"64-bit MOD X", {I(0x9f, 0, 1)}},
        {"64-bit atomic", {I(0xdb, 10, 1, -8, 0)}},
        {"unconditional byte swap", {I(0xd7, 0, 0, 0, 32)}},
        {"JMP32 long jump", {I(0x06, 0, 0, 0, 0)}},
        {"sign-extending load W", {I(0x81, 0, 10, -4)}},
        {"sign-extending load H", {I(0x89, 0, 10, -4)}},
        {"sign-extending load B", {I(0x91, 0, 10, -4)}},
        {"fault-tolerant sign-extending load", {I(0x41, 0, 1, 0)}},
        {"interpreter call", {I(0xe5, 0, 0, 0, 0)}},
        {"32-bit DIV K 0", {I(0x34, 0, 0, 0, 0)}},
        {"64-bit DIV K 0", {I(0x37, 0, 0, 0, 0)}},
        {"64-bit DIV K not a power of two", {I(0x37, 0, 0, 0, 3)}},
        {"64-bit MOD K not a power of two", {I(0x97, 0, 0, 0, -6)}},
        {"signed DIV", {I(0x3c, 0, 1, 1)}},
        {"signed MOD K", {I(0x94, 0, 0, 1, 3)}},
        {"MOVSX", {I(0xbf, 0, 1, 8)}},
        {"32-bit MOVSX", {I(0xbc, 0, 1, 16)}},
        {"negative 64-bit shift", {I(0x67, 0, 0, 0, -1)}},
        {"unknown atomic", {I(0xc3, 10, 1, -4, 0x10)}},
    };
    for (auto& c : cases) {
        // R0 and R1 are set first so that the operands of the cases have values, 0 and 1.
        std::vector<bpf_insn> p = {I(MOV64_K, 0, 0, 0, 0), I(MOV64_K, 1, 0, 0, 1)};
        p.insert(p.end(), c.insns.begin(), c.insns.end());
        p.push_back(I(EXIT));
        prog_opts o;
        // Room for the cases that address the stack at -4 and -8.
        o.stack_depth = 8;
        bpf_prog* fp = make_prog(p, o);
        ASSERT_TRUE(fp);
        int err = 0;
        // Goes through the normal load path and not through jit(), because the error code is what
        // is tested: with compilation requested, a refusal has to fail the load instead of falling
        // back to the interpreter.
        fp = keep(bpf_prog_select_runtime(fp, &err));
        EXPECT_EQ(err, -ENOTSUPP) << c.what;
        EXPECT_FALSE(fp->jited) << c.what;
    }
}

TEST_F(PpcJit, WithTheKnobOffARefusedProgramRunsInTheInterpreter)
{
    // The knob is global, so it is put back before the first assertion. A failure then can't leave
    // it changed for later tests.
    int saved = bpf_jit_enable;
    bpf_jit_enable = 0;
    bpf_prog* fp = make_prog({I(MOV64_K, 0, 0, 0, 100), I(MOV64_K, 1, 0, 0, 7), I(0x3f, 0, 1), I(EXIT)});
    bpf_jit_enable = saved;
    ASSERT_TRUE(fp);
    // make_prog sets the request regardless of the knob, so it is cleared by hand.
    fp->jit_requested = 0;
    // Starts at a non-zero value so that the 0 expected below must have been written by the call.
    int err = 1;
    fp = keep(bpf_prog_select_runtime(fp, &err));
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(fp->jited);
    // Opcode 0x3f is the 64-bit division by a register that the compiler refuses. The interpreter
    // gives 100 / 7 = 14.
    EXPECT_EQ(fp->bpf_func(nullptr, fp->insnsi), 14u);
}

TEST_F(PpcJit, ASizedProgramIsNeverShorterThanItsCode)
{
    // 64-bit constants are reserved four instructions, calls four.
    std::vector<bpf_insn> p;
    // The constant 1 is small enough for two instructions, so part of its reserved four is left
    // over at the end of the image.
    ld_imm64(p, 0, 1);
    ld_imm64(p, 1, 0x123456789abcdef0ull);
    p.push_back(I(CALL, 0, 0, 0, call_imm((void*)&helper_2)));
    p.push_back(I(EXIT));
    bpf_prog* fp = keep(jit(p));
    ASSERT_TRUE(fp->jited);
    auto d = disasm(fp);
    size_t end = 0;
    while (end < d.size() && d[end] != "blr")
        end++;
    ASSERT_LT(end, d.size());
    // Past the code the sized room holds traps only.
    u32 words = fp->jited_len / 4;
    // Strictly more words than code, otherwise the loop below would check nothing.
    EXPECT_GT(words, end + 1);
    for (u32 i = u32(end + 1); i < words; i++)
        EXPECT_EQ(bpf_jit_read(reinterpret_cast<const u32*>(fp->bpf_func), i), PPC_INST_TRAP);
    emu_batch e;
    e.map(fp);
    e.run("call", fp);
    auto r = e.results();
    // The low words give 0x9abcdef0 ^ 0xcafef00d = 0x50422efd.
    EXPECT_EQ(r3_of(r["call"]), u32(helper_2(0x123456789abcdef0ull, 0, 0, 0, 0))) << r["call"];
}

TEST_F(PpcJit, AFaultTolerantLoadHasATableEntryAndReadsZeroFromNull)
{
    prog_opts o;
    o.exentries = 2;  // one for each word of the 64-bit load
    // r0 = *(u64 *)(r1 + 8), through the fault-tolerant mode.
    bpf_prog* fp = keep(jit({I(0x39, 0, 1, 8), I(EXIT)}, o));
    ASSERT_TRUE(fp->jited);
    ASSERT_TRUE(fp->aux->extable);
    auto* ex = reinterpret_cast<const ex_table_entry*>(fp->aux->extable);
    auto* code = reinterpret_cast<const u8*>(fp->bpf_func);
    // Both fields of a table entry hold a distance from the field's own address, so that address
    // is added back to get the target.
    u32 insn = ppc_addr(&ex->insn) + u32(ex->insn);
    u32 fixup = ppc_addr(&ex->fixup) + u32(ex->fixup);
    // Negative distances: the table lies above the code and the stubs it points to.
    EXPECT_LT(ex->insn, 0);
    EXPECT_LT(ex->fixup, 0);
    auto d = disasm(fp);
    u32 fault_idx = (insn - ppc_addr(code)) / 4;
    ASSERT_LT(fault_idx + 1, d.size());
    // The high word is at the lower address, as the board is big-endian.
    EXPECT_EQ(d[fault_idx], "lwz r11,8(r4)");
    EXPECT_EQ(d[fault_idx + 1], "lwz r12,12(r4)");
    // The stub clears both halves and resumes after the second load.
    auto stub = disasm(reinterpret_cast<const void*>(orvek::uintptr_t(fixup)), 12);
    ASSERT_EQ(stub.size(), 3u);
    EXPECT_EQ(stub[0], "li r12,0");
    EXPECT_EQ(stub[1], "li r11,0");
    u32 b = bpf_jit_read(reinterpret_cast<const u32*>(orvek::uintptr_t(fixup)), 2);
    // Decodes the stub's third word, a branch at fixup + 8. Shifting left and right by 6 drops the
    // opcode and extends the sign of the displacement, and ~3 clears the two flag bits at the
    // bottom. The target insn + 8 is the instruction after both loads.
    EXPECT_EQ(fixup + 8 + u32(s32(b << 6) >> 6 & ~3), insn + 8);

    // The load at offset 8 reads 0x1122334455667788 from here, and r3 returns the low word of it.
    static u8 mem[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    emu_batch e;
    e.map(fp);
    e.map(mem, sizeof(mem));
    e.run("null", fp, 0);
    e.run("mem", fp, ppc_addr(mem));
    auto r = e.results();
    EXPECT_EQ(r3_of(r["null"]), 0u) << r["null"];
    // A host address below the kernel's start reads 0 too; above it the
    // load is made.
    if (ppc_addr(mem) > BPF_PPC_KERNEL_START - 8)
        EXPECT_EQ(r3_of(r["mem"]), 0x55667788u) << r["mem"];
    else
        EXPECT_EQ(r3_of(r["mem"]), 0u) << r["mem"];
}

// A 64-bit fault-tolerant load may fault on either word (the second lies on
// the next page when the first ends one): each load instruction has its own
// table entry, and both resume after the pair with the destination cleared.
TEST_F(PpcJit, EachWordOfAFaultTolerant64BitLoadHasATableEntry)
{
    prog_opts o;
    o.exentries = 2;
    bpf_prog* fp = keep(jit({I(0x39, 0, 1, 8), I(EXIT)}, o));
    ASSERT_TRUE(fp->jited);
    ASSERT_EQ(fp->aux->num_exentries, 2u);
    auto* ex = reinterpret_cast<const ex_table_entry*>(fp->aux->extable);
    auto* code = reinterpret_cast<const u8*>(fp->bpf_func);
    auto d = disasm(fp);
    u32 resume[2];
    // Entry k belongs to load k of the pair. Each has its own stub, and both stubs clear the whole
    // destination, so a fault on the second word can't leave the first one's half behind.
    for (int k = 0; k < 2; k++) {
        u32 insn = ppc_addr(&ex[k].insn) + u32(ex[k].insn);
        u32 fixup = ppc_addr(&ex[k].fixup) + u32(ex[k].fixup);
        u32 idx = (insn - ppc_addr(code)) / 4;
        ASSERT_LT(idx, d.size());
        EXPECT_EQ(d[idx], k == 0 ? "lwz r11,8(r4)" : "lwz r12,12(r4)");
        auto stub = disasm(reinterpret_cast<const void*>(orvek::uintptr_t(fixup)), 12);
        ASSERT_EQ(stub.size(), 3u);
        EXPECT_EQ(stub[0], "li r12,0");
        EXPECT_EQ(stub[1], "li r11,0");
        u32 b = bpf_jit_read(reinterpret_cast<const u32*>(orvek::uintptr_t(fixup)), 2);
        resume[k] = fixup + 8 + u32(s32(b << 6) >> 6 & ~3);
    }
    EXPECT_EQ(resume[0], resume[1]);
    // Both stubs continue 8 bytes after the first load. For the second entry that is only 4 bytes
    // past its own load.
    EXPECT_EQ(resume[0], ppc_addr(&ex[0].insn) + u32(ex[0].insn) + 8) << "after the second load";
}

// A program array and program records laid out as the board has them.
struct board_array {
    // The pointer area has four slots of 4 bytes each, as pointers on the board are 32 bits wide.
    alignas(8) u8 array[BPF_PPC_ARRAY_PTRS_OFF + 4 * 4] = {};
    alignas(8) u8 records[4][64] = {};

    // Sets the limit the compiled code checks an index against. It may be below the four slots
    // there is room for.
    board_array(u32 entries) { put_be32(&array[BPF_PPC_ARRAY_MAX_ENTRIES_OFF], entries); }
    // Fills a slot the way the emulated code follows it: the array slot leads to a record, and the
    // record's function field to the image. The program has to be compiled already, because its
    // image address is stored.
    void set(u32 slot, const bpf_prog* fp)
    {
        put_be32(&records[slot][BPF_PPC_PROG_FUNC_OFF], ppc_addr(reinterpret_cast<const void*>(fp->bpf_func)));
        put_be32(&array[BPF_PPC_ARRAY_PTRS_OFF + 4 * slot], ppc_addr(records[slot]));
    }
    // To be called after the slots are set, as the batch copies the bytes at once.
    void map(emu_batch& e)
    {
        e.map(array, sizeof(array));
        e.map(records, sizeof(records));
    }
};

TEST_F(PpcJit, TailCallsTakeFilledSlotsAndStopAfter33)
{
    // A limit of two, so that index 2 is out of range.
    static board_array arr(2);
    // The target returns 42.
    bpf_prog* target = keep(jit({I(MOV64_K, 0, 0, 0, 42), I(EXIT)}));
    ASSERT_TRUE(target->jited);
    arr.set(0, target);

    // Builds a program that makes a tail call to the given index and returns 7 if the call falls
    // through. R2 takes the array and R3 the index.
    auto caller = [&](s32 index) {
        std::vector<bpf_insn> p;
        ld_imm64(p, 2, ppc_addr(arr.array));
        p.push_back(I(MOV64_K, 3, 0, 0, index));
        p.push_back(I(0xf5));
        p.push_back(I(MOV64_K, 0, 0, 0, 7));
        p.push_back(I(EXIT));
        return keep(jit(p));
    };
    bpf_prog* taken = caller(0);
    bpf_prog* empty = caller(1);
    bpf_prog* beyond = caller(2);
    ASSERT_TRUE(taken->jited && empty->jited && beyond->jited);
    auto d = disasm(taken);
    // A program with tail calls clears the count in its first instruction, where others have a
    // nop.
    EXPECT_EQ(d[0], "li r4,0");

    // A program that counts its runs in the context and calls itself.
    static u8 counter[8];
    // Adds 1 to the word at the context and then makes a tail call to slot 1, which holds this
    // same program. The context is kept in R6 because R1 has to be set again for the call.
    std::vector<bpf_insn> self = {I(MOV64_X, 6, 1), I(0x61, 0, 6, 0), I(ADD64_K, 0, 0, 0, 1), I(0x63, 6, 0, 0)};
    ld_imm64(self, 2, ppc_addr(arr.array));
    self.push_back(I(MOV64_X, 1, 6));
    self.push_back(I(MOV64_K, 3, 0, 0, 1));
    self.push_back(I(0xf5));
    // Reached when the tail call falls through: returns the number of runs counted.
    self.push_back(I(0x61, 0, 6, 0));
    self.push_back(I(EXIT));
    bpf_prog* looping = keep(jit(self));
    ASSERT_TRUE(looping->jited);
    // Can follow the compile, since the image holds the array's address and reads the slot while
    // running.
    arr.set(1, looping);
    // Slot 1 is filled only now: the callers above see it empty only if
    // they run before; the count is what matters for them.
    emu_batch e;
    for (bpf_prog* fp : {target, taken, empty, beyond, looping})
        e.map(fp);
    arr.map(e);
    e.map(counter, sizeof(counter));
    e.run("taken", taken);
    e.run("beyond", beyond);
    e.run("looping", looping, ppc_addr(counter));
    auto r = e.results();
    EXPECT_EQ(r3_of(r["taken"]), 42u) << r["taken"];
    EXPECT_EQ(r3_of(r["beyond"]), 7u) << r["beyond"];
    // The first run and 33 tail calls, the 34th falling through.
    EXPECT_EQ(r3_of(r["looping"]), 34u) << r["looping"];

    // With slot 1 emptied the call falls through.
    put_be32(&arr.array[BPF_PPC_ARRAY_PTRS_OFF + 4], 0);
    // Needs a new batch, as the first one has already copied the array with slot 1 filled.
    emu_batch e2;
    for (bpf_prog* fp : {target, empty})
        e2.map(fp);
    arr.map(e2);
    e2.run("empty", empty);
    auto r2 = e2.results();
    EXPECT_EQ(r3_of(r2["empty"]), 7u) << r2["empty"];
}

// ---- Random programs against the interpreter ----

struct rng {
    // Seeded by a fixed number, so a failing case comes back on the next run. Adding or removing a
    // draw changes all the cases after it.
    std::mt19937 g;
    explicit rng(u32 seed) : g(seed) {}
    // A number from 0 to n - 1. n must not be 0.
    u32 below(u32 n) { return g() % n; }
    // One draw in three comes from the table of values around the 31, 32 and 63 bit borders, where
    // carries and signs between the two halves go wrong most easily. 33 and 65 lie past the
    // operand widths when used as shift counts.
    u64 edge()
    {
        static const u64 edges[] = {0, 1, 2, 0x7fffffff, 0x80000000, 0xffffffff, 0x100000000ull,
                                    0x7fffffffffffffffull, 0x8000000000000000ull, ~0ull, ~1ull, 33, 65};
        if (below(3) == 0)
            return edges[below(sizeof(edges) / sizeof(edges[0]))];
        return u64(g()) << 32 | g();
    }
    // Half of the immediates come from the table, which gathers the borders of the 16-bit fields
    // PowerPC instructions have. Values beyond them need a different instruction sequence.
    s32 imm()
    {
        static const s32 edges[] = {0, 1, -1, 2, 31, 32, 33, 0x7fff, -0x8000, 0x8000, 0xffff, 0x10000,
                                    0x7fffffff, s32(0x80000000), 0x12345678, -0x12345678};
        if (below(2) == 0)
            return edges[below(sizeof(edges) / sizeof(edges[0]))];
        return s32(g());
    }
};

// A random ALU, jump, stack, atomic and call program, ending with every
// register folded into R0's low word. DW stack slots at -8 .. -64, word
// slots at -68 .. -96.
std::vector<bpf_insn> random_prog(rng& r)
{
    std::vector<bpf_insn> p;
    // Clears all 96 bytes of stack, so that a load before any store gives the same value in both
    // engines.
    for (int k = 1; k <= 12; k++)
        p.push_back(I(0x7a, 10, 0, s16(-8 * k), 0));
    // Gives R0 to R5 fresh values, at the start and again after calls.
    auto init_args = [&] {
        for (u8 reg = 0; reg <= 5; reg++)
            ld_imm64(p, reg, r.edge());
    };
    init_args();
    for (u8 reg = 6; reg <= 9; reg++)
        ld_imm64(p, reg, r.edge());
    // The operation bits of add, sub, mul, div, or, and, lsh, rsh, neg, mod, xor, mov and arsh.
    static const u8 alu_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    // The conditional jumps. 0x00, 0x80 and 0x90 are left out, being the plain jump, call and
    // exit.
    static const u8 jmp_ops[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xa0, 0xb0, 0xc0, 0xd0};
    // Add, or, and, xor, each without and with the fetch bit 1, then exchange and
    // compare-and-exchange.
    static const s32 atomic_ops[] = {0x00, 0x01, 0x40, 0x41, 0x50, 0x51, 0xa0, 0xa1, 0xe1, 0xf1};
    int n = 20 + int(r.below(30));
    // A pending forward jump lands here: its index in p and the count of
    // instructions still to skip.
    std::vector<std::pair<size_t, int>> jumps;
    for (int k = 0; k < n; k++) {
        u8 dst = u8(r.below(10)), src = u8(r.below(10));
        u32 kind = r.below(20);
        size_t before = p.size();
        // Of 20 equal chances, 11 give an ALU operation, 1 a byte swap, 3 a jump, 2 a 64-bit stack
        // access, 1 a word access or atomic, and 2 a call.
        if (kind < 11) {
            bool is64 = r.below(2);
            u8 op = alu_ops[r.below(sizeof(alu_ops))];
            bool x = r.below(2);
            s32 imm = r.imm();
            u8 cls = is64 ? 0x07 : 0x04;
            // Division and modulo are bent to what the compiler takes and what can't divide by
            // zero: a 64-bit one gets a power of two as immediate, a 32-bit one an odd register or
            // a non-zero immediate.
            if (op == 0x30 || op == 0x90) {
                if (is64) {
                    // Powers of two only, positive or negative.
                    s32 pw = s32(1u << r.below(31));
                    imm = r.below(2) ? pw : -pw;
                    x = false;
                } else if (x) {
                    p.push_back(I(0x44, src, 0, 0, 1));  // a non-zero divisor
                } else if (imm == 0) {
                    imm = 3;
                }
            }
            // An immediate shift count must be below the operand width. Negative ones are refused.
            if ((op == 0x60 || op == 0x70 || op == 0xc0) && !x)
                imm = s32(r.below(is64 ? 64 : 32));
            // Negation has no register form.
            if (op == 0x80)
                x = false;
            p.push_back(I(u8(cls | op | (x ? 0x08 : 0)), dst, src, 0, imm));
        } else if (kind < 12) {
            static const s32 widths[] = {16, 32, 64};
            p.push_back(I(u8(0xd4 | (r.below(2) ? 0x08 : 0)), dst, 0, 0, widths[r.below(3)]));
        } else if (kind < 15) {
            u8 op = jmp_ops[r.below(sizeof(jmp_ops))];
            bool x = r.below(2);
            u8 cls = r.below(2) ? 0x05 : 0x06;
            p.push_back(I(u8(cls | op | (x ? 0x08 : 0)), dst, src, 0, r.imm()));
            // The offset is left 0 for now and patched when 1 to 4 further steps have been
            // emitted.
            jumps.push_back({p.size() - 1, 1 + int(r.below(4))});
        } else if (kind < 17) {
            s16 off = s16(-8 * (1 + int(r.below(8))));
            if (r.below(2))
                p.push_back(I(0x7b, 10, src, off));
            else
                p.push_back(I(0x79, dst, 10, off));
        } else if (kind < 18) {
            // Word slots run from -68 to -96 and never overlap the 64-bit slots, which end at -64.
            // Mixing the widths would show the byte order of the host.
            s16 off = s16(-68 - 4 * int(r.below(8)));
            u32 w = r.below(3);
            if (w == 0)
                p.push_back(I(0x63, 10, src, off));
            else if (w == 1)
                p.push_back(I(0x61, dst, 10, off));
            else
                p.push_back(I(0xc3, 10, src, off, atomic_ops[r.below(sizeof(atomic_ops) / sizeof(atomic_ops[0]))]));
        } else {
            p.push_back(I(CALL, 0, 0, 0, call_imm(r.below(2) ? (void*)&helper_1 : (void*)&helper_2)));
            // The JIT leaves R1 - R5 clobbered, the interpreter does not.
            init_args();
        }
        // Count this instruction against the pending jumps.
        for (auto& j : jumps) {
            // Counts whole steps, not instructions, and leaves out the step that made the jump. A
            // target is therefore always the start of a step, never the second slot of a 64-bit
            // constant or the gap between a divisor's fix-up and its division.
            if (j.second > 0 && j.first != p.size() - 1 && j.first < before) {
                j.second--;
                if (j.second == 0)
                    p[j.first].off = s16(p.size() - j.first - 1);
            }
        }
    }
    // Jumps still waiting at the end land on the first instruction of the folding, so the results
    // are gathered on all paths.
    for (auto& j : jumps)
        if (j.second > 0)
            p[j.first].off = s16(p.size() - j.first - 1);
    // Folds with R0 = R0 * 31 ^ Rn. The multiplication makes the order matter, so two registers
    // with swapped values give a different result.
    for (u8 reg = 1; reg <= 9; reg++) {
        p.push_back(I(0x27, 0, 0, 0, 31));
        p.push_back(I(0xaf, 0, reg));
    }
    // Word slots are read as words: their byte order differs.
    for (int k = 1; k <= 8; k++) {
        p.push_back(I(0x79, 1, 10, s16(-8 * k)));
        p.push_back(I(0x27, 0, 0, 0, 31));
        p.push_back(I(0xaf, 0, 1));
    }
    for (int k = 0; k < 8; k++) {
        p.push_back(I(0x61, 1, 10, s16(-68 - 4 * k)));
        p.push_back(I(0x27, 0, 0, 0, 31));
        p.push_back(I(0xaf, 0, 1));
    }
    // R0 ^= R0 >> 32. The comparison sees only the low word, so the high one is mixed into it.
    p.push_back(I(MOV64_X, 1, 0));
    p.push_back(I(0x77, 1, 0, 0, 32));
    p.push_back(I(0xaf, 0, 1));
    p.push_back(I(EXIT));
    return p;
}

// Programs of one operation on edge operands, R0 folded as above: each
// opcode's code against the interpreter.
TEST_F(PpcJit, EveryOperationOnEdgeOperandsGivesTheInterpretersResult)
{
    rng r(7);
    struct op_case {
        std::string name;
        std::vector<bpf_insn> body;
    };
    std::vector<op_case> cases;
    static const u8 alu_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    static const u8 jmp_ops[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xa0, 0xb0, 0xc0, 0xd0};
    for (int rep = 0; rep < 12; rep++) {
        for (u8 cls : {u8(0x04), u8(0x07)}) {
            for (u8 op : alu_ops) {
                for (bool x : {false, true}) {
                    if (op == 0x80 && x)
                        continue;
                    // The compiler refuses a 64-bit division by a register, so this form has no
                    // result to compare.
                    if (cls == 0x07 && x && (op == 0x30 || op == 0x90))
                        continue;
                    s32 imm = r.imm();
                    std::vector<bpf_insn> b;
                    if ((op == 0x30 || op == 0x90) && cls == 0x07) {
                        s32 pw = s32(1u << r.below(31));
                        imm = r.below(2) ? pw : -pw;
                    } else if ((op == 0x30 || op == 0x90) && x) {
                        // Sets the lowest bit of R2, so that the divisor can't be 0.
                        b.push_back(I(0x44, 2, 0, 0, 1));
                    } else if ((op == 0x30 || op == 0x90) && !imm) {
                        imm = 5;
                    }
                    if ((op == 0x60 || op == 0x70 || op == 0xc0) && !x)
                        imm = s32(r.below(cls == 0x07 ? 64 : 32));
                    // Each third round uses R2 as destination. In the register form it is then
                    // source and destination at once, where code that writes one half too early
                    // would spoil its own operand.
                    u8 dst = rep % 3 == 2 ? 2 : 1;
                    b.push_back(I(u8(cls | op | (x ? 0x08 : 0)), dst, 2, 0, imm));
                    char name[64];
                    snprintf(name, sizeof(name), "op%02x_imm%x_dst%d", cls | op | (x ? 0x08 : 0), imm, dst);
                    cases.push_back({name, b});
                }
            }
            for (u8 op : jmp_ops) {
                for (bool x : {false, true}) {
                    u8 jcls = cls == 0x04 ? 0x06 : 0x05;
                    // The jump skips the move if taken, so R3 ends as 0 for taken and 0x55 for not
                    // taken.
                    std::vector<bpf_insn> b = {I(u8(jcls | op | (x ? 0x08 : 0)), 1, 2, 1, r.imm()),
                                               I(MOV64_K, 3, 0, 0, 0x55)};
                    char name[64];
                    snprintf(name, sizeof(name), "op%02x_imm%x", jcls | op | (x ? 0x08 : 0), b[0].imm);
                    cases.push_back({name, b});
                }
            }
        }
        for (u8 code : {u8(0xd4), u8(0xdc)})
            for (s32 w : {16, 32, 64}) {
                char name[64];
                snprintf(name, sizeof(name), "op%02x_imm%d_%d", code, w, rep);
                cases.push_back({name, {I(code, 1, 0, 0, w)}});
            }
    }
    emu_batch e;
    std::map<std::string, u32> expect;
    int c = 0;
    for (auto& oc : cases) {
        std::vector<bpf_insn> p;
        // Random pairs are hardly ever equal, so a quarter of the cases make them so on purpose.
        // Otherwise the equal outcome of the compares would seldom be tried.
        u64 a = r.edge(), b = r.edge();
        if (r.below(4) == 0)
            b = a;
        ld_imm64(p, 1, a);
        ld_imm64(p, 2, b);
        ld_imm64(p, 3, 0);
        p.insert(p.end(), oc.body.begin(), oc.body.end());
        p.push_back(I(MOV64_X, 0, 1));
        p.push_back(I(0x27, 0, 0, 0, 31));
        p.push_back(I(0xaf, 0, 2));
        p.push_back(I(0x27, 0, 0, 0, 31));
        p.push_back(I(0xaf, 0, 3));
        p.push_back(I(MOV64_X, 1, 0));
        p.push_back(I(0x77, 1, 0, 0, 32));
        p.push_back(I(0xaf, 0, 1));
        p.push_back(I(EXIT));
        std::vector<bpf_insn> q = p;
        // The mask ignores bit 0x08, which selects the swap direction, so it matches 0xd4 and
        // 0xdc, and the xor turns one into the other. Only the interpreter's copy is changed,
        // since that one runs in the host's byte order.
        for (bpf_insn& i : q)
            if ((i.code & 0xf7) == 0xd4)
                i.code ^= 0x08;
        bpf_prog* interp = keep(make_prog(q));
        // The entry is chosen by hand, so the program is interpreted although make_prog requested
        // compilation.
        interp->bpf_func = bpf_interpreter_entry(0);
        u32 want = interp->bpf_func(nullptr, interp->insnsi);
        bpf_prog* fp = keep(jit(p));
        ASSERT_TRUE(fp->jited) << oc.name;
        char id[160];
        // The running number keeps the ids apart, as the rounds repeat names. The operands are in
        // it to make a failure readable by itself.
        snprintf(id, sizeof(id), "%s_%d_a%llx_b%llx", oc.name.c_str(), c++, (unsigned long long)a,
                 (unsigned long long)b);
        e.map(fp);
        e.run(id, fp);
        expect[id] = want;
    }
    // All cases go through one emulator process, which saves starting Python for each of them.
    auto got = e.results();
    for (auto& [id, want] : expect) {
        // Looks the id up instead of indexing, so a case without an answer fails and does not read
        // as an empty result.
        auto it = got.find(id);
        ASSERT_NE(it, got.end()) << id;
        EXPECT_TRUE(it->second.find("fault") == std::string::npos && r3_of(it->second) == want)
            << id << ": emulator " << it->second << ", interpreter " << std::hex << want;
    }
}

TEST_F(PpcJit, RandomProgramsGiveTheInterpretersResults)
{
    rng r(20270101);
    emu_batch e;
    std::map<std::string, u32> expect;
    constexpr int N = 300;
    for (int c = 0; c < N; c++) {
        std::vector<bpf_insn> p = random_prog(r);
        // On this little-endian host the interpreter's swap is TO_BE, the
        // board's is TO_LE.
        std::vector<bpf_insn> q = p;
        for (bpf_insn& i : q)
            if ((i.code & 0xf7) == 0xd4)
                i.code ^= 0x08;
        prog_opts o;
        o.stack_depth = 96;
        bpf_prog* interp = keep(make_prog(q, o));
        ASSERT_TRUE(interp);
        // The interpreter is picked by stack size, so this has to agree with the stack_depth given
        // to the compiler.
        interp->bpf_func = bpf_interpreter_entry(96);
        u32 want = interp->bpf_func(nullptr, interp->insnsi);
        bpf_prog* fp = keep(jit(p, o));
        ASSERT_TRUE(fp->jited) << "case " << c;
        std::string id = "c" + std::to_string(c);
        e.map(fp);
        e.run(id, fp);
        expect[id] = want;
    }
    auto got = e.results();
    int bad = 0;
    for (auto& [id, want] : expect) {
        auto it = got.find(id);
        ASSERT_NE(it, got.end()) << id;
        if (it->second.find("fault") != std::string::npos || r3_of(it->second) != want) {
            // Prints the first five mismatches only. The total is checked at the end.
            if (++bad <= 5)
                ADD_FAILURE() << id << ": emulator " << it->second << ", interpreter " << std::hex << want;
        }
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace

namespace {

TEST_F(PpcJit, AConvertedClassicFilterCompilesWithTheKnobOn)
{
    // Loads from the packet at fixed and indexed offsets, the header length
    // of the IPv4 header, compares and returns: what in-kernel classifiers
    // use.
    static const bpf_classic_insn filter[] = {
        {0x28, 0, 0, 12},       // ldh [12]
        {0x15, 0, 5, 0x0800},   // jeq #0x800
        {0x30, 0, 0, 23},       // ldb [23]
        {0x15, 0, 3, 17},       // jeq #17
        {0xb1, 0, 0, 14},       // ldxb 4*([14]&0xf)
        {0x48, 0, 0, 16},       // ldh [x + 16]
        {0x16, 0, 0, 0},        // ret a
        {0x06, 0, 0, 0},        // ret #0
    };
    // The compile follows the global knob here, because bpf_prog_create builds the program itself
    // and not through make_prog.
    ASSERT_EQ(bpf_jit_enable, 1);
    bpf_fprog fprog = {u16(sizeof(filter) / sizeof(filter[0])), 0, const_cast<bpf_classic_insn*>(filter)};
    bpf_prog* fp = nullptr;
    // Converts the classic filter and selects its runtime in one call. The program is released
    // with bpf_prog_destroy and not through keep().
    ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0);
    EXPECT_TRUE(fp->jited);
    bpf_prog_destroy(fp);
}

}  // namespace

namespace {

// A main program calling a subprogram with five 64-bit arguments, compiled
// as the verifier does: each once, then each again once every image exists.
TEST_F(PpcJit, AFiveArgumentSubprogramGetsR5AndReturnsR0Whole)
{
    const u64 a[5] = {0x1111111122222222ull, 0xfffffffffffffff0ull, 3, 0x8000000000000001ull,
                      0x0000000500000007ull};
    std::vector<bpf_insn> m;
    for (u8 reg = 1; reg <= 5; reg++)
        ld_imm64(m, reg, a[reg - 1]);
    // Source register 1 marks a call to another BPF function, and the offset field holds its index
    // in the table set up below.
    m.push_back(I(CALL, 0, 1, 1, 0));  // the subprogram of index 1
    m.push_back(I(MOV64_X, 1, 0));
    m.push_back(I(0x77, 1, 0, 0, 32));
    m.push_back(I(0xaf, 0, 1));
    m.push_back(I(EXIT));
    // R0 = R1 + 2 R2 + 3 R3 + 4 R4 + 5 R5, in 64 bits.
    std::vector<bpf_insn> s = {I(MOV64_X, 0, 1)};
    // R6 takes Rn times n and is added to R0, so all five arguments count with different weights.
    for (u8 reg = 2; reg <= 5; reg++) {
        s.push_back(I(MOV64_X, 6, reg));
        s.push_back(I(0x27, 6, 0, 0, reg));
        s.push_back(I(0x0f, 0, 6));
    }
    s.push_back(I(EXIT));

    bpf_prog* main_fp = keep(make_prog(m));
    bpf_prog* sub_fp = keep(make_prog(s));
    bpf_prog* funcs[2] = {main_fp, sub_fp};
    // Links the two programs through a shared table, where the compiler finds the callee of the
    // call by its index.
    for (u32 f = 0; f < 2; f++) {
        funcs[f]->is_func = 1;
        funcs[f]->aux->func_idx = f;
        funcs[f]->aux->func = funcs;
        funcs[f]->aux->func_cnt = 2;
    }
    // In the first round the main program is compiled before the subprogram has an image, so its
    // call can't be final. jit_data carries the state over to the second round, which fills in the
    // address and leaves the field null.
    for (int round = 0; round < 2; round++)
        for (bpf_prog*& fp : funcs) {
            bpf_prog* out = bpf_int_jit_compile(fp);
            ASSERT_EQ(out, fp);
            ASSERT_TRUE(fp->jited) << "round " << round;
            EXPECT_EQ(fp->aux->jit_data != nullptr, round == 0);
        }
    // The subprogram (R5 and R6 preserved, so with an 80-byte frame) saves
    // the caller's r21 and r22 and only then reads R5 into them from words 2
    // and 3 of its caller's frame, and keeps R1 as it arrives.
    auto d = disasm(sub_fp);
    ASSERT_GE(d.size(), 6u);
    EXPECT_EQ(d[1], "stwu r1,-80(r1)");
    EXPECT_EQ(d[2], "stw r21,36(r1)");
    EXPECT_EQ(d[3], "stw r22,40(r1)");
    // 88 is the subprogram's own 80-byte frame plus 8, the place at 8(r1) where the caller stored
    // R5.
    auto load = std::find(d.begin(), d.end(), "lwz r21,88(r1)");
    ASSERT_NE(load, d.end());
    EXPECT_GT(load - d.begin(), 3);
    EXPECT_EQ(*(load + 1), "lwz r22,92(r1)");
    // That move turns a 32-bit context into R1 at the entry of a main program. A subprogram gets
    // R1 as a full pair, and the move would overwrite its low half.
    EXPECT_EQ(std::find(d.begin(), d.end(), "mr r4,r3"), d.end());
    u64 v = a[0] + 2 * a[1] + 3 * a[2] + 4 * a[3] + 5 * a[4];
    emu_batch e;
    e.map(main_fp);
    e.map(sub_fp);
    e.run("call", main_fp);
    auto r = e.results();
    EXPECT_EQ(r3_of(r["call"]), u32(v ^ (v >> 32))) << r["call"];
    // The table is a local array of this test, while the programs live until TearDown, so the
    // pointers to it are removed.
    for (bpf_prog* fp : funcs)
        fp->aux->func = nullptr;
}

TEST_F(PpcJit, KnobTwoLogsBothPassesAndTheCode)
{
    libtest::log_capture log;
    int saved = bpf_jit_enable;
    // At 2 the knob makes the compiler log its passes and dump the code.
    bpf_jit_enable = 2;
    bpf_prog* fp = keep(jit({I(MOV64_K, 0, 0, 0, 1), I(EXIT)}));
    bpf_jit_enable = saved;
    ASSERT_TRUE(fp->jited);
    std::string t = log.text();
    EXPECT_NE(t.find("Pass 1: shrink = 0, seen = 0x"), std::string::npos) << t;
    EXPECT_NE(t.find("Pass 2: shrink = 0, seen = 0x"), std::string::npos) << t;
    // The seven instructions of the frameless program above take 28 bytes.
    EXPECT_NE(t.find("flen=2 proglen=28 pass=3 image="), std::string::npos) << t;
    EXPECT_NE(t.find("JIT code: 00000000: 60 00 00 00 7c 64 1b 78 38 60 00 00 39 80 00 01"), std::string::npos) << t;
}

TEST_F(PpcJit, ABlindedCopyIsCompiledAndGivesTheSameResult)
{
    std::vector<bpf_insn> p = {I(MOV64_K, 0, 0, 0, 0x12345678), I(ADD64_K, 0, 0, 0, 0x1000),
                               I(0x57, 0, 0, 0, 0x0ff0ff0f), I(0x37, 0, 0, 0, 16), I(EXIT)};
    bpf_prog* plain = keep(jit(p));
    bpf_prog* fp = make_prog(p);
    fp->blinding_requested = 1;
    // Blinding may hand back a copy in place of the program passed in, so the returned one is kept
    // and fp is not used again.
    bpf_prog* blinded = keep(bpf_int_jit_compile(fp));
    ASSERT_TRUE(plain->jited);
    ASSERT_TRUE(blinded->jited);
    EXPECT_TRUE(blinded->blinded);
    // No lis/ori spells the constant's halves, as they do unblinded.
    auto spells = [](const bpf_prog* f) {
        auto* w = reinterpret_cast<const u32*>(f->bpf_func);
        bool hi = false, lo = false;
        for (u32 i = 0; i < f->jited_len / 4; i++) {
            u32 x = bpf_jit_read(w, i);
            // Primary opcode 15 is lis and 24 is ori. The unblinded program loads 0x12345678 with
            // this pair, and both halves have to appear for a match.
            hi |= x >> 26 == 15 && (x & 0xffff) == 0x1234;
            lo |= x >> 26 == 24 && (x & 0xffff) == 0x5678;
        }
        return hi && lo;
    };
    EXPECT_TRUE(spells(plain));
    EXPECT_FALSE(spells(blinded));
    emu_batch e;
    e.map(plain);
    e.map(blinded);
    e.run("plain", plain);
    e.run("blinded", blinded);
    auto r = e.results();
    // 0x12345678 + 0x1000 = 0x12346678, masked 0x02306608, divided by 16 0x00230660.
    u32 want = u32((((0x12345678ull + 0x1000) & 0x0ff0ff0f)) / 16);
    EXPECT_EQ(r3_of(r["plain"]), want) << r["plain"];
    EXPECT_EQ(r3_of(r["blinded"]), want) << r["blinded"];
}

}  // namespace

namespace {

TEST_F(PpcJit, CallsBeforeR5IsFirstUsedFitTheirSizing)
{
    // Every call stores R5 once R5 is known to be in use, which the sizing
    // pass learns only at the end.
    std::vector<bpf_insn> p;
    // Two stores a call make 128 more instructions than a size reckoned without R5, so a sizing
    // that missed them would show.
    for (int k = 0; k < 64; k++)
        p.push_back(I(CALL, 0, 0, 0, call_imm((void*)&helper_2)));
    p.push_back(I(MOV64_K, 5, 0, 0, 3));
    p.push_back(I(MOV64_X, 0, 5));
    p.push_back(I(EXIT));
    bpf_prog* fp = keep(jit(p));
    ASSERT_TRUE(fp->jited);
    emu_batch e;
    e.map(fp);
    e.run("calls", fp);
    auto r = e.results();
    EXPECT_EQ(r3_of(r["calls"]), 3u) << r["calls"];
}

// The compiler knows R0 to R10 and the internal register AX, number 11. The 4-bit fields can still
// hold up to 15, so destination and source are both tried beyond it.
TEST_F(PpcJit, RegisterNumbersPastAXAreRefused)
{
    bpf_prog* fp = keep(jit({I(MOV64_K, 12, 0, 0, 1), I(EXIT)}));
    EXPECT_FALSE(fp->jited);
    fp = keep(jit({I(MOV64_X, 0, 15), I(EXIT)}));
    EXPECT_FALSE(fp->jited);
}

}  // namespace

namespace {

TEST_F(PpcJit, WithTheKnobOnASupportedProgramLoadsCompiled)
{
    ASSERT_EQ(bpf_jit_enable, 1);
    // The division by 4 is one the compiler takes, unlike the register form in the refusal test.
    bpf_prog* fp = make_prog({I(MOV64_K, 0, 0, 0, 5), I(0x37, 0, 0, 0, 4), I(EXIT)});
    ASSERT_TRUE(fp);
    int err = 1;
    fp = keep(bpf_prog_select_runtime(fp, &err));
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(fp->jited);
    EXPECT_EQ(fp->jited_len % 4, 0u);
}

}  // namespace

namespace {

TEST_F(PpcJit, TheSpeculationBarrierEmitsNothing)
{
    // Opcode 0xc2 is the speculation barrier.
    bpf_prog* with = keep(jit({I(MOV64_K, 0, 0, 0, 1), I(0xc2), I(EXIT)}));
    bpf_prog* without = keep(jit({I(MOV64_K, 0, 0, 0, 1), I(EXIT)}));
    ASSERT_TRUE(with->jited);
    EXPECT_EQ(disasm(with), disasm(without));
}

}  // namespace
