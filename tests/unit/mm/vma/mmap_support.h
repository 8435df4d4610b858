// The running task with an address space of its own for the mapping calls'
// tests: the mm of MmTest becomes current's, with the limits a new process
// has, and a fixture file whose mmap installs its own operations.
#pragma once

#include <cstring>
#include <vector>

#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/mman.h>
#include <orvek/mount.h>
#include <orvek/security.h>
#include <orvek/sched/signal.h>
#include <orvek/stat.h>

#include "vma_internal.h"
#include "vma_support.h"

namespace vma_test {

// Makes the fixture's address space the running task's, so that mapping calls sent through
// host_syscall act on it. SetUp saves the task's pointers and limits and three global settings
// before changing anything, and TearDown puts them back, so a test may alter them freely. The
// resulting VMAs are read back as plain values for comparison, and fixture_file supplies a file
// wired up far enough to be mapped.
constexpr unsigned long NR_MMAP = 90;
constexpr unsigned long NR_MUNMAP = 91;
constexpr unsigned long NR_BRK = 45;
constexpr unsigned long NR_MMAP2 = 192;
constexpr unsigned long NR_REMAP_FILE_PAGES = 239;
constexpr unsigned long INF = 0xffffffff;
constexpr unsigned long PG = 4096;

constexpr unsigned long ANON_RW_PROT = orvek::PROT_READ | orvek::PROT_WRITE;
constexpr unsigned long ANON_PRIV = orvek::MAP_PRIVATE | orvek::MAP_ANONYMOUS;

// One VMA as the tests compare them.
struct span {
    unsigned long start, end, flags;
    bool operator==(const span&) const = default;
};

class MmapTest : public MmTest {
protected:
    void SetUp() override
    {
        MmTest::SetUp();
        saved_mm_ = orvek::current->mm;
        saved_active_ = orvek::current->active_mm;
        // The whole table is copied, 16 rows of soft and hard limit, so set_limit may be used on
        // any index below 16.
        std::memcpy(saved_rlim_, orvek::current->signal->rlimits, sizeof(saved_rlim_));
        saved_gap_ = orvek::stack_guard_gap;
        saved_min_ = orvek::mmap_min_addr;
        saved_max_ = orvek::sysctl_max_map_count;
        set_limit(2, INF, INF);              // data
        set_limit(3, 8u << 20, INF);         // stack
        set_limit(8, 8u << 20, 8u << 20);    // memlock
        set_limit(9, INF, INF);              // address space
        orvek::current->mm = mm;
        orvek::current->active_mm = mm;
        bottom_up(0x40000000);
    }
    void TearDown() override
    {
        // The running task must be off this address space before MmTest::TearDown below.
        orvek::current->mm = saved_mm_;
        orvek::current->active_mm = saved_active_;
        std::memcpy(orvek::current->signal->rlimits, saved_rlim_, sizeof(saved_rlim_));
        orvek::stack_guard_gap = saved_gap_;
        orvek::mmap_min_addr = saved_min_;
        orvek::sysctl_max_map_count = saved_max_;
        MmTest::TearDown();
    }

    static void set_limit(int index, unsigned long cur, unsigned long max)
    {
        orvek::current->signal->rlimits[index][0] = orvek::u32(cur);
        orvek::current->signal->rlimits[index][1] = orvek::u32(max);
    }
    void bottom_up(unsigned long base)
    {
        mm->map_base = base;
        mm->get_area = orvek::arch_get_unmapped_area;
    }
    // Base and search function change together: top-down takes the base as a ceiling, bottom-up as
    // a floor.
    void top_down(unsigned long base)
    {
        mm->map_base = base;
        mm->get_area = orvek::arch_get_unmapped_area_topdown;
    }

    // mmap2 through the system-call path.
    static long mmap(unsigned long addr, unsigned long len, unsigned long prot = ANON_RW_PROT,
                     unsigned long flags = ANON_PRIV, unsigned long fd = ~0ul, unsigned long pgoff = 0)
    {
        // pgoff counts 4096-byte units, so 2 means byte 8192. The default fd of all ones is -1,
        // and errors come back as negative numbers such as -EINVAL.
        return orvek::host_syscall(NR_MMAP2, addr, len, prot, flags, fd, pgoff);
    }
    static long munmap(unsigned long addr, unsigned long len) { return orvek::host_syscall(NR_MUNMAP, addr, len); }
    static long brk(unsigned long addr) { return orvek::host_syscall(NR_BRK, addr); }

    // The VMAs of the address space in address order.
    std::vector<span> layout() const
    {
        std::vector<span> out;
        VMA_ITERATOR(vmi, mm, 0);
        orvek::vm_area_struct* vma;
        // Values are copied, so a snapshot stays usable after the VMAs are merged or freed.
        for_each_vma(vmi, vma) out.push_back({vma->vm_start, vma->vm_end, vma->vm_flags});
        return out;
    }

    orvek::mm_struct* saved_mm_ = nullptr;
    orvek::mm_struct* saved_active_ = nullptr;
    orvek::u32 saved_rlim_[16][2] = {};
    unsigned long saved_gap_ = 0, saved_min_ = 0;
    int saved_max_ = 0;
};

// A file whose mmap gives the VMA the fixture's operations; the test holds
// a reference so that no fput releases it.
struct fixture_file {
    // The members point at one another, so an object must stay where it was built; copying it
    // would leave the pointers on the old one. Zeroing comes first, as it would wipe the lock and
    // the fields set after it.
    fixture_file(unsigned mode, unsigned long supported = 0)
    {
        std::memset(static_cast<void*>(&sb), 0, sizeof(sb));
        std::memset(static_cast<void*>(&mnt), 0, sizeof(mnt));
        std::memset(static_cast<void*>(&mapping), 0, sizeof(mapping));
        std::memset(static_cast<void*>(&ino), 0, sizeof(ino));
        std::memset(static_cast<void*>(&dent), 0, sizeof(dent));
        std::memset(static_cast<void*>(&f), 0, sizeof(f));
        orvek::init_rwsem(&mapping.i_mmap_rwsem);
        mapping.host = &ino;
        // Octal for a regular file with mode 644; a test can change it to reach the rules for
        // other file types.
        ino.i_mode = 0100644;
        ino.i_mapping = &mapping;
        ino.i_sb = &sb;
        sb.s_maxbytes = 0x7fffffffffffffffll;
        dent.d_inode = &ino;
        mnt.mnt_sb = &sb;
        // The table belongs to this one file, so a test can clear its mmap without touching other
        // fixtures.
        fops.mmap = fixture_mmap;
        fops.mmap_supported_flags = supported;
        f.f_path = {&mnt, &dent};
        f.f_inode = &ino;
        f.f_mapping = &mapping;
        f.f_op = &fops;
        f.f_mode = mode;
        orvek::atomic_set(&f.f_count, 1);
    }
    static int fixture_mmap(orvek::file*, orvek::vm_area_struct* vma)
    {
        vma->vm_ops = &ops;
        return 0;
    }
    // One table serves all fixtures, so a test recognises their VMAs by its address.
    static inline const orvek::vm_operations_struct ops = {};

    orvek::superblock sb;
    orvek::vfsmount mnt;
    orvek::address_space mapping;
    orvek::inode ino;
    orvek::dentry dent;
    orvek::file_operations fops = {};
    orvek::file f;
};

}  // namespace vma_test
