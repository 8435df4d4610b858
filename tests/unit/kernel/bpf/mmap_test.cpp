// Memory mapping of map descriptors: the checks in their order, the writer
// count a writable mapping holds against freezing, and the permissions a
// mapping keeps.
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/mm_types.h>

#include "bpf_support.h"
#include "test_map.h"

namespace bpf_mmap_tests {
namespace {

using namespace bpf_test;

int mmap_calls;
// What tmap_mmap returns: zero lets a mapping through, a negative errno makes the type refuse it.
int mmap_error;

int tmap_mmap(orvek::bpf_map*, orvek::vm_area_struct*)
{
    mmap_calls++;
    return mmap_error;
}

// A copy of tmap_ops with the mapping hook added, so the shared table itself stays without it.
const orvek::bpf_map_ops mappable_ops = [] {
    orvek::bpf_map_ops ops = tmap_ops;
    ops.map_mmap = tmap_mmap;
    return ops;
}();

struct Mmap : Maps {
    void SetUp() override
    {
        Maps::SetUp();
        // Only the array slot gets the mappable table. The hash row below depends on its own type
        // having no mapping hook.
        map_types[orvek::BPF_MAP_TYPE_ARRAY] = &mappable_ops;
        mmap_calls = 0;
        mmap_error = 0;
    }
    // The descriptor's mmap on a fresh mapping with the flags; the mapping
    // is left in vma.
    int map(long fd, unsigned long flags, orvek::vm_area_struct* vma)
    {
        // The reference from fget is dropped before returning, so vm_file is only borrowed
        // afterwards. The caller keeps fd open for as long as it uses the vma.
        orvek::file* f = orvek::fget(unsigned(fd));
        *vma = {};
        vma->vm_flags = flags;
        vma->vm_file = f;
        int r = f->f_op->mmap(f, vma);
        orvek::fput(f);
        return r;
    }
    long freeze(long fd)
    {
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.map_elem.map_fd = unsigned(fd);
        return bpf(orvek::BPF_MAP_FREEZE, a);
    }
};

constexpr unsigned long SHARED = orvek::VM_SHARED, WRITE = orvek::VM_WRITE, MAYWRITE = orvek::VM_MAYWRITE,
                        MAYEXEC = orvek::VM_MAYEXEC;

TEST_F(Mmap, TheChecksRunInTheirOrder)
{
    struct {
        const char* name;
        unsigned type;
        unsigned map_flags;
        bool frozen;
        unsigned long flags;
        int err;
    } cases[] = {
        {"type without mapping", orvek::BPF_MAP_TYPE_HASH, 0, false, SHARED | WRITE, -orvek::ENOTSUPP},
        {"private", orvek::BPF_MAP_TYPE_ARRAY, 0, false, WRITE | MAYWRITE, -EINVAL},
        {"writable of frozen", orvek::BPF_MAP_TYPE_ARRAY, 0, true, SHARED | WRITE | MAYWRITE, -EPERM},
        {"writable of read-only for programs", orvek::BPF_MAP_TYPE_ARRAY, orvek::BPF_F_RDONLY_PROG, false,
         SHARED | WRITE | MAYWRITE, -EACCES},
        {"read-only of frozen", orvek::BPF_MAP_TYPE_ARRAY, 0, true, SHARED | MAYWRITE | MAYEXEC, 0},
        {"writable", orvek::BPF_MAP_TYPE_ARRAY, 0, false, SHARED | WRITE | MAYWRITE | MAYEXEC, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bpf_attr a = array_attr(c.type);
        a.map_create.map_flags = c.map_flags;
        long fd = create(a);
        ASSERT_GE(fd, 0);
        if (c.frozen) {
            ASSERT_EQ(freeze(fd), 0);
        }
        orvek::vm_area_struct vma;
        // The rows share this counter, so it restarts here; a refused row must leave it at zero,
        // because the type's hook comes after the checks.
        mmap_calls = 0;
        EXPECT_EQ(map(fd, c.flags, &vma), c.err);
        EXPECT_EQ(mmap_calls, c.err ? 0 : 1);
        if (!c.err) {
            EXPECT_FALSE(vma.vm_flags & MAYEXEC);
            // The frozen read-only row asks for MAYWRITE without WRITE and must lose it, or a
            // later protection change could make the mapping writable. The writable row keeps it.
            EXPECT_EQ(bool(vma.vm_flags & MAYWRITE), bool(c.flags & WRITE));
            EXPECT_EQ(vma.vm_private_data, map_of(int(fd)));
            // Gives back the writer count a writable row took, so the zero expected below holds
            // for accepted and refused rows alike.
            vma.vm_ops->close(&vma);
        }
        EXPECT_EQ(orvek::atomic64_read(&map_of(int(fd))->writecnt), 0);
    }
}

TEST_F(Mmap, AWritableMappingKeepsTheMapFromFreezingUntilItsLastCopyGoes)
{
    long fd = create(array_attr());
    ASSERT_GE(fd, 0);
    orvek::vm_area_struct vma, copy;
    ASSERT_EQ(map(fd, SHARED | WRITE | MAYWRITE, &vma), 0);
    copy = vma;
    // The struct assignment alone counts nothing; open takes the copy's share. The writer count
    // goes from 1 to 2, the first close leaves 1 and freezing is still busy, and the second close
    // reaches 0.
    vma.vm_ops->open(&copy);  // split or fork
    EXPECT_EQ(freeze(fd), -EBUSY);
    vma.vm_ops->close(&vma);
    EXPECT_EQ(freeze(fd), -EBUSY);
    copy.vm_ops->close(&copy);
    EXPECT_EQ(freeze(fd), 0);
}

TEST_F(Mmap, AFailedTypeMappingGivesTheWriterCountBack)
{
    long fd = create(array_attr());
    ASSERT_GE(fd, 0);
    // The type's hook fails, so no mapping exists and no close will follow. The descriptor's mmap
    // has to drop the writer count itself, or the map could never be frozen.
    mmap_error = -ENOMEM;
    orvek::vm_area_struct vma;
    EXPECT_EQ(map(fd, SHARED | WRITE | MAYWRITE, &vma), -ENOMEM);
    EXPECT_EQ(orvek::atomic64_read(&map_of(int(fd))->writecnt), 0);
    EXPECT_EQ(freeze(fd), 0);
}

}  // namespace
}  // namespace bpf_mmap_tests
