// Handing memory to devices: streaming mappings of existing buffers, their
// synchronisation, coherent allocations, and the device's addressing masks.
//
// No address-translation unit sits between devices and memory here and every
// device is cache-coherent, so a bus address is the physical address plus the
// device's offset and nothing is written back or invalidated; a buffer out of
// a device's reach is copied through the bounce pool.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct page;
struct scatterlist;
struct sg_table;
struct vm_area_struct;

// The failure value of every operation that returns a bus address.
constexpr dma_addr_t DMA_ADDR_INVALID = 0xffffffff;

enum dma_data_direction {
    DMADIR_BIDIRECTIONAL = 0,
    DMADIR_TO_DEVICE = 1,    // the device reads memory
    DMADIR_FROM_DEVICE = 2,  // the device writes memory
};

// Attribute bits; others are accepted and ignored.
constexpr unsigned long DMAATTR_NO_KERNEL_MAPPING = 0x10;  // coherent memory comes back as its page record
constexpr unsigned long DMAATTR_SKIP_CPU_SYNC = 0x20;      // unmapping a bounced buffer copies nothing back
constexpr unsigned long DMAATTR_ALLOC_SINGLE_PAGES = 0x80;
constexpr unsigned long DMAATTR_NO_WARN = 0x100;

// The payload of a managed coherent allocation.
struct dmam_record {
    size_t size;
    void* vaddr;
    dma_addr_t dma_handle;
    unsigned long attrs;
};
static_assert(sizeof(void*) != 4 || sizeof(dmam_record) == 16);

constexpr u64 DMA_BIT_MASK(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

ORVEK_C_BEGIN
// Streaming mappings.
dma_addr_t dma_map_page_attrs(device* dev, page* p, size_t offset, size_t size, dma_data_direction dir,
                              unsigned long attrs);
void dma_unmap_page_attrs(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, unsigned long attrs);
// The number of entries mapped (nents) or a negative error.
int __dma_map_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
// As above, with 0 for any error.
unsigned int dma_map_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
// Maps the table's entries; 0 with its mapped count set, or the error.
int dma_map_sgtable(device* dev, sg_table* sgt, dma_data_direction dir, unsigned long attrs);
void dma_unmap_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
// Device memory of another device: the physical address is the bus address.
dma_addr_t dma_map_resource(device* dev, phys_addr_t phys_addr, size_t size, dma_data_direction dir,
                            unsigned long attrs);
void dma_unmap_resource(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, unsigned long attrs);
void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nelems, dma_data_direction dir);
void dma_sync_sg_for_device(device* dev, scatterlist* sg, int nelems, dma_data_direction dir);
// Whether syncs of the address do anything: only inside the bounce pool.
bool dma_need_sync(device* dev, dma_addr_t dma_addr);

// Coherent memory.
void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t flag, unsigned long attrs);
void dma_free_attrs(device* dev, size_t size, void* cpu_addr, dma_addr_t dma_handle, unsigned long attrs);
// Released with the device, or early by dmam_free_coherent.
void* dmam_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle);
page* dma_alloc_pages(device* dev, size_t size, dma_addr_t* dma_handle, dma_data_direction dir, gfp_t gfp);
void dma_free_pages(device* dev, size_t size, page* p, dma_addr_t dma_handle, dma_data_direction dir);
sg_table* dma_alloc_noncontiguous(device* dev, size_t size, dma_data_direction dir, gfp_t gfp, unsigned long attrs);
void dma_free_noncontiguous(device* dev, size_t size, sg_table* sgt, dma_data_direction dir);
void* dma_vmap_noncontiguous(device* dev, size_t size, sg_table* sgt);
void dma_vunmap_noncontiguous(device* dev, void* vaddr);
int dma_get_sgtable_attrs(device* dev, sg_table* sgt, void* cpu_addr, dma_addr_t dma_addr, size_t size,
                          unsigned long attrs);
bool dma_can_mmap(device* dev);
u32 dma_pgprot(device* dev, u32 prot, unsigned long attrs);
// Unmaps a kernel virtual area made for coherent memory; warns for any other.
void dma_common_free_remap(void* cpu_addr, size_t size);

// User mappings of coherent and page allocations.
int dma_mmap_attrs(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long attrs);
int dma_mmap_pages(device* dev, vm_area_struct* vma, size_t size, page* p);
int dma_mmap_noncontiguous(device* dev, vm_area_struct* vma, size_t size, sg_table* sgt);

// Masks and limits: 0 or -EIO.
int dma_set_mask(device* dev, u64 mask);
int dma_set_coherent_mask(device* dev, u64 mask);
u64 dma_get_required_mask(device* dev);
size_t dma_max_mapping_size(device* dev);
size_t dma_opt_mapping_size(device* dev);
unsigned long dma_get_merge_boundary(device* dev);
bool dma_pci_p2pdma_supported(device* dev);
// Whether a mask can address all of RAM.
bool dma_direct_supported(device* dev, u64 mask);

// A device's DMA mask changed: each target forwards it to its board.
void arch_dma_set_mask(device* dev, u64 dma_mask);

// Width of the DMA page zone in bits.
extern unsigned int dma_zone_bits;
ORVEK_C_END

// A streaming mapping of len bytes of the linear map at addr.
inline dma_addr_t dma_map_single(device* dev, void* addr, size_t len, dma_data_direction dir)
{
    return dma_map_page_attrs(dev, virt_to_page(addr), uintptr_t(addr) & (PAGE_SIZE - 1), len, dir, 0);
}

}  // namespace orvek
