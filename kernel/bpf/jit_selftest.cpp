// The boot option "bpf_jit_selftest" runs the BPF engine cases on the
// running board and reports a TAP stream on the console (a plan, then
// "ok N - ..." or "not ok N - ..." per class) for the boot harness. The
// cases are those tools/gen-bpf-interp-cases made with the reference
// evaluator for this board's byte order when building: edge operands of
// every operation, random programs and clang objects. Each runs in the
// interpreter and as a blinded copy; a class passes when every case gives
// the evaluator's R0 and context bytes. Then a few programs are loaded
// with bpf_jit_enable at 2, so their compiled code is dumped to the log.
// Last, an interpreted program's record and packs must refuse kernel
// writes and still run.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/moduleloader.h>
#include <orvek/vmalloc.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "engine_cases.h"

namespace orvek::bpf_engine_cases {

case_table selftest_cases() { return {bpf_interp_cases, sizeof bpf_interp_cases / sizeof bpf_interp_cases[0]}; }

}  // namespace orvek::bpf_engine_cases

namespace orvek {

namespace {

using namespace bpf_engine_cases;

bool bpf_selftest_requested;

__init int bpf_selftest_setup(char*)
{
    bpf_selftest_requested = true;
    return 1;
}
__setup("bpf_jit_selftest", bpf_selftest_setup);

// Whether the JIT refuses an instruction of the program: 64-bit division by
// a register or by a constant not a power of two, signed division, sign
// extension, the unconditional byte swap, the long JMP32 jump and 64-bit
// atomics.
bool jit_refuses(const bpf_prog* fp)
{
    for (u32 i = 0; i < fp->len; i++) {
        const bpf_insn* insn = &fp->insnsi[i];
        u8 code = insn->code, cls = BPF_CLASS(code), op = BPF_OP(code);
        if (code == (BPF_LD | BPF_IMM | BPF_DW)) {
            i++;
            continue;
        }
        if ((cls == BPF_ALU || cls == BPF_ALU64) && (op == BPF_DIV || op == BPF_MOD || op == BPF_MOV) && insn->off)
            return true;
        if (cls == BPF_ALU64 && (op == BPF_DIV || op == BPF_MOD)) {
            if (BPF_SRC(code) == BPF_X)
                return true;
            u32 mag = insn->imm < 0 ? 0u - u32(insn->imm) : u32(insn->imm);
            if (!mag || (mag & (mag - 1)))
                return true;
        }
        if (cls == BPF_LDX && (BPF_MODE(code) == BPF_MEMSX || BPF_MODE(code) == BPF_PROBE_MEMSX))
            return true;
        if (code == (BPF_ALU64 | BPF_END) || code == (BPF_JMP32 | BPF_JA) ||
            code == (BPF_STX | BPF_ATOMIC | BPF_DW))
            return true;
    }
    return false;
}

// How a case runs: in the interpreter, as a blinded copy, or compiled.
enum class engine { interpreter, blinded, jit };

// Whether the case gives the evaluator's answer (a case the JIT refuses
// must hold an instruction it refuses).
bool run_case(const bpf_interp_case& c, engine how)
{
    bpf_prog* fp = case_prog(c, how == engine::blinded, how == engine::jit);
    if (!fp)
        return false;
    bpf_func_t run = bpf_interpreter_entry(512);
    if (how == engine::jit) {
        fp->jit_requested = 1;
        fp->aux->stack_depth = 512;
        // The verifier's count of fault-tolerant loads, for their table.
        for (u32 i = 0; i < fp->len; i++)
            fp->aux->num_exentries += bpf_jit_exentries_of(&fp->insnsi[i]);
        fp = bpf_int_jit_compile(fp);
        if (!fp->jited) {
            bool expected = jit_refuses(fp);
            if (!expected)
                pr_info("bpf_jit_selftest: %s: not compiled\n", c.name);
            __bpf_prog_free(fp);
            return expected;
        }
        run = fp->bpf_func;
    }
    alignas(8) u8 ctx[BPF_INTERP_CTX];
    memcpy(ctx, c.ctx_in, sizeof(ctx));
    unsigned int ret = run(ctx, fp->insnsi);
    // A helper call leaves R1 - R5 unknown, as the verifier has them: the
    // interpreter keeps them, compiled code does not. Their slots of the
    // cases' results (R2 - R5 at 8 .. 39) are not compared then.
    bool calls = false;
    for (u32 i = 0; how == engine::jit && i < fp->len; i++)
        calls |= fp->insnsi[i].code == (BPF_JMP | BPF_CALL);
    bool ok = ret == u32(c.r0);
    if (calls)
        ok = ok && !memcmp(ctx, c.ctx_out, 8) && !memcmp(ctx + 40, c.ctx_out + 40, sizeof(ctx) - 40);
    else
        ok = ok && !memcmp(ctx, c.ctx_out, sizeof(ctx));
    if (!ok)
        pr_info("bpf_jit_selftest: %s%s: wrong answer\n", c.name,
                how == engine::blinded ? " (blinded)" : how == engine::jit ? " (compiled)" : "");
    if (fp->jited)
        bpf_jit_free(fp);
    else
        __bpf_prog_free(fp);
    return ok;
}

struct selftest_class {
    const char* what;
    bool (*member)(const char* name);
};

const selftest_class classes[] = {
    {"64-bit and 32-bit arithmetic, shifts by register, byte swaps and sign extension", bpf_case_is_alu},
    {"division and modulo, signed and unsigned, zero divisors as the guard leaves them", bpf_case_is_division},
    {"memory, sign-extending and probe loads, and atomics", bpf_case_is_memory},
    {"conditional jumps on 64-bit and 32-bit registers, long jumps and loops", bpf_case_is_jump},
    {"helper calls", bpf_case_is_call},
    {"random programs", [](const char* n) { return bpf_case_starts(n, "random"); }},
    {"clang-19 objects", [](const char* n) { return strstr(n, ".o ") != nullptr; }},
};

bool run_class(const selftest_class& k, engine how)
{
    bool ok = true;
    unsigned int n = 0;
    for (const bpf_interp_case& c : bpf_interp_cases) {
        if (!k.member(c.name))
            continue;
        n++;
        ok = run_case(c, how) && ok;
    }
    return ok && n;
}

// An empty program array of one slot, or null.
bpf_array_map* one_slot_array()
{
    auto* array = static_cast<bpf_array_map*>(kzalloc(sizeof(bpf_array_map) + sizeof(void*), GFP_KERNEL));
    if (array)
        array->map.max_entries = 1;
    return array;
}

// count = *ctx + 1; *ctx = count; tail call array[0]; return count: the
// program and its one-slot array (the caller fills the slot). Null when
// either could not be had.
bpf_prog* tail_call_program(bpf_array_map** out)
{
    bpf_array_map* array = one_slot_array();
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(10)), gfp_t{});
    if (!array || !fp) {
        kfree(array);
        if (fp)
            __bpf_prog_free(fp);
        return nullptr;
    }
    u32 addr = u32(reinterpret_cast<uintptr_t>(array));
    const bpf_insn tail[] = {
        {BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0},
        {BPF_LDX | BPF_MEM | BPF_DW, 7, 6, 0, 0},
        {BPF_ALU64 | BPF_ADD | BPF_K, 7, 0, 0, 1},
        {BPF_STX | BPF_MEM | BPF_DW, 6, 7, 0, 0},
        {BPF_LD | BPF_IMM | BPF_DW, 2, 0, 0, s32(addr)},
        {0, 0, 0, 0, 0},
        {BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0},
        {BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0},
        {BPF_LDX | BPF_MEM | BPF_DW, 0, 6, 0, 0},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    fp->len = 10;
    memcpy(fp->insnsi, tail, sizeof(tail));
    *out = array;
    return fp;
}

// A five-argument subprogram in its own frame, and a tail call into
// itself through a program array until the 34th falls through.
bool calls_and_tail_calls()
{
    bpf_insn sub[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 6, 0, 0, 7},
        {BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 11},
        {BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 1},
        {BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 2},
        {BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 3},
        {BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 4},
        {BPF_ALU64 | BPF_MOV | BPF_K, 5, 0, 0, 5},
        {BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 4},
        {BPF_ALU64 | BPF_ADD | BPF_X, 0, 6, 0, 0},
        {BPF_LDX | BPF_MEM | BPF_DW, 1, 10, -8, 0},
        {BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
        {BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 99},
        {BPF_ALU64 | BPF_MOV | BPF_X, 0, 1, 0, 0},
        {BPF_ALU64 | BPF_MUL | BPF_K, 5, 0, 0, 5},
        {BPF_ALU64 | BPF_ADD | BPF_X, 0, 5, 0, 0},
        {BPF_ALU64 | BPF_ADD | BPF_X, 0, 4, 0, 0},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    bpf_patch_call_args(&sub[7], 64);
    bool ok = bpf_interpreter_entry(16)(nullptr, sub) == 1 + 25 + 4 + 7 + 11;
    if (!ok)
        pr_info("bpf_jit_selftest: the subprogram call: wrong answer\n");

    // The tail calls, in the interpreter.
    bpf_array_map* array;
    bpf_prog* fp = tail_call_program(&array);
    if (!fp)
        return false;
    array->ptrs[0] = fp;
    u64 count = 0;
    bool tail_ok = bpf_interpreter_entry(512)(&count, fp->insnsi) == 34 && count == 34;
    if (!tail_ok)
        pr_info("bpf_jit_selftest: the tail calls: %llu runs\n", static_cast<unsigned long long>(count));
    __bpf_prog_free(fp);
    kfree(array);
    return ok && tail_ok;
}

// The tail-call program of calls_and_tail_calls, compiled.
bool jit_tail_calls()
{
    bpf_array_map* array;
    bpf_prog* fp = tail_call_program(&array);
    if (!fp)
        return false;
    fp->jit_requested = 1;
    fp = bpf_int_jit_compile(fp);
    bool ok = fp->jited;
    if (ok) {
        array->ptrs[0] = fp;
        u64 count = 0;
        ok = fp->bpf_func(&count, fp->insnsi) == 34 && count == 34;
        if (!ok)
            pr_info("bpf_jit_selftest: the compiled tail calls: %llu runs\n", static_cast<unsigned long long>(count));
        bpf_jit_free(fp);
    } else {
        pr_info("bpf_jit_selftest: the tail-call program was not compiled\n");
        __bpf_prog_free(fp);
    }
    kfree(array);
    return ok;
}

// A program loaded as the loader loads one, with bpf_jit_enable at 2: its
// compilation logs the two passes and a dump of the code, which the boot
// test disassembles (tests/boot/bpf-jit-dump-check), after a line naming
// the program. Its answer on ctx, or ~0 when it did not compile.
unsigned int dumped_run(const char* name, const bpf_insn* insns, u32 len, u32 stack_depth, void* ctx)
{
    // The knob is read when the record is made and again as the JIT runs.
    int saved = bpf_jit_enable;
    bpf_jit_enable = 2;
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(len)), gfp_t{});
    if (!fp) {
        bpf_jit_enable = saved;
        return ~0u;
    }
    fp->len = len;
    memcpy(fp->insnsi, insns, size_t(len) * sizeof(bpf_insn));
    fp->aux->stack_depth = stack_depth;
    pr_info("bpf_jit_selftest: dump of %s\n", name);
    int err = 0;
    fp = bpf_prog_select_runtime(fp, &err);
    bpf_jit_enable = saved;
    unsigned int ret = ~0u;
    if (!err && fp->jited)
        ret = fp->bpf_func(ctx, fp->insnsi);
    else
        pr_info("bpf_jit_selftest: %s: not compiled (%d)\n", name, err);
    if (fp->jited)
        bpf_jit_free(fp);
    else
        __bpf_prog_free(fp);
    return ret;
}

