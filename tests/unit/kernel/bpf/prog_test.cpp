// Program loading: the checks in their order, the descriptor and its
// fdinfo, the tag, the interpreter running what was loaded, ids, binding
// maps and the release of the last reference.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/jump_label.h>

#include "bpf_ids.h"
#include "bpf_support.h"
#include "lib/workqueue_boot.h"
#include "test_map.h"

namespace bpf_prog_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_insn;
using orvek::u32;

// Arguments follow opcode, destination, source, offset and immediate. Registers are cut to the
// four bits their fields hold, and I(0) gives the empty second slot of a 64-bit load.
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

// The bpf() helper puts the attribute at UBASE itself, so the instructions start 1024 bytes
// further on to stay clear of it.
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
        // The descriptors go first, since they hold the last references to programs and maps. Only
        // then can settle() run the frees, which must be over before the base fixture is torn
        // down.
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
        // One round lets the callbacks of a grace period queue their work and then runs it. The
        // second round picks up callbacks which that work queued in turn, as when freeing a
        // program drops the last reference to a map.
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
        // A count of 0 means "take it from the vector", so a load with no instructions can't be
        // made through this method; the table of checks calls bpf() directly for that.
        if (!a.prog_load.insn_cnt)
            a.prog_load.insn_cnt = u32(insns.size());
        // A successful load is recorded for TearDown to close, so a test that stops at a failed
        // assertion still gives its program back.
        long fd = bpf(orvek::BPF_PROG_LOAD, a);
        if (fd >= 0)
            open_fds.push_back(int(fd));
        return fd;
    }
};

bpf_attr load_attr(u32 type = orvek::BPF_PROG_TYPE_SOCKET_FILTER)
{
    bpf_attr a;
    // Clearing by memset reaches the whole attribute, not just the member filled in below, so no
    // stray byte can make the kernel refuse it.
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    std::strcpy(a.prog_load.prog_name, "counter");
    return a;
}

// r0 = 41, r0 += 1, exit: the result 42 needs both the move and the addition to have run.
const std::vector<bpf_insn> RET_42 = {I(0xb7, 0, 0, 0, 41), I(0x07, 0, 0, 0, 1), I(0x95)};

// The program behind a descriptor, without keeping a reference.
orvek::bpf_prog* prog_of(long fd)
{
    // The lookup takes a reference and the put below drops it again, so the pointer is good only
    // while the caller keeps the descriptor open. An unusable descriptor gives null, which callers
    // must not follow.
    orvek::bpf_prog* p = orvek::bpf_prog_get(unsigned(fd));
    if (orvek::IS_ERR(p))
        return nullptr;
    orvek::bpf_prog_put(p);
    return p;
}

