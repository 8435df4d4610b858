// CO-RE relocations through bpf(): progs/core_local.c, built by clang
// against its own idea of the kernel's types, is loaded with its
// relocation records while the BTF of progs/core_kern.c (the same types
// moved, grown, missing, renamed or renumbered) is installed as the
// kernel's. The verifier's log shows each instruction as it is patched.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf_core.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>

#include "bpf_elf.h"
#include "bpf_support.h"
#include "btf_kestrum.h"
#include ORVEK_CORE_KERN_H
#include "lib/workqueue_boot.h"

namespace bpf_core_relo_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::bpf_insn;
using orvek::u32;

// The 48 pages split into 8 for instructions (4096 of 8 bytes each), 8 for relocation records and
// type information, 16 for the log and 16 for BTF. The regions touch, so growing one means moving
// those after it and raising CR_PAGES.
constexpr unsigned long CR_BASE = 0x4c000000;
constexpr unsigned long CR_PAGES = 48;
constexpr unsigned long INSNS_AT = CR_BASE;
constexpr unsigned long RELOS_AT = CR_BASE + 8 * 4096;
constexpr unsigned long LOG_AT = CR_BASE + 16 * 4096;
constexpr u32 LOG_MAX = 16 * 4096;
constexpr unsigned long BTF_AT = CR_BASE + 32 * 4096;
constexpr u32 BTF_MAX = 16 * 4096;

// fd is the result of the latest program load: a negative errno, or the number of a descriptor
// that cr_sys has already closed. It tells success from failure and must not be used as a
// descriptor. Each program load overwrites both members.
struct load_ctx {
    long fd = 0;
    std::string log;
};

void close_fd(long fd)
{
    if (fd >= 0)
        orvek::host_syscall(6, unsigned(fd));
}

// The loader's bpf(): the BTF and the program go through user memory with
// their relocation records; the program's level-2 log is read back.
long cr_sys(int cmd, bpf_attr* attr, unsigned int size, void* ctx)
{
    auto* c = static_cast<load_ctx*>(ctx);
    // The pages are mapped once, on the first call, and reused by all later ones. Each command
    // therefore overwrites what the previous one left at the same addresses.
    static bool mapped;
    if (!mapped) {
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        EXPECT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, CR_BASE, CR_PAGES * 4096, USER_RW), 0);
        mapped = true;
    }
    // The addresses are replaced in a copy, so the loader's own attributes keep pointing to host
    // memory.
    bpf_attr a = *attr;
    if (cmd == orvek::BPF_BTF_LOAD) {
        EXPECT_LE(a.btf_load.btf_size, BTF_MAX);
        put_bytes(BTF_AT, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(a.btf_load.btf)),
                  a.btf_load.btf_size);
        a.btf_load.btf = BTF_AT;
        // The log address is the loader's host memory, so a BTF load goes without a log. It also
        // leaves c untouched and hands its real descriptor back.
        a.btf_load.btf_log_buf = 0;
        a.btf_load.btf_log_size = 0;
        a.btf_load.btf_log_level = 0;
        return bpf(cmd, a, size);
    }
    if (cmd != orvek::BPF_PROG_LOAD)
        return -EINVAL;
    const auto* insns = reinterpret_cast<const bpf_insn*>(static_cast<orvek::uintptr_t>(attr->prog_load.insns));
    put_bytes(INSNS_AT, insns, attr->prog_load.insn_cnt * sizeof(bpf_insn));
    // The log area is cleared first, so text from an earlier, longer log cannot show up behind a
    // shorter one and satisfy a search.
    std::vector<char> zero(LOG_MAX);
    put_bytes(LOG_AT, zero.data(), zero.size());
    a.prog_load.insns = INSNS_AT;
    a.prog_load.log_level = orvek::BPF_LOG_LEVEL2;
    a.prog_load.log_buf = LOG_AT;
    a.prog_load.log_size = LOG_MAX;
    // The type information goes through user memory as well: the
    // relocations are read only with it.
    unsigned long at = RELOS_AT + 2 * 4096;
    if (a.prog_load.func_info_cnt) {
        u32 n = a.prog_load.func_info_cnt * a.prog_load.func_info_rec_size;
        put_bytes(at, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(a.prog_load.func_info)), n);
        a.prog_load.func_info = at;
        // Rounded up to 8 so that the line records start aligned: 20 bytes of function records
        // move at by 24. Both kinds share the six pages from RELOS_AT + 2 * 4096 up to the log.
        at += (n + 7) & ~7u;
    }
    if (a.prog_load.line_info_cnt) {
        u32 n = a.prog_load.line_info_cnt * a.prog_load.line_info_rec_size;
        put_bytes(at, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(a.prog_load.line_info)), n);
        a.prog_load.line_info = at;
    }
    if (a.prog_load.core_relo_cnt) {
        u32 n = a.prog_load.core_relo_cnt * a.prog_load.core_relo_rec_size;
        put_bytes(RELOS_AT, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(a.prog_load.core_relos)), n);
        a.prog_load.core_relos = RELOS_AT;
    }
    // The JIT is switched off for this one load and its setting put back whatever the result, so
    // other tests in the process are not affected.
    int saved_jit = orvek::bpf_jit_enable;
    orvek::bpf_jit_enable = 0;
    c->fd = bpf(orvek::BPF_PROG_LOAD, a);
    orvek::bpf_jit_enable = saved_jit;
    // The extra byte stays zero, so even a log that fills all of LOG_MAX ends as a C string.
    std::vector<char> text(LOG_MAX + 1);
    get_bytes(LOG_AT, text.data(), LOG_MAX);
    c->log = text.data();
    if (c->fd >= 0)
        close_fd(c->fd);
    // The program's descriptor is closed by now, so 3 merely tells the loader that the load
    // succeeded. Whoever calls the loader must reset the fd it records to -1, or closing the
    // object would close an unrelated descriptor 3.
    return c->fd < 0 ? c->fd : 3;
}

