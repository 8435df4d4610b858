// Global and static functions through bpf(): progs/global_funcs.c, built
// by clang with its BTF and loaded by the board programs' object loader
// (tests/user/lib/bpf_elf.c) with its func info. Each global function is
// checked on its own from its prototype and its callers' arguments are
// matched against it; static functions are matched against their BTF at
// each call. The same object's BTF carries the structs the struct walk is
// run over, at the offsets the source pins.
#include <cstring>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>

#include "bpf_elf.h"
#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_global_funcs_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::bpf_insn;
using orvek::u32;

// User pages of these tests: the instructions, then the log.
constexpr unsigned long GF_BASE = 0x48000000;
constexpr unsigned long GF_PAGES = 48;
constexpr unsigned long INSNS_AT = GF_BASE;
constexpr unsigned long LOG_AT = GF_BASE + 16 * 4096;
constexpr u32 LOG_MAX = 16 * 4096;
constexpr unsigned long BTF_AT = GF_BASE + 32 * 4096;
constexpr u32 BTF_MAX = 16 * 4096;

struct load_ctx {
    u32 level = orvek::BPF_LOG_LEVEL2;  // keeps the lines of accepted walks
    long fd = 0;
    std::string log;
};

void close_fd(long fd)
{
    if (fd >= 0)
        orvek::host_syscall(6, unsigned(fd));
}

// The loader's bpf(): programs are loaded with a level-1 log, which is
// read back; the descriptor is closed at once.
long gf_sys(int cmd, bpf_attr* attr, unsigned int size, void* ctx)
{
    auto* c = static_cast<load_ctx*>(ctx);
    static bool mapped;
    if (!mapped) {
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        EXPECT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, GF_BASE, GF_PAGES * 4096, USER_RW), 0);
        mapped = true;
    }
    bpf_attr a = *attr;
    if (cmd == orvek::BPF_BTF_LOAD) {
        // The blob from user memory, without a log.
        EXPECT_LE(a.btf_load.btf_size, BTF_MAX);
        put_bytes(BTF_AT, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(a.btf_load.btf)),
                  a.btf_load.btf_size);
        a.btf_load.btf = BTF_AT;
        a.btf_load.btf_log_buf = 0;
        a.btf_load.btf_log_size = 0;
        a.btf_load.btf_log_level = 0;
        return bpf(cmd, a, size);
    }
    if (cmd != orvek::BPF_PROG_LOAD)
        return -EINVAL;
    const auto* insns = reinterpret_cast<const bpf_insn*>(static_cast<orvek::uintptr_t>(attr->prog_load.insns));
    put_bytes(INSNS_AT, insns, attr->prog_load.insn_cnt * sizeof(bpf_insn));
    std::vector<char> zero(LOG_MAX);
    put_bytes(LOG_AT, zero.data(), zero.size());
    a.prog_load.insns = INSNS_AT;
    a.prog_load.log_level = c->level;
    a.prog_load.log_buf = LOG_AT;
    a.prog_load.log_size = LOG_MAX;
    // The func and line info records go through user memory as well.
    unsigned long at = LOG_AT - 8 * 4096;
    if (a.prog_load.func_info_cnt) {
        u32 n = a.prog_load.func_info_cnt * a.prog_load.func_info_rec_size;
        put_bytes(at, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(a.prog_load.func_info)), n);
        a.prog_load.func_info = at;
        at += (n + 7) & ~7u;
    }
    if (a.prog_load.line_info_cnt) {
        u32 n = a.prog_load.line_info_cnt * a.prog_load.line_info_rec_size;
        put_bytes(at, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(a.prog_load.line_info)), n);
        a.prog_load.line_info = at;
    }
    int saved_jit = orvek::bpf_jit_enable;
    orvek::bpf_jit_enable = 0;
    c->fd = bpf(orvek::BPF_PROG_LOAD, a);
    orvek::bpf_jit_enable = saved_jit;
    std::vector<char> text(LOG_MAX + 1);
    get_bytes(LOG_AT, text.data(), LOG_MAX);
    c->log = text.data();
    if (c->fd >= 0)
        close_fd(c->fd);
    return c->fd < 0 ? c->fd : 3;
}

