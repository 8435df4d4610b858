// Program loading: the checks in their order, the descriptor and its
// fdinfo, the tag, the interpreter running what was loaded, ids, binding
// maps and the release of the last reference.
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/jump_label.h>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"
#include "test_map.h"

namespace {

using namespace bpf_test;
using orvek::bpf_insn;
using orvek::u32;

bpf_insn I(orvek::u8 code, orvek::u8 dst = 0, orvek::u8 src = 0, short off = 0, int imm = 0)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

constexpr unsigned long INSNS_AT = UBASE + 1024;

struct Progs : Maps {
    int saved_jit;
    void SetUp() override
    {
        Maps::SetUp();
        // The host has no JIT: programs run in the interpreter only when
        // the knob is 0 at load.
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        orvek::bpf_jit_enable = saved_jit;
        for (int fd : open_fds)
            orvek::host_syscall(6, unsigned(fd));  // close
        open_fds.clear();
        settle();
        Maps::TearDown();
    }
    // Programs free their maps after a grace period, from a work item.
    static void settle()
    {
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
    }
    // Loads the program (its instructions in user memory); the descriptor
    // or the error.
    long load(bpf_attr a, const std::vector<bpf_insn>& insns)
    {
        put_bytes(INSNS_AT, insns.data(), insns.size() * sizeof(bpf_insn));
        a.prog_load.insns = INSNS_AT;
        if (!a.prog_load.insn_cnt)
            a.prog_load.insn_cnt = u32(insns.size());
        long fd = bpf(orvek::BPF_PROG_LOAD, a);
        if (fd >= 0)
            open_fds.push_back(int(fd));
        return fd;
    }
};

bpf_attr load_attr(u32 type = orvek::BPF_PROG_TYPE_SOCKET_FILTER)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    std::strcpy(a.prog_load.prog_name, "counter");
    return a;
}

const std::vector<bpf_insn> RET_42 = {I(0xb7, 0, 0, 0, 41), I(0x07, 0, 0, 0, 1), I(0x95)};

// The program behind a descriptor, without keeping a reference.
orvek::bpf_prog* prog_of(long fd)
{
    orvek::bpf_prog* p = orvek::bpf_prog_get(unsigned(fd));
    if (orvek::IS_ERR(p))
        return nullptr;
    orvek::bpf_prog_put(p);
    return p;
}

