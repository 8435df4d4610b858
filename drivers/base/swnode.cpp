// Software nodes: registration records, their firmware-node operations, the
// property tables behind them and their ties to devices. Every record's
// kobject belongs to swnode_kset, so the kset's list is the list of all
// registered nodes; a node's record is found by walking it.
#include "base.h"

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/swnode.h>

namespace orvek {

namespace {

// The registration record of one node. Lists and ids change under the
// callers' serialisation; references are the kobject's.
struct swnode {
    // Holds the reference count that decides the record's lifetime. Its name is the node's visible
    // name, and its membership of swnode_kset is what lets lookups find the record.
    kobject kobj;
    // Embedded rather than pointed to, so to_swnode can get from a handle back to its record by
    // address arithmetic alone.
    fwnode_handle fwnode;
    // The description given at registration. It is freed with the record only when `allocated` is
    // set; otherwise it belongs to whoever registered it and must outlive the record.
    const software_node* node;
    // Taken from the parent's child_ids, or from swnode_root_ids for a root, so ids are unique
    // among siblings only.
    int id;
    ida child_ids;
    list_head entry;     // in the parent's `children`
    list_head children;  // in registration order
    // Null for a root node; the release uses this to choose which id pool and list the record
    // leaves.
    swnode* parent;
    bool allocated;  // node and properties were made by fwnode_create_software_node
    bool managed;    // goes with its device's removal
};

constinit ida swnode_root_ids = {.xa = {.xa_lock = {}, .flags = IDA_INIT_FLAGS}};
// Null until software_node_init has run. The lookups test for that and report nothing found.
kset* swnode_kset;

swnode* kobj_to_swnode(kobject* kobj) { return container_of(kobj, swnode, kobj); }

// Gives null for a null handle, an error pointer or a handle of another kind, so callers can pass
// in an unchecked result and test only what comes back.
swnode* to_swnode(const fwnode_handle* fwnode)
{
    if (!is_software_node(fwnode))
        return nullptr;
    return container_of(const_cast<fwnode_handle*>(fwnode), swnode, fwnode);
}

// The lock covers the walk only, and no reference is taken on the record returned. A caller that
// keeps the pointer must take its own reference, as device_add_software_node does.
swnode* software_node_to_swnode(const software_node* node)
{
    if (!node || !swnode_kset)
        return nullptr;
    swnode* found = nullptr;
    spin_guard guard(&swnode_kset->list_lock);
    kobject* k;
    list_for_each_entry(k, &swnode_kset->list, entry) {
        swnode* sw = kobj_to_swnode(k);
        if (sw->node == node) {
            found = sw;
            break;
        }
    }
    return found;
}

// A software node may be the device's primary handle or sit behind a primary of another kind as
// its secondary. An absent secondary ends up as null through to_swnode.
swnode* dev_to_swnode(device* dev)
{
    fwnode_handle* fwnode = __dev_fwnode(dev);
    if (!fwnode)
        return nullptr;
    if (is_software_node(fwnode))
        return to_swnode(fwnode);
    return to_swnode(fwnode->secondary);
}

// ---- property tables ----

const property_entry* property_entry_get(const property_entry* prop, const char* name)
{
    if (!prop)
        return nullptr;
    for (; prop->name; prop++)
        if (!strcmp(name, prop->name))
            return prop;
    return nullptr;
}

// An entry of length 0 has a name but no value, so it yields null. Presence tests still see such
// an entry, while property_entry_find turns the null into -ENODATA.
const void* property_get_pointer(const property_entry* prop)
{
    if (!prop->length)
        return nullptr;
    return prop->is_inline ? static_cast<const void*>(&prop->value) : prop->pointer;
}

// The value of at least length bytes, or an error pointer.
const void* property_entry_find(const property_entry* props, const char* name, size_t length)
{
    const property_entry* prop = property_entry_get(props, name);
    if (!prop)
        return ERR_PTR<void>(-EINVAL);
    const void* pointer = property_get_pointer(prop);
    if (!pointer)
        return ERR_PTR<void>(-ENODATA);
    // Only a request for more than is stored fails. With 8 bytes stored, asking for 12 gives
    // -EOVERFLOW, and asking for 4 succeeds and reads the leading bytes.
    if (length > prop->length)
        return ERR_PTR<void>(-EOVERFLOW);
    return pointer;
}

int property_entry_count_elems_of_size(const property_entry* props, const char* name, size_t length)
{
    const property_entry* prop = property_entry_get(props, name);
    if (!prop)
        return -EINVAL;
    // Whole elements only: 12 bytes at size 4 count as 3, and 10 bytes count as 2. The length must
    // not be 0 here, which the caller ensures.
    return int(prop->length / length);
}

// With a null val this returns the element count; otherwise it copies exactly nval elements and
// returns 0. It is all or nothing: three 4-byte elements need 12 stored bytes, and with fewer
// nothing is copied.
int property_entry_read_int_array(const property_entry* props, const char* name, unsigned int elem_size,
                                  void* val, size_t nval)
{
    // Counting divides by the element size, so a size of 0 is refused.
    if (!val && elem_size)
        return property_entry_count_elems_of_size(props, name, elem_size);
    if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
        return -ENXIO;
    // Without this test the product below could wrap to a small number, pass the length check in
    // property_entry_find and report success after copying too little.
    if (nval > SIZE_MAX / elem_size)
        return -EOVERFLOW;
    size_t length = nval * elem_size;
    const void* pointer = property_entry_find(props, name, length);
    if (IS_ERR(pointer))
        return int(PTR_ERR(pointer));
    memcpy(val, pointer, length);
    return 0;
}

// Unlike the integer read, this shortens a request that is too long. With 3 strings stored, nval 5
// copies 3 and returns 3, and nval 2 copies 2 and returns 2. Only the pointers are copied, so the
// strings still belong to the property table and must not be freed by the caller.
int property_entry_read_string_array(const property_entry* props, const char* propname, const char** strings,
                                     size_t nval)
{
    const property_entry* prop = property_entry_get(props, propname);
    if (!prop)
        return -EINVAL;
    // The bytes of any other type are no string pointers.
    if (prop->type != DEV_PROP_STRING)
        return -EINVAL;
    int array_len = int(prop->length / sizeof(const char*));
    if (!strings)
        return array_len;
    size_t n = nval < size_t(array_len) ? nval : size_t(array_len);
    size_t length = n * sizeof(*strings);
    const void* pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return int(PTR_ERR(pointer));
    memcpy(strings, pointer, length);
    return int(n);
}

// Frees what property_entry_copy_data allocated: the strings, the array when it lies out of line,
// and the name. It must not be used on a static table. The entry itself belongs to the array that
// property_entries_free releases.
void property_entry_free_data(const property_entry* p)
{
    const void* pointer = property_get_pointer(p);
    // The strings go first because their pointers are read from the array that is freed next.
    if (p->type == DEV_PROP_STRING && p->length) {
        const char* const* src_str = static_cast<const char* const*>(pointer);
        for (size_t i = 0; i < p->length / sizeof(const char*); i++)
            kfree(src_str[i]);
    }
    if (!p->is_inline)
        kfree(p->pointer);
    kfree(p->name);
}

// Null slots are kept as null, so positions match the source. On failure the copies made so far
// are freed and the caller has only the array to clean up.
bool property_copy_string_array(const char** dst_ptr, const char* const* src_ptr, size_t nval)
{
    for (size_t i = 0; i < nval; i++) {
        if (!src_ptr[i]) {
            dst_ptr[i] = nullptr;
            continue;
        }
        dst_ptr[i] = kstrdup(src_ptr[i], GFP_KERNEL);
        if (!dst_ptr[i]) {
            while (i--)
                kfree(dst_ptr[i]);
            return false;
        }
    }
    return true;
}

// Makes a deep copy of one entry. dst must be zeroed beforehand, since is_inline is only ever set
// here and not cleared. On error nothing allocated here remains, so the caller must not free this
// entry again.
int property_entry_copy_data(property_entry* dst, const property_entry* src)
{
    const void* pointer = property_get_pointer(src);
    // An empty entry is accepted only when it is marked inline; an empty one that is out of line
    // has no data to copy.
    if (!src->length && !src->is_inline)
        return -ENODATA;
    // References always lie out of line.
    if (src->type == DEV_PROP_REF && src->is_inline)
        return -EINVAL;

    void* dst_ptr;
    // The storage form follows the length, not the source: a short value held out of line in the
    // source becomes inline in the copy. The pointer fetched above still refers to the source's
    // own storage.
    if (src->length <= sizeof(dst->value)) {
        dst_ptr = &dst->value;
        dst->is_inline = true;
    } else {
        dst_ptr = kmalloc(src->length, GFP_KERNEL);
        if (!dst_ptr)
            return -ENOMEM;
        dst->pointer = dst_ptr;
    }

    if (src->type == DEV_PROP_STRING) {
        if (!property_copy_string_array(static_cast<const char**>(dst_ptr),
                                        static_cast<const char* const*>(pointer),
                                        src->length / sizeof(const char*))) {
            if (!dst->is_inline)
                kfree(dst->pointer);
            return -ENOMEM;
        }
    } else if (src->length) {
        // For references this copies the reference records themselves, including their node
        // pointers; the nodes referred to are neither duplicated nor held.
        memcpy(dst_ptr, pointer, src->length);
    }

    dst->length = src->length;
    dst->type = src->type;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    if (!dst->name) {
        // Length, type and storage form are already set at this point, so the ordinary free can
        // find the strings and the array. The name is null, which kfree accepts.
        property_entry_free_data(dst);
        return -ENOMEM;
    }
    return 0;
}

// ---- operations ----

fwnode_handle* software_node_get(fwnode_handle* fwnode)
{
    swnode* sw = to_swnode(fwnode);
    if (!sw)
        return nullptr;
    kobject_get(&sw->kobj);
    return &sw->fwnode;
}

void software_node_put(fwnode_handle* fwnode)
{
    if (swnode* sw = to_swnode(fwnode))
        kobject_put(&sw->kobj);
}

// This and the two reads below use the record without a null check. They rely on being reached
// through software_node_ops, which only software nodes carry.
bool software_node_property_present(const fwnode_handle* fwnode, const char* propname)
{
    return property_entry_get(to_swnode(fwnode)->node->properties, propname);
}

int software_node_read_int_array(const fwnode_handle* fwnode, const char* propname, unsigned int elem_size,
                                 void* val, size_t nval)
{
    return property_entry_read_int_array(to_swnode(fwnode)->node->properties, propname, elem_size, val, nval);
}

int software_node_read_string_array(const fwnode_handle* fwnode, const char* propname, const char** val,
                                    size_t nval)
{
    return property_entry_read_string_array(to_swnode(fwnode)->node->properties, propname, val, nval);
}

const char* software_node_get_name(const fwnode_handle* fwnode)
{
    const swnode* sw = to_swnode(fwnode);
    return kobject_name(&sw->kobj);
}

// A node without a parent gets an empty prefix. Otherwise the walk climbs through software nodes,
// with each step giving up the reference on the node it leaves, so a single put remains at the
// end.
const char* software_node_get_name_prefix(const fwnode_handle* fwnode)
{
    fwnode_handle* parent = fwnode_get_parent(fwnode);
    if (!parent)
        return "";
    // The prefix is that of the first ancestor of another kind.
    while (is_software_node(parent))
        parent = fwnode_get_next_parent(parent);
    const char* prefix = fwnode_get_name_prefix(parent);
    fwnode_handle_put(parent);
    return prefix ? prefix : "/";
}

fwnode_handle* software_node_get_parent(const fwnode_handle* fwnode)
{
    swnode* sw = to_swnode(fwnode);
    if (!sw || !sw->parent)
        return nullptr;
    return fwnode_handle_get(&sw->parent->fwnode);
}

// One step of an iteration: the reference on child is consumed on every path and the result
// carries a new one. A null child starts at the first entry. A caller that stops early must put
// the child it holds.
fwnode_handle* software_node_get_next_child(const fwnode_handle* fwnode, fwnode_handle* child)
{
    swnode* p = to_swnode(fwnode);
    swnode* c = to_swnode(child);
    if (!p || list_empty(&p->children) || (c && list_is_last(&c->entry, &p->children))) {
        fwnode_handle_put(child);
        return nullptr;
    }
    // The neighbour is worked out before child is put, because that put may free the record whose
    // list entry is being read.
    if (c)
        c = list_next_entry(c, entry);
    else
        c = list_first_entry(&p->children, swnode, entry);
    fwnode_handle_put(child);
    return fwnode_handle_get(&c->fwnode);
}

fwnode_handle* software_node_get_named_child_node(const fwnode_handle* fwnode, const char* childname)
{
    swnode* sw = to_swnode(fwnode);
    if (!sw || !childname)
        return nullptr;
    swnode* child;
    list_for_each_entry(child, &sw->children, entry) {
        if (!strcmp(childname, kobject_name(&child->kobj))) {
            kobject_get(&child->kobj);
            return &child->fwnode;
        }
    }
    return nullptr;
}

// Looks up entry `index` of a reference property. The target has to be registered at the time of
// the call, otherwise the answer is -ENOENT, the same as for a missing property or an index past
// the end: with 2 references stored, index 2 fails.
int software_node_get_reference_args(const fwnode_handle* fwnode, const char* propname, const char* nargs_prop,
                                     unsigned int nargs, unsigned int index, fwnode_reference_args* args)
{
    swnode* sw = to_swnode(fwnode);
    const property_entry* prop = property_entry_get(sw->node->properties, propname);
    if (!prop)
        return -ENOENT;
    if (prop->type != DEV_PROP_REF || prop->is_inline)
        return -EINVAL;
    if (index >= prop->length / sizeof(swnode_ref_args))
        return -ENOENT;
    const swnode_ref_args* ref = &static_cast<const swnode_ref_args*>(prop->pointer)[index];
    if (!ref->node)
        return -ENOENT;
    fwnode_handle* refnode = software_node_fwnode(ref->node);
    if (!refnode)
        return -ENOENT;

    // When a count property is named, the number of arguments comes from the node referred to and
    // replaces the nargs passed in. A target without that property makes the whole lookup fail.
    if (nargs_prop) {
        u32 nargs_prop_val;
        int error = property_entry_read_int_array(to_swnode(refnode)->node->properties, nargs_prop, sizeof(u32),
                                                  &nargs_prop_val, 1);
        if (error)
            return error;
        nargs = nargs_prop_val;
    }
    // Checked after the override above, so a count read from a property is bounded too before it
    // drives the copy into the args array.
    if (nargs > NR_FWNODE_REFERENCE_ARGS)
        return -EINVAL;
    if (!args)
        return 0;
    // The caller receives a counted reference and must put it. With a null args the function only
    // checks that the reference resolves, and takes none.
    args->fwnode = software_node_get(refnode);
    args->nargs = nargs;
    for (unsigned int i = 0; i < nargs; i++)
        args->args[i] = ref->args[i];
    return 0;
}

// The next child of parent after port (whose reference is consumed) whose
// node name begins with "port@".
fwnode_handle* swnode_graph_find_next_port(const fwnode_handle* parent, fwnode_handle* port)
{
    fwnode_handle* old = port;
    while ((port = software_node_get_next_child(parent, old))) {
        // Compares the name in the description, not the kobject's, so unnamed nodes are passed
        // over. The next call consumes the reference of a skipped child.
        const char* name = to_swnode(port)->node->name;
        if (name && !strncmp(name, "port@", 5))
            return port;
        old = port;
    }
    return nullptr;
}

// Walks the endpoints of the ports in order, consuming the endpoint passed in. Suppose port@0
// holds A and port@1 holds B: null gives A; A gives B, since port@0 has no further child and the
// loop moves on; B gives null.
fwnode_handle* software_node_graph_get_next_endpoint(const fwnode_handle* fwnode, fwnode_handle* endpoint)
{
    swnode* sw = to_swnode(fwnode);
    if (!sw) {
        fwnode_handle_put(endpoint);
        return nullptr;
    }
    fwnode_handle* parent;
    fwnode_handle* port;
    if (endpoint) {
        port = software_node_get_parent(endpoint);
        parent = software_node_get_parent(port);
    } else {
        // Ports may be grouped under a "ports" child or lie directly below the node. Either way
        // parent holds a reference, which the put at the end drops.
        parent = software_node_get_named_child_node(fwnode, "ports");
        if (!parent)
            parent = software_node_get(&sw->fwnode);
        port = swnode_graph_find_next_port(parent, nullptr);
    }
    for (; port; port = swnode_graph_find_next_port(parent, port)) {
        // At the end of a port this puts the old endpoint and returns null, and that null makes
        // the next port start from its first child.
        endpoint = software_node_get_next_child(port, endpoint);
        if (endpoint) {
            fwnode_handle_put(port);
            break;
        }
    }
    fwnode_handle_put(parent);
    return endpoint;
}

fwnode_handle* software_node_graph_get_remote_endpoint(const fwnode_handle* fwnode)
{
    swnode* sw = to_swnode(fwnode);
    const property_entry* prop = property_entry_get(sw->node->properties, "remote-endpoint");
    if (!prop || prop->type != DEV_PROP_REF || prop->is_inline || prop->length < sizeof(swnode_ref_args))
        return nullptr;
    const swnode_ref_args* ref = static_cast<const swnode_ref_args*>(prop->pointer);
    // If the remote node is not registered, the lookup gives null and software_node_get passes it
    // on. A non-null result carries a reference the caller must put.
    return software_node_get(software_node_fwnode(ref[0].node));
}

// Takes the port's handle, not the endpoint's. An intermediate "ports" node is stepped over, so
// both layouts lead to the same owner.
fwnode_handle* software_node_graph_get_port_parent(fwnode_handle* fwnode)
{
    swnode* sw = to_swnode(fwnode);
    if (!sw || !sw->parent)
        return nullptr;
    swnode* parent = sw->parent;
    if (parent->node->name && !strcmp(parent->node->name, "ports"))
        parent = parent->parent;
    return parent ? software_node_get(&parent->fwnode) : nullptr;
}

int software_node_graph_parse_endpoint(const fwnode_handle* fwnode, fwnode_endpoint* endpoint)
{
    swnode* sw = to_swnode(fwnode);
    const char* parent_name = sw->parent ? sw->parent->node->name : nullptr;
    // The length test demands at least one character after the five of "port@". "port@3" passes
    // and gives port 3; a bare "port@" is refused.
    if (!parent_name || strlen(parent_name) <= 5 || strncmp(parent_name, "port@", 5))
        return -EINVAL;
    int ret = kstrtouint(parent_name + 5, 10, &endpoint->port);
    if (ret)
        return ret;
    // The endpoint number is the id handed out at registration among the port's children; it is
    // not parsed from the endpoint's name.
    endpoint->id = unsigned(sw->id);
    endpoint->local_fwnode = fwnode;
    return 0;
}

// ---- registration ----

void software_node_release(kobject* kobj)
{
    swnode* sw = kobj_to_swnode(kobj);
    if (sw->parent) {
        ida_free(&sw->parent->child_ids, unsigned(sw->id));
        list_del(&sw->entry);
    } else {
        ida_free(&swnode_root_ids, unsigned(sw->id));
    }
    if (sw->allocated) {
        property_entries_free(sw->node->properties);
        kfree(sw->node);
    }
    ida_destroy(&sw->child_ids);
    kfree(sw);
}

const kobj_type software_node_type = {
    .release = software_node_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

// Builds the record and adds its kobject. The returned handle stands for the initial reference,
// which unregistering or the device's removal drops later. On failure node stays the caller's.
fwnode_handle* swnode_register(const software_node* node, swnode* parent, bool allocated)
{
    auto* sw = static_cast<swnode*>(kzalloc(sizeof(swnode), GFP_KERNEL));
    if (!sw)
        return ERR_PTR<fwnode_handle>(-ENOMEM);
    int ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
    if (ret < 0) {
        kfree(sw);
        return ERR_PTR<fwnode_handle>(ret);
    }
    sw->id = ret;
    sw->node = node;
    sw->parent = parent;
    // Must be set before the kobject is added, since adding is what puts it on the kset's list.
    sw->kobj.kset = swnode_kset;
    fwnode_init(&sw->fwnode, &software_node_ops);
    ida_init(&sw->child_ids);
    INIT_LIST_HEAD(&sw->entry);
    INIT_LIST_HEAD(&sw->children);

    // An unnamed node is named after its id: under a parent whose children hold ids 0 and 1, the
    // next one becomes "node2".
    if (node->name)
        ret = kobject_init_and_add(&sw->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "%s",
                                   node->name);
    else
        ret = kobject_init_and_add(&sw->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "node%d",
                                   sw->id);
    if (ret) {
        // The release gives the id back and frees the record.
        kobject_put(&sw->kobj);
        return ERR_PTR<fwnode_handle>(ret);
    }

    // Set only once the add has succeeded. Up to then the flag is false, so the release on the
    // error path leaves the node and properties alone, and fwnode_create_software_node frees them
    // exactly once.
    sw->allocated = allocated;
    if (parent)
        list_add_tail(&sw->entry, &parent->children);
    kobject_uevent(&sw->kobj, KOBJ_ADD);
    return &sw->fwnode;
}

}  // namespace

// The address of this table doubles as the type mark: swnode_register stores it in each handle,
// and is_software_node compares against it.
const fwnode_operations software_node_ops = {
    .get = software_node_get,
    .put = software_node_put,
    .property_present = software_node_property_present,
    .property_read_int_array = software_node_read_int_array,
    .property_read_string_array = software_node_read_string_array,
    .get_name = software_node_get_name,
    .get_name_prefix = software_node_get_name_prefix,
    .get_parent = software_node_get_parent,
    .get_next_child_node = software_node_get_next_child,
    .get_named_child_node = software_node_get_named_child_node,
    .get_reference_args = software_node_get_reference_args,
    .graph_get_next_endpoint = software_node_graph_get_next_endpoint,
    .graph_get_remote_endpoint = software_node_graph_get_remote_endpoint,
    .graph_get_port_parent = software_node_graph_get_port_parent,
    .graph_parse_endpoint = software_node_graph_parse_endpoint,
};

bool is_software_node(const fwnode_handle* fwnode) { return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops; }

const software_node* to_software_node(const fwnode_handle* fwnode)
{
    const swnode* sw = to_swnode(fwnode);
    return sw ? sw->node : nullptr;
}

// Takes no reference; use software_node_get on the result to keep it.
fwnode_handle* software_node_fwnode(const software_node* node)
{
    swnode* sw = software_node_to_swnode(node);
    return sw ? &sw->fwnode : nullptr;
}

// A null parent selects among the root nodes. On success a reference is held on the record,
// although a description is returned, and the caller has to drop it.
const software_node* software_node_find_by_name(const software_node* parent, const char* name)
{
    if (!name || !swnode_kset)
        return nullptr;
    const software_node* node = nullptr;
    spin_guard guard(&swnode_kset->list_lock);
    kobject* k;
    list_for_each_entry(k, &swnode_kset->list, entry) {
        swnode* sw = kobj_to_swnode(k);
        if (sw->node->parent == parent && sw->node->name && !strcmp(sw->node->name, name)) {
            // A count already at zero means the record is being torn down; it cannot be revived,
            // so the node is reported as not found.
            if (kobject_get_unless_zero(&sw->kobj))
                node = sw->node;
            break;
        }
    }
    return node;
}

// Returns null for null, an error pointer on failure, and otherwise a table that
// property_entries_free can release.
property_entry* property_entries_dup(const property_entry* properties)
{
    if (!properties)
        return nullptr;
    size_t n = 0;
    while (properties[n].name)
        n++;
    if (n + 1 > SIZE_MAX / sizeof(property_entry))
        return ERR_PTR<property_entry>(-ENOMEM);
    // The extra zeroed entry has a null name and so terminates the copy; the zeroing is also what
    // property_entry_copy_data expects of its destination.
    auto* p = static_cast<property_entry*>(kcalloc(n + 1, sizeof(property_entry), GFP_KERNEL));
    if (!p)
        return ERR_PTR<property_entry>(-ENOMEM);
    for (size_t i = 0; i < n; i++) {
        int ret = property_entry_copy_data(&p[i], &properties[i]);
        if (ret) {
            // Starts at the entry before the failed one, which has already cleaned up after
            // itself.
            while (i--)
                property_entry_free_data(&p[i]);
            kfree(p);
            return ERR_PTR<property_entry>(ret);
        }
    }
    return p;
}

void property_entries_free(const property_entry* properties)
{
    if (!properties)
        return;
    for (const property_entry* p = properties; p->name; p++)
        property_entry_free_data(p);
    kfree(properties);
}

// A parent has to be registered before its children, otherwise -EINVAL. The description is used in
// place, so it must stay valid as long as the record exists.
int software_node_register(const software_node* node)
{
    swnode* parent = software_node_to_swnode(node->parent);
    if (software_node_to_swnode(node))
        return -EEXIST;
    if (node->parent && !parent)
        return -EINVAL;
    return PTR_ERR_OR_ZERO(swnode_register(node, parent, false));
}

void software_node_unregister(const software_node* node)
{
    if (swnode* sw = software_node_to_swnode(node))
        kobject_put(&sw->kobj);
}

// The array ends with a null pointer and must list parents ahead of their children, because nodes
// are registered in array order.
int software_node_register_node_group(const software_node* const* node_group)
{
    if (!node_group)
        return 0;
    for (unsigned int i = 0; node_group[i]; i++) {
        int ret = software_node_register(node_group[i]);
        if (ret) {
            software_node_unregister_node_group(node_group);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_node_group(const software_node* const* node_group)
{
    if (!node_group)
        return;
    unsigned int i = 0;
    while (node_group[i])
        i++;
    // Goes backwards so that children are let go before their parents.
    while (i--)
        software_node_unregister(node_group[i]);
}

// Makes an unnamed node from a deep copy of the properties, so the caller's table may go away
// afterwards. The parent must be a software node or null, and an error pointer passed as parent is
// returned as it is.
fwnode_handle* fwnode_create_software_node(const property_entry* properties, const fwnode_handle* parent)
{
    if (IS_ERR(parent))
        return ERR_CAST<fwnode_handle>(parent);
    swnode* p = to_swnode(parent);
    if (parent && !p)
        return ERR_PTR<fwnode_handle>(-EINVAL);

    property_entry* props = property_entries_dup(properties);
    if (IS_ERR(props))
        return ERR_CAST<fwnode_handle>(props);
    auto* node = static_cast<software_node*>(kzalloc(sizeof(software_node), GFP_KERNEL));
    if (!node) {
        property_entries_free(props);
        return ERR_PTR<fwnode_handle>(-ENOMEM);
    }
    node->properties = props;
    if (p)
        node->parent = p->node;

    // From success onwards the record owns node and props, and its release frees them.
    fwnode_handle* fwnode = swnode_register(node, p, true);
    if (IS_ERR(fwnode)) {
        property_entries_free(props);
        kfree(node);
    }
    return fwnode;
}

void fwnode_remove_software_node(fwnode_handle* fwnode)
{
    if (swnode* sw = to_swnode(fwnode))
        kobject_put(&sw->kobj);
}

// A device can have one software node at a time. The device ends up owning one reference: a new
// one if the node was already registered, or the initial one if it is registered here.
int device_add_software_node(device* dev, const software_node* node)
{
    if (dev_to_swnode(dev))
        return -EBUSY;
    swnode* sw = software_node_to_swnode(node);
    if (sw) {
        kobject_get(&sw->kobj);
    } else {
        int ret = software_node_register(node);
        if (ret)
            return ret;
        sw = software_node_to_swnode(node);
    }
    set_secondary_fwnode(dev, &sw->fwnode);
    // A device in sysfs gets its links at once; others when they are added.
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

void device_remove_software_node(device* dev)
{
    swnode* sw = dev_to_swnode(dev);
    if (!sw)
        return;
    if (device_is_registered(dev)) {
        // Read in advance, because for a managed node the call below may drop the last reference
        // and free the record.
        bool managed = sw->managed;
        software_node_notify_remove(dev);
        // A managed node has gone with the links: its device's tie and
        // both its references were dropped there.
        if (managed)
            return;
    }
    set_secondary_fwnode(dev, nullptr);
    kobject_put(&sw->kobj);
}

int device_create_managed_software_node(device* dev, const property_entry* properties,
                                        const software_node* parent)
{
    swnode* p = software_node_to_swnode(parent);
    if (parent && !p)
        return -EINVAL;
    fwnode_handle* fwnode = fwnode_create_software_node(properties, p ? &p->fwnode : nullptr);
    if (IS_ERR(fwnode))
        return int(PTR_ERR(fwnode));
    // Must be set before the node is tied to the device, so that software_node_notify_remove knows
    // to drop the device's own reference as well.
    to_swnode(fwnode)->managed = true;
    set_secondary_fwnode(dev, fwnode);
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

// Links device and node to each other in sysfs. If the second link fails the first is removed, and
// the reference that belongs to the links is taken only when both exist.
void software_node_notify(device* dev)
{
    swnode* sw = dev_to_swnode(dev);
    if (!sw)
        return;
    if (sysfs_create_link(&dev->kobj, &sw->kobj, "software_node"))
        return;
    if (sysfs_create_link(&sw->kobj, &dev->kobj, dev_name(dev))) {
        sysfs_remove_link(&dev->kobj, "software_node");
        return;
    }
    kobject_get(&sw->kobj);
}

void software_node_notify_remove(device* dev)
{
    swnode* sw = dev_to_swnode(dev);
    if (!sw)
        return;
    sysfs_remove_link(&sw->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "software_node");
    // Returns the reference taken with the links. The device's own reference keeps the record
    // valid for the test that follows.
    kobject_put(&sw->kobj);
    if (sw->managed) {
        set_secondary_fwnode(dev, nullptr);
        kobject_put(&sw->kobj);
    }
}

// Creates the set that lookups by description walk. Being a postcore initcall, it runs ahead of
// the later initcall levels, where ordinary drivers start.
int software_node_init()
{
    swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
    return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(software_node_init);

}  // namespace orvek