bool has(const std::string& log, const std::string& s) { return log.find(s) != std::string::npos; }

struct CoreRelo : ::testing::Test {
    // Read when the fixture is constructed, before SetUp changes the setting, so that TearDown can
    // restore it.
    int saved_unpriv = orvek::sysctl_unprivileged_bpf_disabled;
    bpf_elf_obj obj{};
    load_ctx c;
    void SetUp() override
    {
        orvek::sysctl_unprivileged_bpf_disabled = 0;
        ASSERT_EQ(bpf_elf_open_file(&obj, ORVEK_CORE_LOCAL_OBJ), 0) << obj.err;
        ASSERT_EQ(bpf_elf_load_btf(&obj, cr_sys, &c), 0) << obj.err;
        ASSERT_EQ(bpf_elf_relocate(&obj), 0) << obj.err;
    }
    void TearDown() override
    {
        for (unsigned i = 0; i < obj.nr_progs; i++)
            obj.progs[i].fd = -1;
        bpf_elf_close(&obj, [](int fd, void*) { close_fd(fd); }, nullptr);
        // Freeing may pass from a trace callback to an RCU callback to queued work, so the three
        // are drained in that order, and twice in case the work queues callbacks again.
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier_tasks_trace();
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        orvek::sysctl_unprivileged_bpf_disabled = saved_unpriv;
    }
    // Loads one program by name and returns 0 or the negative errno that cr_sys stored in c, with
    // the log left in c.log. A program can be loaded repeatedly, since its fd is reset before and
    // after.
    long load(const char* name)
    {
        bpf_elf_prog* p = bpf_elf_find_prog(&obj, name);
        EXPECT_NE(p, nullptr) << name;
        if (!p)
            return -ENOENT;
        // A program without relocations would load without testing any patching, so it counts as a
        // failure.
        EXPECT_GT(p->core_relo_cnt, 0u) << name;
        p->fd = -1;
        // The loader gets an empty log buffer because cr_sys substitutes its own.
        char unused[1];
        bpf_elf_load_prog(&obj, p, cr_sys, &c, unused, 0, 0);
        p->fd = -1;
        return c.fd < 0 ? c.fd : 0;
    }
};

