// The I2C bus: adapters (bus masters) with their algorithms, the clients
// (devices) on them, and the transfers that move data over a bus, either as
// raw message sequences or as SMBus transactions. An adapter without a
// native SMBus implementation gets every SMBus transaction built from one or
// two I2C messages, with optional packet error checking (PEC).
#pragma once

#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/device.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rtmutex.h>
#include <orvek/types.h>

namespace orvek {

struct i2c_adapter;
struct i2c_client;
struct of_device_id;
struct gpio_desc;
struct irq_domain;
struct module;
struct dentry;
struct device_node;
struct fwnode_handle;
struct resource;
struct software_node;

// ---- Messages ----
constexpr u16 I2C_M_RD = 0x0001;
constexpr u16 I2C_M_TEN = 0x0010;
constexpr u16 I2C_M_DMA_SAFE = 0x0200;
constexpr u16 I2C_M_RECV_LEN = 0x0400;

struct i2c_msg {
    u16 addr;
    u16 flags;
    u16 len;
    u8* buf;
};

// ---- Client flags ----
constexpr u16 I2C_CLIENT_PEC = 0x0004;
constexpr u16 I2C_CLIENT_TEN = 0x0010;
constexpr u16 I2C_CLIENT_SLAVE = 0x0020;
constexpr u16 I2C_CLIENT_HOST_NOTIFY = 0x0040;
constexpr u16 I2C_CLIENT_WAKE = 0x0080;
constexpr u16 I2C_CLIENT_SCCB = 0x9000;

// ---- Adapter functionality ----
constexpr u32 I2C_FUNC_I2C = 0x00000001;
constexpr u32 I2C_FUNC_SMBUS_PEC = 0x00000008;
constexpr u32 I2C_FUNC_SMBUS_BLOCK_PROC_CALL = 0x00008000;
constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x00010000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x00020000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000;
constexpr u32 I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000;
constexpr u32 I2C_FUNC_SMBUS_PROC_CALL = 0x00800000;
constexpr u32 I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BLOCK_DATA = 0x02000000;
constexpr u32 I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000;
constexpr u32 I2C_FUNC_SMBUS_HOST_NOTIFY = 0x10000000;

// ---- SMBus transactions ----
constexpr char I2C_SMBUS_WRITE = 0;
constexpr char I2C_SMBUS_READ = 1;

constexpr int I2C_SMBUS_QUICK = 0;
constexpr int I2C_SMBUS_BYTE = 1;
constexpr int I2C_SMBUS_BYTE_DATA = 2;
constexpr int I2C_SMBUS_WORD_DATA = 3;
constexpr int I2C_SMBUS_PROC_CALL = 4;
constexpr int I2C_SMBUS_BLOCK_DATA = 5;
constexpr int I2C_SMBUS_I2C_BLOCK_BROKEN = 6;
constexpr int I2C_SMBUS_BLOCK_PROC_CALL = 7;
constexpr int I2C_SMBUS_I2C_BLOCK_DATA = 8;

constexpr int I2C_SMBUS_BLOCK_MAX = 32;

// Byte 0 of block is the length, bytes 1..32 the data; one more byte leaves
// room for a returned length.
union i2c_smbus_data {
    u8 byte;
    u16 word;
    u8 block[I2C_SMBUS_BLOCK_MAX + 2];
};

// ---- Adapter limits checked before each transfer ----
constexpr u32 I2C_AQ_COMB = 0x01;
constexpr u32 I2C_AQ_COMB_WRITE_FIRST = 0x02;
constexpr u32 I2C_AQ_COMB_READ_SECOND = 0x04;
constexpr u32 I2C_AQ_COMB_SAME_ADDR = 0x08;
constexpr u32 I2C_AQ_NO_ZERO_LEN_READ = 0x20;
constexpr u32 I2C_AQ_NO_ZERO_LEN_WRITE = 0x40;

struct i2c_adapter_quirks {
    u64 flags;
    int max_num_msgs;  // 0: unlimited
    u16 max_write_len;
    u16 max_read_len;
    u16 max_comb_1st_msg_len;
    u16 max_comb_2nd_msg_len;
};

struct i2c_algorithm {
    int (*master_xfer)(i2c_adapter* adap, i2c_msg* msgs, int num);
    int (*master_xfer_atomic)(i2c_adapter* adap, i2c_msg* msgs, int num);
    int (*smbus_xfer)(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command,
                      int size, i2c_smbus_data* data);
    int (*smbus_xfer_atomic)(i2c_adapter* adap, u16 addr, unsigned short flags, char read_write,
                             u8 command, int size, i2c_smbus_data* data);
    u32 (*functionality)(i2c_adapter* adap);
};

// Lock flags: the transfers lock the bus for one segment.
constexpr unsigned I2C_LOCK_ROOT_ADAPTER = 1;
constexpr unsigned I2C_LOCK_SEGMENT = 2;

struct i2c_lock_operations {
    void (*lock_bus)(i2c_adapter* adap, unsigned flags);
    int (*trylock_bus)(i2c_adapter* adap, unsigned flags);
    void (*unlock_bus)(i2c_adapter* adap, unsigned flags);
};

struct i2c_bus_recovery_info {
    int (*recover_bus)(i2c_adapter* adap);
    int (*get_scl)(i2c_adapter* adap);
    void (*set_scl)(i2c_adapter* adap, int val);
    int (*get_sda)(i2c_adapter* adap);
    void (*set_sda)(i2c_adapter* adap, int val);
    int (*get_bus_free)(i2c_adapter* adap);
    void (*prepare_recovery)(i2c_adapter* adap);
    void (*unprepare_recovery)(i2c_adapter* adap);
    gpio_desc* scl_gpiod;
    gpio_desc* sda_gpiod;
    // Pin-control state handles: never filled by this build itself.
    void* pinctrl;
    void* pins_default;
    void* pins_gpio;
};

// Locked-flags bits of an adapter.
constexpr unsigned I2C_ALF_IS_SUSPENDED = 0;
constexpr unsigned I2C_ALF_SUSPEND_REPORTED = 1;

constexpr unsigned I2C_CLASS_DEPRECATED = 0x100;
constexpr int I2C_ADAP_NAME_SIZE = 48;
constexpr int I2C_NAME_SIZE = 20;
constexpr int I2C_ADDR_7BITS_COUNT = 128;
constexpr int I2C_MAX_ADAPTER_DEPTH = 8;

struct i2c_adapter {
    module* owner;
    unsigned int class_;
    const i2c_algorithm* algo;
    void* algo_data;
    const i2c_lock_operations* lock_ops;
    rt_mutex bus_lock;  // the bus itself: held for a transfer (the default lock_ops)
    rt_mutex mux_lock;  // initialised only: no multiplexer core here takes it
    int timeout;  // ticks
    int retries;
    device dev;
    unsigned long locked_flags;  // I2C_ALF_* bits, changed atomically
    int nr;
    char name[I2C_ADAP_NAME_SIZE];
    completion dev_released;
    struct mutex userspace_clients_lock;  // guards userspace_clients
    list_head userspace_clients;          // the clients made through sysfs; under userspace_clients_lock
    i2c_bus_recovery_info* bus_recovery_info;
    const i2c_adapter_quirks* quirks;
    irq_domain* host_notify_domain;
    dentry* debugfs;
    // The addresses being instantiated, changed with atomic bit operations.
    unsigned long addrs_in_instantiation[I2C_ADDR_7BITS_COUNT / (8 * sizeof(unsigned long))];
};

struct i2c_client {
    unsigned short flags;
    u16 addr;
    char name[I2C_NAME_SIZE];
    i2c_adapter* adapter;
    device dev;
    int init_irq;
    int irq;
    list_head detected;
    void* devres_group_id;
};

// A driver's id table entry; a table ends with an entry whose name is empty.
struct i2c_device_id {
    char name[I2C_NAME_SIZE];
    unsigned long driver_data;
};

// The SMBus device ID of a client: 12-bit manufacturer, 9-bit part, 3-bit
// die revision.
struct i2c_device_identity {
    u16 manufacturer_id;
    u16 part_id;
    u8 die_revision;
};

// Address widening for busy checks and device names.
constexpr u16 I2C_ADDR_OFFSET_TEN_BIT = 0xa000;
constexpr u16 I2C_ADDR_OFFSET_SLAVE = 0x1000;
// The reserved address that answers SMBus device ID reads.
constexpr u16 I2C_ADDR_DEVICE_ID = 0x7c;
// The end mark of an address list.
constexpr u16 I2C_CLIENT_END = 0xfffe;

struct i2c_board_info {
    char type[I2C_NAME_SIZE];
    unsigned short flags;
    unsigned short addr;
    const char* dev_name;
    void* platform_data;
    device_node* of_node;
    fwnode_handle* fwnode;
    const software_node* swnode;
    const resource* resources;
    unsigned num_resources;
    int irq;
};

struct i2c_driver {
    unsigned int class_;
    int (*probe)(i2c_client* client);
    void (*remove)(i2c_client* client);
    void (*shutdown)(i2c_client* client);
    void (*alert)(i2c_client* client, int protocol, unsigned int data);
    int (*command)(i2c_client* client, unsigned int cmd, void* arg);
    device_driver driver;
    const i2c_device_id* id_table;
    int (*detect)(i2c_client* client, i2c_board_info* info);
    const unsigned short* address_list;
    list_head clients;
};

extern const bus_type i2c_bus_type;
extern const device_type i2c_client_type;

inline i2c_client* to_i2c_client(device* dev) { return container_of(dev, i2c_client, dev); }
inline i2c_adapter* to_i2c_adapter(device* dev) { return container_of(dev, i2c_adapter, dev); }
inline i2c_driver* to_i2c_driver(device_driver* drv) { return container_of(drv, i2c_driver, driver); }

// Bus timings read from the firmware node (nanoseconds, frequencies in Hz).
struct i2c_timings {
    u32 bus_freq_hz;
    u32 scl_rise_ns;
    u32 scl_fall_ns;
    u32 scl_int_delay_ns;
    u32 sda_fall_ns;
    u32 sda_hold_ns;
    u32 digital_filter_width_ns;
    u32 analog_filter_cutoff_freq_hz;
};

// ---- Core ----
ORVEK_C_BEGIN
void i2c_parse_fw_timings(device* dev, i2c_timings* t, bool use_defaults);
// Describes clients of a bus numbered below the first dynamic number, before
// its adapter registers; the table is copied.
int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned len);
int i2c_add_adapter(i2c_adapter* adap);
int i2c_add_numbered_adapter(i2c_adapter* adap);
void i2c_del_adapter(i2c_adapter* adap);
i2c_adapter* i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter* adap);
i2c_adapter* i2c_verify_adapter(device* dev);
i2c_client* i2c_verify_client(device* dev);
i2c_client* i2c_new_client_device(i2c_adapter* adap, const i2c_board_info* info);
i2c_client* i2c_new_dummy_device(i2c_adapter* adapter, u16 address);
void i2c_unregister_device(i2c_client* client);
// Unregistered again when dev unbinds.
i2c_client* devm_i2c_new_dummy_device(device* dev, i2c_adapter* adapter, u16 address);
int devm_i2c_add_adapter(device* dev, i2c_adapter* adapter);
// A dummy client at the address the client's node gives for name in
// "reg-names"/"reg", else at default_addr.
i2c_client* i2c_new_ancillary_device(i2c_client* client, const char* name, u16 default_addr);
// The "smbus_alert" client at 0x0c, with setup as its platform data.
i2c_client* i2c_new_smbus_alert_device(i2c_adapter* adapter, void* setup);
// Raises the host-notify interrupt of `addr` on the adapter: 0, -EINVAL
// without an adapter, -ENXIO when no client's interrupt is mapped there.
int i2c_handle_smbus_host_notify(i2c_adapter* adap, unsigned short addr);
// The first address of the list (ending with I2C_CLIENT_END) that answers
// the probe (default: the core's own) gets the client; -ENODEV for none.
i2c_client* i2c_new_scanned_device(i2c_adapter* adap, const i2c_board_info* info, const unsigned short* addr_list,
                                   int (*probe)(i2c_adapter* adap, unsigned short addr));
