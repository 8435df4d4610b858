// Map references of 64-bit immediate loads against real array maps and
// descriptors: addresses, the used-map table and its references, the
// descriptor array, value offsets, the 64-map limit, and the hand-over to
// the program through bpf().
#include <gtest/gtest.h>

#include <orvek/atomic64.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/rcupdate.h>

#include "../bpf_support.h"
#include "../real_maps.h"
#include "lib/workqueue_boot.h"
#include "pass_env.h"
#include "verifier_internal.h"

namespace ld_imm64_maps_test {

namespace {

using namespace pass_test;

struct MapRefs : ::testing::Test {
    std::vector<long> fds;

    long array(u32 value_size = 16)
    {
        // One entry: an array's value has a direct address only then.
        long fd = bpf_test::bpf(BPF_MAP_CREATE, bpf_test::map_attr(BPF_MAP_TYPE_ARRAY, 4, value_size, 1));
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    static bpf_map* map_of(long fd)
    {
        bpf_map* m = bpf_map_get(u32(fd));
        if (IS_ERR(m))
            return nullptr;
        bpf_map_put(m);
        return m;
    }
    // Loads a socket filter; its descriptor (closed at the end) or the error.
    long load(const std::vector<bpf_insn>& p)
    {
        constexpr unsigned long INSNS = bpf_test::UBASE + 0x3000;
        bpf_test::put_bytes(INSNS, p.data(), p.size() * sizeof(bpf_insn));
        bpf_attr attr{};
        attr.prog_load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
        attr.prog_load.insns = INSNS;
        attr.prog_load.insn_cnt = u32(p.size());
        // The host has no JIT: programs load for the interpreter only.
        int saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
        long fd = bpf_test::bpf(BPF_PROG_LOAD, attr);
        bpf_jit_enable = saved_jit;
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    static s64 refs(long fd) { return atomic64_read(&map_of(fd)->refcnt); }
    void TearDown() override
    {
        for (long fd : fds)
            host_syscall(6, unsigned(fd));  // close
        for (int i = 0; i < 2; i++) {
            rcu_barrier();
            wq_boot::run_queued_work();
        }
    }
};

u64 ld_value(const bpf_insn* i) { return u64(u32(i[0].imm)) | u64(u32(i[1].imm)) << 32; }

TEST_F(MapRefs, OneReferencePerMap)
{
    long a = array(), b = array();
    s64 a_refs = refs(a), b_refs = refs(b);
    std::vector<bpf_insn> p;
    ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, int(a));
    ld_imm64(p, 2, BPF_PSEUDO_MAP_FD, int(b));
    ld_imm64(p, 3, BPF_PSEUDO_MAP_FD, int(a));
    ld_imm64(p, 4, BPF_PSEUDO_MAP_VALUE, int(a), 8);
    p.push_back(exit_insn());
    pass_env t(p);
    ASSERT_EQ(resolve_pseudo_ldimm64(&t.env), 0) << verifier_log();
    ASSERT_EQ(t.env.used_map_cnt, 2u);
    EXPECT_EQ(t.env.used_maps[0], map_of(a));
    EXPECT_EQ(t.env.used_maps[1], map_of(b));
    EXPECT_EQ(refs(a), a_refs + 1);
    EXPECT_EQ(refs(b), b_refs + 1);
    EXPECT_EQ(t.ia(0).map_index, 0u);
    EXPECT_EQ(t.ia(2).map_index, 1u);
    EXPECT_EQ(t.ia(4).map_index, 0u);
    EXPECT_EQ(t.ia(6).map_index, 0u);
    EXPECT_EQ(t.ia(6).map_off, 8u);
    EXPECT_EQ(ld_value(&t.insns()[0]), u64(reinterpret_cast<orvek::uintptr_t>(map_of(a))));
    EXPECT_EQ(ld_value(&t.insns()[4]), u64(reinterpret_cast<orvek::uintptr_t>(map_of(a))));
    u64 value0 = 0;
    ASSERT_EQ(map_of(a)->ops->map_direct_value_addr(map_of(a), &value0, 0), 0);
    EXPECT_EQ(ld_value(&t.insns()[6]), value0 + 8);

    // After the conversion only plain loads remain.
    convert_pseudo_ld_imm64(&t.env);
    for (u32 i = 0; i < 8; i += 2)
        EXPECT_EQ(t.insns()[i].src_reg, 0) << i;
    release_maps(&t.env);
    EXPECT_EQ(refs(a), a_refs);
    EXPECT_EQ(refs(b), b_refs);
}

TEST_F(MapRefs, DescriptorArray)
{
    long a = array(), b = array();
    // The array in user memory: {b, a}.
    u32 arr[2] = {u32(b), u32(a)};
    constexpr unsigned long ARR = bpf_test::UBASE + 0x3000;
    bpf_test::put_bytes(ARR, arr, sizeof(arr));
    std::vector<bpf_insn> p;
    ld_imm64(p, 1, BPF_PSEUDO_MAP_IDX, 1);
    ld_imm64(p, 2, BPF_PSEUDO_MAP_IDX_VALUE, 0, 4);
    p.push_back(exit_insn());
    pass_env t(p);
    t.env.fd_array = make_bpfptr(ARR, false);
    ASSERT_EQ(resolve_pseudo_ldimm64(&t.env), 0) << verifier_log();
    ASSERT_EQ(t.env.used_map_cnt, 2u);
    EXPECT_EQ(t.env.used_maps[0], map_of(a));
    EXPECT_EQ(t.env.used_maps[1], map_of(b));
    EXPECT_EQ(t.ia(2).map_off, 4u);
    release_maps(&t.env);

    // An index whose entry cannot be read.
    std::vector<bpf_insn> q;
    ld_imm64(q, 1, BPF_PSEUDO_MAP_IDX, 0x100000);
    q.push_back(exit_insn());
    pass_env u(q);
    u.env.fd_array = make_bpfptr(ARR, false);
    EXPECT_EQ(resolve_pseudo_ldimm64(&u.env), -EFAULT);

    // An index whose byte offset passes 32 bits is not read as a smaller
    // one (0x40000000 * 4 would wrap to the array's first entry).
    std::vector<bpf_insn> w;
    ld_imm64(w, 1, BPF_PSEUDO_MAP_IDX, 0x40000000);
    w.push_back(exit_insn());
    pass_env x(w);
    x.env.fd_array = make_bpfptr(ARR, false);
    EXPECT_EQ(resolve_pseudo_ldimm64(&x.env), -EFAULT);
    EXPECT_EQ(x.env.used_map_cnt, 0u);
}

TEST_F(MapRefs, Refusals)
{
    long a = array(16);
    long not_map = load({mov64(0, 0), exit_insn()});  // a program descriptor
    struct row {
        const char* name;
        u8 kind;
        int lo, hi;
        int err;
        std::string log;
    } rows[] = {
        {"closed descriptor", BPF_PSEUDO_MAP_FD, 900, 0, -EBADF, "fd 900 is not pointing to valid bpf_map\n"},
        {"descriptor of another file", BPF_PSEUDO_MAP_FD, int(not_map), 0, -EINVAL,
         "fd " + std::to_string(not_map) + " is not pointing to valid bpf_map\n"},
        {"value offset 2^29", BPF_PSEUDO_MAP_VALUE, int(a), 1 << 29, -EINVAL,
         "direct value offset of 536870912 is not allowed\n"},
        {"value offset past the value", BPF_PSEUDO_MAP_VALUE, int(a), 16, -EINVAL,
         "invalid access to map value pointer, value_size=16 off=16\n"},
    };
    s64 a_refs = refs(a);
    for (const auto& w : rows) {
        std::vector<bpf_insn> p;
        ld_imm64(p, 1, w.kind, w.lo, w.hi);
        p.push_back(exit_insn());
        pass_env t(p);
        EXPECT_EQ(resolve_pseudo_ldimm64(&t.env), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        EXPECT_EQ(t.env.used_map_cnt, 0u) << w.name;
        EXPECT_EQ(refs(a), a_refs) << w.name;
    }
}

TEST_F(MapRefs, SixtyFiveMaps)
{
    for (int n : {64, 65}) {
        std::vector<long> maps;
        std::vector<bpf_insn> p;
        for (int i = 0; i < n; i++) {
            maps.push_back(array());
            ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, int(maps.back()));
        }
        p.push_back(exit_insn());
        pass_env t(p);
        EXPECT_EQ(resolve_pseudo_ldimm64(&t.env), n == 64 ? 0 : -E2BIG) << n;
        EXPECT_EQ(t.env.used_map_cnt, 64u);
        EXPECT_EQ(verifier_log(), "");
        release_maps(&t.env);
        TearDown();
        fds.clear();
    }
}

TEST_F(MapRefs, LoadedProgramHoldsItsMaps)
{
    long a = array();
    s64 a_refs = refs(a);
    std::vector<bpf_insn> p;
    ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, int(a));
    ld_imm64(p, 2, BPF_PSEUDO_MAP_FD, int(a));
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    long fd = load(p);
    ASSERT_GE(fd, 0);
    bpf_prog* prog = bpf_prog_get(u32(fd));
    ASSERT_FALSE(IS_ERR(prog));
    EXPECT_EQ(prog->aux->used_map_cnt, 1u);
    EXPECT_EQ(refs(a), a_refs + 1);
    EXPECT_EQ(prog->insnsi[0].src_reg, 0);
    EXPECT_EQ(prog->insnsi[2].src_reg, 0);
    EXPECT_EQ(ld_value(&prog->insnsi[2]), u64(reinterpret_cast<orvek::uintptr_t>(map_of(a))));
    bpf_prog_put(prog);