// The frames the dumps show: none, a stack of one byte, a helper call, and
// a tail call (into an empty array, so it falls through).
bool dumped_frames()
{
    const bpf_insn no_frame[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    const bpf_insn stack_byte[] = {
        {BPF_ST | BPF_MEM | BPF_B, 10, 0, -1, 7},
        {BPF_LDX | BPF_MEM | BPF_B, 0, 10, -1, 0},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    const bpf_insn call[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 1},
        {BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 2},
        {BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 3},
        {BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 4},
        {BPF_ALU64 | BPF_MOV | BPF_K, 5, 0, 0, 9},
        {BPF_JMP | BPF_CALL, 0, 0, 0, call_imm(reinterpret_cast<const void*>(&selftest_helper_1))},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    bpf_array_map* array = one_slot_array();
    if (!array)
        return false;
    u32 addr = u32(reinterpret_cast<uintptr_t>(array));
    const bpf_insn tail[] = {
        {BPF_LD | BPF_IMM | BPF_DW, 2, 0, 0, s32(addr)},
        {0, 0, 0, 0, 0},
        {BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0},
        {BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0},
        {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 5},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    bool ok = dumped_run("no frame", no_frame, 2, 0, nullptr) == 1;
    ok = dumped_run("a one-byte stack", stack_byte, 3, 1, nullptr) == 7 && ok;
    ok = dumped_run("a helper call", call, 7, 0, nullptr) == u32(selftest_helper_1(1, 2, 3, 4, 9)) && ok;
    ok = dumped_run("a tail call", tail, 6, 0, nullptr) == 5 && ok;
    kfree(array);
    return ok;
}

// Fills an area with blr, so that any of its words returns at once when
// called.
void fill_with_blr(void* area, unsigned int size)
{
    auto* word = static_cast<u32*>(area);
    for (unsigned int i = 0; i < size / 4; i++)
        word[i] = 0x4e800020;
}

// Whether a fault-tolerant kernel write at p (of the word already there)
// goes through.
bool kernel_write_ok(void* p)
{
    u32 word;
    memcpy(&word, p, sizeof word);
    return copy_to_kernel_nofault(p, &word, sizeof word) == 0;
}

// Whether memory of size bytes allocated now, after a read-only area of
// that size was freed, takes a kernel write.
bool writable_after_free(unsigned long size, const char* what)
{
    void* again = vzalloc(size);
    bool ok = again && kernel_write_ok(again);
    if (!ok)
        pr_info("bpf_jit_selftest: memory allocated after %s was freed is not writable\n", what);
    vfree(again);
    return ok;
}

// An interpreted program (bpf_jit_enable at 0 when its record was made):
// from the end of selection its record refuses kernel writes, header and
// instructions alike, and it still runs; its area is marked to have the
// permissions reset, and a record made after it is freed is writable.
bool read_only_interpreted_program()
{
    const bpf_insn insns[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 42},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    int saved = bpf_jit_enable;
    bpf_jit_enable = 0;
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(2)), gfp_t{});
    bpf_jit_enable = saved;
    if (!fp)
        return false;
    fp->len = 2;
    memcpy(fp->insnsi, insns, sizeof(insns));
    int err = 0;
    fp = bpf_prog_select_runtime(fp, &err);
    bool ok = !err && !fp->jited;
    if (ok && (kernel_write_ok(&fp->insnsi[0]) || kernel_write_ok(&fp->len))) {
        pr_info("bpf_jit_selftest: an interpreted program's record took a kernel write\n");
        ok = false;
    }
    if (ok && fp->bpf_func(nullptr, fp->insnsi) != 42) {
        pr_info("bpf_jit_selftest: the read-only interpreted program: wrong answer\n");
        ok = false;
    }
    vm_struct* area = find_vm_area(fp);
    ok = ok && area && (area->flags & AREA_FLUSH_RESET_PERMS);
    unsigned long size = fp->pages * 4096ul;
    __bpf_prog_free(fp);
    return writable_after_free(size, "an interpreted program's record") && ok;
}

// A chunk of a pack and a request above a pack's size refuse kernel writes
// and run as code (filled with blr, each is called); the large one is
// freed and its pages come back writable. The chunk stays: freeing it
// reports the one-time warning of the missing text invalidation.
bool read_only_packs()
{
    auto* chunk = static_cast<u32*>(bpf_prog_pack_alloc(64, fill_with_blr));
    constexpr u32 BIG = (2u << 20) + 4096;
    auto* big = static_cast<bpf_binary_header*>(bpf_prog_pack_alloc(BIG, fill_with_blr));
    bool ok = chunk && big;
    u32* const codes[] = {chunk, reinterpret_cast<u32*>(big)};
    for (u32* code : codes) {
        if (!ok)
            break;
        if (kernel_write_ok(code) || kernel_write_ok(code + 15)) {
            pr_info("bpf_jit_selftest: a pack took a kernel write\n");
            ok = false;
        } else if (code[1] == 0x4e800020) {
            unsigned long start = reinterpret_cast<unsigned long>(code);
            module_flush_icache(start, start + 64);
            reinterpret_cast<void (*)()>(code + 1)();
        } else {
            pr_info("bpf_jit_selftest: a pack does not hold its fill\n");
            ok = false;
        }
    }
    if (big) {
        // The size the free reads, through the page's writable linear-map
        // alias as a text copy would write it.
        auto* alias = static_cast<bpf_binary_header*>(page_address(vmalloc_to_page(big)));
        alias->size = BIG;
        bpf_prog_pack_free(big);
        ok = writable_after_free(BIG, "a request above 2 MiB") && ok;
    }
    return ok;
}

int bpf_selftest_reported;

void bpf_selftest_report(bool ok, const char* what)
{
    bpf_selftest_reported++;
    if (ok)
        pr_info("ok %d - bpf_jit_selftest: %s\n", bpf_selftest_reported, what);
    else
        pr_err("not ok %d - bpf_jit_selftest: %s\n", bpf_selftest_reported, what);
}

void bpf_selftest()
{
    constexpr int nclasses = int(sizeof(classes) / sizeof(classes[0]));
    pr_info("1..%d\n", nclasses + 6);
    for (const selftest_class& k : classes)
        bpf_selftest_report(run_class(k, engine::interpreter), k.what);
    bpf_selftest_report(calls_and_tail_calls(), "a five-argument subprogram and tail calls through an array");
    bool blinded = true;
    for (const selftest_class& k : classes)
        blinded = run_class(k, engine::blinded) && blinded;
    bpf_selftest_report(blinded, "blinded copies give the same answers");
    bool compiled = true;
    for (const selftest_class& k : classes)
        compiled = run_class(k, engine::jit) && compiled;
    bpf_selftest_report(compiled, "compiled programs give the same answers");
    bpf_selftest_report(jit_tail_calls(), "compiled tail calls through an array stop after 33");
    bpf_selftest_report(dumped_frames(), "at bpf_jit_enable 2 the compilations are dumped");
    bool ro = read_only_interpreted_program();
    ro = read_only_packs() && ro;
    bpf_selftest_report(ro, "an interpreted program's record and packs refuse kernel writes and still run");
}

__init int bpf_selftest_init()
{
    if (bpf_selftest_requested)
        bpf_selftest();
    return 0;
}
late_initcall(bpf_selftest_init);

}  // namespace

}  // namespace orvek
