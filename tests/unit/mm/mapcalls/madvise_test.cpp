// madvise and process_madvise through their system calls: the valid advice
// values, the flag advice with its splits and merges, dropping pages, lazy
// freeing, holes, the refusals of each advice, pre-faulting, deactivation
// and pageout, and process_madvise's checks and partial byte count.
#include <orvek/user_namespace.h>

#include "lru_gen_internal.h"
#include "mapcalls_support.h"

namespace {

using namespace orvek;
using namespace mapcalls_test;

// The tests issue the call through the fixture's madvise() and judge it by VMA flags and counts,
// page table entries and page flags. fill() writes first, first + 1 and so on into successive
// pages, so a byte read back shows which contents survived, and a zero shows a page that was
// dropped and faulted in afresh.
class Madvise : public MapCallsTest {};

TEST_F(Madvise, EachAdviceValueIsAcceptedOrRefusedByTheValidSet)
{
    // A length of 0 succeeds for every valid value without looking at the
    // range, so only the value decides.
    constexpr unsigned long valid = 0x1ff0f1f;
    for (long advice = -1; advice <= 40; ++advice) {
        // The range checks come before the shift because shifting by a negative count, or by the
        // width of the type or more, is undefined. The mask has bits 0-4, 8-11 and 16-24 set, so
        // advice 16 is expected to give 0 and advice 12 -EINVAL.
        bool ok = advice >= 0 && advice < 32 && (valid & (1ul << advice));
        EXPECT_EQ(madvise(0x50000000, 0, advice), ok ? 0 : -EINVAL) << advice;
    }
    for (long advice : {5, 6, 7, 12, 13, 14, 15, 25})
        EXPECT_EQ(madvise(0x50000000, 0, advice), -EINVAL) << advice;
    EXPECT_EQ(madvise(A + 1, PG, MADV_NORMAL), -EINVAL) << "unaligned start";
    // With 32-bit addresses, 0xfffff000 + 0x2000 comes to 0x1000, an end below the start.
    EXPECT_EQ(madvise(0xfffff000, 2 * PG, MADV_NORMAL), -EINVAL) << "wraps";
    // Rounding 0xfffff001 up to whole pages overflows to 0. Unlike a length given as 0, which
    // succeeds, this must be refused, or a huge request would pass as an empty one.
    EXPECT_EQ(madvise(0xfffff000, 0xfffff001, MADV_NORMAL), -EINVAL) << "length rounds to 0";
    EXPECT_EQ(madvise(0x50000000, PG, MADV_NORMAL), -ENOMEM) << "nothing mapped";
}

TEST_F(Madvise, ReadAheadHintsReplaceEachOther)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    EXPECT_EQ(madvise(A, 2 * PG, MADV_SEQUENTIAL), 0);
    // Masking with both bits shows that the new hint is set and also that the opposite one is
    // gone.
    EXPECT_EQ(flags_at(A) & (VM_SEQ_READ | VM_RAND_READ), VM_SEQ_READ);
    EXPECT_EQ(madvise(A, 2 * PG, MADV_RANDOM), 0);
    EXPECT_EQ(flags_at(A) & (VM_SEQ_READ | VM_RAND_READ), VM_RAND_READ);
    EXPECT_EQ(madvise(A, 2 * PG, MADV_NORMAL), 0);
    EXPECT_EQ(flags_at(A) & (VM_SEQ_READ | VM_RAND_READ), 0u);
}