TEST_F(Progs, TheChecksRunInTheirOrder)
{
    // With the knob at 0 an unprivileged load isn't turned away at the door, so those rows get as
    // far as the check they are about.
    orvek::sysctl_unprivileged_bpf_disabled = 0;
    // Each row spoils an otherwise good load and names the error expected. Rows with two things
    // wrong pin the order: the error has to be that of the earlier check.
    struct {
        const char* name;
        bool privileged;
        void (*set)(bpf_attr&);
        long err;
    } cases[] = {
        {"unknown flag", true, [](bpf_attr& a) { a.prog_load.prog_flags = 0x80; }, -EINVAL},
        {"unknown flag before privilege", false,
         [](bpf_attr& a) {
             // The type alone would give -EPERM here, as a later row shows; -EINVAL means that the
             // flags were looked at first.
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
             // Both the address and the name are bad. The name alone gives -EINVAL, so -EFAULT
             // shows that the instructions are copied in before the name is checked.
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
        // The attribute is built by hand because load() would overwrite the address and the zero
        // count that some rows set.
        put_bytes(INSNS_AT, RET_42.data(), RET_42.size() * sizeof(bpf_insn));
        a.prog_load.insns = INSNS_AT;
        a.prog_load.insn_cnt = u32(RET_42.size());
        c.set(a);
        // The row without instructions marks itself with 0xffffffff, which becomes a count of 0
        // here, and a count of 0 is answered with -E2BIG.
        if (a.prog_load.insn_cnt == 0xffffffff)
            a.prog_load.insn_cnt = 0;
        long r;
        if (c.privileged) {
            r = bpf(orvek::BPF_PROG_LOAD, a);
        } else {
            // The capabilities are gone while this object lives, so the load has to happen inside
            // the same block.
            with_caps none({});
            r = bpf(orvek::BPF_PROG_LOAD, a);
        }
        EXPECT_EQ(r, c.err);
        // A row that loads against expectation has already failed; its descriptor is still kept
        // for closing so that later tests don't inherit the program.
        if (r >= 0)
            open_fds.push_back(int(r));
    }
}

TEST_F(Progs, WithTheJitAskedForTheHostRefusesTheProgram)
{
    // Overrides the 0 from SetUp for this test; TearDown puts back the value saved before either
    // write.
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
    // The whole text is compared, so the order of the fields counts as well as their values. The
    // id is the one part that varies from run to run.
    EXPECT_EQ(fdinfo(fd), want);
    // By id: the same program.
    orvek::bpf_prog* by_id = orvek::bpf_prog_by_id(prog->aux->id);
    ASSERT_FALSE(orvek::IS_ERR(by_id));
    EXPECT_EQ(by_id, prog);
    // The lookup by id hands over a reference, unlike prog_of(). Without this put the program
    // would outlive its descriptor.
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
    // Counting lasts as long as this descriptor is open, so closing it is what turns the switch
    // off.
    long stats = bpf(orvek::BPF_ENABLE_STATS, s);
    ASSERT_GE(stats, 0);
    orvek::bpf_prog_run(prog, nullptr);
    orvek::bpf_prog_run(prog, nullptr);
    close_fd(int(stats));
    // The third run comes after the close and must not count: three runs, but a run_cnt of 2.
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
            // The second round creates one more map, so that its load carries another descriptor
            // number than the first and the immediate field differs.
            ASSERT_GE(create(array_attr(1)), 0);
        }
        // Relies on create() adding its descriptor to the end of open_fds, which makes the last
        // one the map just created.
        long map_fd = k == 1 ? open_fds.back() : map;
        // Opcode 0x18 with source register 1 means "load the map behind this descriptor". It fills
        // two slots, hence the I(0) after it.
        std::vector<bpf_insn> p = {I(0x18, 1, 1, 0, int(map_fd)), I(0), I(0xb7, 0, 0, 0, 41), I(0x07, 0, 0, 0, 1),
                                   I(0x95)};
        long fd = load(load_attr(), p);
        ASSERT_GE(fd, 0);
        orvek::bpf_prog* prog = prog_of(fd);
        EXPECT_EQ(prog->aux->used_map_cnt, 1u);
        // The descriptor number has been resolved to the map object itself, and the program keeps
        // it in its list.
        EXPECT_EQ(prog->aux->used_maps[0], map_of(int(map_fd)));
        EXPECT_EQ(orvek::bpf_prog_run(prog, nullptr), 42u);
        std::string info = fdinfo(fd);
        // The label with its tab is 10 characters long, and the 8-byte tag follows as 16 hex
        // digits.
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
    // Binding again succeeds without adding anything, so the count below stays at 1.
    EXPECT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, b), 0);
    EXPECT_EQ(prog_of(fd)->aux->used_map_cnt, 1u);
    // Next each descriptor is put where the other kind belongs: first a program as the map, then a
    // map as the program.
    b.prog_bind_map.map_fd = unsigned(fd);
    EXPECT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, b), -EINVAL);
    b.prog_bind_map.map_fd = unsigned(map);
    b.prog_bind_map.prog_fd = unsigned(map);
    EXPECT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, b), -EINVAL);
    // The map outlives its descriptor while the program holds it.
    close_fd(int(map));
    // Runs whatever work the close may have queued. Without this a count of 0 could merely mean
    // that the free hadn't had its turn yet.
    wq_boot::run_queued_work();
    EXPECT_EQ(counts.free, 0);
    close_fd(int(fd));
    // The program's release waits for a grace period and a work item, and only then is its hold on
    // the map dropped.
    settle();
    EXPECT_EQ(counts.free, 1);
}

TEST_F(Progs, TheLastReferenceWithdrawsTheIdAtOnce)
{
    long fd = load(load_attr(), RET_42);
    ASSERT_GE(fd, 0);
    // The id has to be read while the descriptor is open, as prog_of() keeps no reference of its
    // own.
    u32 id = prog_of(fd)->aux->id;
    close_fd(int(fd));
    // There is no settle() before the lookup: the id must be gone when the close returns, not when
    // the program's memory is freed later.
    EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_prog_by_id(id)), -ENOENT);
}