TEST_F(CoreRelo, PatchesAgainstTheKernelTypes)
{
    // As a local of the test body the guard is destroyed before TearDown runs, so the earlier
    // kernel BTF is back before the object is closed.
    kestrum_guard g(core_kern, sizeof(core_kern));
    ASSERT_TRUE(g.ok());
    orvek::s32 task_id = orvek::btf_find_by_name_kind(g.get(), "task", orvek::BTF_KIND_STRUCT);
    ASSERT_GT(task_id, 0);
    struct row {
        const char* prog;
        int loads;  // 1 loads, 0 is refused, -1 either
        // Each line is searched for anywhere in the log, in no set order. The closing newline
        // matters: without it "imm 4 -> 1" would also match "imm 4 -> 16".
        std::vector<std::string> lines;
    } rows[] = {
        // pid moves from 4 to 16, flags grows from 4 to 8 bytes.
        {"field_off", 1, {"patched insn #0 (ALU/ALU64) imm 4 -> 16\n"}},
        {"field_size", 1, {"patched insn #0 (ALU/ALU64) imm 4 -> 8\n"}},
        // The kernel's task has no "gone": it does not exist, and its
        // offset cannot be given.
        {"field_gone_exists", 1, {"patched insn #0 (ALU/ALU64) imm 1 -> 0\n"}},
        {"field_gone_off",
         0,
         {"relo #0: no matching targets found\n", "relo #0: substituting insn #0 w/ invalid insn\n",
          "invalid func unknown#195896080\n"}},
        // Loads: the offset moves, and an unsigned field that grew is
        // read at its new width.
        {"load_pid", -1, {"patched insn #0 (LDX/ST/STX) off 4 -> 16\n"}},
        {"load_flags",
         -1,
         {"patched insn #0 (LDX/ST/STX) off 0 -> 8\n", "patched insn #0 (LDX/ST/STX) mem_sz 4 -> 8\n"}},
        // sock___v2 is the kernel's sock, where b comes first; the log
        // names the local type as it is written.
        {"flavour_off",
         1,
         {"CO-RE relocating STRUCT sock___v2: found target candidate [", "matching candidate #0",
          "patched insn #0 (ALU/ALU64) imm 4 -> 0\n"}},
        {"local_id", 1, {"patched insn #0 (LDIMM64) imm64 6 -> 6\n"}},
        {"target_id", 1, {"patched insn #0 (LDIMM64) imm64 6 -> " + std::to_string(task_id) + "\n"}},
        {"type_size", 1, {"patched insn #0 (ALU/ALU64) imm 12 -> 24\n"}},
        {"enum_value", 1, {"patched insn #0 (LDIMM64) imm64 1 -> 9\n"}},
        {"enum_gone_exists", 1, {"patched insn #0 (LDIMM64) imm64 1 -> 0\n"}},
        // Searched after the struct of the same essential name, the union
        // still finds the kernel's union.
        {"union_size", 1, {"CO-RE relocating UNION sock___u: found target candidate [",
                               "patched insn #0 (ALU/ALU64) imm 4 -> 8\n"}},
        {"ambiguous", 0, {"relo #0: field offset ambiguity: 128 != 0\n"}},
        // The kernel's a: 3 bits at bit 30 of an int; the shift is the
        // big-endian one of an 8-byte load.
        {"bits_size", 1, {"patched insn #0 (ALU/ALU64) imm 4 -> 8\n"}},
        // a at bits 30-32 of an 8-byte load: its top bit goes to bit 63.
        {"bits_lshift", 1, {orvek::cpu_is_big_endian ? " -> 30\n" : " -> 31\n"}},
    };
    for (const row& r : rows) {
        long err = load(r.prog);
        if (r.loads == 1) {
            EXPECT_EQ(err, 0) << r.prog << "\n" << c.log;
        } else if (r.loads == 0) {
            EXPECT_LT(err, 0) << r.prog << "\n" << c.log;
        }
        // The log is read back from failed loads too, so the lines are checked for every row,
        // including those whose result is left open with -1.
        for (const std::string& l : r.lines)
            EXPECT_TRUE(has(c.log, l)) << r.prog << ": " << l << "\n" << c.log;
    }
    // The level-2 log ends each relocation with the caches' contents.
    ASSERT_EQ(load("field_off"), 0) << c.log;
    EXPECT_TRUE(has(c.log, "kestrum_cand_cache:")) << c.log;
    EXPECT_TRUE(has(c.log, "task(" + std::to_string(task_id) + "), ")) << c.log;
}

