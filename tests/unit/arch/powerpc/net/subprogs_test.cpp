// Programs of several functions through the verifier's hand-over to the
// JIT: one record and image per function, calls and function addresses
// patched to the images, the main program's instructions kept in their
// dump form, the symbols, and the fall-backs to the interpreter when a
// function cannot be compiled or an image moves. The images run in the
// PowerPC emulator against the interpreter running the same program. Last,
// the inlined bpf_loop in the interpreter against the helper's results.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/gfp.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "bpf_jit32.h"
#include "jit_support.h"
#include "lib/test_support.h"
#include "verifier_internal.h"

using namespace orvek;

namespace subprogs_test {

std::string& log_text()
{
    static std::string s;
    return s;
}

// When set, the second compilation of the function with this index puts
// its image at a new address.
int move_on_extra_pass = -1;

}  // namespace subprogs_test

extern "C" void __wrap__ZN5orvek7verboseEPvPKcz(void* private_data, const char* fmt, ...)
{
    auto* env = static_cast<bpf_verifier_env*>(private_data);
    if (env && !env->log.level)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    subprogs_test::log_text() += buf;
}

extern "C" bpf_prog* __real__ZN5orvek19bpf_int_jit_compileEPNS_8bpf_progE(bpf_prog* fp);

extern "C" bpf_prog* __wrap__ZN5orvek19bpf_int_jit_compileEPNS_8bpf_progE(bpf_prog* fp)
{
    bool extra = fp->is_func && fp->aux->func;
    bpf_prog* out = __real__ZN5orvek19bpf_int_jit_compileEPNS_8bpf_progE(fp);
    if (!extra || !out->jited || int(out->aux->func_idx) != subprogs_test::move_on_extra_pass)
        return out;
    // A copy of the image in a new allocation; the old one is freed.
    u8* image;
    bpf_binary_header* hdr = bpf_jit_binary_alloc(out->jited_len, &image, 4, bpf_jit_fill_ill_insns);
    if (!hdr)
        return out;
    std::memcpy(image, reinterpret_cast<const void*>(out->bpf_func), out->jited_len);
    bpf_jit_binary_free(
        reinterpret_cast<bpf_binary_header*>(reinterpret_cast<orvek::uintptr_t>(out->bpf_func) & ~orvek::uintptr_t(4095)));
    out->bpf_func = reinterpret_cast<bpf_func_t>(image);
    return out;
}

namespace {

using ppc_jit_test::I;

using ppc_jit_test::ADD64_K;
using ppc_jit_test::ADD64_X;
using ppc_jit_test::CALL;
using ppc_jit_test::EXIT;
using ppc_jit_test::LDX_DW;
using ppc_jit_test::LDX_W;
using ppc_jit_test::MOV64_K;
using ppc_jit_test::MOV64_X;
using ppc_jit_test::MUL64_K;
using ppc_jit_test::STX_DW;
using ppc_jit_test::STX_W;

bpf_insn call_sub(s32 rel) { return I(CALL, 0, BPF_PSEUDO_CALL, 0, rel); }

// A program and the verifier's records of it as the walk leaves them: the
// functions' starts (with the end marker) and stack depths.
struct subprog_env {
    bpf_verifier_env env{};
    bpf_subprog_info* info = nullptr;