// The areas must not overlap. The 232-byte record ends at offset 2280, the ids start at 2400 with
// the tags 64 bytes after them, and the dump starts at 2560.
constexpr unsigned long INFO_AT = UBASE + 2048;
constexpr unsigned long IDS_AT = UBASE + 2400;
constexpr unsigned long DUMP_AT = UBASE + 2560;

// BPF_OBJ_GET_INFO_BY_FD on fd with the record in (len bytes of it); the
// result, and the record and length read back.
long prog_info(long fd, orvek::bpf_prog_info* info, u32 len, u32* len_out = nullptr)
{
    // The full record is written whatever len says, so a test with a short length can see whether
    // the bytes behind it were left alone.
    put_bytes(INFO_AT, info, sizeof(*info));
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.info.bpf_fd = unsigned(fd);
    a.info.info_len = len;
    a.info.info = INFO_AT;
    long r = bpf(orvek::BPF_OBJ_GET_INFO_BY_FD, a);
    // The record is read back after a failure too; the caller judges by the returned result.
    get_bytes(INFO_AT, info, sizeof(*info));
    bpf_attr back;
    // The kernel writes the length it used into the attribute in user memory, so that copy has to
    // be read, not the local one.
    get_bytes(UBASE, &back, sizeof(back));
    if (len_out)
        *len_out = back.info.info_len;
    return r;
}

TEST_F(Progs, TheInformationRecordShowsTheProgramAndItsMapsById)
{
    long map = create(array_attr(1));
    ASSERT_GE(map, 0);
    std::vector<bpf_insn> p = {I(0x18, 1, 1, 0, int(map)), I(0), I(0xb7, 0, 0, 0, 41), I(0x07, 0, 0, 0, 1),
                               I(0x95)};
    long fd = load(load_attr(), p);
    ASSERT_GE(fd, 0);
    orvek::bpf_prog* prog = prog_of(fd);
    orvek::bpf_prog_run(prog, nullptr);

    orvek::bpf_prog_info info{};
    // On the way in this is the room in the array, on the way out the number of maps: 4 goes in, 1
    // comes back.
    info.nr_map_ids = 4;
    info.map_ids = IDS_AT;
    info.xlated_prog_len = 1024;
    info.xlated_prog_insns = DUMP_AT;
    info.nr_prog_tags = 1;
    info.prog_tags = IDS_AT + 64;
    u32 len = 0;
    ASSERT_EQ(prog_info(fd, &info, sizeof(info), &len), 0);
    EXPECT_EQ(len, 232u);
    EXPECT_EQ(info.type, 1u);
    EXPECT_EQ(info.id, prog->aux->id);
    EXPECT_EQ(std::memcmp(info.tag, prog->tag, 8), 0);
    EXPECT_STREQ(info.name, "counter");
    EXPECT_EQ(info.nr_map_ids, 1u);
    u32 ids[4] = {};
    get_bytes(IDS_AT, ids, sizeof(ids));
    EXPECT_EQ(ids[0], map_of(int(map))->id);
    // Five slots of 8 bytes each make 40, the second half of the map load included.
    EXPECT_EQ(info.xlated_prog_len, 40u);
    EXPECT_EQ(info.func_info_rec_size, 8u);
    EXPECT_EQ(info.line_info_rec_size, 16u);
    EXPECT_EQ(info.jited_line_info_rec_size, 8u);
    // One symbol is reported even for a program that runs in the interpreter, while the length of
    // its jited code is 0.
    EXPECT_EQ(info.nr_jited_ksyms, 1u);
    EXPECT_EQ(info.jited_prog_len, 0u);
    // The instructions the walk processed: the two-slot load counts once.
    EXPECT_EQ(info.verified_insns, 4u);
    EXPECT_EQ(info.nr_prog_tags, 1u);
    orvek::u8 tag[8];
    get_bytes(IDS_AT + 64, tag, sizeof(tag));
    EXPECT_EQ(std::memcmp(tag, prog->tag, 8), 0);
    // The dump is what was loaded, with the map's id in its load.
    bpf_insn dump[5];
    get_bytes(DUMP_AT, dump, sizeof(dump));
    std::vector<bpf_insn> want = p;
    // Only the immediate differs from what was loaded: the descriptor gives way to the map's id,
    // and source register 1 still marks the load as one of a map.
    want[0].imm = int(map_of(int(map))->id);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(std::memcmp(&dump[i], &want[i], sizeof(bpf_insn)), 0) << i;
    // In the kernel the load holds the map's address.
    EXPECT_EQ(prog->insnsi[0].src_reg, 0);

    // Without BPF capability: no instructions, but the map ids.
    {
        // The same descriptor is asked again, now without capabilities. The length comes back as 0
        // where it was 40, which tells the caller that no dump was made.
        with_caps none({});
        orvek::bpf_prog_info small{};
        small.nr_map_ids = 1;
        small.map_ids = IDS_AT;
        small.xlated_prog_len = 1024;
        small.xlated_prog_insns = DUMP_AT;
        ASSERT_EQ(prog_info(fd, &small, sizeof(small)), 0);
        EXPECT_EQ(small.xlated_prog_len, 0u);
        EXPECT_EQ(small.nr_map_ids, 1u);
        EXPECT_EQ(small.nr_jited_ksyms, 0u);
    }
}

