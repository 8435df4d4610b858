// Resources: ranges of physical addresses or I/O ports claimed by devices.
//
// TODO(interim): the record only, until the resource tree exists.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr unsigned long IORESOURCE_IO = 0x100;
constexpr unsigned long IORESOURCE_MEM = 0x200;
constexpr unsigned long IORESOURCE_PREFETCH = 0x2000;

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char* name;
    unsigned long flags;
};

inline resource_size_t resource_size(const resource* r) { return r->end - r->start + 1; }

}  // namespace orvek