TEST_F(Progs, TheChecksRunInTheirOrder)
{
    orvek::sysctl_unprivileged_bpf_disabled = 0;
    struct {
        const char* name;
        bool privileged;
        void (*set)(bpf_attr&);
        long err;
    } cases[] = {
        {"unknown flag", true, [](bpf_attr& a) { a.prog_load.prog_flags = 0x80; }, -EINVAL},
        {"unknown flag before privilege", false,
         [](bpf_attr& a) {
             a.prog_load.prog_flags = 0x80;
             a.prog_load.prog_type = orvek::BPF_PROG_TYPE_XDP;
         },
         -EINVAL},
        {"no instructions", true, [](bpf_attr& a) { a.prog_load.insn_cnt = 0xffffffff; }, -E2BIG},
        {"4097 unprivileged", false, [](bpf_attr& a) { a.prog_load.insn_cnt = 4097; }, -E2BIG},
        {"XDP unprivileged", false, [](bpf_attr& a) { a.prog_load.prog_type = orvek::BPF_PROG_TYPE_XDP; }, -EPERM},
        {"type 26 unprivileged", false, [](bpf_attr& a) { a.prog_load.prog_type = 26; }, -EPERM},
        {"type 26", true, [](bpf_attr& a) { a.prog_load.prog_type = 26; }, -EINVAL},
        {"type 33", true, [](bpf_attr& a) { a.prog_load.prog_type = 33; }, -EINVAL},
        {"btf id without target", true,
         [](bpf_attr& a) {
             a.prog_load.prog_type = orvek::BPF_PROG_TYPE_EXT;
             a.prog_load.attach_btf_id = 5;
         },
         -EINVAL},
        {"syscall with attach type", true,
         [](bpf_attr& a) {
             a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SYSCALL;
             a.prog_load.expected_attach_type = 1;
         },
         -EINVAL},
        {"sk_lookup without its attach type", true,
         [](bpf_attr& a) { a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SK_LOOKUP; }, -EINVAL},
        {"faulting instructions before the name", true,
         [](bpf_attr& a) {
             a.prog_load.insns = 0x1000;
             std::memset(a.prog_load.prog_name, 'x', sizeof(a.prog_load.prog_name));
         },
         -EFAULT},
        {"name without its zero", true,
         [](bpf_attr& a) { std::memset(a.prog_load.prog_name, 'x', sizeof(a.prog_load.prog_name)); }, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bpf_attr a = load_attr();
        put_bytes(INSNS_AT, RET_42.data(), RET_42.size() * sizeof(bpf_insn));
        a.prog_load.insns = INSNS_AT;
        a.prog_load.insn_cnt = u32(RET_42.size());
        c.set(a);
        if (a.prog_load.insn_cnt == 0xffffffff)
            a.prog_load.insn_cnt = 0;
        long r;
        if (c.privileged) {
            r = bpf(orvek::BPF_PROG_LOAD, a);
        } else {
            with_caps none({});
            r = bpf(orvek::BPF_PROG_LOAD, a);
        }
        EXPECT_EQ(r, c.err);
        if (r >= 0)
            open_fds.push_back(int(r));
    }
}

TEST_F(Progs, WithTheJitAskedForTheHostRefusesTheProgram)
{
    orvek::bpf_jit_enable = 1;
    EXPECT_EQ(load(load_attr(), RET_42), -orvek::ENOTSUPP);
}

TEST_F(Progs, ALoadedProgramRunsAndShowsItsFields)
{
    long fd = load(load_attr(), RET_42);
    ASSERT_GE(fd, 0);
    orvek::bpf_prog* prog = prog_of(fd);
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(orvek::bpf_prog_run(prog, nullptr), 42u);
    EXPECT_FALSE(prog->jited);
    EXPECT_STREQ(prog->aux->name, "counter");
    EXPECT_GT(prog->aux->id, 0u);
    // The tag is python hashlib's SHA-1 of the three instructions.
    std::string want = "prog_type:\t1\nprog_jited:\t0\nprog_tag:\tba24d21d18f38554\nmemlock:\t4096\nprog_id:\t" +
                       std::to_string(prog->aux->id) +
                       "\nrun_time_ns:\t0\nrun_cnt:\t0\nrecursion_misses:\t0\nverified_insns:\t3\n";
    EXPECT_EQ(fdinfo(fd), want);
    // By id: the same program.
    orvek::bpf_prog* by_id = orvek::bpf_prog_by_id(prog->aux->id);
    ASSERT_FALSE(orvek::IS_ERR(by_id));
    EXPECT_EQ(by_id, prog);
    orvek::bpf_prog_put(by_id);
    // Reading and writing the descriptor fail.
    char buf[4];
    EXPECT_EQ(orvek::host_syscall(3, unsigned(fd), UBASE, sizeof(buf)), -EINVAL);
    EXPECT_EQ(orvek::host_syscall(4, unsigned(fd), UBASE, sizeof(buf)), -EINVAL);
}

TEST_F(Progs, StatisticsCountWhileTheSwitchIsOn)
{
    long fd = load(load_attr(), RET_42);
    ASSERT_GE(fd, 0);
    orvek::bpf_prog* prog = prog_of(fd);
    bpf_attr s;
    std::memset(&s, 0, sizeof(s));
    long stats = bpf(orvek::BPF_ENABLE_STATS, s);
    ASSERT_GE(stats, 0);
    orvek::bpf_prog_run(prog, nullptr);
    orvek::bpf_prog_run(prog, nullptr);
    close_fd(int(stats));
    orvek::bpf_prog_run(prog, nullptr);
    EXPECT_NE(fdinfo(fd).find("run_cnt:\t2\n"), std::string::npos) << fdinfo(fd);
}

TEST_F(Progs, MapLoadsAreResolvedAndDoNotChangeTheTag)
{
    std::string tags[2];
    for (int k = 0; k < 2; k++) {
        long map = create(array_attr(1));
        ASSERT_GE(map, 0);
        // Different descriptors: the same tag.
        if (k == 1) {
            ASSERT_GE(create(array_attr(1)), 0);
        }
        long map_fd = k == 1 ? open_fds.back() : map;
        std::vector<bpf_insn> p = {I(0x18, 1, 1, 0, int(map_fd)), I(0), I(0xb7, 0, 0, 0, 41), I(0x07, 0, 0, 0, 1),
                                   I(0x95)};
        long fd = load(load_attr(), p);
        ASSERT_GE(fd, 0);
        orvek::bpf_prog* prog = prog_of(fd);
        EXPECT_EQ(prog->aux->used_map_cnt, 1u);
        EXPECT_EQ(prog->aux->used_maps[0], map_of(int(map_fd)));
        EXPECT_EQ(orvek::bpf_prog_run(prog, nullptr), 42u);
        std::string info = fdinfo(fd);
        tags[k] = info.substr(info.find("prog_tag:\t") + 10, 16);
    }
    EXPECT_EQ(tags[0], "61708b4ce17f849a");
    EXPECT_EQ(tags[1], tags[0]);
}

TEST_F(Progs, BindingAMapTwiceKeepsOneEntryAndTheMapAlive)
{
    long fd = load(load_attr(), RET_42);
    ASSERT_GE(fd, 0);
    long map = create(array_attr(1));
    ASSERT_GE(map, 0);
    bpf_attr b;
    std::memset(&b, 0, sizeof(b));
    b.prog_bind_map.prog_fd = unsigned(fd);
    b.prog_bind_map.map_fd = unsigned(map);
    EXPECT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, b), 0);
    EXPECT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, b), 0);
    EXPECT_EQ(prog_of(fd)->aux->used_map_cnt, 1u);
    b.prog_bind_map.map_fd = unsigned(fd);
    EXPECT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, b), -EINVAL);
    b.prog_bind_map.map_fd = unsigned(map);
    b.prog_bind_map.prog_fd = unsigned(map);
    EXPECT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, b), -EINVAL);
    // The map outlives its descriptor while the program holds it.
    close_fd(int(map));
    wq_boot::run_queued_work();
    EXPECT_EQ(counts.free, 0);
    close_fd(int(fd));
    settle();
    EXPECT_EQ(counts.free, 1);
}

TEST_F(Progs, TheLastReferenceWithdrawsTheIdAtOnce)
{
    long fd = load(load_attr(), RET_42);
    ASSERT_GE(fd, 0);
    u32 id = prog_of(fd)->aux->id;
    close_fd(int(fd));
    EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_prog_by_id(id)), -ENOENT);
}

}  // namespace