    subprog_env(const std::vector<bpf_insn>& insns, const std::vector<std::pair<u32, u16>>& funcs, bool jit = true)
    {
        env.prog = bpf_prog_alloc(unsigned(bpf_prog_size(u32(insns.size()))), GFP_KERNEL);
        env.prog->len = u32(insns.size());
        std::memcpy(env.prog->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
        env.prog->type = BPF_PROG_TYPE_SOCKET_FILTER;
        env.prog->jit_requested = jit;
        env.insn_aux_data =
            static_cast<bpf_insn_aux_data*>(kvzalloc((insns.size() + 1) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
        env.subprog_cnt = u32(funcs.size());
        for (u32 i = 0; i < funcs.size(); i++) {
            env.subprog_info[i].start = funcs[i].first;
            env.subprog_info[i].stack_depth = funcs[i].second;
        }
        env.subprog_info[funcs.size()].start = u32(insns.size());
        env.prog->aux->stack_depth = funcs[0].second;
        env.log.level = BPF_LOG_LEVEL1;
        env.bpf_capable = true;
        subprogs_test::log_text().clear();
    }
    ~subprog_env()
    {
        kvfree(env.insn_aux_data);
        bpf_prog* prog = env.prog;
        if (prog->aux->func_cnt) {
            // As the last reference does: symbols first, then the records.
            bpf_prog_kallsyms_del_all(prog);
            bpf_prog_free(prog);
            flush_workqueue(system_wq);
        } else if (prog->jited) {
            bpf_jit_free(prog);
        } else {
            __bpf_prog_free(prog);
        }
    }
    bpf_prog* prog() { return env.prog; }
};

// main (stack 8) keeps 7 on its stack and calls f1(5); f1 (stack 16)
// keeps its argument on its stack and calls f2(arg + 10); f2 (stack 8)
// passes its argument through a stack word and returns it times 3; main
// returns (f1(5) + 7) * 2 = ((15 * 3 + 5) + 7) * 2 = 114. With r2 = the
// address of f2 loaded first in main.
const u32 f1_start = 10, f2_start = 16;
std::vector<bpf_insn> three_functions(bool with_address)
{
    std::vector<bpf_insn> p = {
        I(MOV64_K, 1, 0, 0, 7),
        I(STX_DW, 10, 1, -8),
        I(MOV64_K, 1, 0, 0, 5),
        call_sub(0),  // patched below
        I(LDX_DW, 2, 10, -8),
        I(ADD64_X, 0, 2),
        I(MUL64_K, 0, 0, 0, 2),
        I(EXIT),
    };
    // Main is 10 instructions either way.
    if (with_address)
        p.insert(p.begin(), {I(0x18, 2, BPF_PSEUDO_FUNC, 0, 0), I(0)});
    else
        p.insert(p.end() - 1, {I(MOV64_K, 2, 0, 0, 0), I(MOV64_K, 2, 0, 0, 0)});
    // f1 at 10
    std::vector<bpf_insn> f1 = {
        I(STX_DW, 10, 1, -16), I(ADD64_K, 1, 0, 0, 10), call_sub(0), I(LDX_DW, 1, 10, -16), I(ADD64_X, 0, 1),
        I(EXIT),
    };
    // f2 at 16
    std::vector<bpf_insn> f2 = {I(STX_W, 10, 1, -4), I(LDX_W, 0, 10, -4), I(MUL64_K, 0, 0, 0, 3), I(EXIT)};
    p.insert(p.end(), f1.begin(), f1.end());
    p.insert(p.end(), f2.begin(), f2.end());
    for (u32 i = 0; i < p.size(); i++) {
        if (p[i].code == CALL && p[i].src_reg == BPF_PSEUDO_CALL)
            p[i].imm = s32(i < f1_start ? f1_start : f2_start) - s32(i) - 1;
        if (p[i].code == 0x18 && p[i].src_reg == BPF_PSEUDO_FUNC)
            p[i].imm = s32(f2_start) - s32(i) - 1;
    }
    return p;
}

const std::vector<std::pair<u32, u16>> three_frames = {{0, 8}, {f1_start, 16}, {f2_start, 8}};

using ppc_jit_test::hex;

// Runs the entry with every function's image placed; "R3 R4" or a fault.
std::string emulate(const bpf_prog* prog)
{
    std::ostringstream in;
    in << std::hex;
    for (u32 i = 0; i < prog->aux->func_cnt; i++) {
        const bpf_prog* f = prog->aux->func[i];
        in << "map " << ppc_addr(reinterpret_cast<const void*>(f->bpf_func)) << " "
           << hex(reinterpret_cast<const void*>(f->bpf_func), f->jited_len) << "\n";
    }
    in << "case run " << ppc_addr(reinterpret_cast<const void*>(prog->bpf_func)) << " 0\n";
    std::string path = "/tmp/orvek_ppcjit_subprogs_" + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "w");
    std::string s = in.str();
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
    std::string cmd =
        std::string("/usr/bin/python3 ") + ORVEK_SOURCE_DIR + "/tests/unit/arch/powerpc/net/run_image.py " + path;
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char line[512];
    while (pipe && fgets(line, sizeof(line), pipe))
        out += line;
    if (pipe)
        pclose(pipe);
    remove(path.c_str());
    if (out.rfind("run ", 0) == 0)
        out = out.substr(4);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The interpreter's result of the same program, its calls prepared by the
// call fix-up with the JIT off.
u32 interpret(const std::vector<bpf_insn>& p)
{
    subprog_env t(p, three_frames, false);
    EXPECT_EQ(fixup_call_args(&t.env), 0) << subprogs_test::log_text();
    t.prog()->bpf_func = bpf_interpreter_entry(t.prog()->aux->stack_depth);
    return t.prog()->bpf_func(nullptr, t.prog()->insnsi);
}

TEST(JitSubprogs, EachFunctionGetsItsOwnRecordAndImage)
{
    std::vector<bpf_insn> p = three_functions(true);
    subprog_env t(p, three_frames);
    ASSERT_EQ(jit_subprogs(&t.env), 0) << subprogs_test::log_text();
    bpf_prog* prog = t.prog();
    ASSERT_TRUE(prog->jited);
    ASSERT_EQ(prog->aux->func_cnt, 3u);
    bpf_prog** func = prog->aux->func;
    EXPECT_EQ(reinterpret_cast<void*>(prog->bpf_func), reinterpret_cast<void*>(func[0]->bpf_func));
    EXPECT_EQ(prog->jited_len, func[0]->jited_len);
    const u32 lens[] = {f1_start, f2_start - f1_start, u32(p.size()) - f2_start};
    for (u32 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(func[i]->jited);
        EXPECT_TRUE(func[i]->is_func);
        EXPECT_EQ(func[i]->len, lens[i]);
        EXPECT_EQ(func[i]->aux->func_idx, i);
        EXPECT_EQ(func[i]->aux->stack_depth, three_frames[i].second);
        EXPECT_STREQ(func[i]->aux->name, "F");
        EXPECT_EQ(func[i]->aux->func, func);
        EXPECT_EQ(func[i]->aux->func_cnt, 3u);
        EXPECT_EQ(func[i]->aux->jit_data, nullptr);
        EXPECT_EQ(func[i]->type, prog->type);
        // Functions 1 and 2 are listed now, 0 with the main program later.
        bpf_ksym* k = bpf_ksym_find(reinterpret_cast<orvek::uintptr_t>(func[i]->bpf_func));
        if (i == 0)
            EXPECT_EQ(k, nullptr);
        else
            EXPECT_EQ(k, &func[i]->aux->ksym);
    }
    // Inside the functions the call and the address name the images.
    const bpf_insn* ld = &func[0]->insnsi[0];
    // The second half is the address's sign extension.
    u32 f2_addr = u32(orvek::uintptr_t(func[2]->bpf_func));
    EXPECT_EQ(u32(ld[0].imm), f2_addr);
    EXPECT_EQ(ld[1].imm, s32(f2_addr) >> 31);
    const bpf_insn* call = &func[1]->insnsi[2];
    EXPECT_EQ(call->off, 2);
    EXPECT_EQ(call->imm, s32(orvek::uintptr_t(func[2]->bpf_func) - orvek::uintptr_t(&__bpf_call_base)));
    // The main program reads as it was given, calls naming their callee.
    const bpf_insn* m = prog->insnsi;
    EXPECT_EQ(m[0].imm, s32(f2_start) - 1);
    EXPECT_EQ(m[1].imm, 2);
    EXPECT_EQ(m[0].off, 0);
    EXPECT_EQ(m[5].off, s16(f1_start - 6));
    EXPECT_EQ(m[5].imm, 1);
    EXPECT_EQ(m[f1_start + 2].off, s16(f2_start - f1_start - 3));
    EXPECT_EQ(m[f1_start + 2].imm, 2);
    EXPECT_EQ(t.env.insn_aux_data[5].call_imm, s32(f1_start - 6));
}

TEST(JitSubprogs, TheImagesGiveTheInterpretersResult)
{
    for (bool with_address : {false, true}) {
        SCOPED_TRACE(with_address);
        std::vector<bpf_insn> p = three_functions(with_address);
        // The interpreter takes no function addresses: the same calls
        // without the load.
        u32 want = interpret(three_functions(false));
        EXPECT_EQ(want, 114u);
        subprog_env t(p, three_frames);
        ASSERT_EQ(jit_subprogs(&t.env), 0) << subprogs_test::log_text();
        std::string r = emulate(t.prog());
        ASSERT_EQ(r.find("fault"), std::string::npos) << r;
        EXPECT_EQ(u32(strtoul(r.substr(0, r.find(' ')).c_str(), nullptr, 16)), want) << r;
    }
}

TEST(JitSubprogs, OneFunctionIsLeftToTheWholeProgramCompile)
{
    subprog_env t({I(MOV64_K, 0, 0, 0, 1), I(EXIT)}, {{0, 0}});
    EXPECT_EQ(jit_subprogs(&t.env), 0);
    EXPECT_FALSE(t.prog()->jited);
    EXPECT_EQ(t.prog()->aux->func, nullptr);
}

// After a refusal the program is the interpreter's again: calls relative,
// offsets 0, no JIT asked, nothing compiled kept (the leak checker sees the
// first compilations' images and states freed).
void expect_interpreter_form(subprog_env& t, const std::vector<bpf_insn>& given)
{
    bpf_prog* prog = t.prog();
    EXPECT_FALSE(prog->jited);
    EXPECT_FALSE(prog->jit_requested);
    EXPECT_FALSE(prog->blinding_requested);
    EXPECT_EQ(prog->aux->func, nullptr);
    EXPECT_EQ(prog->aux->func_cnt, 0u);
    for (u32 i = 0; i < prog->len; i++) {
        if (prog->insnsi[i].code != CALL)
            continue;
        EXPECT_EQ(prog->insnsi[i].off, 0) << i;
        EXPECT_EQ(prog->insnsi[i].imm, given[i].imm) << i;
    }
}

TEST(JitSubprogs, AFunctionTheJitRefusesLeavesTheProgramToTheInterpreter)
{
    // The last function uses a register past the auxiliary one: the
    // first two are compiled before it fails.
    std::vector<bpf_insn> p = three_functions(false);
    p[f2_start + 2] = I(MOV64_K, 12, 0, 0, 1);
    subprog_env t(p, three_frames);
    EXPECT_EQ(jit_subprogs(&t.env), -ENOTSUPP);
    EXPECT_EQ(subprogs_test::log_text(), "");
    expect_interpreter_form(t, p);
    // The call fix-up then prepares the calls for the interpreter.
    t.env.prog->jit_requested = 0;
    EXPECT_EQ(fixup_call_args(&t.env), 0);
}

TEST(JitSubprogs, AnImageMovedByTheExtraPassIsRefused)
{
    for (int moved : {0, 2}) {
        SCOPED_TRACE(moved);
        std::vector<bpf_insn> p = three_functions(false);
        subprog_env t(p, three_frames);
        subprogs_test::move_on_extra_pass = moved;
        int err = jit_subprogs(&t.env);
        subprogs_test::move_on_extra_pass = -1;
        EXPECT_EQ(err, -524);
        EXPECT_EQ(subprogs_test::log_text(), "JIT doesn't support bpf-to-bpf calls\n");
        expect_interpreter_form(t, p);
    }
}

TEST(JitSubprogs, ACallIntoTheMiddleOfAFunctionIsAVerifierBug)
{
    std::vector<bpf_insn> p = three_functions(false);
    p[f1_start + 2].imm += 1;
    subprog_env t(p, three_frames);
    EXPECT_EQ(jit_subprogs(&t.env), -EFAULT);
    EXPECT_FALSE(t.prog()->jited);
    EXPECT_EQ(t.prog()->aux->func, nullptr);
}

// The inlined bpf_loop, run by the interpreter: the number of rounds the
// callback asked for, and the helper's -E2BIG (all 64 bits) for too many.
TEST(InlinedLoop, GivesTheHelpersResults)
{
    struct row {
        s32 count;
        s32 stop;  // the callback's result
        bool high; // return the result's upper half
        u32 want;
    } rows[] = {
        {0, 0, false, 0}, {1, 0, false, 1}, {3, 0, false, 3}, {3, 1, false, 1},
        {8388608, 1, false, 1}, {8388609, 0, false, u32(-E2BIG)}, {8388609, 0, true, 0xffffffffu},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.count);
        std::vector<bpf_insn> p = {
            I(MOV64_K, 1, 0, 0, r.count), I(MOV64_K, 2, 0, 0, 0), I(MOV64_K, 3, 0, 0, 0), I(MOV64_K, 4, 0, 0, 0),
            I(CALL, 0, 0, 0, BPF_FUNC_loop), r.high ? I(0x77, 0, 0, 0, 32) : I(MOV64_X, 0, 0), I(EXIT),
            I(MOV64_K, 0, 0, 0, r.stop), I(EXIT),
        };
        subprog_env t(p, {{0, 24}, {7, 0}}, false);
        u32 cnt = 0;
        bpf_prog* np = inline_bpf_loop(&t.env, 4, -24, 1, &cnt);
        ASSERT_NE(np, nullptr);
        t.env.prog = np;
        EXPECT_EQ(cnt, 19u);
        EXPECT_EQ(t.env.subprog_info[1].start, 25u);
        ASSERT_EQ(fixup_call_args(&t.env), 0) << subprogs_test::log_text();
        np->bpf_func = bpf_interpreter_entry(24);
        EXPECT_EQ(np->bpf_func(nullptr, np->insnsi), r.want);
    }
}

}  // namespace
