// The SPI bus: controllers (bus masters, class "spi_master"), the devices on
// their chip selects (bus "spi"), the drivers that bind to those devices, and
// the messages that carry data on the bus.
//
// A controller driver allocates a controller with its private area behind it
// (spi_alloc_controller), fills in its limits and hooks and registers it; the
// core numbers the bus, starts its message queue and creates the devices its
// device-tree node describes. Clients build a message of transfers and run it
// with spi_sync (sleeps) or spi_async (completes through the message's
// callback). Everything here sleeps unless said otherwise.
#pragma once

#include <orvek/completion.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/kthread.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/scatterlist.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct gpio_desc;
struct software_node;
struct spi_controller;
struct spi_controller_mem_ops;
struct spi_controller_mem_caps;
struct spi_device;
struct spi_message;
struct spi_transfer;
struct timespec64;

// ---- Mode bits of a device (and of what a controller supports) ----
constexpr u32 SPI_CPHA = 0x1;
constexpr u32 SPI_CPOL = 0x2;
constexpr u32 SPI_MODE_0 = 0;
constexpr u32 SPI_MODE_1 = SPI_CPHA;
constexpr u32 SPI_MODE_2 = SPI_CPOL;
constexpr u32 SPI_MODE_3 = SPI_CPOL | SPI_CPHA;
constexpr u32 SPI_CS_HIGH = 0x4;
constexpr u32 SPI_LSB_FIRST = 0x8;
constexpr u32 SPI_3WIRE = 0x10;
constexpr u32 SPI_LOOP = 0x20;
constexpr u32 SPI_NO_CS = 0x40;
constexpr u32 SPI_READY = 0x80;
constexpr u32 SPI_TX_DUAL = 0x100;
constexpr u32 SPI_TX_QUAD = 0x200;
constexpr u32 SPI_RX_DUAL = 0x400;
constexpr u32 SPI_RX_QUAD = 0x800;
constexpr u32 SPI_CS_WORD = 0x1000;
constexpr u32 SPI_TX_OCTAL = 0x2000;
constexpr u32 SPI_RX_OCTAL = 0x4000;
constexpr u32 SPI_3WIRE_HIZ = 0x8000;
constexpr u32 SPI_NO_RX = 0x40000000;
constexpr u32 SPI_NO_TX = 0x80000000;

// ---- Controller flags ----
constexpr u16 SPI_CONTROLLER_HALF_DUPLEX = 0x1;
constexpr u16 SPI_CONTROLLER_NO_RX = 0x2;
constexpr u16 SPI_CONTROLLER_NO_TX = 0x4;
constexpr u16 SPI_CONTROLLER_MUST_RX = 0x8;
constexpr u16 SPI_CONTROLLER_MUST_TX = 0x10;
constexpr u16 SPI_CONTROLLER_GPIO_SS = 0x20;  // call set_cs even with a chip-select GPIO
constexpr u16 SPI_CONTROLLER_SUSPENDED = 0x40;

// ---- Delays ----
constexpr u8 SPI_DELAY_UNIT_USECS = 0;
constexpr u8 SPI_DELAY_UNIT_NSECS = 1;
constexpr u8 SPI_DELAY_UNIT_SCK = 2;  // clock cycles

struct spi_delay {
    u16 value;
    u8 unit;
};

// Lines a transfer uses.
constexpr unsigned SPI_NBITS_SINGLE = 1;
constexpr unsigned SPI_NBITS_DUAL = 2;
constexpr unsigned SPI_NBITS_QUAD = 4;
constexpr unsigned SPI_NBITS_OCTAL = 8;

// Driver-reported transfer error: a DMA transfer never started; the core
// retries it by programmed I/O.
constexpr u16 SPI_TRANS_FAIL_NO_START = 0x1;

constexpr unsigned SPI_STATISTICS_HISTO_SIZE = 17;

// Counters of one controller or one device. The sequence counter is odd
// while an update runs; readers retry until they see the same even value
// before and after.
struct spi_statistics {
    u32 syncp;
    u64 messages;
    u64 transfers;
    u64 errors;
    u64 timedout;
    u64 spi_sync;
    u64 spi_sync_immediate;
    u64 spi_async;
    u64 bytes;
    u64 bytes_rx;
    u64 bytes_tx;
    u64 transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
    u64 transfers_split_maxsize;
};

// A system timestamp pair taken around a transfer's word.
struct ptp_system_timestamp {
    struct {
        s64 tv_sec;
        long tv_nsec;
    } pre_ts, post_ts;
};

