// The boot option "bpf_jit_bench" measures the two BPF engines on the
// running board, in the same run, and prints the figures; it checks nothing
// about them. The programs are the engine self-test's cases
// (tools/gen-bpf-interp-cases), in four mixes by class (arithmetic,
// branches, memory, helper calls) and the checksum loop clang compiled;
// the generator's evaluator counted the instructions each executes. A
// mix's figure is BPF instructions per guest second, for the interpreter
// and for the compiled code on the same programs: only the cases the JIT
// compiles are taken, and both engines run the same records (the
// self-test's form with R0 and R2 - R9 zeroed first). Then what compiling
// costs: guest time per program and per BPF instruction. Under a
// deterministic instruction count (one guest instruction per guest
// nanosecond) the nanoseconds are guest instructions. Each figure is the
// least of several runs, so a tick that lands in one run does not count.
#include <orvek/bpf_jit.h>
#include <orvek/init.h>
#include <orvek/math64.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "engine_cases.h"

namespace orvek {

namespace {

using namespace bpf_engine_cases;

bool bpf_bench_requested;

__init int bpf_bench_setup(char*)
{
    bpf_bench_requested = true;
    return 1;
}
__setup("bpf_jit_bench", bpf_bench_setup);

constexpr int bench_runs = 5;
constexpr u32 bench_rounds = 100;
constexpr unsigned int bench_max_progs = 512;

struct bench_mix {
    const char* what;
    bool (*member)(const char* name);
};

const bench_mix mixes[] = {
    {"ALU mix", bpf_case_is_alu},
    {"branch mix", bpf_case_is_jump},
    {"memory mix", bpf_case_is_memory},
    {"call mix", bpf_case_is_call},
    {"clang checksum loop", [](const char* n) { return strstr(n, ".o tc/checksum") != nullptr; }},
};

// One case in both engines: the interpreted record and the compiled one.
struct bench_prog {
    bpf_prog* interp;
    bpf_prog* jited;
    u32 steps;
};

// The least guest time of bench_runs runs of bench_rounds rounds over the
// programs, each run in one engine.
u64 least_ns(const bench_prog* progs, unsigned int n, bool jit, void* ctx)
{
    u64 best = ~0ull;
    for (int r = 0; r < bench_runs; r++) {
        u64 t0 = ktime_get_ns();
        for (u32 k = 0; k < bench_rounds; k++)
            for (unsigned int i = 0; i < n; i++) {
                const bpf_prog* fp = jit ? progs[i].jited : progs[i].interp;
                unsigned int ret = fp->bpf_func(ctx, fp->insnsi);
                __asm__ __volatile__("" ::"r"(ret) : "memory");
            }
        u64 t = ktime_get_ns() - t0;
        if (t < best)
            best = t;
    }
    return best;
}

// Instructions per second, and hundredths of a nanosecond per instruction.
void print_rate(const char* what, const char* engine, u64 insns, u64 ns)
{
    if (!ns)
        ns = 1;
    u64 rate = div64_u64(insns * 1000000000ull, ns);
    u64 centi = div64_u64(ns * 100, insns ? insns : 1);
    pr_info("bpf_jit_bench: %s, %s: %llu instructions per guest second, %llu.%02llu ns each\n", what, engine,
            static_cast<unsigned long long>(rate), static_cast<unsigned long long>(centi / 100),
            static_cast<unsigned long long>(centi % 100));
}

void free_progs(bench_prog* progs, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        __bpf_prog_free(progs[i].interp);
        bpf_jit_free(progs[i].jited);
    }
}

// A case's record as the JIT takes it (the self-test's form), or none.
bpf_prog* bench_record(const bpf_interp_case& c)
{
    bpf_prog* fp = case_prog(c, false, true);
    if (!fp)
        return nullptr;
    fp->jit_requested = 1;
    fp->aux->stack_depth = 512;
    // The verifier's count of fault-tolerant loads, for their table.
    for (u32 i = 0; i < fp->len; i++)
        fp->aux->num_exentries += bpf_jit_exentries_of(&fp->insnsi[i]);
    return fp;
}

// A case as a compiled record, or none when the JIT refuses it.
bpf_prog* bench_compile(const bpf_interp_case& c)
{
    bpf_prog* fp = bench_record(c);
    if (!fp)
        return nullptr;
    fp = bpf_int_jit_compile(fp);
    if (!fp->jited) {
        __bpf_prog_free(fp);
        return nullptr;
    }
    return fp;
}

// The programs of a mix that both engines run with the same answer.
unsigned int bench_setup(const bench_mix& m, bench_prog* progs, unsigned int* total, void* ctx)
{
    unsigned int n = 0;
    *total = 0;
    for (const bpf_interp_case& c : selftest_cases()) {
        if (!m.member(c.name) || n == bench_max_progs)
            continue;
        ++*total;
        bpf_prog* jited = bench_compile(c);
        bpf_prog* interp = jited ? case_prog(c, false, true) : nullptr;
        if (!interp) {
            if (jited)
                bpf_jit_free(jited);
            continue;
        }
        // Runs leave the context's inputs alone, so every run executes the
        // evaluator's count of instructions.
        interp->bpf_func = bpf_interpreter_entry(512);
        memcpy(ctx, c.ctx_in, BPF_INTERP_CTX);
        unsigned int a = interp->bpf_func(ctx, interp->insnsi);
        unsigned int b = jited->bpf_func(ctx, jited->insnsi);
        if (a != u32(c.r0) || b != u32(c.r0)) {
            pr_info("bpf_jit_bench: %s: the engines disagree, left out\n", c.name);
            __bpf_prog_free(interp);
            bpf_jit_free(jited);
            continue;
        }
        progs[n++] = {interp, jited, c.steps + ZEROED};
    }
    return n;
}

// Guest time of compiling every program of the mix once, least of the runs,
// and the BPF instructions compiled.
u64 compile_ns(const bench_mix& m, u64* insns, unsigned int* count)
{
    u64 best = ~0ull;
    for (int r = 0; r < bench_runs; r++) {
        u64 t = 0;
        *insns = 0;
        *count = 0;
        for (const bpf_interp_case& c : selftest_cases()) {
            if (!m.member(c.name))
                continue;
            bpf_prog* fp = bench_record(c);
            if (!fp)
                continue;
            u32 len = fp->len;
            u64 t0 = ktime_get_ns();
            fp = bpf_int_jit_compile(fp);
            u64 dt = ktime_get_ns() - t0;
            if (fp->jited) {
                t += dt;
                *insns += len;
                ++*count;
                bpf_jit_free(fp);
            } else {
                __bpf_prog_free(fp);
            }
        }
        if (t < best)
            best = t;
    }
    return best;
}

void bench_mix_run(const bench_mix& m, bench_prog* progs, u8* ctx)
{
    unsigned int total;
    unsigned int n = bench_setup(m, progs, &total, ctx);
    if (!n) {
        pr_info("bpf_jit_bench: %s: none of %u programs compiled\n", m.what, total);
        return;
    }
    u64 steps = 0;
    for (unsigned int i = 0; i < n; i++)
        steps += progs[i].steps;
    pr_info("bpf_jit_bench: %s: %u of %u programs compiled, %llu instructions a round\n", m.what, n, total,
            static_cast<unsigned long long>(steps));
    u64 interp = least_ns(progs, n, false, ctx);
    u64 jit = least_ns(progs, n, true, ctx);
    print_rate(m.what, "interpreter", steps * bench_rounds, interp);
    print_rate(m.what, "JIT", steps * bench_rounds, jit);
    u64 centi = div64_u64(interp * 100, jit ? jit : 1);
    pr_info("bpf_jit_bench: %s: the JIT runs %llu.%02llu times as fast\n", m.what,
            static_cast<unsigned long long>(centi / 100), static_cast<unsigned long long>(centi % 100));
    free_progs(progs, n);

    u64 insns;
    unsigned int count;
    u64 ns = compile_ns(m, &insns, &count);
    if (count)
        pr_info("bpf_jit_bench: %s, compiling: %llu ns per program, %llu ns per instruction\n", m.what,
                static_cast<unsigned long long>(div64_u64(ns, count)),
                static_cast<unsigned long long>(div64_u64(ns, insns ? insns : 1)));
}

void bpf_bench()
{
    auto* progs = static_cast<bench_prog*>(kcalloc(bench_max_progs, sizeof(bench_prog), GFP_KERNEL));
    auto* ctx = static_cast<u8*>(kmalloc(BPF_INTERP_CTX, GFP_KERNEL));
    if (!progs || !ctx) {
        pr_info("bpf_jit_bench: no memory\n");
    } else {
        for (const bench_mix& m : mixes)
            bench_mix_run(m, progs, ctx);
        pr_info("bpf_jit_bench: done\n");
    }
    kfree(ctx);
    kfree(progs);
}

__init int bpf_bench_init()
{
    if (bpf_bench_requested)
        bpf_bench();
    return 0;
}
late_initcall(bpf_bench_init);

}  // namespace

}  // namespace orvek
