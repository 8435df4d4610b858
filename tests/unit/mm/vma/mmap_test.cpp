// Mapping creation through the mmap calls: argument checks, the hint rules,
// fixed and no-replace requests, merging with neighbours, and what a file
// mapping's flags become.
#include <deque>

#include "mmap_support.h"

namespace {

using namespace orvek;
using vma_test::PG;

class Mmap : public vma_test::MmapTest {};

TEST_F(Mmap, RefusesBadLengthsAndTypes)
{
    struct {
        unsigned long len, flags;
        long result;
    } cases[] = {
        {0, vma_test::ANON_PRIV, -EINVAL},
        {0xfffff001, vma_test::ANON_PRIV, -ENOMEM},
        {PG, MAP_SHARED_VALIDATE | MAP_ANONYMOUS, -EINVAL},
        {PG, MAP_ANONYMOUS | 0xf, -EINVAL},
        {PG, vma_test::ANON_PRIV | MAP_HUGETLB, -EINVAL},
        {PG, vma_test::ANON_PRIV | MAP_GROWSDOWN | MAP_SHARED_VALIDATE, -EINVAL},
    };
    for (auto& c : cases) {
        EXPECT_EQ(mmap(0, c.len, vma_test::ANON_RW_PROT, c.flags), c.result) << std::hex << c.len << " " << c.flags;
    }
    EXPECT_EQ(mm->vma_count, 0);
    // A protection above 0xf is the system call's own refusal.
    EXPECT_EQ(mmap(0, PG, 0x10), -EINVAL);
    // A file mapping of a descriptor that is not open.
    EXPECT_EQ(mmap(0, PG, PROT_READ, MAP_PRIVATE, 1000), -EBADF);
}

TEST_F(Mmap, PrivateAnonymousMappingIsIndexedByItsAddress)
{
    long addr = mmap(0, 3 * PG);
    ASSERT_GT(addr, 0);
    vm_area_struct* vma = vma_lookup(mm, addr);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vma->vm_start, static_cast<unsigned long>(addr));
    EXPECT_EQ(vma->vm_end, addr + 3 * PG);
    EXPECT_EQ(vma->vm_pgoff, static_cast<unsigned long>(addr) >> 12);
    EXPECT_EQ(vma->vm_ops, nullptr);
    EXPECT_EQ(vma->vm_flags, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT);
    EXPECT_EQ(mm->total_vm, 3u);
    EXPECT_EQ(mm->data_vm, 3u);
}

TEST_F(Mmap, LowHintIsRaisedToTheLowLimit)
{
    mmap_min_addr = 0x10000;
    bottom_up(0x40000000);
    EXPECT_EQ(mmap(0x2000, PG), 0x10000);
    // With MAP_FIXED the address goes to the low-address check, which this
    // task's capabilities pass.
    EXPECT_EQ(mmap(0x2000, PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), 0x2000);
}

TEST_F(Mmap, FreeHintIsTakenAndUnalignedHintRoundsDown)
{
    EXPECT_EQ(mmap(0x20000000, 2 * PG), 0x20000000);
    EXPECT_EQ(mmap(0x30000123, PG), 0x30000000);
    // A hint that overlaps a mapping is not taken.
    long other = mmap(0x20001000, PG);
    EXPECT_NE(other, 0x20001000);
    EXPECT_GT(other, 0);
}

TEST_F(Mmap, FixedNoReplaceRefusesAnOccupiedRangeAndFixedReplacesIt)
{
    const unsigned long a = 0x20000000;
    ASSERT_EQ(mmap(a, 4 * PG, PROT_READ), long(a));
    EXPECT_EQ(mmap(a + PG, PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED_NOREPLACE), -EEXIST);
    ASSERT_EQ(mm->vma_count, 1);
    EXPECT_EQ(vma_lookup(mm, a + PG)->vm_flags & VM_WRITE, 0u);

    ASSERT_EQ(mmap(a + PG, PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(a + PG));
    auto l = layout();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].start, a);
    EXPECT_EQ(l[0].end, a + PG);
    EXPECT_EQ(l[1].start, a + PG);
    EXPECT_EQ(l[1].end, a + 2 * PG);
    EXPECT_TRUE(l[1].flags & VM_WRITE);
    EXPECT_EQ(l[2].start, a + 2 * PG);
    EXPECT_EQ(mm->total_vm, 4u);
}

