// Logical port ranges: a host bridge's I/O window (a CPU memory window, or a
// range reached through host operations) registered so that device-tree
// address translation can turn CPU addresses into port numbers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct fwnode_handle;

constexpr unsigned long LOGIC_PIO_INDIRECT = 0;  // reached through host operations
constexpr unsigned long LOGIC_PIO_CPU_MMIO = 1;  // a CPU memory-mapped window

struct logic_pio_host_ops {
    u32 (*in)(void* hostdata, unsigned long addr, size_t dwidth);
    void (*out)(void* hostdata, unsigned long addr, u32 val, size_t dwidth);
};

struct logic_pio_range {
    logic_pio_range* next;  // registry link, registration order
    fwnode_handle* fwnode;
    resource_size_t hw_start;
    resource_size_t io_start;
    resource_size_t size;
    unsigned long flags;
    void* hostdata;
    const logic_pio_host_ops* ops;
};

ORVEK_C_BEGIN
// 0, -EINVAL (incomplete or unknown kind), -EEXIST (node registered) or
// -EFAULT (CPU window overlapping or touching another).
int logic_pio_register_range(logic_pio_range* new_range);
logic_pio_range* find_io_range_by_fwnode(fwnode_handle* fwnode);
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(fwnode_handle* fwnode, resource_size_t addr, resource_size_t size);
ORVEK_C_END

}  // namespace orvek