TEST_F(Madvise, FlagsOnTheMiddleSplitAndMergeBack)
{
    ASSERT_EQ(mmap(A, 3 * PG), long(A));
    EXPECT_EQ(madvise(A + PG, PG, MADV_DONTFORK), 0);
    auto l = layout();
    // An assertion rather than an expectation, because the lines below index l[1] and l[2].
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(l[1].flags & VM_DONTCOPY);
    EXPECT_FALSE(l[0].flags & VM_DONTCOPY);
    EXPECT_FALSE(l[2].flags & VM_DONTCOPY);
    // The same advice again changes nothing.
    EXPECT_EQ(madvise(A + PG, PG, MADV_DONTFORK), 0);
    EXPECT_EQ(mm->vma_count, 3);
    // The range spans all three VMAs although the middle one alone carries the flag. Once it is
    // cleared the neighbours have equal flags again and merge into one.
    EXPECT_EQ(madvise(A, 3 * PG, MADV_DOFORK), 0);
    EXPECT_EQ(layout().size(), 1u);

    struct {
        int set, clear;
        unsigned long flag;
    } pairs[] = {
        {MADV_DONTDUMP, MADV_DODUMP, VM_DONTDUMP},
        {MADV_WIPEONFORK, MADV_KEEPONFORK, VM_WIPEONFORK},
    };
    // Setting the flag on the first page leaves two VMAs, [A, A + PG) and the rest. Clearing it
    // over all three pages must bring back a single VMA, which also gives the next pair a clean
    // start.
    for (auto& p : pairs) {
        EXPECT_EQ(madvise(A, PG, p.set), 0) << p.set;
        EXPECT_TRUE(flags_at(A) & p.flag) << p.set;
        EXPECT_FALSE(flags_at(A + PG) & p.flag) << p.set;
        EXPECT_EQ(madvise(A, 3 * PG, p.clear), 0) << p.clear;
        EXPECT_EQ(layout().size(), 1u) << p.clear;
    }
}

TEST_F(Madvise, AHoleGivesENOMEMAfterTheAdviceWasApplied)
{
    // Pages 0 and 1 are mapped, page 2 is the hole, and pages 3 and 4 are mapped. The walk has to
    // carry on past the hole and still report it at the end.
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    ASSERT_EQ(mmap(A + 3 * PG, 2 * PG), long(A + 3 * PG));
    EXPECT_EQ(madvise(A, 5 * PG, MADV_DONTDUMP), -ENOMEM);
    EXPECT_TRUE(flags_at(A) & VM_DONTDUMP);
    EXPECT_TRUE(flags_at(A + 4 * PG) & VM_DONTDUMP);

    fill(A, 2, 1);
    fill(A + 3 * PG, 2, 3);
    // The range covers pages 1 to 4, so page 0 keeps its 1 while pages 1, 3 and 4, which held 2, 3
    // and 4, read back as zero.
    EXPECT_EQ(madvise(A + PG, 4 * PG, MADV_DONTNEED), -ENOMEM);
    EXPECT_EQ(read_byte(A), 1);
    EXPECT_EQ(read_byte(A + PG), 0);
    EXPECT_EQ(read_byte(A + 3 * PG), 0);
    EXPECT_EQ(read_byte(A + 4 * PG), 0);
    // A range starting in a hole below the last mapping.
    EXPECT_EQ(madvise(A + 5 * PG, PG, MADV_DONTDUMP), -ENOMEM);
}

TEST_F(Madvise, DontNeedRereadsZeros)
{
    ASSERT_EQ(mmap(A, 4 * PG), long(A));
    fill(A, 4, 0x61);
    EXPECT_EQ(anon(), 4u);
    EXPECT_EQ(madvise(A + PG, 2 * PG, MADV_DONTNEED), 0);
    EXPECT_EQ(anon(), 2u);
    // The entry is examined before any read of this address, since the reads below fault a page in
    // again.
    EXPECT_EQ(pte(A + PG), 0u);
    EXPECT_EQ(read_byte(A), 0x61);
    EXPECT_EQ(read_byte(A + PG), 0);
    EXPECT_EQ(read_byte(A + 2 * PG), 0);
    EXPECT_EQ(read_byte(A + 3 * PG), 0x64);
    EXPECT_EQ(layout().size(), 1u) << "no VMA change";
}

