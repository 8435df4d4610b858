// Memory-error reporting: memory controllers described as layers of DIMM
// positions, with their counters, log messages and the sysfs tree under
// /sys/devices/system/edac/mc; the "edac" system bus, the "edac-poller"
// work queue and the "edac_core" parameters every error source shares.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

// Operating states of a controller, device or PCI source.
constexpr int OP_ALLOC = 0x100;
constexpr int OP_RUNNING_POLL = 0x201;
constexpr int OP_RUNNING_INTERRUPT = 0x202;
constexpr int OP_RUNNING_POLL_INTR = 0x203;
constexpr int OP_OFFLINE = 0x300;

// The module-wide operating state ("mpc85xx_edac_mod.edac_op_state"):
// -1 not set, 0 polled, 2 interrupt-driven.
constexpr int EDAC_OPSTATE_INVAL = -1;
constexpr int EDAC_OPSTATE_POLL = 0;
constexpr int EDAC_OPSTATE_INT = 2;
extern int edac_op_state;

enum edac_layer_type : int {
    EDAC_MC_LAYER_BRANCH = 0,
    EDAC_MC_LAYER_CHANNEL = 1,
    EDAC_MC_LAYER_SLOT = 2,
    EDAC_MC_LAYER_CHIP_SELECT = 3,
    EDAC_MC_LAYER_ALL_MEM = 4,
};
constexpr unsigned EDAC_MAX_LAYERS = 3;

// Memory types (index into the "mem_type" texts; capability bit 1 << n).
enum mem_type : int {
    MEM_EMPTY = 0, MEM_RESERVED, MEM_UNKNOWN, MEM_FPM, MEM_EDO, MEM_BEDO, MEM_SDR, MEM_RDR,
    MEM_DDR, MEM_RDDR, MEM_RMBS, MEM_DDR2, MEM_FB_DDR2, MEM_RDDR2, MEM_XDR, MEM_DDR3, MEM_RDDR3,
    MEM_LRDDR3, MEM_LPDDR3, MEM_DDR4, MEM_RDDR4, MEM_LRDDR4, MEM_LPDDR4, MEM_DDR5, MEM_RDDR5,
    MEM_LRDDR5, MEM_NVDIMM, MEM_WIO2, MEM_HBM2,
};
// Device widths.
enum dev_type : int { DEV_UNKNOWN = 0, DEV_X1, DEV_X2, DEV_X4, DEV_X8, DEV_X16, DEV_X32, DEV_X64 };
// Correction modes (capability bit 1 << n).
enum edac_type : int {
    EDAC_UNKNOWN = 0, EDAC_NONE, EDAC_RESERVED, EDAC_PARITY, EDAC_EC, EDAC_SECDED, EDAC_S2ECD2ED,
    EDAC_S4ECD4ED, EDAC_S8ECD8ED, EDAC_S16ECD16ED,
};
constexpr u32 EDAC_FLAG_NONE = 1u << EDAC_NONE;
constexpr u32 EDAC_FLAG_SECDED = 1u << EDAC_SECDED;

// Scrub modes; SCRUB_SW_SRC has the core re-write each corrected word.
constexpr int SCRUB_NONE = 0;
constexpr int SCRUB_SW_SRC = 3;

enum hw_event_mc_err_type : int {
    HW_EVENT_ERR_CORRECTED = 0,
    HW_EVENT_ERR_UNCORRECTED = 1,
    HW_EVENT_ERR_DEFERRED = 2,
    HW_EVENT_ERR_FATAL = 3,
    HW_EVENT_ERR_INFO = 4,
};

struct edac_mc_layer {
    edac_layer_type type;
    unsigned size;
    bool is_virt_csrow;
};

constexpr size_t EDAC_DIMM_LABEL_LEN = 32;
constexpr unsigned EDAC_MAX_LABELS = 8;
constexpr size_t EDAC_LABEL_LEN = 296;
constexpr size_t EDAC_LOCATION_LEN = 256;

struct mem_ctl_info;
struct csrow_info;

struct dimm_info {
    device dev;
    char label[EDAC_DIMM_LABEL_LEN];
    unsigned location[EDAC_MAX_LAYERS];
    mem_ctl_info* mci;
    unsigned idx;
    u32 grain;
    mem_type mtype;
    dev_type dtype;
    edac_type edac_mode;
    u32 nr_pages;
    unsigned csrow, cschannel;
    u32 ce_count, ue_count;
};

struct rank_info {
    int chan_idx;
    csrow_info* csrow;
    dimm_info* dimm;
    u32 ce_count;
};

