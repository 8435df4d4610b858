// Device-tree graphs: a device's "port" nodes (directly or under "ports"),
// their "endpoint" children, and the "remote-endpoint" links between
// endpoints of different devices. Nodes are not reference counted, so
// nothing here takes or drops a reference.
#pragma once

#include <orvek/compiler.h>
#include <orvek/of.h>

namespace orvek {

// A parsed endpoint: its port's "reg", its own "reg" and the node.
struct of_endpoint {
    unsigned int port;
    unsigned int id;
    const device_node* local_node;
};

ORVEK_C_BEGIN
bool of_graph_is_present(const device_node* node);
// The next "port" of a device after prev (the first with prev null).
device_node* of_graph_get_next_port(const device_node* parent, device_node* prev);
unsigned int of_graph_get_port_count(device_node* np);
// The next endpoint child of a port after prev; other children are skipped
// with a warning.
device_node* of_graph_get_next_port_endpoint(const device_node* port, device_node* prev);
// The next endpoint of a device over all its ports, after prev.
device_node* of_graph_get_next_endpoint(const device_node* parent, device_node* prev);
unsigned int of_graph_get_endpoint_count(const device_node* np);
int of_graph_parse_endpoint(const device_node* node, of_endpoint* endpoint);
// The first endpoint whose port and id match (-1 matches any).
device_node* of_graph_get_endpoint_by_regs(const device_node* parent, int port_reg, int reg);
device_node* of_graph_get_port_by_id(device_node* node, u32 id);
device_node* of_graph_get_remote_endpoint(const device_node* node);
device_node* of_graph_get_remote_port(const device_node* node);
// The device that owns an endpoint.
device_node* of_graph_get_port_parent(device_node* node);
device_node* of_graph_get_remote_port_parent(const device_node* node);
// The available device at the other end of the endpoint (port, endpoint).
device_node* of_graph_get_remote_node(const device_node* node, u32 port, u32 endpoint);
ORVEK_C_END

}  // namespace orvek

#define for_each_endpoint_of_node(parent, child)                                 \
    for (child = ::orvek::of_graph_get_next_endpoint(parent, nullptr); child; \
         child = ::orvek::of_graph_get_next_endpoint(parent, child))
