// The device-number map. Each registration is one array of entries, one for
// every major number its range touches, each linked into the chain of its
// major (modulo the chain count). Chains are kept in ascending order of range
// width, so a walk meets the narrowest owner first, and every chain ends in
// one shared entry that covers every number from 1 upward with the map's
// default callback.
#include <orvek/errno.h>
#include <orvek/kdev_t.h>
#include <orvek/kobj_map.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// 255, not 256: majors 0 and 255 share a chain, as do 1 and 256.
constexpr unsigned KOBJ_MAP_CHAINS = 255;

struct probe {
    probe* next;
    dev_t dev;
    unsigned long range;
    module* owner;
    kobj_probe_t get;
    kobj_lock_t lock;
    void* data;
};

// The number of entries a registration of [dev, dev + range) makes.
unsigned entries_for(dev_t dev, unsigned long range)
{
    unsigned n = MAJOR(dev_t(dev + range - 1)) - MAJOR(dev) + 1;
    return n > KOBJ_MAP_CHAINS ? KOBJ_MAP_CHAINS : n;
}

}  // namespace

struct kobj_map {
    probe* probes[KOBJ_MAP_CHAINS];
    mutex* lock;
};

int kobj_map(struct kobj_map* domain, dev_t dev, unsigned long range, module* owner, kobj_probe_t get,
             kobj_lock_t lock, void* data)
{
    // An empty range at a minor 0 touches no major.
    if (!range && !MINOR(dev))
        return 0;
    unsigned n = entries_for(dev, range);
    unsigned index = MAJOR(dev);
    auto* p = static_cast<probe*>(kmalloc_array(n, sizeof(probe), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++)
        p[i] = probe{.next = nullptr, .dev = dev, .range = range, .owner = owner, .get = get, .lock = lock,
                     .data = data};
    mutex_guard guard(domain->lock);
    for (unsigned i = 0; i < n; i++, p++) {
        probe** s = &domain->probes[(index + i) % KOBJ_MAP_CHAINS];
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p->next = *s;
        *s = p;
    }
    return 0;
}

void kobj_unmap(struct kobj_map* domain, dev_t dev, unsigned long range)
{
    if (!range && !MINOR(dev))
        return;
    unsigned n = entries_for(dev, range);
    unsigned index = MAJOR(dev);
    probe* found = nullptr;
    {
        mutex_guard guard(domain->lock);
        for (unsigned i = 0; i < n; i++) {
            for (probe** s = &domain->probes[(index + i) % KOBJ_MAP_CHAINS]; *s; s = &(*s)->next) {
                probe* p = *s;
                if (p->dev == dev && p->range == range) {
                    *s = p->next;
                    if (!found)
                        found = p;
                    break;
                }
            }
        }
    }
    kfree(found);
}

kobject* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index)
{
    // The width (less one) of the range last asked; only narrower ones may
    // still answer, so every restart ends.
    unsigned long best = ~0UL;
retry:
    mutex_lock(domain->lock);
    for (probe* p = domain->probes[MAJOR(dev) % KOBJ_MAP_CHAINS]; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        module* owner = p->owner;
        kobj_probe_t get = p->get;
        void* data = p->data;
        best = p->range - 1;
        *index = int(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        mutex_unlock(domain->lock);
        kobject* kobj = get(dev, index, data);
        // The module reference covered the call; the object holds its own.
        module_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

struct kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock)
{
    auto* p = static_cast<struct kobj_map*>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
    auto* base = static_cast<probe*>(kzalloc(sizeof(probe), GFP_KERNEL));
    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0UL;
    base->get = base_probe;
    for (probe*& head : p->probes)
        head = base;
    p->lock = lock;
    return p;
}

}  // namespace orvek