// One piece of a message, performed with the device's chip select asserted
// (unless cs_off).
struct spi_transfer {
    const void* tx_buf;
    void* rx_buf;
    unsigned len;
    u16 error;
    u32 tx_dma;
    u32 rx_dma;
    sg_table tx_sg;
    sg_table rx_sg;
    unsigned dummy_data : 1;
    unsigned cs_off : 1;
    unsigned cs_change : 1;
    unsigned tx_nbits : 4;
    unsigned rx_nbits : 4;
    unsigned timestamped : 1;
    u8 bits_per_word;
    spi_delay delay;
    spi_delay cs_change_delay;
    spi_delay word_delay;
    u32 speed_hz;
    u32 effective_speed_hz;
    unsigned ptp_sts_word_pre;
    unsigned ptp_sts_word_post;
    ptp_system_timestamp* ptp_sts;
    list_head transfer_list;
};

// One bus transaction. The caller owns it while the core holds it; complete
// runs once, when the message is finished (possibly in the pump thread or
// from a driver's interrupt).
struct spi_message {
    list_head transfers;
    spi_device* spi;
    unsigned is_dma_mapped : 1;
    bool prepared;
    int status;
    void (*complete)(void* context);
    void* context;
    unsigned frame_length;
    unsigned actual_length;
    list_head queue;
    void* state;
    list_head resources;
};

inline void spi_message_init_no_memset(spi_message* m)
{
    INIT_LIST_HEAD(&m->transfers);
    INIT_LIST_HEAD(&m->resources);
}
inline void spi_message_init(spi_message* m)
{
    *m = spi_message{};
    spi_message_init_no_memset(m);
}
inline void spi_message_add_tail(spi_transfer* t, spi_message* m) { list_add_tail(&t->transfer_list, &m->transfers); }
// A message of the n transfers in xfers, in order.
inline void spi_message_init_with_transfers(spi_message* m, spi_transfer* xfers, unsigned n)
{
    spi_message_init(m);
    for (unsigned i = 0; i < n; i++)
        spi_message_add_tail(&xfers[i], m);
}

// A resource attached to a message, released (last added first) when the
// message is finalised.
using spi_res_release_t = void (*)(spi_controller* ctlr, spi_message* msg, void* res);

struct spi_res {
    list_head entry;
    spi_res_release_t release;
    alignas(8) unsigned long long data[];
};

// The resource a split leaves: the transfers taken out and their copies.
struct spi_replaced_transfers {
    spi_res_release_t release;
    void* extradata;
    list_head replaced_transfers;
    list_head* replaced_after;
    size_t inserted;
    spi_transfer inserted_transfers[];
};

// One device on a chip select.
struct spi_device {
    device dev;
    spi_controller* controller;  // a reference is held
    u32 max_speed_hz;
    u8 chip_select;
    u8 bits_per_word;  // 0 becomes 8 at set-up
    bool rt;
    u32 mode;
    int irq;
    void* controller_state;  // the controller driver's, freed by its cleanup
    void* controller_data;
    char modalias[32];
    gpio_desc* cs_gpiod;
    spi_delay word_delay;
    spi_delay cs_setup;
    spi_delay cs_hold;
    spi_delay cs_inactive;
    spi_statistics* pcpu_statistics;
};

inline spi_device* to_spi_device(const device* dev) { return container_of(const_cast<device*>(dev), spi_device, dev); }
inline spi_device* spi_dev_get(spi_device* spi) { return spi && get_device(&spi->dev) ? spi : nullptr; }
inline void spi_dev_put(spi_device* spi)
{
    if (spi)
        put_device(&spi->dev);
}
inline void* spi_get_drvdata(const spi_device* spi) { return dev_get_drvdata(&spi->dev); }
inline void spi_set_drvdata(spi_device* spi, void* data) { dev_set_drvdata(&spi->dev, data); }
inline u8 spi_get_chipselect(const spi_device* spi, u8) { return spi->chip_select; }
inline gpio_desc* spi_get_csgpiod(const spi_device* spi, u8) { return spi->cs_gpiod; }

struct spi_device_id {
    char name[32];
    u32 driver_data;
};

struct spi_driver {
    const spi_device_id* id_table;
    int (*probe)(spi_device* spi);
    void (*remove)(spi_device* spi);
    void (*shutdown)(spi_device* spi);
    device_driver driver;
};

inline spi_driver* to_spi_driver(const device_driver* drv)
{
    return drv ? container_of(const_cast<device_driver*>(drv), spi_driver, driver) : nullptr;
}

// Input of spi_new_device.
struct spi_board_info {
    char modalias[32];
    const void* platform_data;
    const software_node* swnode;
    void* controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u32 mode;
};