TEST_F(CoreRelo, WithoutKernelTypesOnlyLocalIdsResolve)
{
    // The test depends on no BTF being installed as the kernel's; a guard still alive elsewhere
    // would make the searches below succeed.
    ASSERT_EQ(orvek::bpf_get_btf_kestrum(), nullptr);
    EXPECT_EQ(load("field_off"), -EINVAL) << c.log;
    EXPECT_TRUE(has(c.log, "target candidate search failed for ")) << c.log;
    EXPECT_EQ(load("enum_value"), -EINVAL) << c.log;
    EXPECT_TRUE(has(c.log, "target candidate search failed for ")) << c.log;
    // A local id comes from the program's own BTF and needs no candidate search, so it resolves to
    // the same 6 as before.
    EXPECT_EQ(load("local_id"), 0) << c.log;
    EXPECT_TRUE(has(c.log, "patched insn #0 (LDIMM64) imm64 6 -> 6\n")) << c.log;
}

// Access strings the compiler would not write, appended to the program's
// BTF strings and parsed against its struct task {flags; pid; gone}.
TEST_F(CoreRelo, AccessStrings)
{
    // The rows below name these strings by index, 0 to 7, and the long string added after them is
    // 8. A new entry has to go at the end, with the long string's index raised.
    const char* strs[] = {"0:", ":0", "0:-1", "0:x", "0:3", "0:1", "1:1", "0:0:0", nullptr};
    std::string many = "0";
    // One number plus 64 more makes 65, which the last row expects to be refused with -E2BIG.
    for (int i = 0; i < 64; i++)
        many += ":0";
    std::vector<unsigned char> blob(static_cast<unsigned char*>(obj.btf),
                                    static_cast<unsigned char*>(obj.btf) + obj.btf_size);
    orvek::btf_header h;
    std::memcpy(&h, blob.data(), sizeof(h));
    // The string section must be the last thing in the blob. Then bytes appended at the end extend
    // it, and str_len is the one header field to change.
    ASSERT_EQ(h.hdr_len + h.str_off + h.str_len, blob.size());
    std::vector<u32> offs;
    auto add = [&](const std::string& str) {
        // A string's offset is the section's length before it is added. With str_len at 100, "0:"
        // gets offset 100 and the length becomes 103, counting the terminating zero.
        offs.push_back(h.str_len);
        blob.insert(blob.end(), str.begin(), str.end());
        blob.push_back(0);
        h.str_len += u32(str.size() + 1);
    };
    for (int i = 0; strs[i]; i++)
        add(strs[i]);
    add(many);
    // The header was changed in a copy, so it has to be written back before the load; otherwise
    // the new strings would lie outside the section.
    std::memcpy(blob.data(), &h, sizeof(h));
    bpf_attr a{};
    a.btf_load.btf = reinterpret_cast<orvek::uintptr_t>(blob.data());
    a.btf_load.btf_size = u32(blob.size());
    long fd = cr_sys(orvek::BPF_BTF_LOAD, &a, sizeof(a), &c);
    ASSERT_GE(fd, 0);
    // The reference is taken before the descriptor is closed and keeps the object alive until the
    // btf_put at the end.
    orvek::btf* b = orvek::btf_get_by_fd(int(fd));
    close_fd(fd);
    ASSERT_FALSE(orvek::IS_ERR(b));
    orvek::s32 task = orvek::btf_find_by_name_kind(b, "task", orvek::BTF_KIND_STRUCT);
    ASSERT_GT(task, 0);

    struct row {
        int str;
        u32 kind;
        int err;
        // Compared for rows that succeed. pid is at byte 4, so "0:1" gives bit 32. In "1:1" the
        // first number steps over one whole 12-byte task: 12 + 4 = 16 bytes, bit 128.
        u32 bit_offset;
    } rows[] = {
        {0, orvek::BPF_CORE_FIELD_BYTE_OFFSET, -EINVAL, 0},  // trailing colon
        {1, orvek::BPF_CORE_FIELD_BYTE_OFFSET, -EINVAL, 0},  // leading colon
        {2, orvek::BPF_CORE_FIELD_BYTE_OFFSET, -EINVAL, 0},  // negative
        {3, orvek::BPF_CORE_FIELD_BYTE_OFFSET, -EINVAL, 0},  // not a number
        {4, orvek::BPF_CORE_FIELD_BYTE_OFFSET, -EINVAL, 0},  // no fourth member
        {5, orvek::BPF_CORE_FIELD_BYTE_OFFSET, 0, 32},
        {6, orvek::BPF_CORE_FIELD_BYTE_OFFSET, 0, 128},      // the second array element's pid
        {7, orvek::BPF_CORE_FIELD_BYTE_OFFSET, -EINVAL, 0},  // a member of an int
        {5, orvek::BPF_CORE_TYPE_SIZE, -EINVAL, 0},          // type kinds take "0" only
        {5, orvek::BPF_CORE_ENUMVAL_VALUE, -EINVAL, 0},      // the root is no enum
        {8, orvek::BPF_CORE_FIELD_BYTE_OFFSET, -E2BIG, 0},   // 65 numbers
    };
    for (const row& r : rows) {
        orvek::bpf_core_relo relo = {0, u32(task), offs[r.str], r.kind};
        orvek::bpf_core_spec spec;
        EXPECT_EQ(orvek::bpf_core_parse_spec(nullptr, b, &relo, &spec), r.err) << r.str;
        if (!r.err) {
            EXPECT_EQ(spec.bit_offset, r.bit_offset) << r.str;
        }
    }
    orvek::bpf_core_relo relo = {0, u32(task), offs[5], orvek::BPF_CORE_FIELD_BYTE_OFFSET};
    orvek::bpf_core_spec spec;
    ASSERT_EQ(orvek::bpf_core_parse_spec(nullptr, b, &relo, &spec), 0);
    char text[256];
    orvek::bpf_core_format_spec(text, sizeof(text), &spec);
    EXPECT_EQ(std::string(text), "<byte_off> [" + std::to_string(task) + "] STRUCT task.pid (0:1 @ offset 4)");
    orvek::btf_put(b);
}