TEST_F(Progs, TheInformationRecordChecksItsLengthAndRecordSizes)
{
    long fd = load(load_attr(), RET_42);
    ASSERT_GE(fd, 0);
    // Each setter gets the record and its length; the last row shortens the length and is the one
    // expected to succeed.
    struct {
        const char* name;
        void (*set)(orvek::bpf_prog_info&, u32&);
        long err;
    } cases[] = {
        {"bytes past 228", [](orvek::bpf_prog_info& i, u32&) { i.pad0 = 1; }, -E2BIG},
        {"func info size 4", [](orvek::bpf_prog_info& i, u32&) { i.func_info_rec_size = 4; }, -EINVAL},
        {"line info size 8", [](orvek::bpf_prog_info& i, u32&) { i.line_info_rec_size = 8; }, -EINVAL},
        {"jited line info size 4", [](orvek::bpf_prog_info& i, u32&) { i.jited_line_info_rec_size = 4; }, -EINVAL},
        {"short", [](orvek::bpf_prog_info&, u32& len) { len = 16; }, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvek::bpf_prog_info info{};
        u32 len = sizeof(info);
        c.set(info, len);
        // What lies past a short record stays as it was.
        info.load_time = 0x5555;
        // The length is checked for the good row alone: 16 went in and 16 must come back, with the
        // type filled in because it lies within those bytes.
        u32 back = 0;
        EXPECT_EQ(prog_info(fd, &info, len, &back), c.err);
        if (!c.err) {
            EXPECT_EQ(back, 16u);
            EXPECT_EQ(info.type, 1u);
            EXPECT_EQ(info.load_time, 0x5555u);
        }
    }
}

TEST_F(Progs, ProgramsAreWalkedAndOpenedByIdAsRootOnly)
{
    long a = load(load_attr(), RET_42);
    long b = load(load_attr(), RET_42);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    u32 ida = prog_of(a)->aux->id, idb = prog_of(b)->aux->id;
    // The walk below goes upwards from the first id, so it can reach the second only if that one
    // is larger.
    ASSERT_LT(ida, idb);
    bpf_attr n;
    std::memset(&n, 0, sizeof(n));
    n.get_id.start_id = ida;
    ASSERT_EQ(bpf(orvek::BPF_PROG_GET_NEXT_ID, n), 0);
    bpf_attr back;
    get_bytes(UBASE, &back, sizeof(back));
    EXPECT_EQ(back.get_id.next_id, idb);
    // The walk looks for an id strictly above the start. Nothing was loaded after the second
    // program, so starting there finds nothing.
    n.get_id.start_id = idb;
    EXPECT_EQ(bpf(orvek::BPF_PROG_GET_NEXT_ID, n), -ENOENT);
    // No id can lie above 2147483647, so this start is rejected as an argument instead of being
    // reported as the end of the walk.
    n.get_id.start_id = 2147483647;
    EXPECT_EQ(bpf(orvek::BPF_PROG_GET_NEXT_ID, n), -EINVAL);

    bpf_attr o;
    std::memset(&o, 0, sizeof(o));
    o.get_id.prog_id = ida;
    long fd = bpf(orvek::BPF_PROG_GET_FD_BY_ID, o);
    ASSERT_GE(fd, 0);
    open_fds.push_back(int(fd));
    // A second descriptor, but the same program object behind it.
    EXPECT_EQ(prog_of(fd), prog_of(a));
    // Ids start at 1, so 0 names no program.
    o.get_id.prog_id = 0;
    EXPECT_EQ(bpf(orvek::BPF_PROG_GET_FD_BY_ID, o), -ENOENT);
    {
        // These two capabilities aren't enough for either command, though the same ids were
        // accepted just before with the test's full rights.
        with_caps c({orvek::CAP_BPF, orvek::CAP_NET_ADMIN});
        o.get_id.prog_id = ida;
        EXPECT_EQ(bpf(orvek::BPF_PROG_GET_FD_BY_ID, o), -EPERM);
        n.get_id.start_id = 0;
        EXPECT_EQ(bpf(orvek::BPF_PROG_GET_NEXT_ID, n), -EPERM);
    }
    // The walk helper of the iterators.
    u32 id = ida;
    // Unlike the command above, this helper counts the starting id itself, so the id stays as it
    // was. It also returns a reference, given back below.
    orvek::bpf_prog* p = orvek::bpf_prog_get_curr_or_next(&id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(id, ida);
    orvek::bpf_prog_put(p);
}

TEST_F(Progs, IdsWrapAfterTheLargest)
{
    // Programs and maps: the cyclic allocation continues from the last id
    // handed out, up to 2147483647, then from the smallest free one.
    struct {
        const char* name;
        orvek::idr* ids;
        bool prog;
    } cases[] = {{"programs", &orvek::prog_idr, true}, {"maps", &orvek::map_idr, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto make = [&]() -> u32 {
            long fd = c.prog ? load(load_attr(), RET_42) : create(array_attr(1));
            EXPECT_GE(fd, 0);
            return c.prog ? prog_of(fd)->aux->id : map_of(int(fd))->id;
        };
        // This object stays open through the round, so its id is taken when the numbering starts
        // over and can't be handed out twice.
        u32 low = make();
        unsigned saved = c.ids->next;
        // Moving the cursor to two short of the end of the range makes the next two allocations
        // take 2147483646 and 2147483647 without creating billions of objects.
        c.ids->next = 2147483646;
        EXPECT_EQ(make(), 2147483646u);
        EXPECT_EQ(make(), 2147483647u);
        u32 wrapped = make();
        EXPECT_GE(wrapped, 1u);
        EXPECT_LT(wrapped, 2147483646u);
        EXPECT_NE(wrapped, low);
        // Puts the cursor back where it was before the jump, or just past the wrapped id if that
        // is further on. With 12 saved and a wrapped id of 3 it returns to 12.
        c.ids->next = std::max(saved, wrapped + 1);
    }
}

// Syscall programs get the three helpers of their own and the BTF lookup,
// the command helper only for a loader that may observe the system; a
// loaded program calling them runs through the kernel's direct test run.
TEST_F(Progs, SyscallProgramsGetTheirHelpersAndRunThemDirectly)
{
    using orvek::syscall_prog_func_proto;
    EXPECT_EQ(syscall_prog_func_proto(orvek::BPF_FUNC_sys_close, nullptr), &orvek::bpf_sys_close_proto);
    EXPECT_EQ(syscall_prog_func_proto(orvek::BPF_FUNC_kallsyms_lookup_name, nullptr),
              &orvek::bpf_kallsyms_lookup_name_proto);
    EXPECT_EQ(syscall_prog_func_proto(orvek::BPF_FUNC_btf_find_by_name_kind, nullptr),
              &orvek::bpf_btf_find_by_name_kind_proto);
    // A helper that isn't one of the type's own comes from the base table, so both lookups must
    // give the same entry.
    EXPECT_EQ(syscall_prog_func_proto(orvek::BPF_FUNC_map_lookup_elem, nullptr),
              orvek::bpf_base_func_proto(orvek::BPF_FUNC_map_lookup_elem));
    for (auto [cap, offered] : {std::pair{int(orvek::CAP_PERFMON), true}, std::pair{int(orvek::CAP_SYS_ADMIN), true},
                                std::pair{int(orvek::CAP_BPF), false}}) {
        // Exactly one capability is held per round: performance monitoring or system
        // administration brings the command helper, the BPF capability by itself doesn't.
        with_caps held({cap});
        EXPECT_EQ(syscall_prog_func_proto(orvek::BPF_FUNC_sys_bpf, nullptr) == &orvek::bpf_sys_bpf_proto, offered)
            << cap;
    }
    for (const orvek::bpf_func_proto* p : {&orvek::bpf_sys_bpf_proto, &orvek::bpf_sys_close_proto,
                                           &orvek::bpf_kallsyms_lookup_name_proto,
                                           &orvek::bpf_btf_find_by_name_kind_proto})
        EXPECT_NE(p->func, nullptr);

    // r0 = bpf_sys_close(-1); exit: a descriptor that is not open.
    bpf_attr a = load_attr(orvek::BPF_PROG_TYPE_SYSCALL);
    // The verifier accepts programs of this type only when they are marked sleepable.
    a.prog_load.prog_flags = orvek::BPF_F_SLEEPABLE;
    std::vector<bpf_insn> close_prog = {
        I(0xb7, 1, 0, 0, -1),                            // r1 = -1
        I(0x85, 0, 0, 0, orvek::BPF_FUNC_sys_close),    // call
        I(0x95),                                         // exit
    };
    long fd = load(a, close_prog);
    ASSERT_GE(fd, 0);
    bpf_attr run;
    std::memset(&run, 0, sizeof(run));
    run.test.prog_fd = u32(fd);
    // This entry takes the attribute from kernel memory, so the local variable is passed directly
    // and the result is written back into it.
    ASSERT_EQ(orvek::kern_sys_bpf(orvek::BPF_PROG_TEST_RUN, &run, sizeof(run)), 0);
    // The call itself succeeded; what the helper returned arrives as an unsigned retval and needs
    // the cast to compare with a negative error.
    EXPECT_EQ(int(run.test.retval), -EBADF);
    {
        // With statistics on, one direct run counts once.
        bpf_attr s;
        std::memset(&s, 0, sizeof(s));
        long stats = bpf(orvek::BPF_ENABLE_STATS, s);
        ASSERT_GE(stats, 0);
        ASSERT_EQ(orvek::kern_sys_bpf(orvek::BPF_PROG_TEST_RUN, &run, sizeof(run)), 0);
        close_fd(int(stats));
        // The run before the switch was turned on isn't included, so two runs in total show as 1.
        EXPECT_NE(fdinfo(int(fd)).find("run_cnt:\t1\n"), std::string::npos) << fdinfo(int(fd));
    }

    // The command helper's table entry makes a verified call; without the
    // right the verifier knows no such function and the load fails.
    std::vector<bpf_insn> cmd_prog = {
        I(0xb7, 1, 0, 0, orvek::BPF_OBJ_PIN),  // r1 = a refused command
        I(0xbf, 2, 10),                        // r2 = fp
        I(0x07, 2, 0, 0, -8),                  // r2 -= 8
        I(0x7a, 10, 0, -8, 0),                 // *(u64 *)(fp - 8) = 0
        I(0xb7, 3, 0, 0, 8),                   // r3 = 8
        I(0x85, 0, 0, 0, orvek::BPF_FUNC_sys_bpf),
        I(0x95),
    };
    // Loaded with the test's own rights. The program zeroes the 8 stack bytes it passes, because
    // the verifier refuses to let a helper read stack that was never written.
    fd = load(a, cmd_prog);
    ASSERT_GE(fd, 0);
    {
        // The BPF capability still permits loading a program, so what fails here is the lookup of
        // the helper, as the verifier's log must say.
        with_caps held({orvek::CAP_BPF});
        bpf_attr b = a;
        b.prog_load.log_level = 1;
        b.prog_load.log_buf = UBASE + 8192;
        b.prog_load.log_size = 2048;
        long r = load(b, cmd_prog);
        char log[2048] = {};
        // One byte less than the buffer is copied, so the zero at its end survives and the search
        // below stops there.
        EXPECT_EQ(orvek::copy_from_user(log, reinterpret_cast<const void __user*>(UBASE + 8192), sizeof log - 1), 0u);
        EXPECT_LT(r, 0);
        EXPECT_NE(std::strstr(log, "unknown func bpf_sys_bpf#166"), nullptr) << log;
    }
    // The attribute still holds the retval of the earlier runs, so it is cleared before it serves
    // the second program.
    std::memset(&run, 0, sizeof(run));
    run.test.prog_fd = u32(fd);
    ASSERT_EQ(orvek::kern_sys_bpf(orvek::BPF_PROG_TEST_RUN, &run, sizeof(run)), 0);
    EXPECT_EQ(int(run.test.retval), -EINVAL) << "pinning is not a kernel-road command";
}

}  // namespace
}  // namespace bpf_prog_tests