// One bus master. Allocated with the driver's private area behind it
// (spi_controller_get_devdata). Locks: board_lock (global) guards `list` and
// bus numbers; queue_lock guards queue, running, busy, queue_empty and
// cur_msg selection, and is taken with interrupts off; io_mutex serialises
// set-up, message pumping and memory operations; add_lock serialises device
// creation; bus_lock_mutex is held across a synchronous message or by a
// client that locked the bus; bus_lock_spinlock orders asynchronous
// submissions against the setting of bus_lock_flag.
struct spi_controller {
    device dev;
    list_head list;
    s16 bus_num;
    u16 num_chipselect;
    u32 mode_bits;
    u32 buswidth_override_bits;
    u32 bits_per_word_mask;
    u32 min_speed_hz;
    u32 max_speed_hz;
    u16 flags;
    bool devm_allocated;
    bool slave;
    size_t (*max_transfer_size)(spi_device* spi);
    size_t (*max_message_size)(spi_device* spi);
    mutex io_mutex;
    mutex add_lock;
    spinlock_t bus_lock_spinlock;
    mutex bus_lock_mutex;
    bool bus_lock_flag;  // set under bus_lock_spinlock with bus_lock_mutex held; cleared under bus_lock_mutex
    int (*setup)(spi_device* spi);
    int (*set_cs_timing)(spi_device* spi);
    int (*transfer)(spi_device* spi, spi_message* mesg);
    void (*cleanup)(spi_device* spi);
    bool (*can_dma)(spi_controller* ctlr, spi_device* spi, spi_transfer* xfer);
    device* dma_map_dev;
    device* cur_rx_dma_dev;
    device* cur_tx_dma_dev;
    bool queued;
    kthread_worker* kworker;
    kthread_work pump_messages;
    spinlock_t queue_lock;
    list_head queue;
    spi_message* cur_msg;
    completion cur_msg_completion;
    bool cur_msg_incomplete;
    bool cur_msg_need_completion;
    bool busy;
    bool running;
    bool rt;
    bool auto_runtime_pm;
    bool cur_msg_mapped;
    s8 last_cs;
    bool last_cs_mode_high;
    bool fallback;
    completion xfer_completion;
    u32 max_dma_len;
    int (*prepare_transfer_hardware)(spi_controller* ctlr);
    int (*transfer_one_message)(spi_controller* ctlr, spi_message* mesg);
    int (*unprepare_transfer_hardware)(spi_controller* ctlr);
    int (*prepare_message)(spi_controller* ctlr, spi_message* message);
    int (*unprepare_message)(spi_controller* ctlr, spi_message* message);
    void (*set_cs)(spi_device* spi, bool enable);
    int (*transfer_one)(spi_controller* ctlr, spi_device* spi, spi_transfer* transfer);
    void (*handle_err)(spi_controller* ctlr, spi_message* message);
    const spi_controller_mem_ops* mem_ops;
    const spi_controller_mem_caps* mem_caps;
    gpio_desc** cs_gpiods;
    bool use_gpio_descriptors;
    s8 unused_native_cs;
    s8 max_native_cs;
    spi_statistics* pcpu_statistics;
    void* dma_tx;
    void* dma_rx;
    void* dummy_rx;
    void* dummy_tx;
    size_t dummy_rx_len;
    size_t dummy_tx_len;
    bool ptp_sts_supported;
    unsigned long irq_flags;
    bool queue_empty;
    bool must_async;
};

inline void* spi_controller_get_devdata(spi_controller* ctlr) { return dev_get_drvdata(&ctlr->dev); }
inline void spi_controller_set_devdata(spi_controller* ctlr, void* data) { dev_set_drvdata(&ctlr->dev, data); }
inline spi_controller* spi_controller_get(spi_controller* ctlr)
{
    return ctlr && get_device(&ctlr->dev) ? ctlr : nullptr;
}
inline void spi_controller_put(spi_controller* ctlr)
{
    if (ctlr)
        put_device(&ctlr->dev);
}
inline spi_controller* to_spi_controller(device* dev) { return container_of(dev, spi_controller, dev); }

// Bits n-1 set for word sizes n in [min, max].
constexpr u32 SPI_BPW_MASK(unsigned bits) { return 1u << (bits - 1); }
constexpr u32 SPI_BPW_RANGE_MASK(unsigned min, unsigned max)
{
    return (max >= 32 ? 0xffffffffu : ((1u << max) - 1)) & ~((1u << (min - 1)) - 1);
}

ORVEK_C_BEGIN
extern const bus_type spi_bus_type;
extern const device_class spi_master_class;

