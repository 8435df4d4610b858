// Resources: address, port, interrupt, DMA and bus-number ranges, with the
// memory and port trees rooted at iomem_resource and ioport_resource.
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
constexpr unsigned long IORESOURCE_REG = 0x00000300;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_READONLY = 0x00004000;
constexpr unsigned long IORESOURCE_SIZEALIGN = 0x00040000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;
constexpr unsigned long IORESOURCE_MEM_NONPOSTED = 0x00000080;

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