i2c_adapter* i2c_find_adapter_by_fwnode(fwnode_handle* fwnode);
i2c_adapter* i2c_get_adapter_by_fwnode(fwnode_handle* fwnode);
int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data));
void i2c_clients_command(i2c_adapter* adap, unsigned int cmd, void* arg);
const i2c_device_id* i2c_client_get_device_id(const i2c_client* client);
const void* i2c_get_match_data(const i2c_client* client);
int i2c_register_driver(module* owner, i2c_driver* driver);
void i2c_del_driver(i2c_driver* driver);
int of_i2c_get_board_info(device* dev, device_node* node, i2c_board_info* info);
const i2c_device_id* i2c_match_id(const i2c_device_id* id, const i2c_client* client);
const of_device_id* i2c_of_match_device(const of_device_id* matches, i2c_client* client);
int i2c_get_device_id(const i2c_client* client, i2c_device_identity* id);
int i2c_probe_func_quick_read(i2c_adapter* adap, unsigned short addr);
// 0, or -EINVAL when the address does not fit its width (7-bit 0x01..0x7f,
// ten-bit 0x000..0x3ff).
int i2c_check_addr_validity(unsigned int addr, unsigned short flags);
// 0, or -EINVAL outside the range that may be probed (0x08..0x77).
int i2c_check_7bit_addr_validity_strict(unsigned short addr);
// The address widened by the ten-bit and slave marks.
u16 i2c_encode_flags_to_addr(const i2c_client* client);
const char* i2c_freq_mode_string(u32 bus_freq_hz);
int i2c_adapter_depth(i2c_adapter* adapter);
int i2c_recover_bus(i2c_adapter* adap);
int i2c_generic_scl_recovery(i2c_adapter* adap);