    // A refused load keeps no reference.
    p.insert(p.end() - 2, insn(0xff));
    EXPECT_EQ(load(p), -EINVAL);
    EXPECT_EQ(refs(a), a_refs + 1);
}

}  // namespace

namespace {

using namespace pass_test;

TEST_F(MapRefs, LoadRunsTheChecksBeforeTheWalk)
{
    auto nested = [](int calls) {
        std::vector<bpf_insn> p;
        for (int i = 0; i < calls; i++) {
            p.push_back(call_sub(1));
            p.push_back(exit_insn());
        }
        p.push_back(mov64(0, 0));
        p.push_back(exit_insn());
        return p;
    };
    std::vector<bpf_insn> into_ld = {mov64(0, 0), jeq(1, 0, 1)};
    ld_imm64(into_ld, 0, 0, 7);
    into_ld.push_back(exit_insn());
    struct row {
        const char* name;
        std::vector<bpf_insn> prog;
        long err;
    } rows[] = {
        {"plain", {mov64(0, 0), exit_insn()}, 0},
        // A socket filter's context accesses are rewritten after the walk,
        // so the walk's verdict holds for a privileged loader too.
        {"a loop (privileged)", {mov64(0, 0), jeq(0, 0, -1), exit_insn()}, -EINVAL},
        {"seven nested calls", nested(7), 0},
        {"eight nested calls", nested(8), -E2BIG},
        {"unreachable code", {mov64(0, 0), exit_insn(), exit_insn()}, -EINVAL},
        {"falls off the end", {mov64(0, 0), jeq(1, 0, -2)}, -EINVAL},
        {"jump out of range", {mov64(0, 0), ja(3), exit_insn()}, -EINVAL},
        {"jump into a 64-bit load", into_ld, -EINVAL},
    };
    for (const auto& w : rows) {
        long r = load(w.prog);
        if (w.err)
            EXPECT_EQ(r, w.err) << w.name;
        else
            EXPECT_GE(r, 0) << w.name;
    }
}

}  // namespace
}  // namespace ld_imm64_maps_test
