// Resources: address, port, interrupt, DMA and bus-number ranges.
//
// TODO(interim): the record and its flag bits; the resource trees and their
// calls come with the kernel core services.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char* name;
    unsigned long flags;
};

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

inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }

}  // namespace orvek
