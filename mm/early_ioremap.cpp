// TODO(interim): boot-time temporary mappings as 16 fixed slots, each mapped
// by the architecture's hook, until the memory core's own facility exists.
#include <orvek/bug.h>
#include <orvek/early_ioremap.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

constexpr unsigned long PAGE_SIZE_4K = 4096;

struct slot {
    unsigned long virt;  // 0 while free
    unsigned long size;
};

slot slots[FIX_BTMAPS_SLOTS];
bool slots_ready;

}  // namespace

void early_ioremap_setup()
{
    for (int i = 0; i < FIX_BTMAPS_SLOTS; ++i) {
        WARN_ON(slots[i].virt);
        slots[i] = {};
    }
    slots_ready = true;
}

void* early_ioremap(phys_addr_t phys, unsigned long size)
{
    if (!slots_ready || !size)
        return nullptr;
    phys_addr_t base = ALIGN_DOWN(phys, phys_addr_t(PAGE_SIZE_4K));
    unsigned long offset = phys - base;
    unsigned long mapped = ALIGN(offset + size, PAGE_SIZE_4K);
    if (WARN_ON(mapped > FIX_BTMAP_SLOT_SIZE))
        return nullptr;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; ++i) {
        if (slots[i].virt)
            continue;
        unsigned long virt = FIX_BTMAPS_BASE + FIX_BTMAP_SLOT_SIZE * unsigned(i);
        if (!arch_early_ioremap_map(virt, base, mapped))
            return nullptr;
        slots[i] = {virt, mapped};
        return reinterpret_cast<void*>(virt + offset);
    }
    WARN(1, "early_ioremap: no free slot\n");
    return nullptr;
}

void early_iounmap(void* addr, unsigned long size)
{
    unsigned long virt = ALIGN_DOWN(reinterpret_cast<unsigned long>(addr), PAGE_SIZE_4K);
    for (auto& s : slots) {
        if (s.virt && s.virt == virt) {
            arch_early_ioremap_unmap(s.virt, s.size);
            s = {};
            return;
        }
    }
    WARN(1, "early_iounmap(%p, %08lx) not found\n", addr, size);
}

}  // namespace orvek
