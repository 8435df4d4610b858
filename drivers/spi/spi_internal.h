// What the SPI core's files share: the global lock, statistics updates, the
// queue control the object model calls, and device set-up.
#pragma once

#include <orvek/dma_mapping.h>
#include <orvek/spi/spi.h>

namespace orvek {

// Guards the controller list, the board-information list and the bus-number
// allocator.
extern mutex board_lock;

// The 32-byte DMA-safe scratch buffer of spi_write_then_read and its lock.
constexpr size_t SPI_BUFSIZ = 32;
extern u8* spi_scratch_buf;
extern mutex spi_scratch_lock;

// Adds delta to one counter inside the sequence counter.
inline void spi_stats_add(spi_statistics* s, u64 spi_statistics::*field, u64 delta)
{
    if (!s)
        return;
    s->syncp++;
    s->*field += delta;
    s->syncp++;
}
inline void spi_stats_inc(spi_statistics* s, u64 spi_statistics::*field) { spi_stats_add(s, field, 1); }
// The same for the controller's and the device's counters.
inline void spi_stats_inc_both(spi_controller* ctlr, spi_device* spi, u64 spi_statistics::*field)
{
    spi_stats_inc(ctlr->pcpu_statistics, field);
    spi_stats_inc(spi->pcpu_statistics, field);
}
// The counters of one transfer.
void spi_statistics_add_transfer_stats(spi_statistics* stats, spi_transfer* xfer, spi_controller* ctlr);
// One counter read consistently (retried while an update runs).
u64 spi_stats_read(const spi_statistics* s, u64 spi_statistics::*field);
u64 spi_stats_read_histo(const spi_statistics* s, unsigned bucket);

// The sysfs groups of devices and controllers.
extern const attribute_group* spi_dev_groups[];
extern const attribute_group* spi_master_groups[];

// Queue control of a registered controller.
int spi_controller_initialize_queue(spi_controller* ctlr);
int spi_start_queue(spi_controller* ctlr);
int spi_stop_queue(spi_controller* ctlr);
int spi_destroy_queue(spi_controller* ctlr);
// The core's transfer hook of queued controllers.
int spi_queued_transfer(spi_device* spi, spi_message* msg);
// The generic transfer_one_message of controllers with a transfer_one hook.
int spi_transfer_one_message(spi_controller* ctlr, spi_message* msg);
// Sets the pump thread's scheduling to real time.
void spi_set_thread_rt(spi_controller* ctlr);

// A scatter table for buf mapped to dev: segments of at most the device's
// DMA segment size (and the controller's max_dma_len in the direct map, a
// page in the vmalloc area). 0, -EINVAL for a buffer in neither, -ENOMEM.
int spi_map_buf_attrs(spi_controller* ctlr, device* dev, sg_table* sgt, void* buf, size_t len,
                      dma_data_direction dir, unsigned long attrs);
void spi_unmap_buf_attrs(spi_controller* ctlr, device* dev, sg_table* sgt, dma_data_direction dir,
                         unsigned long attrs);
// The same without attributes.
int spi_map_buf(spi_controller* ctlr, device* dev, sg_table* sgt, void* buf, size_t len, dma_data_direction dir);
void spi_unmap_buf(spi_controller* ctlr, device* dev, sg_table* sgt, dma_data_direction dir);
// Maps (unmaps) every transfer the controller's can_dma accepts.
int __spi_map_msg(spi_controller* ctlr, spi_message* msg);
void __spi_unmap_msg(spi_controller* ctlr, spi_message* msg);
void spi_dma_sync_for_device(spi_controller* ctlr, spi_transfer* xfer);
void spi_dma_sync_for_cpu(spi_controller* ctlr, spi_transfer* xfer);

// Validates and applies a device's mode, word size and clock; initial is set
// while the device is being added.
int __spi_setup(spi_device* spi, bool initial);

// The bytes a word of bits_per_word bits takes in a transfer's buffer.
inline unsigned spi_word_bytes(unsigned bits_per_word)
{
    if (bits_per_word <= 8)
        return 1;
    if (bits_per_word <= 16)
        return 2;
    return 4;
}

}  // namespace orvek
