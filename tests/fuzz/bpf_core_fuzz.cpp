// CO-RE relocations on fuzzed records and access strings: the input picks
// a window of the CO-RE tests' clang programs (tests/unit/kernel/bpf/progs/
// core_local.c, the "socket" section), gives relocation records for it and
// strings appended to the program's BTF (so access strings may be the
// compiler's or the input's), and says whether the CO-RE tests' kernel
// types (core_kern.c) are installed as the kernel's BTF. The BTF is loaded
// as bpf() loads it; each record that names an instruction of the window
// is applied as the program load applies it. Input layout (little-endian,
// the machine's order; the seeds, made by make-bpf-core-seeds, are the
// programs with their compiler's records):
//
//   u16 first instruction, u16 count; u8 flags (1: no kernel BTF, 2: a
//   log); u8 record count (at most 32); 16-byte records (insn_off from the
//   window's start, type_id, access_str_off, kind); the rest: strings.
//
// A relocation may change only the instruction it names (and the second
// half of a 64-bit load); without kernel BTF every relocation but a local
// type id fails; a local type id that applies leaves the type's id in the
// instruction. Memory stays flat (fuzz_support.h): the candidate caches
// are bounded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/slab.h>
#include <orvek/task_work.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include ORVEK_BPF_CORE_KERN_H
#include ORVEK_BPF_CORE_LOCAL_H

namespace orvek {
namespace {

constexpr u32 MAX_RECORDS = 32;
constexpr size_t MAX_STRINGS = 4096;
constexpr size_t HEAD = 6;

struct fuzz_input {
    const u8* data;
    size_t size;
};

[[noreturn]] void fail(const char* what, u32 rec)
{
    std::fprintf(stderr, "bpf_core: %s (record %u)\n", what, rec);
    std::abort();
}

u32 get32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

u16 get16(const u8* p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

// The kernel's BTF of the tests, loaded at the first input and kept.
struct btf* kern_btf;

struct btf* load_btf(const void* blob, u32 size, int* fd)
{
    bpf_attr a{};
    a.btf_load.btf = reinterpret_cast<uintptr_t>(blob);
    a.btf_load.btf_size = size;
    *fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
    if (*fd < 0)
        return nullptr;
    struct btf* b = btf_get_by_fd(*fd);
    if (IS_ERR(b))
        fail("descriptor without object", 0);
    return b;
}

// The program's BTF with the input's strings behind its own (and a NUL).
std::vector<u8> local_blob(const u8* strs, size_t n)
{
    std::vector<u8> blob(core_local_btf, core_local_btf + sizeof(core_local_btf));
    u32 str_len = get32(&blob[20]) + u32(n) + 1;
    memcpy(&blob[20], &str_len, 4);
    blob.insert(blob.end(), strs, strs + n);
    blob.push_back(0);
    return blob;
}

bool is_ld_imm64(const bpf_insn& i) { return i.code == (BPF_LD | BPF_IMM | BPF_DW); }

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < HEAD)
        return;
    if (!kern_btf) {
        int fd;
        kern_btf = load_btf(core_kern, sizeof(core_kern), &fd);
        if (!kern_btf)
            fail("the kernel types do not load", 0);
        close_fd(unsigned(fd));
    }
    const u8* d = in->data;
    const u32 total = u32(sizeof(core_local_insns) / sizeof(bpf_insn));
    u32 first = get16(d) % total;
    u32 count = get16(d + 2);
    if (count == 0 || count > total - first)
        count = total - first;
    u8 flags = d[4];
    u32 nrec = d[5] % (MAX_RECORDS + 1);
    if (in->size < HEAD + nrec * sizeof(bpf_core_relo))
        nrec = u32((in->size - HEAD) / sizeof(bpf_core_relo));
    const u8* recs = d + HEAD;
    const u8* strs = recs + nrec * sizeof(bpf_core_relo);
    size_t nstrs = in->size - HEAD - nrec * sizeof(bpf_core_relo);
    if (nstrs > MAX_STRINGS)
        nstrs = MAX_STRINGS;

    std::vector<u8> blob = local_blob(strs, nstrs);
    int btf_fd;
    struct btf* local = load_btf(blob.data(), u32(blob.size()), &btf_fd);
    if (!local)
        return;

    std::vector<bpf_insn> insns(count);
    memcpy(insns.data(), core_local_insns + first * sizeof(bpf_insn), count * sizeof(bpf_insn));
    bool no_kern = flags & 1;
    bpf_set_btf_kestrum(no_kern ? nullptr : kern_btf);
    auto* log = static_cast<bpf_verifier_log*>(kzalloc(sizeof(bpf_verifier_log), GFP_KERNEL));
    if (log)
        log->level = BPF_LOG_LEVEL2;
    bpf_core_ctx ctx = {.log = (flags & 2) ? log : nullptr, .btf = local, .insns_left = 0};

    for (u32 r = 0; r < nrec; r++) {
        bpf_core_relo relo;
        memcpy(&relo, recs + r * sizeof(relo), sizeof(relo));
        // As the program load checks a record before applying it.
        if (relo.insn_off % 8 || relo.insn_off / 8 >= count)
            continue;
        u32 idx = relo.insn_off / 8;
        ctx.insns_left = count - idx;
        std::vector<bpf_insn> before = insns;
        int err = bpf_core_apply(&ctx, &relo, int(r), &insns[idx]);
        u32 last = idx + (is_ld_imm64(before[idx]) && idx + 1 < count ? 1 : 0);
        for (u32 i = 0; i < count; i++)
            if ((i < idx || i > last) && memcmp(&insns[i], &before[i], sizeof(bpf_insn)))
                fail("an instruction other than the relocated one changed", r);
        if (no_kern && relo.kind != BPF_CORE_TYPE_ID_LOCAL && !err)
            fail("a relocation applied without kernel BTF", r);
        if (err || relo.kind != BPF_CORE_TYPE_ID_LOCAL)
            continue;
        const bpf_insn& p = insns[idx];
        u8 cls = BPF_CLASS(p.code);
        if ((cls == BPF_ALU || cls == BPF_ALU64 || is_ld_imm64(p)) && u32(p.imm) != relo.type_id)
            fail("a local type id that is not the type's", r);
    }

    bpf_set_btf_kestrum(nullptr);
    kfree(log);
    btf_put(local);
    close_fd(unsigned(btf_fd));
    task_work_run();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every initcall runs: descriptors need the anonymous-inode file system.
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
