// The running task with an address space of its own, for the tests of the
// mapping calls that change existing mappings (mremap, the mlock family,
// madvise): the calls go through the system-call path, user copies fault
// through the memory-mapping layer, and the limits and capabilities are
// those a test sets.
#pragma once

#include <cstring>
#include <vector>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/mman.h>
#include <orvek/sched/signal.h>
#include <orvek/swap.h>

#include "mm/fault/fault_support.h"
#include "mm/vma/mmap_support.h"
#include "vma_internal.h"

namespace mapcalls_test {

constexpr unsigned long PG = orvek::PAGE_SIZE;
constexpr unsigned long INF = 0xffffffff;
constexpr unsigned long NR_MMAP2 = 192;
constexpr unsigned long NR_MUNMAP = 91;
constexpr unsigned long NR_MREMAP = 163;
constexpr unsigned long NR_MLOCK = 150;
constexpr unsigned long NR_MUNLOCK = 151;
constexpr unsigned long NR_MLOCKALL = 152;
constexpr unsigned long NR_MUNLOCKALL = 153;
constexpr unsigned long NR_MLOCK2 = 378;
constexpr unsigned long NR_MADVISE = 205;
constexpr unsigned long NR_PROCESS_MADVISE = 440;

constexpr unsigned long RW_PROT = orvek::PROT_READ | orvek::PROT_WRITE;
constexpr unsigned long ANON_PRIV = orvek::MAP_PRIVATE | orvek::MAP_ANONYMOUS;

// Two user addresses the tests map at.
constexpr unsigned long A = 0x20000000;
constexpr unsigned long B = 0x30000000;

// One VMA as the tests compare them.
struct span {
    unsigned long start, end, flags;
    bool operator==(const span&) const = default;
};

class MapCallsTest : public fault_test::FaultTest {
protected:
    void SetUp() override
    {
        fault_test::FaultTest::SetUp();
        orvek::cred_init();
        std::memcpy(saved_rlim_, orvek::current->signal->rlimits, sizeof(saved_rlim_));
        saved_caps_ = orvek::current_cred()->cap_effective;
        set_limit(2, INF, INF);              // data
        set_limit(3, 8u << 20, INF);         // stack
        set_limit(8, 8u << 20, 8u << 20);    // memlock
        set_limit(9, INF, INF);              // address space
        mm->map_base = 0x40000000;
        mm->get_area = orvek::arch_get_unmapped_area;
    }
    void TearDown() override
    {
        set_caps(saved_caps_);
        std::memcpy(orvek::current->signal->rlimits, saved_rlim_, sizeof(saved_rlim_));
        orvek::lru_add_drain();
        fault_test::FaultTest::TearDown();
    }

    static void set_limit(int index, unsigned long cur, unsigned long max)
    {
        orvek::current->signal->rlimits[index][0] = orvek::u32(cur);
        orvek::current->signal->rlimits[index][1] = orvek::u32(max);
    }
    // The effective capabilities of the running task.
    static void set_caps(orvek::u64 caps)
    {
        orvek::cred* c = orvek::prepare_creds();
        ASSERT_NE(c, nullptr);
        c->cap_effective = caps;
        orvek::commit_creds(c);
    }
    static void drop_cap(int cap) { set_caps(orvek::current_cred()->cap_effective & ~orvek::cap_to_mask(cap)); }

    static long mmap(unsigned long addr, unsigned long len, unsigned long prot = RW_PROT,
                     unsigned long flags = ANON_PRIV | orvek::MAP_FIXED, unsigned long fd = ~0ul,
                     unsigned long pgoff = 0)
    {
        return orvek::host_syscall(NR_MMAP2, addr, len, prot, flags, fd, pgoff);
    }
    static long munmap(unsigned long addr, unsigned long len) { return orvek::host_syscall(NR_MUNMAP, addr, len); }
    static long mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                       unsigned long new_addr = 0)
    {
        return orvek::host_syscall(NR_MREMAP, addr, old_len, new_len, flags, new_addr);
    }
    static long mlock(unsigned long addr, unsigned long len) { return orvek::host_syscall(NR_MLOCK, addr, len); }
    static long mlock2(unsigned long addr, unsigned long len, unsigned long flags)
    {
        return orvek::host_syscall(NR_MLOCK2, addr, len, flags);
    }
    static long munlock(unsigned long addr, unsigned long len) { return orvek::host_syscall(NR_MUNLOCK, addr, len); }
    static long mlockall(unsigned long flags) { return orvek::host_syscall(NR_MLOCKALL, flags); }
    static long munlockall() { return orvek::host_syscall(NR_MUNLOCKALL); }
    static long madvise(unsigned long addr, unsigned long len, long advice)
    {
        return orvek::host_syscall(NR_MADVISE, addr, len, static_cast<unsigned long>(advice));
    }

    // The VMAs of the address space in address order.
    std::vector<span> layout() const
    {
        std::vector<span> out;
        VMA_ITERATOR(vmi, mm, 0);
        orvek::vm_area_struct* vma;
        for_each_vma(vmi, vma) out.push_back({vma->vm_start, vma->vm_end, vma->vm_flags});
        return out;
    }
    unsigned long flags_at(unsigned long addr) const
    {
        orvek::vm_area_struct* vma = orvek::vma_lookup(mm, addr);
        return vma ? vma->vm_flags : 0;
    }

    // Writes fill to the first byte of each page of [addr, addr + n pages).
    void fill(unsigned long addr, unsigned n, unsigned char first)
    {
        for (unsigned i = 0; i < n; ++i)
            ASSERT_TRUE(write_byte(addr + i * PG, static_cast<unsigned char>(first + i))) << std::hex << addr;
    }
    bool present(unsigned long addr) { return orvek::pte_present(pte(addr)); }

private:
    orvek::u32 saved_rlim_[16][2] = {};
    orvek::u64 saved_caps_ = 0;
};

}  // namespace mapcalls_test