TEST_F(Madvise, LockedAndPfnMappedVmasRefuseDroppingPages)
{
    // MAP_LOCKED populates the mapping, so the page is present without having been touched, and
    // present(A) can show that the four refusals left it in place.
    ASSERT_EQ(mmap(A, 2 * PG, RW_PROT, ANON_PRIV | MAP_FIXED | MAP_LOCKED), long(A));
    EXPECT_EQ(madvise(A, PG, MADV_DONTNEED), -EINVAL);
    EXPECT_EQ(madvise(A, PG, MADV_FREE), -EINVAL);
    EXPECT_EQ(madvise(A, PG, MADV_COLD), -EINVAL);
    EXPECT_EQ(madvise(A, PG, MADV_PAGEOUT), -EINVAL);
    EXPECT_TRUE(present(A));
    EXPECT_EQ(madvise(A, PG, MADV_DONTNEED_LOCKED), 0);
    EXPECT_FALSE(present(A));

    // The VMA carries VM_PFNMAP and VM_IO together, so the refusals below hold for that
    // combination.
    add_vma(B, B + PG, fault_test::RW | VM_PFNMAP | VM_IO);
    EXPECT_EQ(madvise(B, PG, MADV_DONTNEED_LOCKED), -EINVAL);
    EXPECT_EQ(madvise(B, PG, MADV_DOFORK), -EINVAL);
    EXPECT_EQ(madvise(B, PG, MADV_DODUMP), -EINVAL);
}

TEST_F(Madvise, RefusalsOfSingleAdvice)
{
    // Shared anonymous memory, and a file mapping.
    add_vma(A, A + PG, fault_test::RW | VM_SHARED | VM_MAYSHARE);
    vma_test::fixture_file backing(FMODE_READ | FMODE_WRITE);
    // Without VM_SHARED this is a private file mapping. A and B thus give two different grounds
    // for refusing MADV_WIPEONFORK: A is shared, B has a file behind it.
    vm_area_struct* fvma = add_file_vma(B, B + 2 * PG, fault_test::RW, &fault_test::file_ops_no_around, 0);
    fvma->vm_file = &backing.f;
    EXPECT_EQ(madvise(A, PG, MADV_WIPEONFORK), -EINVAL);
    EXPECT_EQ(madvise(B, PG, MADV_WIPEONFORK), -EINVAL);
    EXPECT_EQ(madvise(B, PG, MADV_FREE), -EINVAL);
    EXPECT_EQ(madvise(A, PG, MADV_WILLNEED), -EBADF) << "no file";
    EXPECT_EQ(madvise(A, PG, MADV_REMOVE), -EINVAL) << "no file";
    // The backing file lives on this function's stack, while the VMA lasts until the fixture is
    // torn down, so the pointer must be cleared before returning.
    fvma->vm_file = nullptr;
}

// The fadvise hook is a plain function pointer without a context argument, so its finding is
// passed back through a variable at namespace scope.
bool plugged_during_fadvise;
int record_plug(file*, loff_t, loff_t, int)
{
    plugged_during_fadvise = current->plug != nullptr;
    return 0;
}

// The advice runs with a block plug, finished before the call returns.
TEST_F(Madvise, TheAdviceRunsUnderABlockPlug)
{
    vma_test::fixture_file backing(FMODE_READ);
    // MADV_WILLNEED on a file mapping ends in the file's fadvise operation, which makes this hook
    // a place to look at the task in the middle of the call.
    backing.fops.fadvise = record_plug;
    vm_area_struct* fvma = add_file_vma(B, B + PG, fault_test::RO, &fault_test::file_ops_no_around, 0);
    fvma->vm_file = &backing.f;
    // Reset first, so that a true value afterwards proves both that the hook ran in this call and
    // that a plug was in place.
    plugged_during_fadvise = false;
    EXPECT_EQ(madvise(B, PG, MADV_WILLNEED), 0);
    EXPECT_TRUE(plugged_during_fadvise);
    EXPECT_EQ(current->plug, nullptr);
    fvma->vm_file = nullptr;
}

TEST_F(Madvise, RemoveNeedsASharedWritableFile)
{
    vma_test::fixture_file shared_file(FMODE_READ | FMODE_WRITE);
    // Both VMAs are writable and share one file, so the missing VM_SHARED is what earns this one
    // -EACCES.
    vm_area_struct* priv = add_vma(A, A + PG, fault_test::RW);
    priv->vm_file = &shared_file.f;
    vm_area_struct* shared = add_vma(B, B + PG, fault_test::RW | VM_SHARED | VM_MAYSHARE);
    shared->vm_file = &shared_file.f;
    EXPECT_EQ(madvise(A, PG, MADV_REMOVE), -EACCES);
    // The hole punch itself is the file's to do.
    long r = madvise(B, PG, MADV_REMOVE);
    EXPECT_TRUE(r == 0 || r == -EOPNOTSUPP) << r;
    priv->vm_file = nullptr;
    shared->vm_file = nullptr;
}

