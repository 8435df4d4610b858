// Resources: ranges of the physical memory and port spaces, kept in trees
// rooted at iomem_resource and ioport_resource.
//
// TODO(interim): the records and requests the library uses, with one level
// of children, until the kernel services' resource tree exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_MEM_NONPOSTED = 0x00000080;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char* name;
    unsigned long flags;
    resource* parent;
    resource* sibling;
    resource* child;
};

inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const resource* res) { return res->flags & IORESOURCE_TYPE_BITS; }

struct device;

ORVEK_C_BEGIN
extern resource iomem_resource;
extern resource ioport_resource;
// Claims [start, start + n) under parent; NULL when it overlaps a claim.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags);
void __release_region(resource* parent, resource_size_t start, resource_size_t n);
// The same, released when the device unbinds.
resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name);
void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n);
ORVEK_C_END

}  // namespace orvek