// ---- Transfers ----
int i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num);
int __i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num);
int i2c_transfer_buffer_flags(const i2c_client* client, char* buf, int count, u16 flags);
u8* i2c_get_dma_safe_msg_buf(i2c_msg* msg, unsigned int threshold);
void i2c_put_dma_safe_msg_buf(u8* buf, i2c_msg* msg, bool xferred);

// ---- SMBus ----
u8 i2c_smbus_pec(u8 crc, const u8* p, size_t count);
s32 i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                   int protocol, i2c_smbus_data* data);
s32 __i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                     int protocol, i2c_smbus_data* data);
s32 i2c_smbus_read_byte(const i2c_client* client);
s32 i2c_smbus_write_byte(const i2c_client* client, u8 value);
s32 i2c_smbus_read_byte_data(const i2c_client* client, u8 command);
s32 i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const i2c_client* client, u8 command);
s32 i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values);
s32 i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values);
s32 i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values);
s32 i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length, const u8* values);
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client* client, u8 command, u8 length,
                                              u8* values);
ORVEK_C_END

inline u32 i2c_get_functionality(i2c_adapter* adap) { return adap->algo->functionality(adap); }
inline bool i2c_check_functionality(i2c_adapter* adap, u32 func)
{
    return (func & i2c_get_functionality(adap)) == func;
}
inline void i2c_lock_bus(i2c_adapter* adap, unsigned flags) { adap->lock_ops->lock_bus(adap, flags); }
inline int i2c_trylock_bus(i2c_adapter* adap, unsigned flags) { return adap->lock_ops->trylock_bus(adap, flags); }
inline void i2c_unlock_bus(i2c_adapter* adap, unsigned flags) { adap->lock_ops->unlock_bus(adap, flags); }
inline u8 i2c_8bit_addr_from_msg(const i2c_msg* msg) { return u8((msg->addr << 1) | (msg->flags & I2C_M_RD)); }
inline int i2c_master_send(const i2c_client* client, const char* buf, int count)
{
    return i2c_transfer_buffer_flags(client, const_cast<char*>(buf), count, 0);
}
inline int i2c_master_recv(const i2c_client* client, char* buf, int count)
{
    return i2c_transfer_buffer_flags(client, buf, count, I2C_M_RD);
}

}  // namespace orvek