struct GlobalFuncs : ::testing::Test {
    int saved_unpriv = orvek::sysctl_unprivileged_bpf_disabled;
    bpf_elf_obj obj{};
    load_ctx c;
    void SetUp() override
    {
        orvek::sysctl_unprivileged_bpf_disabled = 0;
        ASSERT_EQ(bpf_elf_open_file(&obj, ORVEK_BPF_GLOBAL_FUNCS), 0) << obj.err;
        ASSERT_EQ(bpf_elf_load_btf(&obj, gf_sys, &c), 0) << obj.err;
        ASSERT_EQ(bpf_elf_relocate(&obj), 0) << obj.err;
    }
    void TearDown() override
    {
        for (unsigned i = 0; i < obj.nr_progs; i++)
            obj.progs[i].fd = -1;
        bpf_elf_close(&obj, [](int fd, void*) { close_fd(fd); }, nullptr);
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier_tasks_trace();
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        orvek::sysctl_unprivileged_bpf_disabled = saved_unpriv;
    }
    // Loads the program: bpf()'s result and the log.
    long load(const char* name)
    {
        bpf_elf_prog* p = bpf_elf_find_prog(&obj, name);
        EXPECT_NE(p, nullptr) << name;
        if (!p)
            return -ENOENT;
        p->fd = -1;
        char unused[1];
        bpf_elf_load_prog(&obj, p, gf_sys, &c, unused, 0, 0);
        p->fd = -1;
        return c.fd < 0 ? c.fd : 0;
    }
};

bool has(const std::string& log, const std::string& s) { return log.find(s) != std::string::npos; }

TEST_F(GlobalFuncs, AcceptedCallsOfGlobalFunctions)
{
    struct row {
        const char* prog;
        const char* callee;
    } rows[] = {
        {"scalars", "add3"},          {"memory", "sum_pair"},   {"memory_null", "sum_pair"},
        {"memory_long", "first_of"}, {"context", "ctx_sum"},
    };
    for (const row& r : rows) {
        ASSERT_EQ(load(r.prog), 0) << r.prog << "\n" << c.log;
        EXPECT_TRUE(has(c.log, std::string("Validating ") + r.callee + "() func#1...\n")) << r.prog << "\n" << c.log;
        EXPECT_TRUE(has(c.log, "Func#1 is global and valid. Skipping.\n")) << r.prog << "\n" << c.log;
    }
    // Without the kernel's context types a pointer to the context struct
    // is memory of that struct's size, which the caller's context covers.
    ASSERT_EQ(load("context"), 0) << c.log;
    EXPECT_TRUE(has(c.log, "btf_kestrum is malformed\n")) << c.log;
}