// ---- Controllers ----
// A zeroed controller with `size` private bytes behind the record; none
// without a parent. The caller holds the reference.
spi_controller* __spi_alloc_controller(device* host, unsigned size, bool slave);
// The same, the reference dropped when the parent unbinds.
spi_controller* __devm_spi_alloc_controller(device* host, unsigned size, bool slave);
// Numbers the bus, adds the controller, starts its queue and creates the
// devices of its device-tree node: 0 or -errno.
int spi_register_controller(spi_controller* ctlr);
int devm_spi_register_controller(device* dev, spi_controller* ctlr);
void spi_unregister_controller(spi_controller* ctlr);
int spi_controller_suspend(spi_controller* ctlr);
int spi_controller_resume(spi_controller* ctlr);

// ---- Devices ----
spi_device* spi_alloc_device(spi_controller* ctlr);
int spi_add_device(spi_device* spi);
spi_device* spi_new_device(spi_controller* ctlr, spi_board_info* chip);
// A second device on another chip select of spi's controller; the caller
// holds the controller's add_lock. The device or an error pointer.
spi_device* spi_new_ancillary_device(spi_device* spi, u8 chip_select);
void spi_unregister_device(spi_device* spi);
int spi_setup(spi_device* spi);

// ---- Drivers ----
int __spi_register_driver(module* owner, spi_driver* sdrv);
const spi_device_id* spi_get_device_id(const spi_device* sdev);
const void* spi_get_device_match_data(const spi_device* sdev);

// ---- Messages ----
int spi_sync(spi_device* spi, spi_message* message);
// For a caller holding the bus lock.
int spi_sync_locked(spi_device* spi, spi_message* message);
int spi_async(spi_device* spi, spi_message* message);
int spi_bus_lock(spi_controller* ctlr);
int spi_bus_unlock(spi_controller* ctlr);
int spi_write_then_read(spi_device* spi, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx);
// The driver reports the end of cur_msg (any context).
void spi_finalize_current_message(spi_controller* ctlr);
// The driver reports the end of the transfer transfer_one started.
void spi_finalize_current_transfer(spi_controller* ctlr);
spi_message* spi_get_next_queued_message(spi_controller* ctlr);
// Pumps the queue in the caller's thread (queued controllers only).
void spi_flush_queue(spi_controller* ctlr);
int spi_split_transfers_maxsize(spi_controller* ctlr, spi_message* msg, size_t maxsize, gfp_t gfp);
int spi_split_transfers_maxwords(spi_controller* ctlr, spi_message* msg, size_t maxwords, gfp_t gfp);
// The delay in nanoseconds, or -EINVAL.
int spi_delay_to_ns(spi_delay* delay, spi_transfer* xfer);
int spi_delay_exec(spi_delay* delay, spi_transfer* xfer);
void spi_transfer_cs_change_delay_exec(spi_message* msg, spi_transfer* xfer);
void spi_take_timestamp_pre(spi_controller* ctlr, spi_transfer* xfer, size_t progress, bool irqs_off);
void spi_take_timestamp_post(spi_controller* ctlr, spi_transfer* xfer, size_t progress, bool irqs_off);
void spi_set_cs(spi_device* spi, bool enable, bool force);
ORVEK_C_END

inline spi_controller* spi_alloc_master(device* host, unsigned size) { return __spi_alloc_controller(host, size, false); }
inline spi_controller* devm_spi_alloc_master(device* host, unsigned size)
{
    return __devm_spi_alloc_controller(host, size, false);
}
inline int spi_register_driver(spi_driver* sdrv) { return __spi_register_driver(nullptr, sdrv); }
inline void spi_unregister_driver(spi_driver* sdrv)
{
    if (sdrv)
        driver_unregister(&sdrv->driver);
}

// The largest transfer and message a device's controller takes.
inline size_t spi_max_message_size(spi_device* spi)
{
    spi_controller* ctlr = spi->controller;
    return ctlr->max_message_size ? ctlr->max_message_size(spi) : size_t(-1);
}
inline size_t spi_max_transfer_size(spi_device* spi)
{
    spi_controller* ctlr = spi->controller;
    size_t tr_max = ctlr->max_transfer_size ? ctlr->max_transfer_size(spi) : size_t(-1);
    size_t msg_max = spi_max_message_size(spi);
    return tr_max < msg_max ? tr_max : msg_max;
}

inline int spi_write(spi_device* spi, const void* buf, unsigned len)
{
    spi_transfer t{};
    t.tx_buf = buf;
    t.len = len;
    spi_message m;
    spi_message_init_with_transfers(&m, &t, 1);
    return spi_sync(spi, &m);
}
inline int spi_read(spi_device* spi, void* buf, unsigned len)
{
    spi_transfer t{};
    t.rx_buf = buf;
    t.len = len;
    spi_message m;
    spi_message_init_with_transfers(&m, &t, 1);
    return spi_sync(spi, &m);
}

}  // namespace orvek