TEST_F(Madvise, FreeClearsExclusivePagesAndANewWriteKeepsThem)
{
    ASSERT_EQ(mmap(A, 3 * PG), long(A));
    fill(A, 3, 0x70);
    // Newly faulted folios wait in a per-CPU batch before they reach the LRU. Draining puts them
    // on the list, where lazy freeing can act on them, and the drain after the call applies the
    // batched move that clears PG_swapbacked.
    lru_add_drain();
    page* p = page_at(A + PG);
    ASSERT_TRUE(pte(A + PG) & _PAGE_DIRTY);
    EXPECT_EQ(madvise(A, 3 * PG, MADV_FREE), 0);
    lru_add_drain();
    EXPECT_FALSE(pte(A + PG) & (_PAGE_DIRTY | _PAGE_ACCESSED));
    EXPECT_FALSE(page_flag(p, PG_swapbacked)) << "lazily freeable";
    EXPECT_FALSE(page_flag(p, PG_dirty));
    EXPECT_EQ(page_at(A + PG), p) << "still mapped until reclaim";
    // Written again before reclaim: the new contents stay.
    ASSERT_TRUE(write_byte(A + PG, 0x99));
    EXPECT_TRUE(pte(A + PG) & _PAGE_DIRTY);
    EXPECT_EQ(read_byte(A + PG), 0x99);
    // Page 2 was not written again, yet it still reads 0x70 + 2, because lazy freeing discards
    // contents when reclaim runs and not at the call.
    EXPECT_EQ(read_byte(A + 2 * PG), 0x72);
}

TEST_F(Madvise, FreeDropsSwapEntriesFromTheCounter)
{
    ASSERT_EQ(mmap(A, 4 * PG), long(A));
    fill(A, 1, 1);
    // Two swap entries and a migration entry, as reclaim and migration
    // leave them.
    *pte_of(mm, A + PG) = swp_entry_pte(0, 17);
    *pte_of(mm, A + 2 * PG) = swp_entry_pte(3, 18);
    *pte_of(mm, A + 3 * PG) = swp_entry_pte(SWP_MIGRATION_READ, 19);
    // The entries were stored by hand, so the counter has to be raised by hand too. It goes up by
    // 2 and not 3, as a migration entry is not counted as swap; the call must then bring it back
    // to exactly 0.
    add_mm_counter(mm, MM_SWAPENTS, 2);
    EXPECT_EQ(madvise(A, 4 * PG, MADV_FREE), 0);
    EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 0u);
    EXPECT_EQ(pte(A + PG), 0u);
    EXPECT_EQ(pte(A + 2 * PG), 0u);
    EXPECT_EQ(pte(A + 3 * PG), swp_entry_pte(SWP_MIGRATION_READ, 19)) << "migration entries stay";
    *pte_of(mm, A + 3 * PG) = 0;
}

TEST_F(Madvise, PopulateFaultsInOrRefuses)
{
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    ASSERT_EQ(mmap(A + 3 * PG, PG), long(A + 3 * PG));
    ASSERT_EQ(mmap(B, PG, PROT_READ), long(B));
    EXPECT_EQ(madvise(A, 2 * PG, MADV_POPULATE_WRITE), 0);
    EXPECT_TRUE(pte(A + PG) & _PAGE_RW);
    EXPECT_EQ(anon(), 2u);
    EXPECT_EQ(madvise(B, PG, MADV_POPULATE_WRITE), -EINVAL) << "read-only";
    EXPECT_EQ(madvise(B, PG, MADV_POPULATE_READ), 0);
    EXPECT_TRUE(present(B));
    // Page 2 is the hole. Page 3 had not been touched before, so finding it present can only be
    // the work of this call.
    EXPECT_EQ(madvise(A, 4 * PG, MADV_POPULATE_READ), -ENOMEM) << "hole";
    EXPECT_TRUE(present(A + 3 * PG)) << "the part after the hole was populated";
}

