// Interrupt lines held by a device: released when its driver unbinds.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/interrupt.h>
#include <orvek/irqdesc.h>

namespace orvek {

namespace {

// Ties interrupt lines and descriptor ranges to a device, so that they are given back when the
// device's resources are released. Each allocating call makes its record first, then does the real
// request, fills the record in and only then adds it to the device. The release callbacks work
// from that record alone.
struct irq_devres {
    unsigned int irq;
    void* dev_id;
};

struct irq_desc_devres {
    unsigned int from;
    unsigned int cnt;
};

void devm_irq_release(device*, void* res)
{
    auto* r = static_cast<irq_devres*>(res);
    free_irq(r->irq, r->dev_id);
}

// Number and dev_id must both agree, because a shared line can have several records that differ
// only in dev_id.
int devm_irq_match(device*, void* res, void* data)
{
    auto* r = static_cast<irq_devres*>(res);
    auto* m = static_cast<irq_devres*>(data);
    return r->irq == m->irq && r->dev_id == m->dev_id;
}

void devm_irq_desc_release(device*, void* res)
{
    auto* r = static_cast<irq_desc_devres*>(res);
    irq_free_descs(r->from, r->cnt);
}

}  // namespace

int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char* devname, void* dev_id)
{
    auto* dr = static_cast<irq_devres*>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
    // Nothing is held yet, so a failure here needs no undoing.
    if (!dr)
        return -ENOMEM;
    if (!devname)
        devname = dev_name(dev);
    int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    // Added last: from here on devm_irq_release may run, and it needs both fields set.
    devres_add(dev, dr);
    return 0;
}

int devm_request_any_context_irq(device* dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char* devname, void* dev_id)
{
    auto* dr = static_cast<irq_devres*>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    if (!devname)
        devname = dev_name(dev);
    int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
    // Only negative values are failures; other results say which context was chosen and go back to
    // the caller.
    if (rc < 0) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return rc;
}

void devm_free_irq(device* dev, unsigned int irq, void* dev_id)
{
    irq_devres match = {irq, dev_id};
    // The record goes first, so that unbinding cannot free the line a second time. A missing
    // record raises a warning.
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
    free_irq(irq, dev_id);
}

int __devm_irq_alloc_descs(device* dev, int irq, unsigned int from, unsigned int cnt, int node, module* owner,
                           const irq_affinity_desc* affinity)
{
    auto* dr =
        static_cast<irq_desc_devres*>(devres_alloc(devm_irq_desc_release, sizeof(irq_desc_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
    if (base < 0) {
        devres_free(dr);
        return base;
    }
    // The range starts at the number really allocated, which can lie above the requested from.
    dr->from = unsigned(base);
    dr->cnt = cnt;
    devres_add(dev, dr);
    return base;
}

}  // namespace orvek
