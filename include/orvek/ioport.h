// Resources: address, port, interrupt, DMA and bus-number ranges, with the
// memory and port trees rooted at iomem_resource and ioport_resource.
// Children lie inside their parent, chained through `sibling` in address
// order without overlap; a busy child is a region a driver claimed. Every
// walk holds resource_lock for reading and every change for writing.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

// The low bits carry bus-specific flags: for an interrupt, its trigger type.
constexpr unsigned long IORESOURCE_BITS = 0x000000ff;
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
constexpr unsigned long IORESOURCE_STARTALIGN = 0x00080000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_MUXED = 0x00400000;
constexpr unsigned long IORESOURCE_EXT_TYPE_BITS = 0x01000000;
constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
constexpr unsigned long IORESOURCE_EXCLUSIVE = 0x08000000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;
constexpr unsigned long IORESOURCE_MEM_NONPOSTED = 0x00000080;
constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;

// Descriptors: none (or, in a search, any), and private device memory.
constexpr unsigned long IORES_DESC_NONE = 0;
constexpr unsigned long IORES_DESC_DEVICE_PRIVATE_MEMORY = 6;

// Answers of region_intersects.
enum : int { REGION_INTERSECTS = 0, REGION_DISJOINT = 1, REGION_MIXED = 2 };

struct resource {
    resource_size_t start;  // first address
    resource_size_t end;    // last address, inclusive
    const char* name;       // owner, shown in the text views; may be null
    unsigned long flags;
    unsigned long desc;     // descriptor, IORES_DESC_*
    resource* parent;
    resource* sibling;
    resource* child;
};

inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const resource* res) { return res->flags & IORESOURCE_TYPE_BITS; }
inline unsigned long resource_ext_type(const resource* res) { return res->flags & IORESOURCE_EXT_TYPE_BITS; }
// Whether r1 holds all of r2: the same type, neither without an address.
inline bool resource_contains(const resource* r1, const resource* r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
        return false;
    return r1->start <= r2->start && r1->end >= r2->end;
}

// The start an allocation takes inside the free range avail.
using resource_alignf = resource_size_t (*)(void* data, const resource* avail, resource_size_t size,
                                            resource_size_t align);

struct resource_constraint {
    resource_size_t min, max, align;
    resource_alignf alignf;
    void* alignf_data;
};

// An entry of a resource list; `res` points at `__res` unless given. Extra
// caller data may follow.
struct resource_entry {
    list_head node;
    resource* res;
    resource_size_t offset;
    resource __res;
};

struct device;
struct address_space;

ORVEK_C_BEGIN
extern resource iomem_resource;
extern resource ioport_resource;
// Set by "iomem=strict": busy exclusive ranges are closed to user space.
extern int strict_iomem_checks;

// Inserts new as a child of root when it fits and overlaps no child; the
// conflicting resource (root itself when new is outside it), or null.
resource* request_resource_conflict(resource* root, resource* new_);
// 0 or -EBUSY.
int request_resource(resource* root, resource* new_);
// Unlinks old with its children: 0, or -EINVAL when it is not in a tree.
int release_resource(resource* old);
// Unlinks old; its children move up into its place.
int remove_resource(resource* old);
// Inserts new and makes it the parent of the resources it covers; the
// conflict (a partial overlap), or null.
resource* insert_resource_conflict(resource* parent, resource* new_);
int insert_resource(resource* parent, resource* new_);
// Inserts new, growing it over every resource it partly overlaps.
void insert_resource_expand_to_fit(resource* root, resource* new_);
// Moves and resizes res in place: 0, or -EBUSY when the new range leaves the
// parent, meets a sibling or cuts a child.
int adjust_resource(resource* res, resource_size_t start, resource_size_t size);
// Detaches every descendant of r, each keeping its size ([0, size - 1]).
void release_child_resources(resource* r);
// Finds size bytes of free space in root between min and max at the given
// alignment (alignf null: the start of the free range) and inserts new
// there, or moves new when it is in the tree already. 0 or -EBUSY.
int allocate_resource(resource* root, resource* new_, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void* alignf_data);
resource_size_t simple_align_resource(void* data, const resource* avail, resource_size_t size,
                                      resource_size_t align);
// The alignment res asks for: its size, its start, or 0.
resource_size_t resource_alignment(const resource* res);

// Claims [start, start + n) as a busy region under parent, descending into
// non-busy resources that contain it; a muxed request waits for a muxed
// holder. The region, or null.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags);
// Releases the busy region that is exactly [start, start + n).
void __release_region(resource* parent, resource_size_t start, resource_size_t n);
// The same, released when the device unbinds.
int devm_request_resource(device* dev, resource* root, resource* new_);
void devm_release_resource(device* dev, resource* new_);
resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name);
void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n);

// Calls func for each part of [start, end] covered by a memory resource with
// all of flags and (desc not 0) that descriptor; stops at its first non-zero
// result, which it returns (-EINVAL when nothing matched).
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void* arg,
                        int (*func)(resource*, void*));
// Calls func (first page, page count, arg) for each run of whole RAM pages.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long, unsigned long, void*));
// 1 if the page is system RAM.
int page_is_ram(unsigned long pfn);
// REGION_DISJOINT, REGION_INTERSECTS or REGION_MIXED: how the range relates
// to the memory resources of that type.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
// True when user space may not map the range under root.
bool resource_is_exclusive(resource* root, u64 addr, resource_size_t size);
bool iomem_is_exclusive(u64 addr);

resource_entry* resource_list_create_entry(resource* res, size_t extra_size);
void resource_list_free(list_head* head);

// Creates the "ioports" and "iomem" files of /proc.
int ioresources_init();
// Pins the "iomem" pseudo file system and makes the inode whose mapping
// user mappings of physical memory share: 0 or the error, logged.
int iomem_init_inode();
// That inode's mapping (null before the inode exists).
address_space* iomem_get_mapping();
ORVEK_C_END

inline resource* request_region(resource_size_t start, resource_size_t n, const char* name)
{
    return __request_region(&ioport_resource, start, n, name, 0);
}
inline resource* request_muxed_region(resource_size_t start, resource_size_t n, const char* name)
{
    return __request_region(&ioport_resource, start, n, name, int(IORESOURCE_MUXED));
}
inline resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name)
{
    return __request_region(&iomem_resource, start, n, name, 0);
}
inline void release_region(resource_size_t start, resource_size_t n) { __release_region(&ioport_resource, start, n); }
inline void release_mem_region(resource_size_t start, resource_size_t n)
{
    __release_region(&iomem_resource, start, n);
}

}  // namespace orvek