// progs/core_same.h built against the types its programs expect and
// against the kernel's (whose BTF is installed as the kernel's): each
// program of the first build, relocated, equals the same program of the
// second instruction for instruction, and the second build's own
// relocations, against its own types, change nothing.
struct same_build {
    bpf_elf_obj obj{};
    load_ctx c;
    orvek::btf* btf = nullptr;
    ~same_build()
    {
        // btf is null when open failed early and an error pointer when the lookup failed; neither
        // holds a reference to drop.
        if (btf && !orvek::IS_ERR(btf))
            orvek::btf_put(btf);
        for (unsigned i = 0; i < obj.nr_progs; i++)
            obj.progs[i].fd = -1;
        bpf_elf_close(&obj, [](int fd, void*) { close_fd(fd); }, nullptr);
    }
    ::testing::AssertionResult open(const char* path)
    {
        // The steps run in this order and stop at the first failure, whose text is in obj.err.
        if (bpf_elf_open_file(&obj, path) || bpf_elf_load_btf(&obj, cr_sys, &c) || bpf_elf_relocate(&obj))
            return ::testing::AssertionFailure() << path << ": " << obj.err;
        btf = orvek::btf_get_by_fd(obj.btf_fd);
        if (orvek::IS_ERR(btf))
            return ::testing::AssertionFailure() << path << ": no BTF object";
        return ::testing::AssertionSuccess();
    }
    // The program's instructions with every CO-RE relocation applied.
    std::vector<bpf_insn> relocated(const bpf_elf_prog* p)
    {
        // Patching is done on a copy, so p->loaded keeps the compiler's instructions and can still
        // serve as the expected side of a comparison.
        std::vector<bpf_insn> v(p->loaded, p->loaded + p->loaded_cnt);
        const auto* relos = static_cast<const orvek::bpf_core_relo*>(p->core_relos);
        for (u32 i = 0; i < p->core_relo_cnt; i++) {
            // insn_off counts bytes and an instruction is 8 of them: offset 24 is index 3.
            u32 at = relos[i].insn_off / 8;
            if (at >= v.size()) {
                ADD_FAILURE() << p->name << " relocation " << i << " past the end";
                break;
            }
            // The last value is the number of slots from this instruction to the end. A 64-bit
            // immediate load needs two, so one at index 9 of 10 has too few.
            orvek::bpf_core_ctx ctx{nullptr, btf, u32(v.size()) - at};
            EXPECT_EQ(orvek::bpf_core_apply(&ctx, &relos[i], int(i), &v[at]), 0) << p->name << " relocation " << i;
        }
        return v;
    }
};

