// The firmware-node property interface: calls that read a device's
// description whatever kind of node holds it, by dispatching through the
// node's operations and, where a call says so, its secondary node.
#include <orvek/ctype.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

namespace orvek {

namespace {

// Queries turn a handle into one slot of its operations table and call it, falling back to a fixed
// answer when the handle is null or an error pointer, or the slot is empty. The device_* calls
// first choose the device's handle and then do the same work. Property reads, references, child
// walks and endpoint walks can also turn to the secondary handle, while calls such as fwnode_iomap
// ask the primary alone. Tree and graph walks hand out references that end in fwnode_handle_put,
// and the graph and connection searches are built on these walks.
bool fwnode_valid(const fwnode_handle* fwnode) { return !IS_ERR_OR_NULL(fwnode); }

// The operations table of a valid handle, or null.
const fwnode_operations* ops_of(const fwnode_handle* fwnode)
{
    return fwnode_valid(fwnode) ? fwnode->ops : nullptr;
}

// The slot of a valid handle's table, or null.
template <auto fwnode_operations::*Slot>
auto slot_of(const fwnode_handle* fwnode)
{
    // A valid handle without a table gives null as well, so callers need one test for all the ways
    // a call can be unsupported.
    const fwnode_operations* ops = ops_of(fwnode);
    return ops ? ops->*Slot : nullptr;
}

// The answer of an int-returning slot: -EINVAL for an invalid handle,
// -ENXIO when the kind does not fill the slot.
template <auto fwnode_operations::*Slot, typename... Args>
int call_int(const fwnode_handle* fwnode, Args... args)
{
    // The two errors must stay apart: the property reads take -EINVAL as the cue to try the
    // secondary, while -ENXIO ends the lookup at once.
    if (!fwnode_valid(fwnode))
        return -EINVAL;
    auto fn = slot_of<Slot>(fwnode);
    return fn ? fn(fwnode, args...) : -ENXIO;
}

}  // namespace

// The of_node wins when both it and dev->fwnode are set. No reference is taken here, so the caller
// must not put the result unless it gets one itself.
fwnode_handle* __dev_fwnode(device* dev)
{
    return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

// Must make the same choice as __dev_fwnode, or reads through a const device would see another
// description.
const fwnode_handle* __dev_fwnode_const(const device* dev)
{
    return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

// --- Presence and values -----------------------------------------------------

bool fwnode_property_present(const fwnode_handle* fwnode, const char* propname)
{
    // The secondary is read from the handle further down, so an invalid one has to leave here.
    if (!fwnode_valid(fwnode))
        return false;
    auto present = slot_of<&fwnode_operations::property_present>(fwnode);
    if (present && present(fwnode, propname))
        return true;
    // This may be null; slot_of then yields null and the answer is false.
    const fwnode_handle* secondary = fwnode->secondary;
    auto secondary_present = slot_of<&fwnode_operations::property_present>(secondary);
    return secondary_present && secondary_present(secondary, propname);
}

bool device_property_present(const device* dev, const char* propname)
{
    return fwnode_property_present(__dev_fwnode_const(dev), propname);
}

// elem_size is the width of one value in bytes and nval the number of values: reading three u32
// values passes 4 and 3, and val needs room for 12 bytes. The typed wrappers below keep width and
// pointer type in step.
int fwnode_property_read_int_array(const fwnode_handle* fwnode, const char* propname, unsigned int elem_size,
                                   void* val, size_t nval)
{
    // An invalid handle gives -EINVAL too, so the test below checks the handle again before its
    // secondary is read. Without a secondary the last call returns -EINVAL once more, and the
    // property still counts as missing.
    int ret = call_int<&fwnode_operations::property_read_int_array>(fwnode, propname, elem_size, val, nval);
    // Only a property the primary lacks is looked for in the secondary.
    if (ret != -EINVAL || !fwnode_valid(fwnode))
        return ret;
    return call_int<&fwnode_operations::property_read_int_array>(fwnode->secondary, propname, elem_size, val, nval);
}

int fwnode_property_read_u8_array(const fwnode_handle* fwnode, const char* propname, u8* val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}

int fwnode_property_read_u16_array(const fwnode_handle* fwnode, const char* propname, u16* val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}

int fwnode_property_read_u32_array(const fwnode_handle* fwnode, const char* propname, u32* val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}

int fwnode_property_read_u64_array(const fwnode_handle* fwnode, const char* propname, u64* val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

int device_property_read_u8_array(const device* dev, const char* propname, u8* val, size_t nval)
{
    return fwnode_property_read_u8_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u16_array(const device* dev, const char* propname, u16* val, size_t nval)
{
    return fwnode_property_read_u16_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u32_array(const device* dev, const char* propname, u32* val, size_t nval)
{
    return fwnode_property_read_u32_array(__dev_fwnode_const(dev), propname, val, nval);
}

int device_property_read_u64_array(const device* dev, const char* propname, u64* val, size_t nval)
{
    return fwnode_property_read_u64_array(__dev_fwnode_const(dev), propname, val, nval);
}

int fwnode_property_read_string_array(const fwnode_handle* fwnode, const char* propname, const char** val,
                                      size_t nval)
{
    // The fallback follows the integer reads: -EINVAL alone leads to the secondary, and any other
    // error or a count is final.
    int ret = call_int<&fwnode_operations::property_read_string_array>(fwnode, propname, val, nval);
    if (ret != -EINVAL || !fwnode_valid(fwnode))
        return ret;
    return call_int<&fwnode_operations::property_read_string_array>(fwnode->secondary, propname, val, nval);
}

int device_property_read_string_array(const device* dev, const char* propname, const char** val, size_t nval)
{
    return fwnode_property_read_string_array(__dev_fwnode_const(dev), propname, val, nval);
}

int fwnode_property_read_string(const fwnode_handle* fwnode, const char* propname, const char** val)
{
    // The array read returns a count on success, which is folded to 0 so that callers see either 0
    // or a negative error.
    int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
    return ret < 0 ? ret : 0;
}

int device_property_read_string(const device* dev, const char* propname, const char** val)
{
    return fwnode_property_read_string(__dev_fwnode_const(dev), propname, val);
}

// Returns the position of the string within the property, found in two passes: the first asks for
// the number of strings, the second fetches them into a temporary array. With the strings "rx" and
// "tx", asking for "tx" gives 1.
int fwnode_property_match_string(const fwnode_handle* fwnode, const char* propname, const char* string)
{
    // A null array with length 0 asks for the count only.
    int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
    if (nval < 0)
        return nval;
    if (nval == 0)
        return -ENODATA;
    // The pointer array's byte size must not wrap.
    if (size_t(nval) >= 0x40000000u)
        return -ENOMEM;
    // With 4-byte pointers, 0x40000000 entries would come to 2^32 bytes, hence the limit above.
    // Only this array of pointers is freed afterwards, not the strings.
    auto* values = static_cast<const char**>(kcalloc(size_t(nval), sizeof(const char*), GFP_KERNEL));
    if (!values)
        return -ENOMEM;
    int ret = fwnode_property_read_string_array(fwnode, propname, values, size_t(nval));
    if (ret >= 0) {
        // A string that is not listed becomes -ENODATA, which keeps it distinct from the -EINVAL
        // of a missing property.
        ret = match_string(values, size_t(nval), string);
        if (ret < 0)
            ret = -ENODATA;
    }
    kfree(values);
    return ret;
}

int device_property_match_string(const device* dev, const char* propname, const char* string)
{
    return fwnode_property_match_string(__dev_fwnode_const(dev), propname, string);
}

// --- References --------------------------------------------------------------

int fwnode_property_get_reference_args(const fwnode_handle* fwnode, const char* prop, const char* nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args* args)
{
    if (!fwnode_valid(fwnode))
        return -ENOENT;
    // Unlike the property reads, any failure here leads to the secondary, not just -EINVAL. If
    // there is no valid secondary, the primary's own error is returned; otherwise the secondary's
    // result stands, even when it is an error too.
    int ret = call_int<&fwnode_operations::get_reference_args>(fwnode, prop, nargs_prop, nargs, index, args);
    if (ret == 0)
        return 0;
    if (!fwnode_valid(fwnode->secondary))
        return ret;
    return call_int<&fwnode_operations::get_reference_args>(fwnode->secondary, prop, nargs_prop, nargs, index,
                                                            args);
}

// Failure comes back as an error pointer and not as null, so callers test with IS_ERR. The
// reference found is the caller's to put, as fwnode_devcon_matches does.
fwnode_handle* fwnode_find_reference(const fwnode_handle* fwnode, const char* name, unsigned int index)
{
    fwnode_reference_args args;
    int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
    return ret ? ERR_PTR<fwnode_handle>(ret) : args.fwnode;
}

// --- Names and tree walks ----------------------------------------------------

const char* fwnode_get_name(const fwnode_handle* fwnode)
{
    auto fn = slot_of<&fwnode_operations::get_name>(fwnode);
    return fn ? fn(fwnode) : nullptr;
}

const char* fwnode_get_name_prefix(const fwnode_handle* fwnode)
{
    auto fn = slot_of<&fwnode_operations::get_name_prefix>(fwnode);
    return fn ? fn(fwnode) : nullptr;
}

fwnode_handle* fwnode_get_parent(const fwnode_handle* fwnode)
{
    auto fn = slot_of<&fwnode_operations::get_parent>(fwnode);
    return fn ? fn(fwnode) : nullptr;
}

// Climbs one level and consumes the caller's reference to the handle passed in, giving one to the
// parent in exchange.
fwnode_handle* fwnode_get_next_parent(fwnode_handle* fwnode)
{
    // The parent has to be looked up while the child's reference is still held, since the put may
    // be the last one.
    fwnode_handle* parent = fwnode_get_parent(fwnode);
    fwnode_handle_put(fwnode);
    return parent;
}

unsigned int fwnode_count_parents(const fwnode_handle* fwnode)
{
    unsigned int count = 0;
    fwnode_handle* parent;
    fwnode_for_each_parent_node(fwnode, parent)
        count++;
    return count;
}

// Depth 0 is the node itself, 1 its parent, 2 its grandparent. The result carries a reference at
// every depth, which is why the node itself goes through fwnode_handle_get. Null means the tree
// has fewer levels above the node.
fwnode_handle* fwnode_get_nth_parent(fwnode_handle* fwnode, unsigned int depth)
{
    if (depth == 0)
        return fwnode_handle_get(fwnode);
    fwnode_handle* parent;
    // The loop holds a reference to the current parent, so returning from inside passes that
    // reference on to the caller.
    fwnode_for_each_parent_node(fwnode, parent) {
        if (--depth == 0)
            return parent;
    }
    return nullptr;
}

// Finds the nearest ancestor that has a device attached; the node's own device is not considered.
// The caller receives a device reference, not a node reference.
device* fwnode_get_next_parent_dev(const fwnode_handle* fwnode)
{
    fwnode_handle* parent;
    fwnode_for_each_parent_node(fwnode, parent) {
        if (parent->dev) {
            // The device is taken before its node is let go, as the pointer was read from that
            // node.
            device* dev = get_device(parent->dev);
            fwnode_handle_put(parent);
            return dev;
        }
    }
    return nullptr;
}

bool fwnode_is_ancestor_of(const fwnode_handle* ancestor, const fwnode_handle* child)
{
    if (!fwnode_valid(ancestor))
        return false;
    // A node counts as its own ancestor. Nodes are compared by address, so a primary and its
    // secondary are different nodes here.
    if (child == ancestor)
        return true;
    fwnode_handle* parent;
    fwnode_for_each_parent_node(child, parent) {
        if (parent == ancestor) {
            // Leaving the loop early means dropping the reference it still holds.
            fwnode_handle_put(parent);
            return true;
        }
    }
    return false;
}

// A kind without a get slot is not counted, and the handle is returned unchanged. Null and error
// pointers also come back as they are.
fwnode_handle* fwnode_handle_get(fwnode_handle* fwnode)
{
    auto fn = slot_of<&fwnode_operations::get>(fwnode);
    return fn ? fn(fwnode) : fwnode;
}

// Does nothing for null, error pointers and kinds without a put slot. Many callers rely on this
// and put a result without testing it first.
void fwnode_handle_put(fwnode_handle* fwnode)
{
    if (auto fn = slot_of<&fwnode_operations::put>(fwnode))
        fn(fwnode);
}

fwnode_handle* fwnode_get_next_child_node(const fwnode_handle* fwnode, fwnode_handle* child)
{
    // A walk that has moved on to the secondary's children stays there: the
    // parent is the previous child's own.
    fwnode_handle* child_parent = child ? fwnode_get_parent(child) : nullptr;
    // With no previous child the walk starts at the node passed in; afterwards that argument no
    // longer matters.
    const fwnode_handle* parent = child ? child_parent : fwnode;
    if (!fwnode_valid(parent))
        return nullptr;
    fwnode_handle* next = nullptr;
    if (auto fn = slot_of<&fwnode_operations::get_next_child_node>(parent))
        next = fn(parent, child);
    // The primary's children are used up, so the secondary's list starts from its beginning. The
    // recursion ends at a handle whose secondary is invalid.
    if (!next)
        next = fwnode_get_next_child_node(parent->secondary, nullptr);
    // Drops the reference taken to find the parent. The previous child is not put here; it was
    // handed to the slot.
    fwnode_handle_put(child_parent);
    return next;
}

fwnode_handle* fwnode_get_next_available_child_node(const fwnode_handle* fwnode, fwnode_handle* child)
{
    if (!fwnode_valid(fwnode))
        return nullptr;
    fwnode_handle* next = child;
    do {
        // Skipped children are fed back in as the previous child, so the walk moves past them
        // without a separate put.
        next = fwnode_get_next_child_node(fwnode, next);
        if (!next)
            return nullptr;
    } while (!fwnode_device_is_available(next));
    return next;
}

fwnode_handle* device_get_next_child_node(const device* dev, fwnode_handle* child)
{
    return fwnode_get_next_child_node(__dev_fwnode_const(dev), child);
}

unsigned int device_get_child_node_count(const device* dev)
{
    unsigned int count = 0;
    // The walk runs until it returns null, so children of the secondary are counted too, as are
    // unavailable ones.
    for (fwnode_handle* child = device_get_next_child_node(dev, nullptr); child;
         child = device_get_next_child_node(dev, child))
        count++;
    return count;
}

fwnode_handle* fwnode_get_named_child_node(const fwnode_handle* fwnode, const char* childname)
{
    auto fn = slot_of<&fwnode_operations::get_named_child_node>(fwnode);
    return fn ? fn(fwnode, childname) : nullptr;
}

fwnode_handle* device_get_named_child_node(const device* dev, const char* childname)
{
    return fwnode_get_named_child_node(__dev_fwnode_const(dev), childname);
}

// --- Device attributes -------------------------------------------------------

bool fwnode_device_is_available(const fwnode_handle* fwnode)
{
    if (!fwnode_valid(fwnode))
        return false;
    // A kind that cannot tell is taken as available, whereas an invalid handle is not. Graph
    // searches depend on the second case when an endpoint has no remote.
    auto fn = slot_of<&fwnode_operations::device_is_available>(fwnode);
    return fn ? fn(fwnode) : true;
}

const void* device_get_match_data(const device* dev)
{
    const fwnode_handle* fwnode = __dev_fwnode_const(dev);
    auto fn = slot_of<&fwnode_operations::device_get_match_data>(fwnode);
    return fn ? fn(fwnode, dev) : nullptr;
}

bool device_dma_supported(const device* dev)
{
    const fwnode_handle* fwnode = __dev_fwnode_const(dev);
    auto fn = slot_of<&fwnode_operations::device_dma_supported>(fwnode);
    return fn ? fn(fwnode) : false;
}

dev_dma_attr device_get_dma_attr(const device* dev)
{
    const fwnode_handle* fwnode = __dev_fwnode_const(dev);
    // Both an invalid handle and an empty slot report that DMA is not supported, the cautious
    // answer.
    auto fn = slot_of<&fwnode_operations::device_get_dma_attr>(fwnode);
    return fn ? fn(fwnode) : DEV_DMA_NOT_SUPPORTED;
}

void* fwnode_iomap(fwnode_handle* fwnode, int index)
{
    auto fn = slot_of<&fwnode_operations::iomap>(fwnode);
    return fn ? fn(fwnode, index) : nullptr;
}

int fwnode_irq_get(const fwnode_handle* fwnode, unsigned int index)
{
    int ret = call_int<&fwnode_operations::irq_get>(fwnode, index);
    // No mapping is no interrupt.
    return ret == 0 ? -EINVAL : ret;
}

int fwnode_irq_get_byname(const fwnode_handle* fwnode, const char* name)
{
    if (!name)
        return -EINVAL;
    // The name's position in the list is the interrupt's index: with "rx" and "tx" listed, "tx"
    // selects index 1. Lookup errors are passed on unchanged.
    int index = fwnode_property_match_string(fwnode, "interrupt-names", name);
    if (index < 0)
        return index;
    return fwnode_irq_get(fwnode, unsigned(index));
}

// The position in this table is the mode value that fwnode_get_phy_mode returns, so the order must
// follow the mode enumeration. A name put in the wrong place would shift the modes after it.
const char* const phy_mode_names[PHY_INTERFACE_MODE_MAX] = {
    "",          "internal",  "mii",        "gmii",       "sgmii",      "tbi",       "rev-mii",
    "rmii",      "rev-rmii",  "rgmii",      "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",
    "smii",      "xgmii",     "xlgmii",     "moca",       "psgmii",     "qsgmii",    "trgmii",
    "100base-x", "1000base-x", "2500base-x", "5gbase-r",  "rxaui",      "xaui",      "10gbase-r",
    "25gbase-r", "usxgmii",   "10gbase-kr", "qusgmii",    "1000base-kx",
};

int fwnode_get_phy_mode(const fwnode_handle* fwnode)
{
    const char* pm;
    // The second property name is tried after any failure of the first, and its error is the one
    // reported.
    int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
    if (err < 0)
        err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    // Letter case is ignored: "RGMII-ID" matches "rgmii-id" and returns 10. A string that matches
    // no entry gives -ENODEV.
    for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++) {
        if (!strcasecmp(pm, phy_mode_names[i]))
            return i;
    }
    return -ENODEV;
}

int device_get_phy_mode(const device* dev) { return fwnode_get_phy_mode(__dev_fwnode_const(dev)); }

// --- Graphs ------------------------------------------------------------------

fwnode_handle* fwnode_graph_get_next_endpoint(const fwnode_handle* fwnode, fwnode_handle* prev)
{
    // After an endpoint of the secondary, the walk goes on in the secondary.
    fwnode_handle* port_parent = prev ? fwnode_graph_get_port_parent(prev) : nullptr;
    // As in the child walk, the parent comes from the previous endpoint once there is one, and the
    // argument only sets the start.
    const fwnode_handle* parent = prev ? port_parent : fwnode;
    fwnode_handle* ep = nullptr;
    if (fwnode_valid(parent)) {
        if (auto fn = slot_of<&fwnode_operations::graph_get_next_endpoint>(parent))
            ep = fn(parent, prev);
        // Reached when the primary has no endpoints left or no slot for them; the secondary is
        // then walked from its first endpoint.
        if (!ep)
            ep = fwnode_graph_get_next_endpoint(parent->secondary, nullptr);
    }
    // Harmless on the first call, when port_parent is null.
    fwnode_handle_put(port_parent);
    return ep;
}

fwnode_handle* fwnode_graph_get_port_parent(const fwnode_handle* endpoint)
{
    // An endpoint's parent is its port. The slot is asked on the port and finds the device node
    // above it, after which the port's reference is dropped.
    fwnode_handle* port = fwnode_get_parent(endpoint);
    fwnode_handle* parent = nullptr;
    if (auto fn = slot_of<&fwnode_operations::graph_get_port_parent>(port))
        parent = fn(port);
    fwnode_handle_put(port);
    return parent;
}

fwnode_handle* fwnode_graph_get_remote_endpoint(const fwnode_handle* fwnode)
{
    auto fn = slot_of<&fwnode_operations::graph_get_remote_endpoint>(fwnode);
    return fn ? fn(fwnode) : nullptr;
}

fwnode_handle* fwnode_graph_get_remote_port(const fwnode_handle* fwnode)
{
    // Steps from the remote endpoint up to its port and drops the endpoint's reference on the way.
    // Without a remote endpoint, null passes through both calls and comes out again.
    return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

fwnode_handle* fwnode_graph_get_remote_port_parent(const fwnode_handle* fwnode)
{
    fwnode_handle* endpoint = fwnode_graph_get_remote_endpoint(fwnode);
    if (!endpoint)
        return nullptr;
    // The endpoint is still needed to find its port, so it is put only after this call.
    fwnode_handle* parent = fwnode_graph_get_port_parent(endpoint);
    fwnode_handle_put(endpoint);
    return parent;
}

int fwnode_graph_parse_endpoint(const fwnode_handle* fwnode, fwnode_endpoint* endpoint)
{
    *endpoint = {};
    // The result was cleared first, so a failed parse does not leave values from an earlier
    // endpoint behind.
    return call_int<&fwnode_operations::graph_parse_endpoint>(fwnode, endpoint);
}

namespace {

bool fwnode_graph_remote_available(fwnode_handle* ep)
{
    // Availability is judged on the device node at the far end, not on the endpoint. An endpoint
    // with no remote therefore counts as unavailable.
    fwnode_handle* dev_node = fwnode_graph_get_remote_port_parent(ep);
    if (!dev_node)
        return false;
    bool available = fwnode_device_is_available(dev_node);
    fwnode_handle_put(dev_node);
    return available;
}

}  // namespace

unsigned int fwnode_graph_get_endpoint_count(const fwnode_handle* fwnode, unsigned long flags)
{
    unsigned int count = 0;
    fwnode_handle* ep;
    fwnode_graph_for_each_endpoint(fwnode, ep) {
        // Unless disabled ones are included, only endpoints whose remote device is available are
        // counted, so unconnected endpoints are left out by default.
        if ((flags & FWNODE_GRAPH_INCLUDE_DISABLED) || fwnode_graph_remote_available(ep))
            count++;
    }
    return count;
}

// Looks for an endpoint with the given port and id. With FWNODE_GRAPH_NEXT_ID the lowest higher id
// will do if there is no exact match: asking for 2 among ids 5, 3 and 4 keeps 5, replaces it with
// 3, passes over 4 and returns 3. The result carries a reference.
fwnode_handle* fwnode_graph_get_endpoint_by_id(const fwnode_handle* fwnode, u32 port, u32 endpoint,
                                               unsigned long flags)
{
    bool endpoint_next = flags & FWNODE_GRAPH_NEXT_ID;
    bool enabled_only = !(flags & FWNODE_GRAPH_INCLUDE_DISABLED);
    fwnode_handle* best_ep = nullptr;
    unsigned int best_ep_id = 0;
    fwnode_handle* ep;
    fwnode_graph_for_each_endpoint(fwnode, ep) {
        if (enabled_only && !fwnode_graph_remote_available(ep))
            continue;
        fwnode_endpoint fwnode_ep;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0 || fwnode_ep.port != port)
            continue;
        if (fwnode_ep.id == endpoint) {
            // An exact match ends the search, so the reference to an earlier candidate is dropped,
            // while the loop's own reference to ep goes to the caller.
            fwnode_handle_put(best_ep);
            return ep;
        }
        if (!endpoint_next)
            continue;
        // The closest id above the one asked for; the later of equals.
        if (fwnode_ep.id < endpoint || (best_ep && best_ep_id < fwnode_ep.id))
            continue;
        fwnode_handle_put(best_ep);
        // The loop moves on and gives up its hold on ep, so the candidate needs a reference of its
        // own.
        best_ep = fwnode_handle_get(ep);
        best_ep_id = fwnode_ep.id;
    }
    return best_ep;
}

// --- Connections -------------------------------------------------------------

namespace {

// Asks match about the available device node behind each endpoint and collects the non-null
// answers. With a null matches array it only counts, and matches_len is ignored.
unsigned int fwnode_graph_devcon_matches(const fwnode_handle* fwnode, const char* con_id, void* data,
                                         devcon_match match, void** matches, unsigned int matches_len)
{
    unsigned int count = 0;
    fwnode_handle* ep;
    fwnode_graph_for_each_endpoint(fwnode, ep) {
        // The room is checked before match is called, so no answer is obtained that could not be
        // stored. The break leaves the loop early and so has to put ep.
        if (matches && count >= matches_len) {
            fwnode_handle_put(ep);
            break;
        }
        fwnode_handle* node = fwnode_graph_get_remote_port_parent(ep);
        // This also covers an endpoint without a remote, where node is null and the put does
        // nothing.
        if (!fwnode_device_is_available(node)) {
            fwnode_handle_put(node);
            continue;
        }
        void* ret = match(node, con_id, data);
        // The node is released as soon as match returns, so match must take its own reference if
        // its answer depends on the node.
        fwnode_handle_put(node);
        if (ret) {
            if (matches)
                matches[count] = ret;
            count++;
        }
    }
    return count;
}

unsigned int fwnode_devcon_matches(const fwnode_handle* fwnode, const char* con_id, void* data,
                                   devcon_match match, void** matches, unsigned int matches_len)
{
    unsigned int count = 0;
    // Follows the references stored under the name con_id, index by index, until a lookup fails.
    // The first error ends the walk, so a gap in the list hides the entries after it.
    for (unsigned int i = 0;; i++) {
        if (matches && count >= matches_len)
            break;
        fwnode_handle* node = fwnode_find_reference(fwnode, con_id, i);
        if (IS_ERR(node))
            break;
        // The name has already served to find the reference, so match gets null for it here,
        // unlike in the graph search. Availability is not checked either.
        void* ret = match(node, nullptr, data);
        fwnode_handle_put(node);
        if (ret) {
            if (matches)
                matches[count] = ret;
            count++;
        }
    }
    return count;
}

}  // namespace

void* fwnode_connection_find_match(const fwnode_handle* fwnode, const char* con_id, void* data,
                                   devcon_match match)
{
    if (!fwnode || !match)
        return nullptr;
    void* ret;
    // Graph connections take precedence; references are followed only if no endpoint matched. ret
    // is written only when the count is 1, so it must not be read otherwise.
    if (fwnode_graph_devcon_matches(fwnode, con_id, data, match, &ret, 1))
        return ret;
    return fwnode_devcon_matches(fwnode, con_id, data, match, &ret, 1) ? ret : nullptr;
}

int fwnode_connection_find_matches(const fwnode_handle* fwnode, const char* con_id, void* data,
                                   devcon_match match, void** matches, unsigned int matches_len)
{
    if (!fwnode || !match)
        return -EINVAL;
    unsigned int count_graph = fwnode_graph_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
    // The second search continues where the first stopped: with room for 4 and 3 graph matches,
    // one slot is left. With none left it returns 0 at once. A null array stays null, so both
    // searches just count.
    if (matches) {
        matches += count_graph;
        matches_len -= count_graph;
    }
    unsigned int count_ref = fwnode_devcon_matches(fwnode, con_id, data, match, matches, matches_len);
    return int(count_graph + count_ref);
}

}  // namespace orvek