TEST_F(GlobalFuncs, RefusedCallsAndBodies)
{
    struct row {
        const char* prog;
        long err;
        const char* line;
    } rows[] = {
        // The callee is checked first, on its own.
        {"no_null_check", -EACCES, "R1 invalid mem access 'mem_or_null'\n"},
        {"void_pointer", -EINVAL, "arg#0 reference type('UNKNOWN (anon)') size cannot be determined: -22\n"},
        {"returns_pointer", -EINVAL, "Global function pick() doesn't return scalar. Only those are supported.\n"},
        // Then the caller's arguments against the prototype.
        {"memory_short", -EINVAL, "Caller passes invalid args into func#1\n"},
        {"number_for_pointer", -EINVAL, "Caller passes invalid args into func#1\n"},
        {"pointer_for_number", -EINVAL, "R1 is not a scalar\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(load(r.prog), r.err) << r.prog << "\n" << c.log;
        EXPECT_TRUE(has(c.log, r.line)) << r.prog << "\n" << c.log;
    }
    ASSERT_EQ(load("pointer_for_number"), -EINVAL);
    EXPECT_TRUE(has(c.log, "Caller passes invalid args into func#1\n")) << c.log;
    ASSERT_EQ(load("memory_short"), -EINVAL);
    EXPECT_TRUE(has(c.log, "Validating first_of() func#1...\n")) << c.log;
}

TEST_F(GlobalFuncs, StaticFunctionsAreMatchedAtEachCall)
{
    // twice(int) matches; pair_twice(struct pair *) is a pointer no
    // static prototype can type, so its prototype is set aside and the
    // callee is walked with the caller's registers.
    ASSERT_EQ(load("statics"), 0) << c.log;
    EXPECT_TRUE(has(c.log, "reg type unsupported for arg#0 function pair_twice#2\n")) << c.log;
    EXPECT_FALSE(has(c.log, "function twice#")) << c.log;
}

// ---- The struct walk over the object's own types ---------------------------

struct walk_fixture : GlobalFuncs {
    orvek::btf* b = nullptr;
    void SetUp() override
    {
        GlobalFuncs::SetUp();
        b = orvek::btf_get_by_fd(obj.btf_fd);
        ASSERT_FALSE(orvek::IS_ERR(b));
    }
    void TearDown() override
    {
        if (b && !orvek::IS_ERR(b))
            orvek::btf_put(b);
        GlobalFuncs::TearDown();
    }
    u32 id_of(const char* name, unsigned kind = orvek::BTF_KIND_STRUCT)
    {
        orvek::s32 id = orvek::btf_find_by_name_kind(b, name, orvek::u8(kind));
        EXPECT_GT(id, 0) << name;
        return u32(id);
    }
    std::string name_of(u32 id)
    {
        const orvek::btf_type* t = orvek::btf_type_by_id(b, id);
        return t ? orvek::__btf_name_by_offset(b, t->name_off) : "?";
    }
};

using StructWalk = walk_fixture;

TEST_F(StructWalk, OffsetsOfTheOuterStruct)
{
    u32 outer = id_of("outer");
    const orvek::btf_type* t = orvek::btf_type_by_id(b, outer);
    struct row {
        int off, size;
        int result;           // walk result or error
        const char* target;   // struct reached, or none
        u32 flag;
        const char* field;
    } rows[] = {
        {0, 4, 2, "middle", 0, nullptr},                 // a nested struct's start
        {4, 4, 0, nullptr, 0, nullptr},                  // inside mid.in
        {8, 4, 0, nullptr, 0, nullptr},                  // mid.m
        {12, 4, -EINVAL, nullptr, 0, nullptr},           // the hole after mid
        {16, 8, 1, "inner", 0, "ptr"},                   // a pointer to a struct
        {16, 4, -EACCES, nullptr, 0, nullptr},           // part of a pointer
        {24, 8, 1, "inner", orvek::MEM_RCU, "rcu_ptr"},  // tagged "rcu"
        {32, 8, 1, "inner", orvek::MEM_USER, "user_ptr"},
        {40, 8, 0, nullptr, 0, nullptr},                 // a pointer to int is a number
        {52, 8, 0, nullptr, 0, nullptr},                 // an int array is scratch space
        {72, 4, 2, "inner", 0, nullptr},                 // the second struct element
        {76, 4, 0, nullptr, 0, nullptr},                 // inside it
        {80, 8, 2, nullptr, 0, nullptr},                 // the union's start
        {84, 4, 0, nullptr, orvek::PTR_UNTRUSTED, nullptr},  // inside a union of two members
        {88, 1, 0, nullptr, 0, nullptr},                 // the whole of two 4-bit fields
        {92, 4, 0, nullptr, 0, nullptr},                 // tail
        {94, 4, -EACCES, nullptr, 0, nullptr},           // past the end of tail
        {100, 4, -EINVAL, nullptr, 0, nullptr},          // inside the last bitfield's word
        {102, 4, -EACCES, nullptr, 0, nullptr},          // past the end of the struct
    };
    for (const row& r : rows) {
        u32 next = 0, flag = 0;
        const char* field = nullptr;
        int ret = orvek::btf_struct_walk(nullptr, b, t, r.off, r.size, &next, &flag, &field);
        EXPECT_EQ(ret, r.result) << "off " << r.off << " size " << r.size;
        if (r.target) {
            EXPECT_EQ(name_of(next), r.target) << "off " << r.off;
        }
        EXPECT_EQ(flag, r.flag) << "off " << r.off;
        if (r.field) {
            EXPECT_STREQ(field ? field : "", r.field) << "off " << r.off;
        }
    }
}

TEST_F(StructWalk, FlexibleArraysUnionsAndBitfields)
{
    u32 next = 0, flag = 0;
    // A trailing array of ints is read as numbers past the end.
    const orvek::btf_type* fi = orvek::btf_type_by_id(b, id_of("flex_ints"));
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, fi, 100, 4, &next, &flag, nullptr), 0);
    // A trailing array of structs: the element that holds the offset.
    const orvek::btf_type* fs = orvek::btf_type_by_id(b, id_of("flex_structs"));
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, fs, 8 + 8 * 5 + 4, 4, &next, &flag, nullptr), 0);
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, fs, 8 + 8 * 5, 4, &next, &flag, nullptr), 0);
    // Before the array, past the struct: refused.
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, fs, 4, 8, &next, &flag, nullptr), -EACCES);
    // A union of one member is trusted; of two it is not, and a read past
    // the first member is then still a number.
    flag = 0;
    const orvek::btf_type* one = orvek::btf_type_by_id(b, id_of("one", orvek::BTF_KIND_UNION));
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, one, 4, 4, &next, &flag, nullptr), 0);
    EXPECT_EQ(flag, 0u);
    const orvek::btf_type* two = orvek::btf_type_by_id(b, id_of("two", orvek::BTF_KIND_UNION));
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, two, 0, 8, &next, &flag, nullptr), 0);
    EXPECT_EQ(flag, orvek::PTR_UNTRUSTED);
    // The first byte alone of a 12-bit field that ends the struct.
    flag = 0;
    const orvek::btf_type* outer = orvek::btf_type_by_id(b, id_of("outer"));
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, outer, 96, 1, &next, &flag, nullptr), -EINVAL);
    EXPECT_EQ(orvek::btf_struct_walk(nullptr, b, outer, 96, 2, &next, &flag, nullptr), 0);
}

