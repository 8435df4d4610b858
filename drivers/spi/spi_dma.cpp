// DMA mappings of SPI messages for controllers that take transfers by DMA
// (can_dma): a scatter table per buffer, built from the buffer's pages in
// the direct map or the vmalloc area, mapped before the driver sees the
// message and unmapped when it is finalised.
#include "spi_internal.h"

#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_layout.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Builds a scatter table for each buffer of a message, maps it for DMA and later undoes both.
// __spi_map_msg walks the transfers that can_dma accepts, then records the mapping devices and
// cur_msg_mapped on the controller; the sync functions and __spi_unmap_msg do nothing unless that
// flag is set. A table's alloc_nents tells whether there is anything to sync or unmap, which is
// why freed tables are reset to empty. Message mappings skip CPU cache maintenance at map and
// unmap, so spi_dma_sync_for_device has to run before the hardware uses a transfer and
// spi_dma_sync_for_cpu before the CPU reads its data.
constexpr unsigned SPI_DEFAULT_DMA_SEGMENT = 65536;

unsigned spi_dma_max_segment(const device* dev)
{
    return dev->dma_params && dev->dma_params->max_segment_size ? dev->dma_params->max_segment_size
                                                               : SPI_DEFAULT_DMA_SEGMENT;
}

bool spi_buf_in_direct_map(const void* buf)
{
    auto a = uintptr_t(buf);
    // The range tests come first because __pa is only meaningful for direct-map addresses.
    return a >= PAGE_OFFSET && !is_vmalloc_addr(buf) && pfn_valid(__pa(buf) >> PAGE_SHIFT);
}

bool spi_xfer_maps(spi_controller* ctlr, spi_device* spi, spi_transfer* xfer)
{
    return ctlr->can_dma && ctlr->can_dma(ctlr, spi, xfer);
}

// Frees a table and leaves it empty, so that no later unmap sees it.
void spi_free_table(sg_table* sgt)
{
    sg_free_table(sgt);
    *sgt = sg_table{};
}

}  // namespace

int spi_map_buf_attrs(spi_controller* ctlr, device* dev, sg_table* sgt, void* buf, size_t len,
                      dma_data_direction dir, unsigned long attrs)
{
    unsigned max_seg = spi_dma_max_segment(dev);
    bool vmalloced = is_vmalloc_addr(buf);
    size_t desc_len;
    size_t sgs;
    // vmalloc memory is contiguous only in virtual addresses, so an entry cannot extend past its
    // page.
    if (vmalloced) {
        desc_len = min(size_t(max_seg), size_t(PAGE_SIZE));
        // The offset in the first page counts too. With 4096-byte pages and desc_len 4096, 768
        // bytes starting at offset 3840 give (3840 + 768) / 4096 rounded up, 2 entries: 256 bytes,
        // then 512.
        sgs = DIV_ROUND_UP((uintptr_t(buf) & (PAGE_SIZE - 1)) + len, desc_len);
    } else if (spi_buf_in_direct_map(buf)) {
        // Direct-map memory is physically contiguous, so only the two length limits split it:
        // 100000 bytes with a limit of 65536 become entries of 65536 and 34464 bytes.
        desc_len = min(size_t(max_seg), size_t(ctlr->max_dma_len));
        sgs = DIV_ROUND_UP(len, desc_len);
    } else {
        return -EINVAL;
    }
    int ret = sg_alloc_table(sgt, unsigned(sgs), GFP_KERNEL);
    if (ret)
        return ret;
    scatterlist* sg = sgt->sgl;
    for (size_t i = 0; i < sgs; i++, sg = sg_next(sg)) {
        size_t min_len;
        if (vmalloced) {
            // One page per entry, at most the rest of that page.
            min_len = min(len, desc_len - size_t(uintptr_t(buf) & (PAGE_SIZE - 1)));
            page* p = vmalloc_to_page(buf);
            if (!p) {
                spi_free_table(sgt);
                return -ENOMEM;
            }
            sg_set_page(sg, p, unsigned(min_len), unsigned(uintptr_t(buf) & (PAGE_SIZE - 1)));
        } else {
            min_len = min(len, desc_len);
            sg_set_buf(sg, buf, unsigned(min_len));
        }
        buf = static_cast<u8*>(buf) + min_len;
        len -= min_len;
    }
    ret = dma_map_sgtable(dev, sgt, dir, attrs);
    if (ret) {
        // The caller gets either a mapped table or an empty one, so a later spi_unmap_buf_attrs on
        // it returns at once.
        spi_free_table(sgt);
        return ret;
    }
    return 0;
}

void spi_unmap_buf_attrs(spi_controller*, device* dev, sg_table* sgt, dma_data_direction dir, unsigned long attrs)
{
    // An empty table means the side had no buffer or is already unmapped; callers rely on this and
    // unmap both sides without checking.
    if (!sgt->alloc_nents)
        return;
    dma_unmap_sg_attrs(dev, sgt->sgl, int(sgt->alloc_nents), dir, attrs);
    spi_free_table(sgt);
}

int spi_map_buf(spi_controller* ctlr, device* dev, sg_table* sgt, void* buf, size_t len, dma_data_direction dir)
{
    return spi_map_buf_attrs(ctlr, dev, sgt, buf, len, dir, 0);
}

