// What the tests of the real map types share: creation through bpf(), the
// element commands on byte strings of any key and value size, and a
// fixture that closes what a test left open and runs the deferred frees.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/arch/mmu_context.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>
#include <orvek/rwsem.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_test {

using bytes = std::vector<unsigned char>;

// User memory: the command record at UBASE, then the key, the value and
// the batch areas.
constexpr unsigned long RKEY = UBASE + 0x180;   // up to 0x110 bytes
constexpr unsigned long RNEXT = UBASE + 0x290;  // up to 0x110 bytes
constexpr unsigned long RVAL = UBASE + 0x400;   // up to 0xc00 bytes
constexpr unsigned long RBIN = UBASE + 0x1000;  // batch position in
constexpr unsigned long RBOUT = UBASE + 0x1100; // batch position out
constexpr unsigned long RKEYS = UBASE + 0x1200; // up to 0xe00 bytes
constexpr unsigned long RVALS = UBASE + 0x2000; // up to 0x2000 bytes

inline orvek::bpf_attr map_attr(unsigned type, unsigned key_size, unsigned value_size, unsigned max_entries,
                                unsigned flags = 0)
{
    orvek::bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_create.map_type = type;
    a.map_create.key_size = key_size;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = max_entries;
    a.map_create.map_flags = flags;
    return a;
}

inline long elem_cmd(int cmd, long fd, unsigned long key, unsigned long value, orvek::u64 flags)
{
    orvek::bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_elem.map_fd = unsigned(fd);
    a.map_elem.key = key;
    a.map_elem.value = value;
    a.map_elem.flags = flags;
    return bpf(cmd, a);
}

inline long map_update(long fd, const bytes& key, const bytes& value, orvek::u64 flags = 0)
{
    if (!key.empty())
        put_bytes(RKEY, key.data(), key.size());
    put_bytes(RVAL, value.data(), value.size());
    return elem_cmd(orvek::BPF_MAP_UPDATE_ELEM, fd, key.empty() ? 0 : RKEY, RVAL, flags);
}

// Lookup (or another command returning a value) into value, which gives
// the size read back.
inline long map_value_cmd(int cmd, long fd, const bytes& key, bytes& value, orvek::u64 flags = 0)
{
    if (!key.empty())
        put_bytes(RKEY, key.data(), key.size());
    long r = elem_cmd(cmd, fd, key.empty() ? 0 : RKEY, RVAL, flags);
    if (r == 0)
        get_bytes(RVAL, value.data(), value.size());
    return r;
}

inline long map_lookup(long fd, const bytes& key, bytes& value, orvek::u64 flags = 0)
{
    return map_value_cmd(orvek::BPF_MAP_LOOKUP_ELEM, fd, key, value, flags);
}

inline long map_delete(long fd, const bytes& key)
{
    put_bytes(RKEY, key.data(), key.size());
    return elem_cmd(orvek::BPF_MAP_DELETE_ELEM, fd, RKEY, 0, 0);
}

// The next key after key (none: the first) into next.
inline long map_next_key(long fd, const bytes* key, bytes& next)
{
    if (key)
        put_bytes(RKEY, key->data(), key->size());
    long r = elem_cmd(orvek::BPF_MAP_GET_NEXT_KEY, fd, key ? RKEY : 0, RNEXT, 0);
    if (r == 0)
        get_bytes(RNEXT, next.data(), next.size());
    return r;
}

// The steps of a random command sequence: n in CI, n times the number in
// ORVEK_BPF_MAP_CAMPAIGN for a long campaign.
inline int campaign_steps(int n)
{
    const char* f = std::getenv("ORVEK_BPF_MAP_CAMPAIGN");
    long k = f ? std::strtol(f, nullptr, 10) : 1;
    return k > 1 ? int(n * k) : n;
}

inline bytes u32_bytes(orvek::u32 v)
{
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

inline bytes u64_bytes(orvek::u64 v)
{
    bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

struct RealMaps : ::testing::Test {
    std::vector<long> fds;
    long create(const orvek::bpf_attr& a)
    {
        long fd = bpf(orvek::BPF_MAP_CREATE, a);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    void close_fd(long fd)
    {
        orvek::host_syscall(6, unsigned(fd));
        std::erase(fds, fd);
    }
    void TearDown() override
    {
        for (long fd : fds)
            orvek::host_syscall(6, unsigned(fd));
        fds.clear();
        wq_boot::run_queued_work();
    }
};

// The map behind a descriptor, without keeping a reference.
inline orvek::bpf_map* real_map(long fd)
{
    orvek::bpf_map* map = orvek::bpf_map_get(unsigned(fd));
    if (orvek::IS_ERR(map))
        return nullptr;
    orvek::bpf_map_put(map);
    return map;
}

// An address space with one shared mapping at UADDR, locked as the mmap
// handler expects.
struct UserMapping {
    static constexpr unsigned long UADDR = 0x20000000;
    orvek::mm_struct mm = {};
    orvek::vm_area_struct vma = {};
    UserMapping(unsigned long npages, unsigned long pgoff, bool writable = true)
    {
        mm.pgd = reinterpret_cast<orvek::u32*>(orvek::get_zeroed_page(orvek::GFP_KERNEL));
        orvek::init_rwsem(&mm.mmap_lock);
        orvek::mmap_write_lock(&mm);
        unsigned long flags = orvek::VM_READ | orvek::VM_SHARED | (writable ? orvek::VM_WRITE : 0);
        vma = {.vm_start = UADDR,
               .vm_end = UADDR + npages * 4096,
               .vm_mm = &mm,
               .vm_page_prot = orvek::vm_get_page_prot(flags),
               .vm_flags = flags};
        vma.vm_pgoff = pgoff;
    }
    // The kernel address of the page the mapping shows at addr.
    unsigned char* page_at(unsigned long addr) const
    {
        orvek::pte_t e = pte(addr & ~4095ul);
        if (!e)
            return nullptr;
        return static_cast<unsigned char*>(orvek::page_address(orvek::pfn_to_page(orvek::pte_pfn(e)))) + (addr & 4095);
    }
    orvek::pte_t pte(unsigned long addr) const
    {
        orvek::u32 pde = mm.pgd[orvek::pgd_index(addr)];
        return pde ? reinterpret_cast<const orvek::pte_t*>(uintptr_t(pde))[orvek::pte_index(addr)] : 0;
    }
    ~UserMapping()
    {
        for (unsigned long a = vma.vm_start; a < vma.vm_end; a += 4096)
            if (orvek::pte_t e = pte(a)) {
                orvek::page_remove_rmap(orvek::pfn_to_page(orvek::pte_pfn(e)), &vma, false);
                orvek::put_page(orvek::pfn_to_page(orvek::pte_pfn(e)));
            }
        for (unsigned i = 0; i < orvek::PTRS_PER_PGD; ++i)
            if (mm.pgd[i])
                orvek::free_page(mm.pgd[i]);
        orvek::free_page(reinterpret_cast<unsigned long>(mm.pgd));
        orvek::mmap_write_unlock(&mm);
    }
};

}  // namespace bpf_test