std::string insn_text(const bpf_insn& i)
{
    char buf[80];
    std::snprintf(buf, sizeof(buf), "code %02x dst %u src %u off %d imm %d", i.code, i.dst_reg, i.src_reg, i.off,
                  i.imm);
    return buf;
}

TEST(CoreReloSameSource, RelocatedEqualsTheBuildAgainstTheTarget)
{
    // Declared before the two builds, so it is destroyed after them and the kernel BTF stays
    // installed while they are in use.
    kestrum_guard g(core_same_kern, sizeof(core_same_kern));
    ASSERT_TRUE(g.ok());
    same_build local, kern;
    ASSERT_TRUE(local.open(ORVEK_CORE_SAME_LOCAL_OBJ));
    ASSERT_TRUE(kern.open(ORVEK_CORE_SAME_KERN_OBJ));
    // A fixed count, so that a program dropped from both builds is noticed; adding one to the
    // shared source means changing it.
    ASSERT_EQ(local.obj.nr_progs, 10u);
    ASSERT_EQ(kern.obj.nr_progs, local.obj.nr_progs);
    for (unsigned n = 0; n < local.obj.nr_progs; n++) {
        const bpf_elf_prog* lp = &local.obj.progs[n];
        const bpf_elf_prog* kp = bpf_elf_find_prog(&kern.obj, lp->name);
        ASSERT_NE(kp, nullptr) << lp->name;
        SCOPED_TRACE(lp->name);
        EXPECT_GT(lp->core_relo_cnt, 0u);
        std::vector<bpf_insn> got = local.relocated(lp);
        std::vector<bpf_insn> want(kp->loaded, kp->loaded + kp->loaded_cnt);
        // The second build is relocated against its own types as well, where each patch should
        // write the value already there.
        std::vector<bpf_insn> kept = kern.relocated(kp);
        // This also bounds the loop's accesses to want. kept needs no check of its own because it
        // is copied from the same array as want.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(insn_text(got[i]), insn_text(want[i])) << "insn " << i;
            EXPECT_EQ(insn_text(kept[i]), insn_text(want[i])) << "insn " << i << " of the kernel-type build";
        }
    }
}

