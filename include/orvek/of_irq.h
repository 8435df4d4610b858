// Device-tree interrupts: a node's interrupt specifiers ("interrupts" with
// its interrupt parent, or "interrupts-extended"), followed through
// "interrupt-map" nexus nodes to the controller that receives the line, and
// mapped by that controller's interrupt domain.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct irq_domain;

// A controller's start-up, called by of_irq_init with its node and its
// interrupt parent's (null for a root controller): 0 or an error.
using of_irq_init_cb_t = int (*)(device_node* np, device_node* parent);

ORVEK_C_BEGIN
// The node's interrupt parent: the first node with "#interrupt-cells" reached
// through "interrupt-parent" phandles or tree parents; null when none is.
device_node* of_irq_find_parent(device_node* child);
// Reads one "interrupt-map" entry's parent part at imap (len cells left)
// into out_irq: the cells after the entry, or null when it is malformed.
const be32* of_irq_parse_imap_parent(const be32* imap, int len, of_phandle_args* out_irq);
// Follows out_irq (a parent and its specifier) through interrupt maps to the
// receiving controller. addr is the device's unit address (at most three
// cells are read; null when it has none). 0, -EINVAL (malformed), -ENOENT
// (no controller reached) or -EFAULT (too many cells).
int of_irq_parse_raw(const be32* addr, of_phandle_args* out_irq);
// The node's index-th interrupt, resolved to its controller.
int of_irq_parse_one(device_node* device, int index, of_phandle_args* out_irq);
// The virtual interrupt of the node's index-th interrupt, or 0.
unsigned int irq_of_parse_and_map(device_node* dev, int index);
// The same, or -EPROBE_DEFER while the controller has no domain yet, or the
// parse error.
int of_irq_get(device_node* dev, int index);
int of_irq_get_byname(device_node* dev, const char* name);
// Fills *r (when given) for the index-th interrupt: the interrupt, 0 when
// none is mapped, or an error.
int of_irq_to_resource(device_node* dev, int index, resource* r);
// Resources for interrupts 0, 1, ... up to nr_irqs: how many were filled.
int of_irq_to_resource_table(device_node* dev, resource* res, int nr_irqs);
irq_domain* of_msi_get_domain(device* dev, const device_node* np, int token);
void of_msi_configure(device* dev, const device_node* np);
// Starts every available interrupt controller that matches, each after its
// interrupt parent. Each entry's data is an of_irq_init_cb_t.
void of_irq_init(const of_device_id* matches);
ORVEK_C_END

}  // namespace orvek
