// The 32-bit PowerPC JIT over arbitrary instruction arrays: a program it
// compiles has every branch of its code landing inside the code, its code no
// longer than the room sized for it (the rest traps), and every exception
// entry pointing back at a load of the code and at a stub that clears the
// destination and resumes inside the code. The input is the instructions in
// host order; jumps are pointed inside the program and 64-bit loads given a
// plain second slot, as the verifier leaves them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/extable.h>

#include "bpf_jit32.h"
#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {

namespace {

constexpr u32 MAX_INSNS = 512;

struct fuzz_input {
    const u8* data;
    size_t size;
};

[[noreturn]] void fail(const char* what, u32 at)
{
    std::fprintf(stderr, "bpf_jit: %s at %u\n", what, at);
    std::abort();
}

bool is_jump(const bpf_insn& i)
{
    u8 cls = BPF_CLASS(i.code), op = BPF_OP(i.code);
    return (cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_EXIT && op != BPF_CALL;
}

void check_image(const bpf_prog* fp)
{
    auto* code = reinterpret_cast<const u32*>(fp->bpf_func);
    const u32 words = fp->jited_len / 4;
    if (fp->jited_len % 4 || !words)
        fail("code length", fp->jited_len);
    u32 end = words;
    while (end && bpf_jit_read(code, end - 1) == PPC_INST_TRAP)
        end--;
    for (u32 i = 0; i < end; i++) {
        u32 w = bpf_jit_read(code, i);
        s64 target;
        if (w >> 26 == 18 && !(w & 3))
            target = s64(i) * 4 + (s32(w << 6) >> 6);
        else if (w >> 26 == 16 && !(w & 3))
            target = s64(i) * 4 + s16(w & 0xfffc);
        else
            continue;
        if (target < 0 || target >= s64(end) * 4 || target & 3)
            fail("a branch leaves the code", i);
    }
    const u32 n = fp->aux->num_exentries;
    if (!n)
        return;
    auto* table = reinterpret_cast<const ex_table_entry*>(fp->aux->extable);
    const u32 code_addr = ppc_addr(code);
    const u32 stubs = ppc_addr(table) - 12 * n;
    if (stubs != code_addr + fp->jited_len)
        fail("the stubs do not follow the code", 0);
    for (u32 k = 0; k < n; k++) {
        u32 insn = ppc_addr(&table[k].insn) + u32(table[k].insn);
        u32 fixup = ppc_addr(&table[k].fixup) + u32(table[k].fixup);
        if (insn < code_addr || insn >= code_addr + end * 4 || (insn - code_addr) % 4)
            fail("an entry's instruction is outside the code", k);
        u32 op = bpf_jit_read(code, (insn - code_addr) / 4) >> 26;
        if (op != 32 && op != 34 && op != 40)
            fail("an entry's instruction is no load", k);
        if (fixup != stubs + 12 * k)
            fail("an entry's stub is misplaced", k);
        auto* stub = reinterpret_cast<const u32*>(uintptr_t(fixup));
        u32 b = bpf_jit_read(stub, 2);
        u32 back = fixup + 8 + u32(s32(b << 6) >> 6);
        if (b >> 26 != 18 || back <= insn || back > code_addr + end * 4)
            fail("an entry's stub does not resume after its load", k);
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u32 n = u32(in->size / sizeof(bpf_insn));
    if (!n || n > MAX_INSNS)
        return;
    bool zext = in->data[0] & 1;
    std::vector<bpf_insn> p(n);
    std::memcpy(p.data(), in->data, n * sizeof(bpf_insn));
    u32 probes = 0;
    for (u32 i = 0; i < n; i++) {
        if (p[i].code == (BPF_LD | BPF_IMM | BPF_DW)) {
            if (i + 1 >= n) {
                p[i].code = BPF_ALU64 | BPF_MOV | BPF_K;
                continue;
            }
            s32 hi = p[i + 1].imm;
            p[i + 1] = bpf_insn{};
            p[i + 1].imm = hi;
            // A subprogram's address names an instruction of the program.
            if (p[i].src_reg == BPF_PSEUDO_FUNC)
                p[i].imm = s32(u32(p[i].imm) % n) - s32(i) - 1;
            i++;
            continue;
        }
        if (p[i].code == 0)
            p[i].code = BPF_ALU64 | BPF_ADD | BPF_K;
        // Subprogram calls need the verifier's function table; a helper
        // call's target is near the call base, as the verifier's are.
        if (BPF_CLASS(p[i].code) == BPF_JMP && BPF_OP(p[i].code) == BPF_CALL) {
            p[i].src_reg = 0;
            p[i].imm = s32(u32(p[i].imm) % 0x10000) & ~3;
        }
        if (is_jump(p[i])) {
            // The long JMP32 jump's target is in imm.
            if (BPF_CLASS(p[i].code) == BPF_JMP32 && BPF_OP(p[i].code) == BPF_JA)
                p[i].imm = s32(u32(p[i].imm) % n) - s32(i) - 1;
            else
                p[i].off = s16(s32(u32(u16(p[i].off)) % n) - s32(i) - 1);
        }
        if (BPF_CLASS(p[i].code) == BPF_LDX && BPF_MODE(p[i].code) == BPF_PROBE_MEM)
            probes++;
    }
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(n)), gfp_t{});
    if (!fp)
        return;
    fp->len = n;
    std::memcpy(fp->insnsi, p.data(), n * sizeof(bpf_insn));
    fp->jit_requested = 1;
    fp->blinding_requested = (in->data[0] & 2) != 0;
    fp->aux->verifier_zext = zext;
    fp->aux->stack_depth = 512;
    fp->aux->num_exentries = probes;
    fp = bpf_int_jit_compile(fp);
    if (fp->jited)
        check_image(fp);
    bpf_jit_free(fp);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot([](void*) {});
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