TEST_F(StructWalk, IdsMatchAtTheStartOfNestedStructs)
{
    u32 outer = id_of("outer"), middle = id_of("middle"), inner = id_of("inner");
    EXPECT_TRUE(orvek::btf_struct_ids_match(nullptr, b, outer, 0, b, outer, true));
    EXPECT_FALSE(orvek::btf_struct_ids_match(nullptr, b, outer, 0, b, inner, true));
    EXPECT_TRUE(orvek::btf_struct_ids_match(nullptr, b, outer, 0, b, middle, false));
    EXPECT_TRUE(orvek::btf_struct_ids_match(nullptr, b, outer, 0, b, inner, false));
    EXPECT_TRUE(orvek::btf_struct_ids_match(nullptr, b, outer, 64, b, inner, false));
    EXPECT_FALSE(orvek::btf_struct_ids_match(nullptr, b, outer, 12, b, inner, false));
}

TEST_F(StructWalk, TypedPointerLoads)
{
    orvek::bpf_reg_state reg{};
    reg.type = orvek::PTR_TO_BTF_ID;
    reg.btf = b;
    reg.btf_id = id_of("outer");
    u32 next = 0, flag = 0;
    const char* field = nullptr;
    // A nested struct's start continues into it.
    EXPECT_EQ(orvek::btf_struct_access(nullptr, &reg, 0, 4, orvek::BPF_READ, &next, &flag, &field),
              int(orvek::SCALAR_VALUE));
    EXPECT_EQ(orvek::btf_struct_access(nullptr, &reg, 16, 8, orvek::BPF_READ, &next, &flag, &field),
              int(orvek::PTR_TO_BTF_ID));
    EXPECT_EQ(name_of(next), "inner");
    EXPECT_STREQ(field, "ptr");
    EXPECT_EQ(orvek::btf_struct_access(nullptr, &reg, 24, 8, orvek::BPF_READ, &next, &flag, &field),
              int(orvek::PTR_TO_BTF_ID));
    EXPECT_EQ(flag, orvek::MEM_RCU);
    // An object the program allocated hands out its pointers as numbers.
    reg.type = orvek::PTR_TO_BTF_ID | orvek::MEM_ALLOC;
    EXPECT_EQ(orvek::btf_struct_access(nullptr, &reg, 16, 8, orvek::BPF_READ, &next, &flag, &field),
              int(orvek::SCALAR_VALUE));
}

TEST(StructWalkAbsent, KernelTypesAreAbsent)
{
    // No context conversion union: no context type, no kernel context id.
    EXPECT_EQ(orvek::get_kern_ctx_btf_id(nullptr, orvek::BPF_PROG_TYPE_SCHED_CLS), -EINVAL);
}

}  // namespace
}  // namespace bpf_global_funcs_tests
