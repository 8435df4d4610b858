// Page-fault handling: anonymous memory through the zero page, file pages
// from a VMA's hooks with fault-around, copy-on-write and its reuse rules,
// non-present entries, the flag checks and the fault-around window. Most
// faults come from user copies, which fault as user accesses do.
#include <map>
#include <random>
#include <vector>

#include <orvek/debugfs.h>

#include "lib/debugfs_files.h"
#include <orvek/rmap.h>
#include <orvek/sched/mm.h>
#include <orvek/swap.h>

#include "fault_internal.h"
#include "fault_support.h"
#include "lib/test_support.h"

namespace fault_tests {
namespace {

using namespace fault_test;
using orvek::vm_area_struct;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;

class Fault : public FaultTest {};

TEST_F(Fault, ReadOfFreshAnonymousMemoryMapsTheZeroPageThenAWriteAllocates)
{
    add_vma(A, A + 4 * P, RW);
    unsigned long minflt = orvek::current->min_flt;
    EXPECT_EQ(read_byte(A + 5), 0);
    orvek::pte_t zero = pte(A);
    EXPECT_EQ(orvek::pte_pfn(zero), orvek::zero_pfn);
    EXPECT_TRUE(zero & orvek::_PAGE_SPECIAL);
    EXPECT_FALSE(zero & orvek::_PAGE_RW);
    EXPECT_EQ(anon(), 0u);
    EXPECT_EQ(orvek::current->min_flt, minflt + 1);

    ASSERT_TRUE(write_byte(A + 5, 0x5a));
    orvek::pte_t written = pte(A);
    EXPECT_NE(orvek::pte_pfn(written), orvek::zero_pfn);
    EXPECT_EQ(written & (orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_SPECIAL),
              orvek::_PAGE_RW | orvek::_PAGE_DIRTY);
    EXPECT_EQ(anon(), 1u);
    EXPECT_EQ(read_byte(A + 5), 0x5a);
    EXPECT_EQ(read_byte(A + 6), 0);  // the rest of the new page is zeroed
    orvek::page* pg = page_at(A);
    EXPECT_TRUE(orvek::PageAnon(pg));
    EXPECT_TRUE(orvek::PageAnonExclusive(pg));
}

TEST_F(Fault, AFirstWriteAllocatesWithoutTheZeroPage)
{
    add_vma(A, A + P, RW);
    ASSERT_TRUE(write_byte(A, 1));
    EXPECT_EQ(anon(), 1u);
    EXPECT_EQ(orvek::page_mapcount(page_at(A)), 1);
}

TEST_F(Fault, AccessesOutsideEveryVmaOrAgainstItsProtectionFail)
{
    add_vma(A, A + P, RO);
    EXPECT_EQ(read_byte(A + P), -1);
    EXPECT_FALSE(write_byte(A, 1));
    EXPECT_EQ(read_byte(A), 0);
    EXPECT_EQ(anon(), 0u);
}

// Nothing is faulted in while faults may not be handled: in atomic context
// and with the task's page-fault-disable count raised (which leaves the
// preemption count alone); the copy stops where the page is missing.
TEST_F(Fault, NoFaultIsHandledInAtomicContextOrWithPageFaultsDisabled)
{
    add_vma(A, A + P, RW);
    orvek::preempt_disable();
    EXPECT_EQ(read_byte(A), -1);
    orvek::preempt_enable();
    int preempt = orvek::preempt_count();
    orvek::pagefault_disable();
    EXPECT_TRUE(orvek::pagefault_disabled());
    EXPECT_EQ(orvek::preempt_count(), preempt);
    EXPECT_FALSE(write_byte(A, 1));
    orvek::pagefault_enable();
    EXPECT_FALSE(orvek::pagefault_disabled());
    EXPECT_FALSE(orvek::pte_present(pte(A)));
    EXPECT_TRUE(write_byte(A, 1)) << "faulted in once allowed";
    EXPECT_EQ(read_byte(A), 1);
}

TEST_F(Fault, SharedAnonymousVmaWithoutOperationsIsABusError)
{
    add_vma(A, A + P, RW | orvek::VM_SHARED | orvek::VM_MAYSHARE);
    EXPECT_EQ(fault(A, orvek::FAULT_FLAG_WRITE), orvek::VM_FAULT_SIGBUS);
    EXPECT_FALSE(write_byte(A, 1));
}

TEST_F(Fault, FlagCombinationsTheVmaCannotHaveFail)
{
    add_vma(A, A + P, orvek::VM_READ | orvek::VM_MAYREAD);
    add_vma(A + P, A + 2 * P, RW | orvek::VM_SHARED | orvek::VM_MAYSHARE);
    EXPECT_EQ(fault(A, orvek::FAULT_FLAG_WRITE), orvek::VM_FAULT_SIGSEGV);  // no VM_MAYWRITE
    EXPECT_EQ(fault(A, orvek::FAULT_FLAG_WRITE | orvek::FAULT_FLAG_UNSHARE), orvek::VM_FAULT_SIGSEGV);
    // Unshare on a shared mapping is a read fault.
    EXPECT_EQ(fault(A + P, orvek::FAULT_FLAG_UNSHARE), orvek::VM_FAULT_SIGBUS);
    EXPECT_EQ(pte(A), 0u);
}

TEST_F(Fault, ErrorsCountAFaultEventButNoTaskFault)
{
    add_vma(A, A + P, orvek::VM_READ | orvek::VM_MAYREAD);
    unsigned long events = event(orvek::PGFAULT);
    unsigned long minflt = orvek::current->min_flt, majflt = orvek::current->maj_flt;
    EXPECT_EQ(fault(A, orvek::FAULT_FLAG_WRITE), orvek::VM_FAULT_SIGSEGV);
    EXPECT_EQ(event(orvek::PGFAULT), events + 1);
    EXPECT_EQ(orvek::current->min_flt, minflt);
    EXPECT_EQ(fault(A, orvek::FAULT_FLAG_TRIED), 0u);
    EXPECT_EQ(orvek::current->maj_flt, majflt + 1);  // a repeated attempt counts as major
}

TEST_F(Fault, UnstableAddressSpaceRefusesNewPrivatePages)
{
    add_vma(A, A + P, RW);
    orvek::set_bit(orvek::MMF_UNSTABLE, &mm->mm_flags);
    EXPECT_EQ(fault(A, 0), orvek::VM_FAULT_SIGBUS);
    EXPECT_EQ(fault(A, orvek::FAULT_FLAG_WRITE), orvek::VM_FAULT_SIGBUS);
    EXPECT_EQ(anon(), 0u);
    EXPECT_EQ(pte(A), 0u);
}

struct marker_case {
    orvek::pte_t entry;
    orvek::vm_fault_t result;
};

class NonPresent : public FaultTest, public ::testing::WithParamInterface<marker_case> {};

TEST_P(NonPresent, EntriesAreAnsweredByTheirType)
{
    add_vma(A, A + P, RW);
    ASSERT_EQ(orvek::__pte_alloc(mm, &mm->pgd[orvek::pgd_index(A)]), 0);
    *pte_of(mm, A) = GetParam().entry;
    EXPECT_EQ(fault(A, 0), GetParam().result);
    EXPECT_EQ(pte(A), GetParam().entry);
    *pte_of(mm, A) = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NonPresent,
    ::testing::Values(marker_case{orvek::swp_entry_pte(orvek::SWP_PTE_MARKER, orvek::PTE_MARKER_POISONED),
                                  orvek::VM_FAULT_HWPOISON},
                      marker_case{orvek::swp_entry_pte(orvek::SWP_PTE_MARKER, orvek::PTE_MARKER_UFFD_WP),
                                  orvek::VM_FAULT_SIGBUS},
                      marker_case{orvek::swp_entry_pte(orvek::SWP_PTE_MARKER, 0), orvek::VM_FAULT_SIGBUS},
                      marker_case{orvek::swp_entry_pte(3, 77), 0u}));

// ---- File pages ----

TEST_F(Fault, ReadOfAFileMappingMapsThePageCachePageAndCountsIt)
{
    add_file_vma(A, A + 4 * P, orvek::VM_READ | orvek::VM_MAYREAD, &file_ops_no_around, 2);
    EXPECT_EQ(read_byte(A + P), 4);  // page offset 3
    EXPECT_EQ(page_at(A + P), file.pages[3]);
    EXPECT_EQ(filepages(), 1u);
    EXPECT_EQ(anon(), 0u);
    EXPECT_EQ(file.faults, 1);
    EXPECT_EQ(orvek::page_mapcount(file.pages[3]), 1);
    EXPECT_FALSE(orvek::folio_test_locked(orvek::page_folio(file.pages[3])));
}

TEST_F(Fault, AWriteToAPrivateFileMappingCopiesThePage)
{
    add_file_vma(A, A + 2 * P, RW, &file_ops_no_around, 0);
    ASSERT_TRUE(write_byte(A + 10, 0xee));
    orvek::page* copy = page_at(A);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, file.pages[0]);
    EXPECT_TRUE(orvek::PageAnon(copy));
    EXPECT_TRUE(pte(A) & orvek::_PAGE_DIRTY);
    EXPECT_EQ(anon(), 1u);
    EXPECT_EQ(filepages(), 0u);
    EXPECT_EQ(read_byte(A + 10), 0xee);
    EXPECT_EQ(read_byte(A + 11), 1);                  // the rest is the file's data
    EXPECT_EQ(page_file::byte_of(file.pages[0]), 1);  // the file page is unchanged
    EXPECT_EQ(static_cast<unsigned char*>(orvek::page_address(file.pages[0]))[10], 1);
}

TEST_F(Fault, AWriteAfterAReadOfAPrivateFileMappingCopiesAndMovesTheCount)
{
    add_file_vma(A, A + P, RW, &file_ops_no_around, 5);
    EXPECT_EQ(read_byte(A), 6);
    EXPECT_EQ(filepages(), 1u);
    ASSERT_TRUE(write_byte(A, 0x77));
    EXPECT_NE(page_at(A), file.pages[5]);
    EXPECT_EQ(filepages(), 0u);
    EXPECT_EQ(anon(), 1u);
    EXPECT_EQ(orvek::page_mapcount(file.pages[5]), 0);
    EXPECT_EQ(page_file::byte_of(file.pages[5]), 6);
}

TEST_F(Fault, SharedWriteDirtiesTheFilePage)
{
    add_file_vma(A, A + P, RW | orvek::VM_SHARED | orvek::VM_MAYSHARE, &file_ops_mkwrite, 1);
    ASSERT_TRUE(write_byte(A, 0x42));
    EXPECT_EQ(page_at(A), file.pages[1]);
    EXPECT_EQ(file.mkwrites, 1);
    EXPECT_TRUE(orvek::folio_test_dirty(orvek::page_folio(file.pages[1])));
    EXPECT_FALSE(orvek::folio_test_locked(orvek::page_folio(file.pages[1])));
    EXPECT_EQ(page_file::byte_of(file.pages[1]), 0x42);
    EXPECT_EQ(filepages(), 1u);
}

TEST_F(Fault, AWriteWhosePageWasTruncatedMeanwhileMapsNothing)
{
    add_file_vma(A, A + P, RW | orvek::VM_SHARED | orvek::VM_MAYSHARE, &file_ops_mkwrite, 1);
    file.truncate_on_mkwrite = true;
    int refs = orvek::page_count(file.pages[1]);
    EXPECT_EQ(fault(A, orvek::FAULT_FLAG_WRITE), 0u);
    EXPECT_EQ(pte(A), 0u);
    EXPECT_EQ(orvek::page_count(file.pages[1]), refs);
    EXPECT_FALSE(orvek::folio_test_locked(orvek::page_folio(file.pages[1])));
}

TEST_F(Fault, FaultAroundMapsTheWindowInsideTheVmaAndItsTable)
{
    // Fourteen pages before a table boundary, the VMA starting three pages
    // into the window of the faulting page.
    constexpr unsigned long table = 0x10400000;
    unsigned long start = table - 13 * P;
    add_file_vma(start, table + 20 * P, orvek::VM_READ | orvek::VM_MAYREAD, &file_ops, 0);
    EXPECT_EQ(read_byte(table - 2 * P), 12);  // page offset 11
    EXPECT_EQ(file.map_pages_calls, 1);
    EXPECT_EQ(file.faults, 0);  // map_pages mapped the faulting page
    // Window of 16 around index 1022 is [1008, 1023]: clipped to the VMA
    // start (index 1011) and to the end of the table.
    EXPECT_EQ(file.around_start, 0u);
    EXPECT_EQ(file.around_end, 12u);
    for (unsigned long a = start - 4 * P; a < table + 4 * P; a += P) {
        bool mapped = pte(a) != 0;
        EXPECT_EQ(mapped, a >= start && a < table) << std::hex << a;
    }
    EXPECT_EQ(filepages(), 13u);
}

TEST_F(Fault, FaultAroundStopsAtTheVmaEnd)
{
    add_file_vma(A, A + 3 * P, orvek::VM_READ | orvek::VM_MAYREAD, &file_ops, 10);
    EXPECT_EQ(read_byte(A), 11);
    EXPECT_EQ(file.around_start, 10u);
    EXPECT_EQ(file.around_end, 12u);
    EXPECT_EQ(filepages(), 3u);
    EXPECT_EQ(pte(A + 3 * P), 0u);
}

TEST_F(Fault, FaultAroundOfOnePageIsOff)
{
    unsigned long saved = orvek::fault_around_pages;
    orvek::fault_around_pages = 1;
    add_file_vma(A, A + 4 * P, orvek::VM_READ | orvek::VM_MAYREAD, &file_ops, 0);
    EXPECT_EQ(read_byte(A + P), 2);
    EXPECT_EQ(file.map_pages_calls, 0);
    EXPECT_EQ(file.faults, 1);
    EXPECT_EQ(filepages(), 1u);
    orvek::fault_around_pages = saved;
}

struct window_case {
    unsigned long long bytes;
    long result;
    unsigned long pages;
};

TEST(FaultAroundBytes, WritesSetTheLargestPowerOfTwoPagesBelow)
{
    debugfs_files::ready();
    orvek::fault_around_debugfs();
    unsigned long saved = orvek::fault_around_pages;
    const window_case cases[] = {
        {0, 1, 1}, {4095, 4, 1}, {8191, 4, 1}, {8192, 4, 2}, {65536, 5, 16}, {100000, 6, 16}, {0x400fff, 7, 1024},
    };
    for (const window_case& c : cases) {
        std::string text = std::to_string(c.bytes);
        EXPECT_EQ(debugfs_files::write_file("fault_around_bytes", text.c_str(), text.size()), long(text.size()));
        EXPECT_EQ(orvek::fault_around_pages, c.pages) << c.bytes;
        char buf[32] = {};
        ASSERT_GT(debugfs_files::read_file("fault_around_bytes", buf, sizeof buf - 1), 0);
        EXPECT_EQ(std::string(buf), std::to_string(c.pages * 4096) + "\n");
    }
    orvek::fault_around_pages = 16;
    EXPECT_EQ(debugfs_files::write_file("fault_around_bytes", "4198400", 7), -EINVAL);  // 1025 pages
    EXPECT_EQ(debugfs_files::write_file("fault_around_bytes", "4294971392", 10), -EINVAL);
    EXPECT_EQ(orvek::fault_around_pages, 16u);
    orvek::fault_around_pages = saved;
}

// ---- Copy-on-write after fork ----

class Cow : public FaultTest {
protected:
    // A child of mm sharing its pages copy-on-write.
    orvek::mm_struct* fork_mm()
    {
        orvek::mm_struct* child = orvek::dup_mm(orvek::current, mm);
        EXPECT_NE(child, nullptr);
        orvek::local_flush_tlb_all();
        return child;
    }
};

TEST_F(Cow, AWriteWhileTheChildMapsThePageCopiesAndAfterItsExitReuses)
{
    add_vma(A, A + 2 * P, RW);
    ASSERT_TRUE(write_byte(A, 1));
    ASSERT_TRUE(write_byte(A + P, 2));
    orvek::page* first = page_at(A);
    orvek::page* second = page_at(A + P);
    orvek::mm_struct* child = fork_mm();
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(pte(A) & orvek::_PAGE_RW);

    ASSERT_TRUE(write_byte(A, 3));  // the child still maps it: copied
    EXPECT_NE(page_at(A), first);
    EXPECT_EQ(anon(), 2u);
    EXPECT_EQ(orvek::get_mm_counter(child, orvek::MM_ANONPAGES), 2u);
    orvek::pte_t* cpte = pte_of(child, A);
    EXPECT_EQ(orvek::pfn_to_page(orvek::pte_pfn(*cpte)), first);
    EXPECT_EQ(page_file::byte_of(first), 1);  // the child's data is unchanged

    orvek::mmput(child);
    unsigned long reuse = event(orvek::PGREUSE);
    ASSERT_TRUE(write_byte(A + P, 4));  // the child is gone: reused in place
    EXPECT_EQ(page_at(A + P), second);
    EXPECT_EQ(event(orvek::PGREUSE), reuse + 1);
    EXPECT_TRUE(orvek::PageAnonExclusive(second));
    EXPECT_EQ(anon(), 2u);
}

TEST_F(Cow, AReadOfTheZeroPageThenAWriteLeavesTheChildsZeroPage)
{
    add_vma(A, A + P, RW);
    EXPECT_EQ(read_byte(A), 0);
    orvek::mm_struct* child = fork_mm();
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(write_byte(A, 9));
    EXPECT_EQ(anon(), 1u);
    EXPECT_EQ(orvek::get_mm_counter(child, orvek::MM_ANONPAGES), 0u);
    orvek::mmput(child);
}

// The reuse rules for a write to a write-protected anonymous page of a
// private mapping, by what else holds the folio.
struct reuse_case {
    const char* name;
    bool exclusive;
    int extra_refs;  // references beyond the mapping's
    bool locked;     // someone holds the folio lock
    bool reused;
};

class ReuseRules : public FaultTest, public ::testing::WithParamInterface<reuse_case> {};

TEST_P(ReuseRules, DecideBetweenReuseAndCopy)
{
    const reuse_case& c = GetParam();
    vm_area_struct* vma = add_vma(A, A + P, RW);
    orvek::page* pg = fault_anon(vma, A, 0x31);
    orvek::lru_add_drain();
    *pte_of(mm, A) &= ~orvek::_PAGE_RW;
    if (!c.exclusive)
        orvek::ClearPageAnonExclusive(pg);
    for (int i = 0; i < c.extra_refs; ++i)
        orvek::get_page(pg);
    orvek::folio* f = orvek::page_folio(pg);
    if (c.locked) {
        ASSERT_TRUE(orvek::folio_trylock(f));
    }
    orvek::local_flush_tlb_all();
    ASSERT_TRUE(write_byte(A + 1, 0x32));
    EXPECT_EQ(page_at(A) == pg, c.reused) << c.name;
    EXPECT_EQ(read_byte(A), 0x31);
    EXPECT_EQ(anon(), 1u);
    if (c.locked)
        orvek::folio_unlock(f);
    for (int i = 0; i < c.extra_refs; ++i)
        orvek::put_page(pg);
}

INSTANTIATE_TEST_SUITE_P(Table, ReuseRules,
                         ::testing::Values(reuse_case{"exclusive", true, 0, false, true},
                                           reuse_case{"exclusive and referenced", true, 3, false, true},
                                           reuse_case{"shared, sole reference", false, 0, false, true},
                                           reuse_case{"shared, one more reference", false, 1, false, false},
                                           reuse_case{"shared, many references", false, 3, false, false}));

// Random writes and reads in a parent and its children, against a model of
// every page's contents.
TEST_F(Cow, RandomWritesAndForksMatchAModel)
{
    std::mt19937 rng(9121);
    constexpr unsigned NPAGES = 48;
    add_vma(A, A + 24 * P, RW);
    add_vma(A + 32 * P, A + 56 * P, RW);
    auto addr_of = [](unsigned i) { return i < 24 ? A + i * P : A + (i + 8) * P; };
    struct space {
        orvek::mm_struct* mm;
        std::map<unsigned, unsigned char> written;  // page -> byte at offset 0
    };
    std::vector<space> spaces{{mm, {}}};
    for (int step = 0; step < 600; ++step) {
        space& s = spaces[rng() % spaces.size()];
        orvek::current->mm = s.mm;
        orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(s.mm->pgd);
        unsigned i = rng() % NPAGES;
        unsigned op = rng() % 10;
        if (op < 5) {
            unsigned char v = static_cast<unsigned char>(1 + rng() % 255);
            ASSERT_TRUE(write_byte(addr_of(i), v));
            s.written[i] = v;
        } else if (op < 9) {
            unsigned long before = orvek::get_mm_counter(s.mm, orvek::MM_ANONPAGES);
            auto it = s.written.find(i);
            EXPECT_EQ(read_byte(addr_of(i)), it == s.written.end() ? 0 : it->second);
            EXPECT_EQ(orvek::get_mm_counter(s.mm, orvek::MM_ANONPAGES), before);  // reads allocate nothing
        } else if (spaces.size() < 4) {
            orvek::mm_struct* child = orvek::dup_mm(orvek::current, s.mm);
            ASSERT_NE(child, nullptr);
            orvek::local_flush_tlb_all();
            space copy{child, s.written};
            spaces.push_back(copy);
        } else {
            size_t k = 1 + rng() % (spaces.size() - 1);
            orvek::current->mm = mm;
            orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
            orvek::mmput(spaces[k].mm);
            spaces.erase(spaces.begin() + long(k));
        }
        for (space& t : spaces)
            EXPECT_EQ(orvek::get_mm_counter(t.mm, orvek::MM_ANONPAGES), t.written.size());
    }
    orvek::current->mm = mm;
    orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
    // Every page the model knows holds its byte, in each space.
    for (space& t : spaces) {
        orvek::current->mm = t.mm;
        orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(t.mm->pgd);
        orvek::local_flush_tlb_all();
        for (auto [i, v] : t.written)
            EXPECT_EQ(read_byte(addr_of(i)), v);
    }
    orvek::current->mm = mm;
    orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
    for (size_t k = 1; k < spaces.size(); ++k)
        orvek::mmput(spaces[k].mm);
}

TEST_F(Cow, TheChildsOriginalsAreFreedWithItNoCopyLeaks)
{
    add_vma(A, A + 8 * P, RW);
    std::vector<orvek::page*> originals;
    for (unsigned i = 0; i < 8; ++i) {
        ASSERT_TRUE(write_byte(A + i * P, 1));
        originals.push_back(page_at(A + i * P));
    }
    orvek::lru_add_drain();
    orvek::mm_struct* child = fork_mm();
    ASSERT_NE(child, nullptr);
    for (unsigned i = 0; i < 8; ++i) {
        ASSERT_TRUE(write_byte(A + i * P, 2));  // copied: the child still maps the original
        EXPECT_NE(page_at(A + i * P), originals[i]);
        EXPECT_EQ(orvek::page_mapcount(originals[i]), 1);
    }
    orvek::lru_add_drain();
    for (orvek::page* pg : originals)
        EXPECT_EQ(orvek::page_count(pg), 1) << "only the child's mapping holds the original";
    orvek::mmput(child);
    for (orvek::page* pg : originals)
        EXPECT_EQ(orvek::page_count(pg), 0) << "freed with the child";
}

// Pages the parent wrote just before the fork, so that the TLB holds their
// translations writable: the fork alone (no flush by the test) must take
// those out, page by page or all at once past the per-page limit, counted
// over the whole address space. Every store of the parent after it then
// faults and copies, and the child keeps the bytes of before.
struct wp_case {
    const char* name;
    unsigned first;   // pages written in the first VMA
    unsigned second;  // and in the second
};

class CowTlb : public FaultTest, public ::testing::WithParamInterface<wp_case> {};

TEST_P(CowTlb, AStoreByTheParentAfterForkCopiesThoughThePageWasInTheTlb)
{
    const wp_case& c = GetParam();
    // Apart in the simulated TLB's 64 sets: no page evicts another.
    constexpr unsigned long B = A + 34 * P;
    add_vma(A, A + 34 * P, RW);
    add_vma(B, B + 20 * P, RW);
    std::vector<unsigned long> addrs;
    for (unsigned i = 0; i < c.first; ++i)
        addrs.push_back(A + i * P);
    for (unsigned i = 0; i < c.second; ++i)
        addrs.push_back(B + i * P);
    std::vector<orvek::page*> originals;
    for (unsigned long a : addrs) {
        ASSERT_TRUE(write_byte(a, 1));
        originals.push_back(page_at(a));
    }
    orvek::mm_struct* child = orvek::dup_mm(orvek::current, mm);
    ASSERT_NE(child, nullptr);
    for (size_t i = 0; i < addrs.size(); ++i) {
        ASSERT_TRUE(write_byte(addrs[i], 2));
        EXPECT_NE(page_at(addrs[i]), originals[i]) << c.name << ": page " << i << " not copied";
        EXPECT_EQ(read_byte(addrs[i]), 2);
        orvek::pte_t* cpte = pte_of(child, addrs[i]);
        ASSERT_NE(cpte, nullptr);
        EXPECT_EQ(orvek::pfn_to_page(orvek::pte_pfn(*cpte)), originals[i]);
        EXPECT_EQ(page_file::byte_of(originals[i]), 1) << c.name << ": the child's page " << i << " changed";
    }
    orvek::mmput(child);
}

constexpr unsigned WP_LIMIT = orvek::fork_wp_state::FORK_WP_PAGE_FLUSHES;

INSTANTIATE_TEST_SUITE_P(Table, CowTlb,
                         ::testing::Values(wp_case{"one page", 1, 0},
                                           wp_case{"at the per-page limit", WP_LIMIT, 0},
                                           wp_case{"one past it", WP_LIMIT + 1, 0},
                                           wp_case{"past it over two VMAs", 20, 20},
                                           wp_case{"in the second VMA only", 0, 3}));

// ---- The VMA look-up of the platform's handler ----

// The PTE look-up of a top-level entry, at the ends of the table addresses
// and indexes: a present entry gives the PTE at the table plus the index
// (never null, which the look-up's callers rely on), an empty one none, and
// a corrupt one none with the entry cleared.
TEST(PteLookup, EntryBoundsGiveTheComputedPte)
{
    struct Case {
        orvek::u32 pmdval;
        unsigned long addr;
        bool present;
    } cases[] = {
        {0x00001000, 0x00000000, true},   // the lowest table, the first PTE
        {0x00001000, 0x003ff000, true},   // the lowest table, the last PTE
        {0xfffff000, 0x00000000, true},   // the highest table, the first PTE
        {0xfffff000, 0xbfffffff, true},   // the highest table, the last PTE
        {0x12345000, 0x10000918, true},
        {0x00000000, 0x10000918, false},  // no table
        {0x00001001, 0x10000918, false},  // corrupt: bits below the page
        {0xfffffffc, 0x00000000, false},
    };
    for (const Case& c : cases) {
        orvek::u32 pmd = c.pmdval;
        orvek::u32 seen = ~0u;
        orvek::u32* pte = orvek::__pte_offset_map(&pmd, c.addr, &seen);
        EXPECT_EQ(seen, c.pmdval) << std::hex << c.pmdval;
        if (c.present) {
            uintptr_t want = uintptr_t(c.pmdval) + ((c.addr >> 12) & 1023) * 4;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pte), want) << std::hex << c.pmdval << " " << c.addr;
            EXPECT_NE(pte, nullptr);
            EXPECT_EQ(pmd, c.pmdval) << "a present entry is left alone";
        } else {
            EXPECT_EQ(pte, nullptr) << std::hex << c.pmdval;
            EXPECT_EQ(pmd, 0u) << std::hex << c.pmdval << ": a corrupt entry is cleared";
        }
    }
}

TEST_F(Fault, LookupReturnsTheVmaWithTheReadLockHeld)
{
    vm_area_struct* vma = add_vma(A, A + P, RW);
    EXPECT_EQ(orvek::lock_mm_and_find_vma(mm, A + 8, nullptr), vma);
    EXPECT_FALSE(orvek::down_write_trylock(&mm->mmap_lock));
    orvek::mmap_read_unlock(mm);
    EXPECT_EQ(orvek::lock_mm_and_find_vma(mm, A + P, nullptr), nullptr);
    EXPECT_TRUE(orvek::down_write_trylock(&mm->mmap_lock));  // released
    orvek::mmap_write_unlock(mm);
}

}  // namespace
}  // namespace fault_tests
