// Kernel-side bpf(): the commands the kernel road allows, records and keys
// in kernel memory, the direct run's checks, and the close and symbol
// lookup helpers.
#include <orvek/bpf.h>
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/jump_label.h>
#include <orvek/task_work.h>

#include "bpf_support.h"
#include "test_map.h"

namespace bpf_kern_tests {
namespace {

using namespace bpf_test;

// Record fields and helper arguments carry pointers as 64-bit integers, so the tests pass the
// addresses of their own locals, which must outlive the call.
orvek::u64 addr(const void* p) { return orvek::u64(reinterpret_cast<uintptr_t>(p)); }

// The helper returns its result as an unsigned 64-bit number. The signed cast turns a failure back
// into a negative errno, so 0xffffffffffffffea reads as -22, which is -EINVAL.
long sys_bpf_helper(int cmd, bpf_attr* a, orvek::u32 size = sizeof(bpf_attr))
{
    return long(orvek::s64(orvek::bpf_sys_bpf(orvek::u64(cmd), addr(a), size, 0, 0)));
}

TEST_F(Maps, TheKernelRoadCreatesAndWritesMapsFromKernelMemory)
{
    bpf_attr a = array_attr(orvek::BPF_MAP_TYPE_HASH);
    long fd = sys_bpf_helper(orvek::BPF_MAP_CREATE, &a);
    ASSERT_GE(fd, 0);
    open_fds.push_back(int(fd));
    bpf_map* map = map_of(int(fd));
    ASSERT_NE(map, nullptr);

    orvek::u32 key = 2;
    orvek::u64 value = 0xabcdef;
    bpf_attr u;
    std::memset(&u, 0, sizeof(u));
    u.map_elem.map_fd = unsigned(fd);
    u.map_elem.key = addr(&key);
    u.map_elem.value = addr(&value);
    EXPECT_EQ(sys_bpf_helper(orvek::BPF_MAP_UPDATE_ELEM, &u), 0) << "key and value read from kernel memory";
    // Key 2 with 8-byte values lands at byte 16 of the test map's storage. The bytes are compared
    // there directly because a lookup is refused on this road.
    EXPECT_EQ(std::memcmp(tmap_of(map)->values + 2 * 8, &value, 8), 0);
    // Sixteen bytes reach just past the key, so the value pointer still set in the record is not
    // part of what is passed.
    EXPECT_EQ(sys_bpf_helper(orvek::BPF_MAP_DELETE_ELEM, &u, 16), 0);
    EXPECT_FALSE(tmap_of(map)->present[2]);

    bpf_attr f;
    std::memset(&f, 0, sizeof(f));
    f.map_elem.map_fd = unsigned(fd);
    EXPECT_EQ(orvek::kern_sys_bpf(orvek::BPF_MAP_FREEZE, &f, 4), 0);
    EXPECT_TRUE(map->frozen);

    // The tail rule reads kernel memory too.
    bpf_attr big[2];
    // Two records in a row keep all 200 bytes inside the array, and zeroing both makes the tail
    // past the first one zero.
    std::memset(big, 0, sizeof(big));
    big[0] = array_attr();
    long fd2 = orvek::kern_sys_bpf(orvek::BPF_MAP_CREATE, big, 200);
    ASSERT_GE(fd2, 0) << "a zero tail past the record";
    open_fds.push_back(int(fd2));
    // Byte 180 lies past the record but inside the 200 bytes passed, so this one change turns the
    // accepted call into -E2BIG.
    reinterpret_cast<unsigned char*>(big)[180] = 1;
    EXPECT_EQ(orvek::kern_sys_bpf(orvek::BPF_MAP_CREATE, big, 200), -E2BIG);
}

TEST_F(Maps, TheKernelRoadRefusesTheOtherCommands)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    // BPF_PROG_TEST_RUN is refused through the helper, yet kern_sys_bpf() takes it in the next
    // test, so the two entries do not allow the same commands.
    for (int cmd : {int(orvek::BPF_MAP_LOOKUP_ELEM), int(orvek::BPF_OBJ_PIN), int(orvek::BPF_PROG_TEST_RUN),
                    int(orvek::BPF_MAP_GET_NEXT_ID), int(orvek::BPF_ENABLE_STATS), 36})
        EXPECT_EQ(sys_bpf_helper(cmd, &a), -EINVAL) << cmd;
    EXPECT_EQ(orvek::kern_sys_bpf(orvek::BPF_OBJ_PIN, &a, sizeof(a)), -EINVAL);
}

TEST(KernBpf, TheDirectRunChecksItsRecordBeforeTheProgram)
{
    struct {
        const char* what;
        void (*fill)(bpf_attr&);
        int result;
    } const rows[] = {
        {"repeat", [](bpf_attr& a) { a.test.repeat = 1; }, -EINVAL},
        {"data_in", [](bpf_attr& a) { a.test.data_in = 8; }, -EINVAL},
        {"data_out", [](bpf_attr& a) { a.test.data_out = 8; }, -EINVAL},
        {"ctx_out", [](bpf_attr& a) { a.test.ctx_out = 8; }, -EINVAL},
        {"duration", [](bpf_attr& a) { a.test.duration = 1; }, -EINVAL},
        {"flags", [](bpf_attr& a) { a.test.flags = 1; }, -EINVAL},
        {"a closed program descriptor", [](bpf_attr&) {}, -EBADF},
    };
    for (const auto& r : rows) {
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        // Descriptor 1000 is bad in each row. A row that also sets a forbidden field still gets
        // -EINVAL, which shows that the fields are checked first; only the untouched record gets
        // as far as -EBADF.
        a.test.prog_fd = 1000;
        r.fill(a);
        EXPECT_EQ(orvek::kern_sys_bpf(orvek::BPF_PROG_TEST_RUN, &a, sizeof(a)), r.result) << r.what;
    }
}

TEST(KernBpf, SysCloseClosesTheCurrentProcesssDescriptor)
{
    long fd = bpf(orvek::BPF_ENABLE_STATS, bpf_attr{});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(orvek::s64(orvek::bpf_sys_close(orvek::u64(fd), 0, 0, 0, 0)), 0);
    // The close only queues the file's release, and it is that release which drops the count in
    // the stats key, so this must run before the count is read.
    orvek::task_work_run();  // the file's release runs on the way out
    EXPECT_EQ(orvek::atomic_read(&orvek::bpf_stats_enabled_key.enabled), 0);
    EXPECT_EQ(orvek::fget(unsigned(fd)), nullptr);
    EXPECT_EQ(orvek::s64(orvek::bpf_sys_close(orvek::u64(fd), 0, 0, 0, 0)), -EBADF);
}

TEST(KernBpf, SymbolLookupChecksItsArgumentsAndClearsTheResult)
{
    orvek::u64 res = 99;
    const char name[] = "no_such_symbol_here";
    auto lookup = [&](const char* n, orvek::u64 size, orvek::u64 flags) {
        // Refilled before each call, so a zero seen afterwards was written by that call, even when
        // it failed.
        res = 99;
        return orvek::s64(orvek::bpf_kallsyms_lookup_name(addr(n), size, flags, addr(&res), 0));
    };
    EXPECT_EQ(lookup(name, sizeof(name), 1), -EINVAL);
    EXPECT_EQ(res, 0u);
    EXPECT_EQ(lookup(name, 1, 0), -EINVAL) << "a one-byte name";
    // The name takes 20 bytes with its NUL; cut to 4, its last byte is the 's' of "such".
    EXPECT_EQ(lookup(name, 4, 0), -EINVAL) << "no NUL at the end";
    orvek::s64 r = lookup(name, sizeof(name), 0);
    EXPECT_TRUE(r == -ENOENT || r == -EPERM) << r;
    EXPECT_EQ(res, 0u);
}

}  // namespace
}  // namespace bpf_kern_tests