// The bit-field shifts of the kernel build's "shifts" program against its
// own types, in both byte orders: mode is 3 bits at bit 197 of struct task,
// read as the 2-byte unit at byte 24.
TEST(CoreReloSameSource, BitFieldShiftsInBothByteOrders)
{
    // No kernel BTF is installed here: one spec is passed below as both the local and the target
    // side, so no candidate is searched for.
    same_build kern;
    ASSERT_TRUE(kern.open(ORVEK_CORE_SAME_KERN_OBJ));
    const bpf_elf_prog* p = bpf_elf_find_prog(&kern.obj, "shifts");
    ASSERT_NE(p, nullptr);
    const auto* relos = static_cast<const orvek::bpf_core_relo*>(p->core_relos);
    struct want {
        u32 kind;
        // mode starts 197 - 192 = 5 bits into its unit. Big-endian, the 2-byte unit fills the low
        // 16 bits of the register, so the left shift is 48 + 5 = 53. Little-endian, the field ends
        // at bit 8, so it is 64 - 8 = 56. The right shift of 61 then leaves 3 bits.
        orvek::u64 big, little;
    } wants[] = {
        {orvek::BPF_CORE_FIELD_LSHIFT_U64, (8 - 2) * 8 + (197 - 24 * 8), 64 - (197 + 3 - 24 * 8)},
        {orvek::BPF_CORE_FIELD_RSHIFT_U64, 64 - 3, 64 - 3},
        {orvek::BPF_CORE_FIELD_BYTE_OFFSET, 24, 24},
    };
    for (const want& w : wants) {
        const orvek::bpf_core_relo* r = nullptr;
        for (u32 i = 0; i < p->core_relo_cnt; i++)
            if (relos[i].kind == w.kind)
                r = &relos[i];
        ASSERT_NE(r, nullptr) << w.kind;
        orvek::bpf_core_spec spec{};
        ASSERT_EQ(orvek::bpf_core_parse_spec(nullptr, kern.btf, r, &spec), 0) << w.kind;
        // The byte order is an argument, not the host's, so both results can be checked on one
        // machine.
        for (bool big : {true, false}) {
            orvek::bpf_core_relo_result res{};
            ASSERT_EQ(orvek::bpf_core_calc_relo(nullptr, r, 0, &spec, &spec, &res, big), 0) << w.kind;
            EXPECT_FALSE(res.poison);
            EXPECT_EQ(res.new_val, big ? w.big : w.little) << w.kind << (big ? " big-endian" : " little-endian");
            // With the same spec on both sides, the value expected in the instruction and the new
            // one must agree.
            EXPECT_EQ(res.orig_val, res.new_val) << w.kind;
        }
    }
}