void spi_unmap_buf(spi_controller* ctlr, device* dev, sg_table* sgt, dma_data_direction dir)
{
    spi_unmap_buf_attrs(ctlr, dev, sgt, dir, 0);
}

namespace {

// Maps one transfer's buffers; a receive mapping failure unmaps the
// transmit one.
int spi_map_xfer(spi_controller* ctlr, spi_transfer* xfer, device* tx_dev, device* rx_dev)
{
    if (xfer->tx_buf) {
        int ret = spi_map_buf_attrs(ctlr, tx_dev, &xfer->tx_sg, const_cast<void*>(xfer->tx_buf), xfer->len,
                                    DMADIR_TO_DEVICE, DMAATTR_SKIP_CPU_SYNC);
        if (ret)
            return ret;
    }
    if (xfer->rx_buf) {
        int ret = spi_map_buf_attrs(ctlr, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMADIR_FROM_DEVICE,
                                    DMAATTR_SKIP_CPU_SYNC);
        if (ret) {
            spi_unmap_buf_attrs(ctlr, tx_dev, &xfer->tx_sg, DMADIR_TO_DEVICE, DMAATTR_SKIP_CPU_SYNC);
            return ret;
        }
    }
    return 0;
}

// Unmaps the message's transfers that can_dma accepts, up to (not
// including) end; a null end unmaps them all.
void spi_unmap_xfers(spi_controller* ctlr, spi_message* msg, const spi_transfer* end, device* tx_dev,
                     device* rx_dev)
{
    for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&msg->transfers)) {
        if (&xfer == end)
            break;
        // can_dma has to give the same answer here as it did when mapping, since a transfer it now
        // refuses keeps its table and its mapping.
        if (!spi_xfer_maps(ctlr, msg->spi, &xfer))
            continue;
        spi_unmap_buf_attrs(ctlr, rx_dev, &xfer.rx_sg, DMADIR_FROM_DEVICE, DMAATTR_SKIP_CPU_SYNC);
        spi_unmap_buf_attrs(ctlr, tx_dev, &xfer.tx_sg, DMADIR_TO_DEVICE, DMAATTR_SKIP_CPU_SYNC);
    }
}

}  // namespace

int __spi_map_msg(spi_controller* ctlr, spi_message* msg)
{
    if (!ctlr->can_dma)
        return 0;
    device* tx_dev = ctlr->dma_map_dev ? ctlr->dma_map_dev : ctlr->dev.parent;
    device* rx_dev = tx_dev;
    bool mapped = false;
    for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&msg->transfers)) {
        if (!spi_xfer_maps(ctlr, msg->spi, &xfer))
            continue;
        // A transfer that fails here has already undone its own mappings, so the clean-up below
        // stops just before it.
        int ret = spi_map_xfer(ctlr, &xfer, tx_dev, rx_dev);
        if (ret) {
            // The message fails unmapped: nothing of it stays mapped.
            spi_unmap_xfers(ctlr, msg, &xfer, tx_dev, rx_dev);
            return ret;
        }
        mapped = true;
    }
    if (mapped) {
        // Recorded only once the whole message is mapped; syncing and unmapping must use the same
        // devices as mapping did.
        ctlr->cur_rx_dma_dev = rx_dev;
        ctlr->cur_tx_dma_dev = tx_dev;
        ctlr->cur_msg_mapped = true;
    }
    return 0;
}

void __spi_unmap_msg(spi_controller* ctlr, spi_message* msg)
{
    if (!ctlr->cur_msg_mapped || !ctlr->can_dma)
        return;
    // The transfers are found through can_dma and their tables, not their buffer pointers, so
    // finalisation may already have cleared the scratch buffers from them.
    spi_unmap_xfers(ctlr, msg, nullptr, ctlr->cur_tx_dma_dev, ctlr->cur_rx_dma_dev);
    ctlr->cur_msg_mapped = false;
}

void spi_dma_sync_for_device(spi_controller* ctlr, spi_transfer* xfer)
{
    if (!ctlr->cur_msg_mapped)
        return;
    // Each side is tested by itself, since a transfer may have only one buffer or not be mapped at
    // all in a message where others are.
    if (xfer->tx_sg.alloc_nents)
        dma_sync_sg_for_device(ctlr->cur_tx_dma_dev, xfer->tx_sg.sgl, int(xfer->tx_sg.alloc_nents), DMADIR_TO_DEVICE);
    if (xfer->rx_sg.alloc_nents)
        dma_sync_sg_for_device(ctlr->cur_rx_dma_dev, xfer->rx_sg.sgl, int(xfer->rx_sg.alloc_nents),
                               DMADIR_FROM_DEVICE);
}

void spi_dma_sync_for_cpu(spi_controller* ctlr, spi_transfer* xfer)
{
    if (!ctlr->cur_msg_mapped)
        return;
    // The receive side makes the data written by the device visible to the CPU; it has to be done
    // before anyone reads rx_buf.
    if (xfer->rx_sg.alloc_nents)
        dma_sync_sg_for_cpu(ctlr->cur_rx_dma_dev, xfer->rx_sg.sgl, int(xfer->rx_sg.alloc_nents), DMADIR_FROM_DEVICE);
    if (xfer->tx_sg.alloc_nents)
        dma_sync_sg_for_cpu(ctlr->cur_tx_dma_dev, xfer->tx_sg.sgl, int(xfer->tx_sg.alloc_nents), DMADIR_TO_DEVICE);
}

}  // namespace orvek
