// TODO(interim): region requests in a flat list of children per parent;
// see <orvek/ioport.h>.
#include <orvek/device.h>
#include <orvek/ioport.h>
#include <orvek/slab.h>

namespace orvek {

// Records region claims as a flat list under each parent and ties them to devices on request.
// __request_region refuses any overlap and otherwise puts a new busy entry at the head of the
// list, so the entries are in no particular order. The devm pair wraps it with a record holding
// the same three values, from which the region is found and released again.
resource iomem_resource = {.start = 0, .end = ~resource_size_t(0), .name = "PCI mem", .flags = IORESOURCE_MEM};
resource ioport_resource = {.start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO};

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags)
{
    resource_size_t end = start + n - 1;
    // An end below start means that the sum wrapped around; empty ranges and ranges outside the
    // parent are refused as well.
    if (n == 0 || end < start || start < parent->start || end > parent->end)
        return nullptr;
    // The list is unsorted, so every entry has to be compared before the range is known to be
    // free.
    for (resource* r = parent->child; r; r = r->sibling)
        if (start <= r->end && end >= r->start)
            return nullptr;
    auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
    if (!res)
        return nullptr;
    *res = {.start = start, .end = end, .name = name,
            .flags = (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY | unsigned(flags),
            .parent = parent, .sibling = parent->child, .child = nullptr};
    parent->child = res;
    return res;
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    for (resource** p = &parent->child; *p; p = &(*p)->sibling) {
        // Only an exact match of both ends is released; for any other range the function returns
        // without doing anything.
        if ((*p)->start == start && (*p)->end == end) {
            resource* r = *p;
            *p = r->sibling;
            kfree(r);
            return;
        }
    }
}

namespace {

struct region_devres {
    resource* parent;
    resource_size_t start;
    resource_size_t n;
};

void devm_region_release(device*, void* res)
{
    auto* this_ = static_cast<region_devres*>(res);
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device*, void* res, void* match_data)
{
    auto* this_ = static_cast<region_devres*>(res);
    auto* match = static_cast<region_devres*>(match_data);
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

}  // namespace

resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name)
{
    // Allocated before the claim, so that a successful claim never has to be undone for lack of
    // memory.
    auto* dr = static_cast<region_devres*>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    *dr = {.parent = parent, .start = start, .n = n};
    resource* res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n)
{
    region_devres match = {.parent = parent, .start = start, .n = n};
    __release_region(parent, start, n);
    // Removes the record too, otherwise the device's cleanup would release the same range again,
    // which might belong to someone else by then.
    devres_destroy(dev, devm_region_release, devm_region_match, &match);
}

}  // namespace orvek