TEST(CoreReloNames, EssentialNames)
{
    // The length stops before the last "___" that has a character other than an underscore on each
    // side. "a___b___c" keeps "a___b", 5 characters. Four underscores in a row, or three at either
    // end of the name, cut nothing, so the whole length is returned.
    struct row {
        const char* name;
        size_t len;
    } rows[] = {
        {"task_struct___v2", 11}, {"task_struct___x", 11}, {"task_structx", 12}, {"task_struct", 11},
        {"a___b___c", 5},         {"a____b", 6},          {"___v2", 5},         {"x___", 4},
        {"", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(orvek::bpf_core_essential_name_len(r.name), r.len) << r.name;
}

// Patching on its own, from results made by hand.
TEST(CoreReloPatch, InstructionForms)
{
    using orvek::bpf_core_relo_result;
    // validate makes the patcher compare the instruction's present value with o first, and a
    // mismatch gives -EINVAL.
    auto res = [](orvek::u64 o, orvek::u64 n) {
        bpf_core_relo_result r{};
        r.orig_val = o;
        r.new_val = n;
        r.validate = true;
        return r;
    };
    // A poisoned instruction becomes a call to a helper number that does not exist, so it is the
    // verifier that refuses the program if the instruction can be reached. Patching itself reports
    // success.
    const bpf_insn poison = {0x85, 0, 0, 0, orvek::BPF_CORE_POISON_HELPER};
    auto same = [](const bpf_insn& a, const bpf_insn& b) {
        return a.code == b.code && a.dst_reg == b.dst_reg && a.src_reg == b.src_reg && a.off == b.off && a.imm == b.imm;
    };
    orvek::bpf_core_relo relo{};
    struct row {
        const char* name;
        bpf_insn in[2];
        // The number of slots from the instruction on. It also limits the final comparison, so
        // with 1 the second slot is not looked at.
        u32 left;
        bpf_core_relo_result r;
        int err;
        // Expected after errors too. An offset out of range leaves the load as it was, but in "ldx
        // wrong width" the offset is already 8 when the width is refused, so a failed patch can
        // leave a changed instruction.
        bpf_insn out[2];
    };
    // Offset 4 to 8 and width 4 to 8 together: the 4-byte load 0x61 turns into the 8-byte load
    // 0x79 with offset 8.
    bpf_core_relo_result grow = res(4, 8);
    grow.orig_sz = 4;
    grow.new_sz = 8;
    bpf_core_relo_result bad_sz = grow;
    bad_sz.new_sz = 3;
    bpf_core_relo_result unsafe = grow;
    unsafe.fail_memsz_adjust = true;
    bpf_core_relo_result poisoned = res(4, 0);
    poisoned.poison = true;
    // The value needs both halves of a 64-bit load: 0x123456789 puts 0x23456789 into the first
    // slot's immediate and 1 into the second's.
    bpf_core_relo_result no_check = res(4, 0x123456789ull);
    no_check.validate = false;
    row rows[] = {
        {"alu imm", {{0xb7, 0, 0, 0, 4}}, 1, res(4, 16), 0, {{0xb7, 0, 0, 0, 16}}},
        {"alu imm mismatch", {{0xb7, 0, 0, 0, 5}}, 1, res(4, 16), -EINVAL, {{0xb7, 0, 0, 0, 5}}},
        {"alu register operand", {{0xbf, 0, 1, 0, 0}}, 1, res(0, 16), -EINVAL, {{0xbf, 0, 1, 0, 0}}},
        {"alu poisoned", {{0xb7, 0, 0, 0, 4}}, 1, poisoned, 0, {poison}},
        {"ldx offset", {{0x61, 0, 1, 4, 0}}, 1, res(4, 16), 0, {{0x61, 0, 1, 16, 0}}},
        {"ldx offset too big", {{0x61, 0, 1, 4, 0}}, 1, res(4, 32768), -ERANGE, {{0x61, 0, 1, 4, 0}}},
        {"ldx grows", {{0x61, 0, 1, 4, 0}}, 1, grow, 0, {{0x79, 0, 1, 8, 0}}},
        {"ldx wrong width", {{0x69, 0, 1, 4, 0}}, 1, grow, -EINVAL, {{0x69, 0, 1, 8, 0}}},
        {"ldx no such width", {{0x61, 0, 1, 4, 0}}, 1, bad_sz, -EINVAL, {{0x61, 0, 1, 8, 0}}},
        {"ldx unsafe width", {{0x61, 0, 1, 4, 0}}, 1, unsafe, 0, {poison}},
        {"stx offset", {{0x63, 1, 2, 4, 0}}, 1, res(4, 12), 0, {{0x63, 1, 2, 12, 0}}},
        {"ld_imm64", {{0x18, 0, 0, 0, 4}, {0, 0, 0, 0, 0}}, 2, no_check, 0,
         {{0x18, 0, 0, 0, 0x23456789}, {0, 0, 0, 0, 1}}},
        {"ld_imm64 poisoned", {{0x18, 0, 0, 0, 4}, {0, 0, 0, 0, 0}}, 2, poisoned, 0, {poison, poison}},
        {"ld_imm64 bad second half", {{0x18, 0, 0, 0, 4}, {0, 1, 0, 0, 0}}, 2, res(4, 8), -EINVAL,
         {{0x18, 0, 0, 0, 4}, {0, 1, 0, 0, 0}}},
        {"ld_imm64 in the last slot", {{0x18, 0, 0, 0, 4}, {0, 0, 0, 0, 0}}, 1, res(4, 8), -EINVAL,
         {{0x18, 0, 0, 0, 4}, {0, 0, 0, 0, 0}}},
        {"jump", {{0x05, 0, 0, 1, 0}}, 1, res(0, 1), -EINVAL, {{0x05, 0, 0, 1, 0}}},
    };
    // The rows are not const because the patcher rewrites r.in in place, and that array is then
    // compared with r.out.
    for (row& r : rows) {
        EXPECT_EQ(orvek::bpf_core_patch_insn(nullptr, r.in, 0, &relo, 0, &r.r, r.left), r.err) << r.name;
        for (u32 i = 0; i < r.left; i++)
            EXPECT_TRUE(same(r.in[i], r.out[i])) << r.name << " insn " << i;
    }
}

}  // namespace
}  // namespace bpf_core_relo_tests