// A fixed mapping over what is there joins the neighbours left after the
// old areas are gone, whether its start lies in an area or in a gap before one.
TEST_F(Mmap, FixedReplacementMergesWithTheNeighboursLeftAfterTheUnmap)
{
    const unsigned long a = 0x20000000;
    ASSERT_EQ(mmap(a, PG), long(a));
    ASSERT_EQ(mmap(a + PG, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(a + PG));
    ASSERT_EQ(mmap(a + 2 * PG, PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(a + 2 * PG));
    ASSERT_EQ(mm->vma_count, 3);
    ASSERT_EQ(mmap(a + PG, PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(a + PG));
    ASSERT_EQ(mm->vma_count, 1);
    EXPECT_EQ(vma_lookup(mm, a)->vm_end, a + 3 * PG);

    // Starting in the gap below a read-only area and ending inside it.
    const unsigned long b = 0x30000000;
    ASSERT_EQ(mmap(b + PG, 2 * PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(b + PG));
    ASSERT_EQ(mmap(b, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED), long(b));
    auto l = layout();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1].start, b);
    EXPECT_EQ(l[1].end, b + 2 * PG);
    EXPECT_TRUE(l[1].flags & VM_WRITE);
    EXPECT_EQ(l[2].start, b + 2 * PG);
    EXPECT_FALSE(l[2].flags & VM_WRITE);
    EXPECT_EQ(mm->total_vm, 6u);
}

TEST_F(Mmap, AdjacentMappingsWithEqualFlagsBecomeOne)
{
    const unsigned long a = 0x20000000;
    ASSERT_EQ(mmap(a, 2 * PG), long(a));
    ASSERT_EQ(mmap(a + 2 * PG, PG), long(a + 2 * PG));
    EXPECT_EQ(mm->vma_count, 1);
    // A gap filled between two mappings joins all three.
    ASSERT_EQ(mmap(a + 5 * PG, PG), long(a + 5 * PG));
    EXPECT_EQ(mm->vma_count, 2);
    ASSERT_EQ(mmap(a + 3 * PG, 2 * PG), long(a + 3 * PG));
    ASSERT_EQ(mm->vma_count, 1);
    vm_area_struct* vma = vma_lookup(mm, a);
    EXPECT_EQ(vma->vm_end, a + 6 * PG);
    EXPECT_EQ(vma->vm_pgoff, a >> 12);
    // Different flags keep their own VMA.
    ASSERT_EQ(mmap(a + 6 * PG, PG, PROT_READ), long(a + 6 * PG));
    EXPECT_EQ(mm->vma_count, 2);
    EXPECT_EQ(mm->total_vm, 7u);
}

TEST_F(Mmap, PrivateWritableMappingsAreChargedUnlessNoReserve)
{
    s64 before = vm_committed_pages();
    long a = mmap(0, 4 * PG);
    ASSERT_GT(a, 0);
    EXPECT_EQ(vm_committed_pages(), before + 4);
    long b = mmap(0, 4 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_NORESERVE);
    ASSERT_GT(b, 0);
    EXPECT_EQ(vm_committed_pages(), before + 4);
    EXPECT_TRUE(vma_lookup(mm, b)->vm_flags & VM_NORESERVE);
    long c = mmap(0, 4 * PG, PROT_READ);
    ASSERT_GT(c, 0);
    EXPECT_EQ(vm_committed_pages(), before + 4);

    // Under the never-overcommit policy MAP_NORESERVE does not exempt.
    int policy = sysctl_overcommit_memory;
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    long d = mmap(0, PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_NORESERVE);
    sysctl_overcommit_memory = policy;
    ASSERT_GT(d, 0);
    EXPECT_FALSE(vma_lookup(mm, d)->vm_flags & VM_NORESERVE);
    EXPECT_TRUE(vma_lookup(mm, d)->vm_flags & VM_ACCOUNT);

    ASSERT_EQ(munmap(a, 4 * PG), 0);
    ASSERT_EQ(munmap(d, PG), 0);
    EXPECT_EQ(vm_committed_pages(), before);
}

bool refuse_every_node(size_t) { return true; }

// With the tree in RCU mode, as a process's is, a new mapping takes a tree
// node; refused, the mapping fails with nothing mapped, counted or
// charged, and the same call succeeds once nodes are given again.
TEST_F(Mmap, APrivateAnonymousMappingRefusedItsTreeNodeLeavesNoTrace)
{
    mt_set_in_rcu(&mm->vma_tree);
    ASSERT_GT(mmap(0, 2 * PG), 0);
    ASSERT_GT(mmap(0, 2 * PG, PROT_READ), 0);
    const auto before = layout();
    const unsigned long total = mm->total_vm;
    const int count = mm->vma_count;
    const s64 committed = vm_committed_pages();

    maple_alloc_fail_hook = refuse_every_node;
    long refused = mmap(0, PG);
    maple_alloc_fail_hook = nullptr;
    EXPECT_EQ(refused, -ENOMEM);
    EXPECT_EQ(layout(), before);
    EXPECT_EQ(mm->total_vm, total);
    EXPECT_EQ(mm->vma_count, count);
    EXPECT_EQ(vm_committed_pages(), committed);

    long a = mmap(0, PG);
    ASSERT_GT(a, 0);
    EXPECT_NE(vma_lookup(mm, a), nullptr);
    EXPECT_EQ(mm->total_vm, total + 1);
    EXPECT_EQ(mm->vma_count, count + 1);
    EXPECT_EQ(vm_committed_pages(), committed + 1);
}

TEST_F(Mmap, AddressSpaceLimitRefusesGrowth)
{
    set_limit(9, 8 * PG, vma_test::INF);
    long a = mmap(0, 6 * PG);
    ASSERT_GT(a, 0);
    EXPECT_EQ(mmap(0, 4 * PG), -ENOMEM);
    // Replacing mapped pages does not count them twice.
    EXPECT_EQ(mmap(a, 6 * PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), a);
}

TEST_F(Mmap, LockedMappingCountsLockedPages)
{
    set_limit(8, 2 * PG, 2 * PG);
    long a = mmap(0, 2 * PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_LOCKED);
    ASSERT_GT(a, 0);
    EXPECT_EQ(mm->locked_vm, 2u);
    EXPECT_TRUE(vma_lookup(mm, a)->vm_flags & VM_LOCKED);
    ASSERT_EQ(munmap(a, 2 * PG), 0);
    EXPECT_EQ(mm->locked_vm, 0u);
}

TEST_F(Mmap, DenyWriteExecuteRefusesBoth)
{
    mm->mm_flags |= 1ul << MMF_DENY_WX;
    EXPECT_EQ(mmap(0, PG, PROT_READ | PROT_WRITE | PROT_EXEC), -EACCES);
    EXPECT_GT(mmap(0, PG, PROT_READ | PROT_EXEC), 0);
}

TEST_F(Mmap, MapCountLimitRefusesNewMappings)
{
    sysctl_max_map_count = 2;
    ASSERT_GT(mmap(0x20000000, PG), 0);
    ASSERT_GT(mmap(0x20010000, PG), 0);
    ASSERT_GT(mmap(0x20020000, PG), 0);  // the count is checked before the map
    EXPECT_EQ(mmap(0x20030000, PG), -ENOMEM);
}

// ---- File mappings ----

class FileMmap : public vma_test::MmapTest {
protected:
    // Files outlive the address space's teardown.
    vma_test::fixture_file& make(unsigned mode, unsigned long supported = 0)
    {
        return files_.emplace_back(mode, supported);
    }
    std::deque<vma_test::fixture_file> files_;

    unsigned long map(vma_test::fixture_file& ff, unsigned long prot, unsigned long flags, unsigned long pgoff = 0)
    {
        return vm_mmap_pgoff(&ff.f, 0, 2 * PG, prot, flags, pgoff);
    }
};

TEST_F(FileMmap, SharedKeepsUnknownFlagsButValidateRefusesThem)
{
    constexpr unsigned long ODD = 0x200;  // outside the legacy mask
    static_assert((ODD & LEGACY_MAP_MASK) == 0);
    vma_test::fixture_file& plain = make(FMODE_READ | FMODE_WRITE);
    unsigned long a = map(plain, PROT_READ | PROT_WRITE, MAP_SHARED | ODD);
    ASSERT_FALSE(IS_ERR_VALUE(a));
    vm_area_struct* vma = vma_lookup(mm, a);
    EXPECT_EQ(vma->vm_ops, &vma_test::fixture_file::ops);
    EXPECT_EQ(vma->vm_file, &plain.f);
    EXPECT_EQ(vma->vm_flags & (VM_SHARED | VM_MAYSHARE | VM_MAYWRITE), VM_SHARED | VM_MAYSHARE | VM_MAYWRITE);
    EXPECT_EQ(atomic_read(&plain.mapping.writable_mmaps), 1);
    EXPECT_EQ(map(plain, PROT_READ, MAP_SHARED_VALIDATE | ODD), static_cast<unsigned long>(-EOPNOTSUPP));

    vma_test::fixture_file& able = make(FMODE_READ | FMODE_WRITE, ODD);
    EXPECT_FALSE(IS_ERR_VALUE(map(able, PROT_READ, MAP_SHARED_VALIDATE | ODD)));
    ASSERT_EQ(munmap(a, 2 * PG), 0);
    EXPECT_EQ(atomic_read(&plain.mapping.writable_mmaps), 0);
    EXPECT_EQ(atomic_read(&plain.f.f_count), 1);
}

TEST_F(FileMmap, OpenModeDecidesWhatTheMappingMayBecome)
{
    vma_test::fixture_file& ro = make(FMODE_READ);
    EXPECT_EQ(map(ro, PROT_READ | PROT_WRITE, MAP_SHARED), static_cast<unsigned long>(-EACCES));
    unsigned long a = map(ro, PROT_READ, MAP_SHARED);
    ASSERT_FALSE(IS_ERR_VALUE(a));
    // Shared but read-only: never shared-writable, no writable count.
    EXPECT_EQ(vma_lookup(mm, a)->vm_flags & (VM_SHARED | VM_MAYWRITE), 0u);
    EXPECT_TRUE(vma_lookup(mm, a)->vm_flags & VM_MAYSHARE);
    EXPECT_EQ(atomic_read(&ro.mapping.writable_mmaps), 0);
    // A private writable copy of a read-only file is fine.
    unsigned long b = map(ro, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    ASSERT_FALSE(IS_ERR_VALUE(b));
    EXPECT_EQ(vma_lookup(mm, b)->vm_pgoff, 0u);

    vma_test::fixture_file& wo = make(FMODE_WRITE);
    EXPECT_EQ(map(wo, PROT_READ, MAP_PRIVATE), static_cast<unsigned long>(-EACCES));

    vma_test::fixture_file& append = make(FMODE_READ | FMODE_WRITE);
    append.ino.i_flags = S_APPEND;
    EXPECT_EQ(map(append, PROT_READ, MAP_SHARED), static_cast<unsigned long>(-EACCES));

    vma_test::fixture_file& no_mmap = make(FMODE_READ);
    no_mmap.fops.mmap = nullptr;
    EXPECT_EQ(map(no_mmap, PROT_READ, MAP_PRIVATE), static_cast<unsigned long>(-ENODEV));

    vma_test::fixture_file& noexec = make(FMODE_READ);
    noexec.mnt.mnt_flags = MNT_NOEXEC;
    EXPECT_EQ(map(noexec, PROT_READ | PROT_EXEC, MAP_PRIVATE), static_cast<unsigned long>(-EPERM));
    unsigned long c = map(noexec, PROT_READ, MAP_PRIVATE);
    ASSERT_FALSE(IS_ERR_VALUE(c));
    EXPECT_EQ(vma_lookup(mm, c)->vm_flags & VM_MAYEXEC, 0u);
}

TEST_F(FileMmap, OffsetsPastTheFileLimitOverflow)
{
    vma_test::fixture_file& chr = make(FMODE_READ);
    chr.ino.i_mode = 0020600;
    // A non-regular file maps at most 4 GiB: the last page is the last offset.
    EXPECT_EQ(map(chr, PROT_READ, MAP_PRIVATE, 0xffffe), static_cast<unsigned long>(-EOVERFLOW));
    EXPECT_FALSE(IS_ERR_VALUE(map(chr, PROT_READ, MAP_PRIVATE, 0xffffd)));
    // Offset plus length wrapping.
    EXPECT_EQ(map(chr, PROT_READ, MAP_PRIVATE, 0xffffffff), static_cast<unsigned long>(-EOVERFLOW));
}

}  // namespace
