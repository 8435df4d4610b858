// SPI memory operations: one record for the command sequences of serial
// flash chips (opcode, address, dummy cycles, data, each on 1 to 8 lines),
// run through a controller's memory hooks or as an ordinary SPI message, with
// size adjustment, direct mappings and status polling, and the driver type
// of memory devices. Everything here sleeps.
#pragma once

#include <orvek/spi/spi.h>

namespace orvek {

enum spi_mem_data_dir : u8 {
    SPI_MEM_NO_DATA = 0,
    SPI_MEM_DATA_IN = 1,
    SPI_MEM_DATA_OUT = 2,
};

struct spi_mem_op {
    struct {
        u8 nbytes;
        u8 buswidth;
        u8 dtr : 1;
        u16 opcode;
    } cmd;
    struct {
        u8 nbytes;
        u8 buswidth;
        u8 dtr : 1;
        u64 val;
    } addr;
    struct {
        u8 nbytes;
        u8 buswidth;
        u8 dtr : 1;
    } dummy;
    struct {
        u8 buswidth;
        u8 dtr : 1;
        u8 ecc : 1;
        u8 swap16 : 1;
        spi_mem_data_dir dir;
        unsigned nbytes;
        union {
            void* in;
            const void* out;
        } buf;
    } data;
    u32 max_freq;
};

struct spi_mem {
    spi_device* spi;
    void* drvpriv;
    const char* name;
};

struct spi_mem_dirmap_info {
    spi_mem_op op_tmpl;
    u64 offset;
    u64 length;
};

struct spi_mem_dirmap_desc {
    spi_mem* mem;
    spi_mem_dirmap_info info;
    bool nodirmap;
    void* priv;
};

struct spi_controller_mem_ops {
    int (*adjust_op_size)(spi_mem* mem, spi_mem_op* op);
    bool (*supports_op)(spi_mem* mem, const spi_mem_op* op);
    int (*exec_op)(spi_mem* mem, const spi_mem_op* op);
    const char* (*get_name)(spi_mem* mem);
    int (*dirmap_create)(spi_mem_dirmap_desc* desc);
    void (*dirmap_destroy)(spi_mem_dirmap_desc* desc);
    ssize_t (*dirmap_read)(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf);
    ssize_t (*dirmap_write)(spi_mem_dirmap_desc* desc, u64 offs, size_t len, const void* buf);
    int (*poll_status)(spi_mem* mem, const spi_mem_op* op, u16 mask, u16 match, unsigned long initial_delay_us,
                       unsigned long polling_rate_us, unsigned long timeout_ms);
};

struct spi_controller_mem_caps {
    bool dtr;
    bool ecc;
    bool swap16;
    bool per_op_freq;
};

struct spi_mem_driver {
    spi_driver spidrv;
    int (*probe)(spi_mem* mem);
    int (*remove)(spi_mem* mem);
    void (*shutdown)(spi_mem* mem);
};

inline void spi_mem_set_drvdata(spi_mem* mem, void* data) { mem->drvpriv = data; }
inline void* spi_mem_get_drvdata(spi_mem* mem) { return mem->drvpriv; }

ORVEK_C_BEGIN
int spi_mem_driver_register_with_owner(spi_mem_driver* drv, module* owner);
void spi_mem_driver_unregister(spi_mem_driver* drv);
const char* spi_mem_get_name(spi_mem* mem);
// max_freq 0 or above the device's clock becomes the device's clock.
void spi_mem_adjust_op_freq(spi_mem* mem, spi_mem_op* op);
bool spi_mem_supports_op(spi_mem* mem, const spi_mem_op* op);
bool spi_mem_default_supports_op(spi_mem* mem, const spi_mem_op* op);
// May lower data.nbytes to what the controller takes: 0 or -EINVAL.
int spi_mem_adjust_op_size(spi_mem* mem, spi_mem_op* op);
int spi_mem_exec_op(spi_mem* mem, spi_mem_op* op);
spi_mem_dirmap_desc* spi_mem_dirmap_create(spi_mem* mem, const spi_mem_dirmap_info* info);
void spi_mem_dirmap_destroy(spi_mem_dirmap_desc* desc);
spi_mem_dirmap_desc* devm_spi_mem_dirmap_create(device* dev, spi_mem* mem, const spi_mem_dirmap_info* info);
void devm_spi_mem_dirmap_destroy(device* dev, spi_mem_dirmap_desc* desc);
// Bytes done (possibly fewer than asked) or -errno.
ssize_t spi_mem_dirmap_read(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf);
ssize_t spi_mem_dirmap_write(spi_mem_dirmap_desc* desc, u64 offs, size_t len, const void* buf);
// Runs op until (status & mask) == match: 0, -ETIMEDOUT or the error.
int spi_mem_poll_status(spi_mem* mem, const spi_mem_op* op, u16 mask, u16 match, unsigned long initial_delay_us,
                        unsigned long polling_delay_us, u16 timeout_ms);
int spi_controller_dma_map_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_table* sg);
void spi_controller_dma_unmap_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_table* sg);
ORVEK_C_END

inline int spi_mem_driver_register(spi_mem_driver* drv) { return spi_mem_driver_register_with_owner(drv, nullptr); }

}  // namespace orvek
