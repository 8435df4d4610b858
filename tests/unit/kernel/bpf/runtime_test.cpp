// Runtime selection and what it owns: the interpreter's entry by stack
// class, the owner check of program-holding maps, JIT images with their
// random start and charge, packs, and the BPF symbols with their lookups.
#include <orvek/bpf_jit.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/kallsyms.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/host/platform.h>
#include <orvek/mm.h>

#include "bpf_support.h"
#include "support/own_process.h"

#include <set>
#include <vector>

namespace bpf_runtime_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_prog;
using orvek::u32;
using orvek::u8;

bpf_prog* make_prog(u32 type = orvek::BPF_PROG_TYPE_XDP)
{
    bpf_prog* fp = orvek::bpf_prog_alloc(unsigned(orvek::bpf_prog_size(1)), orvek::gfp_t{});
    fp->len = 1;
    fp->insnsi[0].code = 0x95;
    fp->type = type;
    return fp;
}

TEST(BpfRuntime, WithoutTheJitAskedForTheInterpreterRunsTheProgram)
{
    int saved = orvek::bpf_jit_enable;
    orvek::bpf_jit_enable = 0;
    bpf_prog* fp = make_prog();
    fp->aux->stack_depth = 40;
    int err = 1;
    bpf_prog* sel = orvek::bpf_prog_select_runtime(fp, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(sel, fp);
    EXPECT_FALSE(sel->jited);
    EXPECT_EQ(sel->bpf_func, orvek::bpf_interpreter_entry(64));
    orvek::__bpf_prog_free(sel);
    // Asked for, the host's JIT compiles nothing: the program fails.
    orvek::bpf_jit_enable = 1;
    fp = make_prog();
    sel = orvek::bpf_prog_select_runtime(fp, &err);
    EXPECT_EQ(err, -orvek::ENOTSUPP);
    orvek::__bpf_prog_free(sel);
    orvek::bpf_jit_enable = saved;
}

TEST(BpfRuntime, TheFirstProgramCheckedOwnsTheMap)
{
    struct {
        const char* name;
        u32 map_type;
        void (*change)(bpf_prog*);
        bool ok;
    } cases[] = {
        {"same", orvek::BPF_MAP_TYPE_PROG_ARRAY, [](bpf_prog*) {}, true},
        {"jited", orvek::BPF_MAP_TYPE_PROG_ARRAY, [](bpf_prog* p) { p->jited = 1; }, false},
        {"type", orvek::BPF_MAP_TYPE_PROG_ARRAY, [](bpf_prog* p) { p->type = orvek::BPF_PROG_TYPE_SCHED_CLS; },
         false},
        {"attach type", orvek::BPF_MAP_TYPE_PROG_ARRAY, [](bpf_prog* p) { p->expected_attach_type = 37; }, false},
        {"attach type, device map", orvek::BPF_MAP_TYPE_DEVMAP,
         [](bpf_prog* p) { p->expected_attach_type = 37; }, true},
        {"frags", orvek::BPF_MAP_TYPE_CPUMAP, [](bpf_prog* p) { p->aux->xdp_has_frags = true; }, false},
        {"probe override", orvek::BPF_MAP_TYPE_PROG_ARRAY, [](bpf_prog* p) { p->kprobe_override = 1; }, false},
        {"device bound", orvek::BPF_MAP_TYPE_PROG_ARRAY, [](bpf_prog* p) { p->aux->dev_bound = true; }, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvek::bpf_map map{};
        map.map_type = c.map_type;
        bpf_prog* first = make_prog();
        bpf_prog* second = make_prog();
        EXPECT_TRUE(orvek::bpf_prog_map_compatible(&map, first));
        ASSERT_NE(map.owner, nullptr);
        EXPECT_EQ(map.owner->type, orvek::BPF_PROG_TYPE_XDP);
        c.change(second);
        EXPECT_EQ(orvek::bpf_prog_map_compatible(&map, second), c.ok);
        orvek::kfree(map.owner);
        orvek::__bpf_prog_free(first);
        orvek::__bpf_prog_free(second);
    }
}

TEST(BpfRuntime, AnImageStartsAtARandomAlignedOffsetAndIsCharged)
{
    std::set<uintptr_t> starts;
    for (int i = 0; i < 16; i++) {
        u8* image = nullptr;
        orvek::bpf_binary_header* hdr = orvek::bpf_jit_binary_alloc(4, &image, 4, orvek::bpf_jit_fill_hole_with_zero);
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(hdr->size, 4096u);
        uintptr_t off = uintptr_t(image) - uintptr_t(hdr->image);
        EXPECT_EQ(off % 4, 0u);
        EXPECT_LT(off, 4084u);
        starts.insert(off);
        orvek::bpf_jit_binary_free(hdr);
    }
    EXPECT_GT(starts.size(), 1u);
    u8* image;
    EXPECT_EQ(orvek::bpf_jit_binary_alloc(4, &image, 3, orvek::bpf_jit_fill_hole_with_zero), nullptr);
}

TEST(BpfRuntime, OnlyPrivilegedCallersGoPastTheLimit)
{
    long saved = orvek::bpf_jit_limit;
    orvek::bpf_jit_limit = 4096;
    ASSERT_EQ(orvek::bpf_jit_charge_modmem(4096), 0);
    {
        with_caps none({});
        EXPECT_EQ(orvek::bpf_jit_charge_modmem(1), -EPERM);
    }
    {
        with_caps bpf({orvek::CAP_BPF});
        EXPECT_EQ(orvek::bpf_jit_charge_modmem(1), 0);
        orvek::bpf_jit_uncharge_modmem(1);
    }
    orvek::bpf_jit_uncharge_modmem(4096);
    {
        with_caps none({});
        EXPECT_EQ(orvek::bpf_jit_charge_modmem(4096), 0);
        orvek::bpf_jit_uncharge_modmem(4096);
    }
    orvek::bpf_jit_limit = saved;
}

// Whether a fault-tolerant kernel write at p (of the word already there)
// goes through.
bool kernel_write_ok(void* p)
{
    u32 word;
    std::memcpy(&word, p, sizeof word);
    return orvek::copy_to_kernel_nofault(p, &word, sizeof word) == 0;
}

// Packs are read-only and executable once filled: the size their free reads
// is written through the page's linear-map alias, as a text copy would.
void set_header_size(orvek::bpf_binary_header* hdr, u32 size)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(hdr);
    auto* alias = static_cast<u8*>(orvek::page_address(orvek::vmalloc_to_page(hdr))) + (at & ~orvek::PAGE_MASK);
    reinterpret_cast<orvek::bpf_binary_header*>(alias)->size = size;
}

TEST(BpfRuntime, PacksShareARegionUntilItsLastChunkGoes)
{
    auto* a = static_cast<orvek::bpf_binary_header*>(orvek::bpf_prog_pack_alloc(100, orvek::bpf_jit_fill_hole_with_zero));
    auto* b = static_cast<orvek::bpf_binary_header*>(orvek::bpf_prog_pack_alloc(64, orvek::bpf_jit_fill_hole_with_zero));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // 100 bytes take two chunks.
    EXPECT_EQ(uintptr_t(b) - uintptr_t(a), 128u);
    set_header_size(a, 100);
    set_header_size(b, 64);
    orvek::bpf_prog_pack_free(a);
    auto* c = static_cast<orvek::bpf_binary_header*>(orvek::bpf_prog_pack_alloc(128, orvek::bpf_jit_fill_hole_with_zero));
    EXPECT_EQ(c, a);
    set_header_size(c, 128);
    orvek::bpf_prog_pack_free(c);
    orvek::bpf_prog_pack_free(b);
    // The region went with its last chunk (the leak check sees it).
}

TEST(BpfRuntime, PacksAndLargeRequestsRefuseKernelWritesUntilFreed)
{
    constexpr u32 PACK = 2u << 20;
    struct {
        const char* name;
        u32 size;
        u32 freed;        // the size the header gives the free
        bool region_goes;  // false: the region may hold other chunks
    } cases[] = {
        {"a chunk of a shared region", 64, 64, false},
        {"a shared region's every chunk", PACK, PACK, true},
        {"a request above 2 MiB", PACK + 1, PACK + 4096, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* hdr = static_cast<orvek::bpf_binary_header*>(orvek::bpf_prog_pack_alloc(c.size, orvek::bpf_jit_fill_hole_with_zero));
        ASSERT_NE(hdr, nullptr);
        EXPECT_FALSE(kernel_write_ok(hdr));
        EXPECT_FALSE(kernel_write_ok(reinterpret_cast<u8*>(hdr) + c.size - 4));
        // A region made for the request holds the fill's zeros; a chunk of
        // a region another case's image keeps alive may hold what its last
        // user left (freed chunks are not refilled).
        if (c.region_goes) {
            EXPECT_EQ(hdr->size, 0u) << "the fill's zeros";
        }
        unsigned long page = reinterpret_cast<unsigned long>(hdr) & orvek::PAGE_MASK;
        set_header_size(hdr, c.freed);
        orvek::bpf_prog_pack_free(hdr);
        // The pages went back with their plain permissions.
        if (c.region_goes) {
            EXPECT_TRUE(orvek::host_kernel_page_writable(page));
        }
    }
}

TEST(BpfRuntime, AnInterpretedProgramIsReadOnlyFromSelectionUntilFreed)
{
    int saved = orvek::bpf_jit_enable;
    orvek::bpf_jit_enable = 0;
    bpf_prog* fp = orvek::bpf_prog_alloc(unsigned(orvek::bpf_prog_size(2)), orvek::gfp_t{});
    ASSERT_NE(fp, nullptr);
    orvek::bpf_jit_enable = saved;
    fp->len = 2;
    fp->insnsi[0] = orvek::bpf_insn{orvek::BPF_ALU64 | orvek::BPF_MOV | orvek::BPF_K, 0, 0, 0, 42};
    fp->insnsi[1] = orvek::bpf_insn{orvek::BPF_JMP | orvek::BPF_EXIT, 0, 0, 0, 0};
    EXPECT_TRUE(kernel_write_ok(&fp->insnsi[1])) << "writable until selected";
    int err = 1;
    fp = orvek::bpf_prog_select_runtime(fp, &err);
    ASSERT_EQ(err, 0);
    ASSERT_FALSE(fp->jited);
    // Header and instructions alike, and the program still runs.
    EXPECT_FALSE(kernel_write_ok(&fp->insnsi[0]));
    EXPECT_FALSE(kernel_write_ok(&fp->len));
    EXPECT_EQ(fp->insnsi[0].imm, 42);
    EXPECT_EQ(orvek::bpf_prog_run(fp, nullptr), 42u);
    orvek::vm_struct* area = orvek::find_vm_area(fp);
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(area->flags & orvek::AREA_FLUSH_RESET_PERMS);
    unsigned long page = reinterpret_cast<unsigned long>(fp);
    orvek::__bpf_prog_free(fp);
    EXPECT_TRUE(orvek::host_kernel_page_writable(page));
}

TEST(BpfSymbols, AJitedProgramIsListedAndFoundByAddress)
{
    alignas(8) static u8 code[64];
    bpf_prog* fp = make_prog();
    fp->jited = 1;
    fp->jited_len = 48;
    fp->bpf_func = reinterpret_cast<orvek::bpf_func_t>(code);
    const u8 tag[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::memcpy(fp->tag, tag, 8);
    std::strcpy(fp->aux->name, "xdp_main");
    {
        with_caps none({});
        orvek::bpf_prog_kallsyms_add(fp);
        EXPECT_TRUE(orvek::list_empty(&fp->aux->ksym.lnode)) << "only BPF-capable loaders are listed";
    }
    orvek::bpf_prog_kallsyms_add(fp);
    EXPECT_STREQ(fp->aux->ksym.name, "bpf_prog_0123456789abcdef_xdp_main");
    unsigned long addr = reinterpret_cast<unsigned long>(code);
    EXPECT_EQ(orvek::bpf_ksym_find(addr + 47), &fp->aux->ksym);
    EXPECT_EQ(orvek::bpf_ksym_find(addr + 48), nullptr);
    EXPECT_EQ(orvek::bpf_ksym_find(addr - 1), nullptr);
    char name[orvek::KSYM_NAME_LEN];
    unsigned long size = 0, off = 0;
    ASSERT_NE(orvek::kallsyms_lookup_buildid(addr + 5, &size, &off, nullptr, nullptr, name), nullptr);
    EXPECT_STREQ(name, "bpf_prog_0123456789abcdef_xdp_main");
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(off, 5u);

    // The listing: by index, unless hardening hides it.
    auto listed = [&] {
        unsigned long value;
        char type;
        for (unsigned i = 0; orvek::bpf_get_kallsym(i, &value, &type, name) == 0; i++)
            if (value == addr && type == 't' && std::string(name) == "bpf_prog_0123456789abcdef_xdp_main")
                return true;
        return false;
    };
    EXPECT_TRUE(listed());
    int saved = orvek::bpf_jit_harden;
    orvek::bpf_jit_harden = 1;
    EXPECT_FALSE(listed());
    orvek::bpf_jit_harden = saved;

    orvek::bpf_prog_kallsyms_del_all(fp);
    EXPECT_EQ(orvek::bpf_ksym_find(addr + 5), nullptr);
    EXPECT_FALSE(listed());
    orvek::bpf_ksym_del(&fp->aux->ksym);  // a second delete does nothing
    // Without a name only the tag.
    fp->aux->name[0] = 0;
    orvek::bpf_prog_kallsyms_add(fp);
    EXPECT_STREQ(fp->aux->ksym.name, "bpf_prog_0123456789abcdef");
    orvek::bpf_prog_kallsyms_del_all(fp);
    fp->jited = 0;
    orvek::__bpf_prog_free(fp);
}

TEST(BpfRuntime, CallTargetsForTheJit)
{
    bpf_prog* fp = make_prog();
    orvek::bpf_insn call{};
    call.code = 0x85;
    call.imm = 100;
    orvek::u64 addr;
    bool fixed;
    ASSERT_EQ(orvek::bpf_jit_get_func_addr(fp, &call, false, &addr, &fixed), 0);
    EXPECT_TRUE(fixed);
    EXPECT_EQ(addr, orvek::u64(uintptr_t(&orvek::__bpf_call_base)) + 100);
    call.src_reg = 1;
    call.off = 0;
    ASSERT_EQ(orvek::bpf_jit_get_func_addr(fp, &call, false, &addr, &fixed), 0);
    EXPECT_FALSE(fixed);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(orvek::bpf_jit_get_func_addr(fp, &call, true, &addr, &fixed), -EINVAL);
    orvek::__bpf_prog_free(fp);
}

TEST(BpfRuntime, TheLimitIsHalfTheVmallocWindow)
{
    EXPECT_EQ(orvek::bpf_jit_limit_max, long(orvek::ioremap_bot - orvek::vmalloc_window_start()));
    EXPECT_EQ(orvek::bpf_jit_limit, long(orvek::ALIGN((unsigned long)orvek::bpf_jit_limit_max / 2, 4096ul)));
    EXPECT_EQ(orvek::bpf_jit_limit % 4096, 0);
}

// The length of the shortest linear feedback shift register that generates
// the bit sequence (Berlekamp-Massey over GF(2)).
unsigned linear_complexity(const std::vector<int>& s)
{
    size_t n = s.size();
    std::vector<int> c(n + 1), b(n + 1);
    c[0] = b[0] = 1;
    unsigned len = 0;
    size_t m = 0;
    bool have_m = false;
    for (size_t i = 0; i < n; i++) {
        int d = s[i];
        for (unsigned j = 1; j <= len; j++)
            d ^= c[j] & s[i - j];
        if (!d)
            continue;
        std::vector<int> t = c;
        size_t shift = have_m ? i - m : i + 1;
        for (size_t j = 0; j + shift <= n; j++)
            c[j + shift] ^= b[j];
        if (2 * len <= i) {
            len = unsigned(i + 1 - len);
            m = i;
            have_m = true;
            b = t;
        }
    }
    return len;
}

// The random helper's numbers come from one seeded combined Tausworthe
// generator (LFSR113): every bit position of its output is then a linear
// recurrence of degree at most 31 + 29 + 28 + 25 = 113, where numbers from
// the kernel's pool would need about half their length. A second seeding
// request leaves the generator running: the recurrence holds across it.
TEST(BpfRuntime, TheRandomHelperDrawsFromOneGeneratorSeededOnce)
{
    if (test_support::ran_in_own_process())
        return;
    constexpr unsigned LFSR113_DEGREE = 113;
    constexpr size_t DRAWS = 600;
    orvek::bpf_user_rnd_init_once();
    std::vector<u32> values;
    for (size_t i = 0; i < DRAWS / 2; i++)
        values.push_back(u32(orvek::bpf_user_rnd_u32(0, 0, 0, 0, 0)));
    orvek::bpf_user_rnd_init_once();
    for (size_t i = 0; i < DRAWS / 2; i++)
        values.push_back(u32(orvek::bpf_user_rnd_u32(0, 0, 0, 0, 0)));
    EXPECT_GT(std::set<u32>(values.begin(), values.end()).size(), DRAWS - 2) << "a seeded generator";
    for (unsigned bit : {0u, 7u, 16u, 31u}) {
        std::vector<int> stream;
        for (u32 v : values)
            stream.push_back(int((v >> bit) & 1));
        EXPECT_LE(linear_complexity(stream), LFSR113_DEGREE) << "bit " << bit;
    }
}

}  // namespace
}  // namespace bpf_runtime_tests
