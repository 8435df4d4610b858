// Graph walks: ports, endpoints and the links between remote endpoints.
#define pr_fmt(fmt) "OF: " fmt

#include <orvek/bug.h>
#include <orvek/of.h>
#include <orvek/of_graph.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// A device's ports hang from its "ports" child when it has one.
const device_node* ports_holder(const device_node* parent)
{
    device_node* ports = of_get_child_by_name(parent, "ports");
    return ports ? ports : parent;
}

u32 reg_or_zero(const device_node* np)
{
    u32 reg = 0;
    of_property_read_u32(np, "reg", &reg);
    return reg;
}

}  // namespace

bool of_graph_is_present(const device_node* node)
{
    return node && of_get_child_by_name(ports_holder(node), "port");
}

device_node* of_graph_get_next_port(const device_node* parent, device_node* prev)
{
    if (!parent)
        return nullptr;
    if (!prev)
        return of_get_child_by_name(ports_holder(parent), "port");
    for (device_node* port = prev->sibling; port; port = port->sibling) {
        if (of_node_name_eq(port, "port"))
            return port;
    }
    return nullptr;
}

unsigned int of_graph_get_port_count(device_node* np)
{
    unsigned int n = 0;
    for (device_node* port = of_graph_get_next_port(np, nullptr); port; port = of_graph_get_next_port(np, port))
        ++n;
    return n;
}

device_node* of_graph_get_next_port_endpoint(const device_node* port, device_node* prev)
{
    for (device_node* ep = of_get_next_child(port, prev); ep; ep = of_get_next_child(port, ep)) {
        if (!WARN(!of_node_name_eq(ep, "endpoint"), "non endpoint node is used (%pOF)", ep))
            return ep;
    }
    return nullptr;
}

device_node* of_graph_get_next_endpoint(const device_node* parent, device_node* prev)
{
    if (!parent)
        return nullptr;
    device_node* port;
    if (!prev) {
        port = of_get_child_by_name(ports_holder(parent), "port");
        if (!port)
            return nullptr;
    } else {
        port = of_get_parent(prev);
        if (WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, prev))
            return nullptr;
    }
    for (;;) {
        device_node* endpoint = of_get_next_child(port, prev);
        if (endpoint)
            return endpoint;
        // No more endpoints under this port: on to the next port.
        prev = nullptr;
        do {
            port = port->sibling;
            if (!port)
                return nullptr;
        } while (!of_node_name_eq(port, "port"));
    }
}

unsigned int of_graph_get_endpoint_count(const device_node* np)
{
    unsigned int n = 0;
    device_node* ep;
    for_each_endpoint_of_node(np, ep)
        ++n;
    return n;
}

int of_graph_parse_endpoint(const device_node* node, of_endpoint* endpoint)
{
    device_node* port = of_get_parent(node);
    WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, node);
    *endpoint = {};
    endpoint->local_node = node;
    endpoint->port = port ? reg_or_zero(port) : 0;
    endpoint->id = reg_or_zero(node);
    return 0;
}

device_node* of_graph_get_endpoint_by_regs(const device_node* parent, int port_reg, int reg)
{
    device_node* ep;
    for_each_endpoint_of_node(parent, ep) {
        of_endpoint endpoint;
        of_graph_parse_endpoint(ep, &endpoint);
        if ((port_reg == -1 || endpoint.port == unsigned(port_reg)) && (reg == -1 || endpoint.id == unsigned(reg)))
            return ep;
    }
    return nullptr;
}

device_node* of_graph_get_port_by_id(device_node* node, u32 id)
{
    if (!node)
        return nullptr;
    device_node* port;
    for_each_child_of_node(ports_holder(node), port) {
        if (of_node_name_eq(port, "port") && reg_or_zero(port) == id)
            return port;
    }
    return nullptr;
}

device_node* of_graph_get_remote_endpoint(const device_node* node)
{
    return of_parse_phandle(node, "remote-endpoint", 0);
}

device_node* of_graph_get_remote_port(const device_node* node)
{
    device_node* np = of_graph_get_remote_endpoint(node);
    return np ? of_get_parent(np) : nullptr;
}

device_node* of_graph_get_port_parent(device_node* node)
{
    if (!node)
        return nullptr;
    // Endpoint, then port, then the device (or its "ports" child).
    device_node* np = of_get_parent(of_get_parent(node));
    if (np && (of_node_name_eq(np, "ports") || of_node_name_eq(np, "in-ports") || of_node_name_eq(np, "out-ports")))
        np = of_get_parent(np);
    return np;
}

device_node* of_graph_get_remote_port_parent(const device_node* node)
{
    return of_graph_get_port_parent(of_graph_get_remote_endpoint(node));
}

device_node* of_graph_get_remote_node(const device_node* node, u32 port, u32 endpoint)
{
    device_node* ep = of_graph_get_endpoint_by_regs(node, int(port), int(endpoint));
    if (!ep)
        return nullptr;
    device_node* remote = of_graph_get_remote_port_parent(ep);
    if (!remote || !of_device_is_available(remote))
        return nullptr;
    return remote;
}

}  // namespace orvek