TEST_F(Madvise, ColdAndPageoutWorkOnExclusivePages)
{
    // The activity flags checked here are the classic lists'.
    struct classic_lists {
        // Constructor and destructor pair the switch, so the generations come back on even when a
        // failed assertion returns early.
        classic_lists() { lru_gen_change_state(false); }
        ~classic_lists() { lru_gen_change_state(true); }
    } classic;
    ASSERT_EQ(mmap(A, 2 * PG), long(A));
    fill(A, 2, 5);
    lru_add_drain();
    page* p = page_at(A);
    folio_activate(page_folio(p));
    ASSERT_TRUE(page_flag(p, PG_active));
    EXPECT_EQ(madvise(A, 2 * PG, MADV_COLD), 0);
    lru_add_drain();
    EXPECT_FALSE(page_flag(p, PG_active));
    // The folio was active when it was deactivated, and this flag keeps a record of that.
    EXPECT_TRUE(page_flag(p, PG_workingset));
    EXPECT_FALSE(pte(A) & _PAGE_ACCESSED);

    // Pageout isolates the folios and hands them to reclaim; whatever it
    // leaves goes back to the LRU, still mapped.
    EXPECT_EQ(madvise(A, 2 * PG, MADV_PAGEOUT), 0);
    lru_add_drain();
    // The read comes before page_at() so that the page is mapped again in case it had gone. The
    // expected value is fill's 5 + 1.
    EXPECT_EQ(read_byte(A + PG), 6);
    EXPECT_TRUE(page_flag(page_at(A + PG), PG_lru));
}

TEST_F(Madvise, PageoutOfAnotherOwnersFileTouchesOnlyCopies)
{
    vma_test::fixture_file other_file(FMODE_READ);
    // The file belongs to another user and mode 0444 gives nobody write permission. With fsuid
    // 1000 and both overriding capabilities dropped, the caller neither owns the file nor may
    // write it.
    other_file.ino.i_uid = 4321;
    other_file.ino.i_mode = 0100444;
    other_file.f.f_inode = &other_file.ino;
    other_file.ino.i_sb = &other_file.sb;
    other_file.sb.s_user_ns = &init_user_ns;
    drop_cap(CAP_FOWNER);
    drop_cap(CAP_DAC_OVERRIDE);
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    // The fixture's teardown restores the capabilities but not fsuid, so the test keeps the old
    // value and commits it again at the end.
    kuid_t saved_fsuid = c->fsuid;
    c->fsuid = 1000;
    commit_creds(c);

    // A private mapping: a copied page goes, the file's page stays.
    vm_area_struct* priv = add_file_vma(A, A + 2 * PG, fault_test::RW, &fault_test::file_ops_no_around, 0);
    priv->vm_file = &other_file.f;
    // Reading page 0 maps the file's own page, whereas writing page 1 makes a private copy. One
    // VMA now holds both kinds.
    ASSERT_EQ(read_byte(A), 1);
    ASSERT_TRUE(write_byte(A + PG, 0x44));
    lru_add_drain();
    // The file's page is put on the LRU by hand, so that its absence from the list cannot be the
    // reason it is skipped.
    folio_add_lru(page_folio(page_at(A)));
    lru_add_drain();
    EXPECT_EQ(madvise(A, 2 * PG, MADV_PAGEOUT), 0);
    EXPECT_TRUE(pte(A) & _PAGE_ACCESSED) << "the file page was left alone";
    EXPECT_FALSE(pte(A + PG) & _PAGE_ACCESSED) << "the copy was paged out";

    // A shared mapping of the same file: nothing to do.
    vm_area_struct* shared =
        add_file_vma(B, B + PG, fault_test::RW | VM_SHARED | VM_MAYSHARE, &fault_test::file_ops_no_around, 0);
    shared->vm_file = &other_file.f;
    ASSERT_EQ(read_byte(B), 1);
    EXPECT_EQ(madvise(B, PG, MADV_PAGEOUT), 0);
    EXPECT_TRUE(pte(B) & _PAGE_ACCESSED);

    // The VMAs outlive other_file, which is on the stack, so neither may keep pointing to it.
    priv->vm_file = nullptr;
    shared->vm_file = nullptr;
    c = prepare_creds();
    c->fsuid = saved_fsuid;
    commit_creds(c);
}

}  // namespace