struct csrow_info {
    device dev;
    unsigned long first_page, last_page, page_mask;
    int csrow_idx;
    u32 ue_count, ce_count;
    mem_ctl_info* mci;
    u32 nr_channels;
    rank_info** channels;
};

// The descriptor of one report, reused for every report of its controller.
struct edac_raw_error_desc {
    char location[EDAC_LOCATION_LEN];
    char label[EDAC_LABEL_LEN];
    long grain;
    u16 error_count;
    hw_event_mc_err_type type;
    int top_layer, mid_layer, low_layer;
    unsigned long page_frame_number, offset_in_page, syndrome;
    const char* msg;
    const char* other_detail;
};

struct mem_ctl_info {
    device dev;
    const bus_type* bus;
    list_head link;  // in the controller list, under the controller mutex
    unsigned mc_idx;
    unsigned n_layers;
    edac_mc_layer* layers;
    bool csbased;
    unsigned tot_dimms, nr_csrows, num_cschannel;
    csrow_info** csrows;
    dimm_info** dimms;
    device* pdev;
    unsigned long mtype_cap;
    unsigned long edac_ctl_cap;
    unsigned long edac_cap;
    unsigned long scrub_cap;
    int scrub_mode;
    void (*edac_check)(mem_ctl_info* mci);
    unsigned long (*ctl_page_to_phys)(mem_ctl_info* mci, unsigned long page);
    int (*set_sdram_scrub_rate)(mem_ctl_info* mci, u32 bw);
    int (*get_sdram_scrub_rate)(mem_ctl_info* mci);
    const char* mod_name;
    const char* ctl_name;
    const char* dev_name;
    void* pvt_info;
    unsigned long start_time;
    u32 ce_noinfo_count, ue_noinfo_count;
    u32 ue_mc, ce_mc;
    int op_state;
    delayed_work work;
    edac_raw_error_desc error_desc;
};


// ---- EDAC devices: hardware blocks with their own error counters ----------
//
// A device holds instances, each holding blocks (the CPU's L2 cache is
// instance cpu0 with block L2); its files live under
// /sys/devices/system/edac/<device name>.

struct edac_device_ctl_info;
struct edac_device_instance;

constexpr size_t EDAC_DEVICE_NAME_LEN = 31;

// A controller file of the driver's: the array ends with an empty name.
struct edac_dev_sysfs_attribute {
    attribute attr;
    ssize_t (*show)(edac_device_ctl_info* ctl, char* buf);
    ssize_t (*store)(edac_device_ctl_info* ctl, const char* buf, size_t count);
};

