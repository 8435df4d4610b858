// The device bus of the simulated board. ioremap reserves host address space
// that can never be read or written directly (a stray dereference faults at
// once); the accessors of <orvek/arch/io.h> translate the address back to its
// physical address and call the model registered for that range. Any access
// that reaches no model stops the test with a report.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <sys/mman.h>
#include <cstdio>
#include <cstdlib>

#include <orvek/arch/io.h>
#include <orvek/io.h>
#include <orvek/arch/page.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>

namespace orvek {

namespace {

struct model_slot {
    phys_addr_t base;
    u32 size;
    const host_mmio_ops* ops;
    void* dev;
};

struct mapping {
    unsigned long virt;  // page-aligned start of the reserved range
    unsigned long len;
    phys_addr_t phys;    // physical address of virt
};

constexpr unsigned MAX_MODELS = 32;
constexpr unsigned MAX_MAPPINGS = 128;
model_slot models[MAX_MODELS];
mapping mappings[MAX_MAPPINGS];

// The mapping and model each recently used page reached, by page number: a
// driver's accesses keep to a few register pages, so these are tried first.
// An entry is checked as any other (ranges never overlap), so a stale one is
// simply missed.
constexpr unsigned RECENT = 16;
const mapping* recent_mapping[RECENT];
const model_slot* recent_model[RECENT];

unsigned recent_slot(unsigned long addr) { return unsigned(addr >> 12) % RECENT; }

bool maps(const mapping& m, unsigned long addr) { return m.len && addr - m.virt < m.len; }

bool serves(const model_slot& s, phys_addr_t phys, unsigned size)
{
    return s.ops && phys - s.base < s.size && s.size - (phys - s.base) >= size;
}

const mapping* mapping_of(unsigned long addr)
{
    const mapping*& hint = recent_mapping[recent_slot(addr)];
    if (hint && maps(*hint, addr))
        return hint;
    for (const mapping& m : mappings)
        if (maps(m, addr))
            return hint = &m;
    return nullptr;
}

const model_slot* model_of(phys_addr_t phys, unsigned size)
{
    const model_slot*& hint = recent_model[recent_slot(phys)];
    if (hint && serves(*hint, phys, size))
        return hint;
    for (const model_slot& s : models)
        if (serves(s, phys, size))
            return hint = &s;
    return nullptr;
}

const model_slot* route(const volatile void* addr, unsigned size, const char* what, u32 value,
                        phys_addr_t* phys)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    const mapping* m = mapping_of(a);
    const model_slot* s = nullptr;
    if (m) {
        *phys = phys_addr_t(m->phys + (a - m->virt));
        s = model_of(*phys, size);
    }
    if (!s) {
        if (m)
            std::fprintf(stderr, "orvek: %u-byte %s (value 0x%x) at physical 0x%08x reaches no device model\n",
                         size, what, value, unsigned(*phys));
        else
            std::fprintf(stderr, "orvek: %u-byte %s (value 0x%x) of unmapped device address %p\n", size, what,
                         value, const_cast<void*>(addr));
        std::abort();
    }
    return s;
}

}  // namespace

u32 host_mmio_read(const volatile void* addr, unsigned size)
{
    phys_addr_t phys = 0;
    const model_slot* s = route(addr, size, "read", 0, &phys);
    return s->ops->read(s->dev, phys - s->base, size);
}

void host_mmio_write(volatile void* addr, unsigned size, u32 value)
{
    phys_addr_t phys = 0;
    const model_slot* s = route(addr, size, "write", value, &phys);
    s->ops->write(s->dev, phys - s->base, size, value);
}

int host_mmio_register(phys_addr_t base, u32 size, const host_mmio_ops* ops, void* dev)
{
    model_slot* free_slot = nullptr;
    for (model_slot& s : models) {
        if (!s.ops) {
            if (!free_slot)
                free_slot = &s;
        } else if (base - s.base < s.size || s.base - base < size) {
            return -EBUSY;
        }
    }
    if (!free_slot)
        return -ENOSPC;
    *free_slot = {base, size, ops, dev};
    return 0;
}

void host_mmio_unregister(phys_addr_t base)
{
    for (model_slot& s : models)
        if (s.ops && s.base == base)
            s = {};
}

void __iomem* ioremap(phys_addr_t phys, size_t size)
{
    if (!size)
        return nullptr;
    phys_addr_t start = phys & PAGE_MASK;
    unsigned long len = ((unsigned long)phys + size + PAGE_SIZE - 1 - start) & PAGE_MASK;
    for (mapping& m : mappings) {
        if (m.len)
            continue;
        void* v = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (v == MAP_FAILED)
            return nullptr;
        m = {reinterpret_cast<unsigned long>(v), len, start};
        return static_cast<char*>(v) + (phys - start);
    }
    return nullptr;
}

void iounmap(volatile void __iomem* addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    for (mapping& m : mappings) {
        if (m.len && a - m.virt < m.len) {
            munmap(reinterpret_cast<void*>(m.virt), m.len);
            m = {};
            return;
        }
    }
}

}  // namespace orvek
