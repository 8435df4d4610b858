// Aggregate devices: one device (the aggregate's parent) registers a match
// list of component devices, each component registers itself when it
// probes, and the aggregate is bound once every component is present. One
// global mutex serialises all of it; the aggregate's bind and unbind run
// with it held and call component_bind_all and component_unbind_all.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/list.h>

namespace orvek {

struct component_match;

struct component_ops {
    int (*bind)(device* comp, device* parent, void* data);
    void (*unbind)(device* comp, device* parent, void* data);
};

struct aggregate_ops {
    int (*bind)(device* parent);
    void (*unbind)(device* parent);
};

ORVEK_C_BEGIN
// Append an entry to the match list in *matchptr (made, as a managed
// resource of parent, on first use). Errors are stored in *matchptr as an
// error pointer, which the caller checks once after adding all entries.
void component_match_add_release(device* parent, component_match** matchptr,
                                 void (*release)(device* dev, void* data),
                                 int (*compare)(device* dev, void* data), void* compare_data);
void component_match_add_typed(device* parent, component_match** matchptr,
                               int (*compare_typed)(device* dev, int subcomponent, void* data), void* compare_data);

// Comparisons for match entries: the device is data; its name is the text
// data (a trailing newline ignored); its device-tree node is data.
int component_compare_dev(device* dev, void* data);
int component_compare_dev_name(device* dev, void* data);
int component_compare_of(device* dev, void* data);
void component_release_of(device* dev, void* data);

// Registers the aggregate of parent; it is bound at once when all its
// components are present. 0 or a negative error (its bind's included).
int component_master_add_with_match(device* parent, const aggregate_ops* ops, component_match* match);
void component_master_del(device* parent, const aggregate_ops* ops);

// Registers a component (typed: with a non-zero subcomponent tag); an
// aggregate it completes is bound now. 0 or a negative error.
int component_add(device* dev, const component_ops* ops);
int component_add_typed(device* dev, const component_ops* ops, int subcomponent);
void component_del(device* dev, const component_ops* ops);

// From the aggregate's bind and unbind only (component mutex held).
int component_bind_all(device* parent, void* data);
void component_unbind_all(device* parent, void* data);
ORVEK_C_END

}  // namespace orvek