// A block file: each block gets its own copy of the driver's template.
struct edac_dev_sysfs_block_attribute {
    attribute attr;
    ssize_t (*show)(kobject* kobj, attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
    void* value;
};

struct edac_device_block {
    edac_device_instance* instance;
    char name[EDAC_DEVICE_NAME_LEN + 1];
    u32 ce_count, ue_count;
    int nr_attribs;
    edac_dev_sysfs_block_attribute* block_attributes;
    kobject kobj;
};

struct edac_device_instance {
    edac_device_ctl_info* ctl;
    char name[EDAC_DEVICE_NAME_LEN + 4];
    u32 ce_count, ue_count;
    u32 nr_blocks;
    edac_device_block* blocks;
    kobject kobj;
};

struct edac_device_ctl_info {
    list_head link;  // in the device list, under the device mutex
    int dev_idx;
    u32 log_ue, log_ce, panic_on_ue;
    unsigned poll_msec;
    unsigned long delay;
    const edac_dev_sysfs_attribute* sysfs_attributes;
    const bus_type* edac_subsys;
    int op_state;
    delayed_work work;
    void (*edac_check)(edac_device_ctl_info* ctl);
    device* dev;
    const char* mod_name;
    const char* ctl_name;
    const char* dev_name;
    void* pvt_info;
    unsigned long start_time;
    char name[EDAC_DEVICE_NAME_LEN + 1];
    u32 nr_instances;
    edac_device_instance* instances;
    edac_device_block* blocks;
    edac_dev_sysfs_block_attribute* attribs;
    u32 ce_count, ue_count;
    kobject kobj;
};

// ---- EDAC PCI sources: host bridges or buses with parity counters ----------

struct edac_pci_ctl_info {
    list_head link;  // in the PCI list, under the PCI mutex
    int pci_idx;
    int op_state;
    delayed_work work;
    device* dev;
    const char* mod_name;
    const char* ctl_name;
    const char* dev_name;
    void (*edac_check)(edac_pci_ctl_info* pci);
    void* pvt_info;
    unsigned long start_time;
    atomic_t pe_count, npe_count;
    char name[EDAC_DEVICE_NAME_LEN + 1];
    kobject kobj;
};

extern const char* const edac_mem_types[];

ORVEK_C_BEGIN

// Controllers. edac_mc_alloc returns none for 0 or more than 3 layers or
// when memory runs out; the record goes with edac_mc_free.
mem_ctl_info* edac_mc_alloc(unsigned mc_num, unsigned n_layers, const edac_mc_layer* layers, unsigned sz_pvt);
// 0, -EPERM when another driver owns EDAC, -EINVAL when the index or parent
// is taken or sysfs fails.
int edac_mc_add_mc_with_groups(mem_ctl_info* mci, const attribute_group** groups);
mem_ctl_info* edac_mc_del_mc(device* dev);
void edac_mc_free(mem_ctl_info* mci);
mem_ctl_info* edac_mc_find(int idx);
mem_ctl_info* find_mci_by_dev(device* dev);
bool edac_has_mcs();
const char* edac_get_owner();
int edac_mc_find_csrow_by_page(mem_ctl_info* mci, unsigned long page);
const bus_type* edac_get_sysfs_subsys();

// Reports; they never fail.
void edac_mc_handle_error(hw_event_mc_err_type type, mem_ctl_info* mci, u16 error_count,
                          unsigned long page_frame_number, unsigned long offset_in_page, unsigned long syndrome,
                          int top_layer, int mid_layer, int low_layer, const char* msg, const char* other_detail);
void edac_raw_mc_handle_error(edac_raw_error_desc* e);

int edac_mc_get_log_ue();
int edac_mc_get_log_ce();
int edac_mc_get_panic_on_ue();
unsigned edac_mc_get_poll_msec();

// The "edac-poller" queue.
bool edac_queue_work(delayed_work* work, unsigned long delay);
bool edac_mod_work(delayed_work* work, unsigned long delay);
bool edac_stop_work(delayed_work* work);

// The PCI parity scan (its switches are "edac_core" parameters and files
// under /sys/devices/system/edac/pci).
extern int check_pci_errors;
extern int edac_pci_panic_on_pe;
extern atomic_t pci_parity_count;
extern atomic_t pci_nonparity_count;
void edac_pci_do_parity_check();
void edac_pci_clear_parity_errors();

// Devices. Registration answers 0 or 1 (refused: the driver frees the record).
edac_device_ctl_info* edac_device_alloc_ctl_info(unsigned sz_private, const char* dev_name, unsigned nr_instances,
                                                 const char* blk_name, unsigned nr_blocks, unsigned off_val,
                                                 const edac_dev_sysfs_block_attribute* attrib_spec,
                                                 unsigned nr_attrib, int device_index);
int edac_device_add_device(edac_device_ctl_info* ctl);
edac_device_ctl_info* edac_device_del_device(device* dev);
void edac_device_free_ctl_info(edac_device_ctl_info* ctl);
void edac_device_handle_ce_count(edac_device_ctl_info* ctl, unsigned count, int inst_nr, int block_nr,
                                 const char* msg);
void edac_device_handle_ue_count(edac_device_ctl_info* ctl, unsigned count, int inst_nr, int block_nr,
                                 const char* msg);
int edac_device_alloc_index();

// PCI sources. Registration answers 0 or 1.
edac_pci_ctl_info* edac_pci_alloc_ctl_info(unsigned sz_pvt, const char* edac_pci_name);
int edac_pci_add_device(edac_pci_ctl_info* pci, int edac_idx);
edac_pci_ctl_info* edac_pci_del_device(device* dev);
void edac_pci_free_ctl_info(edac_pci_ctl_info* pci);
edac_pci_ctl_info* edac_pci_create_generic_ctl(device* dev, const char* mod_name);
void edac_pci_release_generic_ctl(edac_pci_ctl_info* pci);
void edac_pci_handle_pe(edac_pci_ctl_info* pci, const char* msg);
void edac_pci_handle_npe(edac_pci_ctl_info* pci, const char* msg);
void edac_pci_generic_check(edac_pci_ctl_info* pci);
int edac_pci_alloc_index();
extern int edac_pci_log_pe;
extern int edac_pci_log_npe;

// The op_state text ("POLLED", ...).
const char* edac_op_state_to_string(int opstate);

ORVEK_C_END

}  // namespace orvek
