// UBI's private records and calls: the device and volume records, the
// attach information of one scan, the wear-levelling entries and works, and
// the calls the files of this directory make of each other.
#pragma once

#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/ubi.h>
#include <orvek/mtd/ubi-user.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/stacktrace.h>
#include <orvek/types.h>

#include "ubi-media.h"

namespace orvek {

struct task_struct;
struct dentry;
struct kmem_cache;

constexpr int UBI_MAX_DEVICES = 32;
constexpr int UBI_DEV_NUM_AUTO = -1;
constexpr int UBI_VOL_NUM_AUTO = -1;
constexpr int UBI_NAME_STR = 9;
constexpr int UBI_PROT_QUEUE_LEN = 10;
constexpr int UBI_WL_THRESHOLD = 4096;
constexpr int WL_FREE_MAX_DIFF = 2 * UBI_WL_THRESHOLD;
constexpr int WL_RESERVED_PEBS = 1;
constexpr int EBA_RESERVED_PEBS = 1;
constexpr int WL_MAX_FAILURES = 32;
constexpr int UBI_IO_RETRIES = 3;
constexpr int UBI_DEFAULT_BEB_LIMIT = 20;
constexpr int UBI_MAX_BEB_LIMIT = 768;
constexpr int UBI_ALL = -1;
constexpr int UBI_UNKNOWN = -1;

// Results of the header reads.
constexpr int UBI_IO_EMPTY = 1;
constexpr int UBI_IO_EMPTY_FLIPS = 2;
constexpr int UBI_IO_CORRUPT_HDR = 3;
constexpr int UBI_IO_CORRUPT_HDR_ECC = 4;
constexpr int UBI_IO_FLIPS = 5;

// Results of ubi_eba_copy_leb.
constexpr int UBI_MOVE_CANCELLED = 1;
constexpr int UBI_MOVE_SRC_READ_ERR = 2;
constexpr int UBI_MOVE_DST_READ_ERR = 3;
constexpr int UBI_MOVE_DST_WRITE_ERR = 4;
constexpr int UBI_MOVE_DST_FLIPS = 5;
constexpr int UBI_MOVE_RETRY = 6;

struct ubi_device;

// One good PEB that wear levelling knows; guarded by the device's wl_lock.
struct ubi_wl_entry {
    rb_node rb;
    list_head list;
    int ec;
    int pnum;
};

// Per-LEB lock: readers share, writers exclude; ltree_lock guards the tree.
struct ubi_ltree_entry {
    rb_node rb;
    int vol_id;
    int lnum;
    int users;    // under ltree_lock
    rwsem mutex;  // the LEB's own lock: shared by readers, exclusive for writers
};

struct ubi_eba_table {
    struct {
        int pnum;
    }* entries;
};

struct ubi_volume {
    device dev;
    cdev cdev_;
    ubi_device* ubi;
    int vol_id;
    int ref_count;
    int readers;
    int writers;
    int exclusive;
    int metaonly;
    u8 is_dead;
    int reserved_pebs;
    int vol_type;
    int usable_leb_size;
    int used_ebs;
    int last_eb_bytes;
    s64 used_bytes;
    int alignment;
    int data_pad;
    int name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    int upd_ebs;
    int ch_lnum;
    s64 upd_bytes;
    s64 upd_received;
    void* upd_buf;
    ubi_eba_table* eba_tbl;
    unsigned skip_check : 1;
    unsigned checked : 1;
    unsigned corrupted : 1;
    unsigned upd_marker : 1;
    unsigned updating : 1;
    unsigned changing_leb : 1;
    unsigned direct_writes : 1;
};

// One entry of a rename request: the volume, whether it goes, its new name.
struct ubi_rename_entry {
    int new_name_len;
    char new_name[UBI_VOL_NAME_MAX + 1];
    int remove;
    ubi_volume_desc* desc;
    list_head list;
};

// The debugfs knobs of a device, by their files.
enum {
    UBI_DBG_CHK_GEN,
    UBI_DBG_CHK_IO,
    UBI_DBG_CHK_FASTMAP,
    UBI_DBG_DISABLE_BGT,
    UBI_DBG_EMULATE_BITFLIPS,
    UBI_DBG_EMULATE_IO_FAILURES,
    UBI_DBG_POWER_CUT,
    UBI_DBG_POWER_CUT_MIN,
    UBI_DBG_POWER_CUT_MAX,
    UBI_DBG_KNOBS
};

// Debug switches; all off unless debugfs turns them on.
struct ubi_debug_info {
    unsigned chk_gen : 1;
    unsigned chk_io : 1;
    unsigned chk_fastmap : 1;
    unsigned disable_bgt : 1;
    unsigned emulate_bitflips : 1;
    unsigned emulate_io_failures : 1;
    unsigned emulate_power_cut : 2;
    unsigned power_cut_counter;
    unsigned power_cut_min;
    unsigned power_cut_max;
    char dfs_dir_name[UBI_NAME_STR - 2];
    dentry* dfs_dir;
    dentry* dfs_knobs[UBI_DBG_KNOBS];  // in the order of the knob numbers
};

struct ubi_device {
    cdev cdev_;
    device dev;
    int ubi_num;
    char ubi_name[UBI_NAME_STR];
    int vol_count;
    ubi_volume* volumes[UBI_MAX_VOLUMES + 1];  // guarded by volumes_lock
    spinlock_t volumes_lock;
    int ref_count;  // guarded by the registry lock
    int image_seq;
    u8 is_dead;

    int rsvd_pebs;
    int avail_pebs;
    int beb_rsvd_pebs;
    int beb_rsvd_level;
    int bad_peb_limit;
    int autoresize_vol_id;
    int vtbl_slots;
    int vtbl_size;
    ubi_vtbl_record* vtbl;
    // Serialises volume management (creation, removal, resizing, renaming,
    // property changes) and the volume-table writes of updates.
    struct mutex device_mutex;

    int max_ec;
    int mean_ec;

    // Eraseblock association.
    u64 global_sqnum;
    spinlock_t ltree_lock;   // guards ltree and its entries' user counts
    rb_root ltree;           // the per-LEB locks in use; under ltree_lock
    struct mutex alc_mutex;  // serialises atomic LEB changes: the sequence number with the LEB's write lock
    // Taken for reading around changes of the LEB tables (fm_eba_sem) and
    // the put of a PEB (fm_protect); nothing takes them for writing in this
    // build, which keeps no fastmap to write.
    rwsem fm_eba_sem;
    rwsem fm_protect;  // see fm_eba_sem

    // Wear levelling: trees, queue, table and move state under wl_lock.
    rb_root used;
    rb_root erroneous;
    rb_root free;
    int free_count;
    rb_root scrub;
    list_head pq[UBI_PROT_QUEUE_LEN];
    int pq_head;
    spinlock_t wl_lock;
    struct mutex move_mutex;  // serialises data moves between PEBs
    rwsem work_sem;           // read to queue or run a work; written to wait for the works running
    int wl_scheduled;
    ubi_wl_entry** lookuptbl;
    ubi_wl_entry* move_from;
    ubi_wl_entry* move_to;
    int move_to_put;
    list_head works;
    int works_count;
    task_struct* bgt_thread;
    int thread_enabled;
    char bgt_name[sizeof("ubi_bgt%dd") + 2];

    // I/O geometry.
    s64 flash_size;
    int peb_count;
    int peb_size;
    int bad_peb_count;
    int good_peb_count;
    int corr_peb_count;
    int erroneous_peb_count;
    int max_erroneous;
    int min_io_size;
    int hdrs_min_io_size;
    int ro_mode;
    int leb_size;
    int leb_start;
    int ec_hdr_alsize;
    int vid_hdr_alsize;
    int vid_hdr_offset;
    int vid_hdr_aloffset;
    int vid_hdr_shift;
    unsigned bad_allowed : 1;
    unsigned nor_flash : 1;
    int max_write_size;
    mtd_device* mtd;
    void* peb_buf;             // under buf_mutex
    struct mutex buf_mutex;    // guards peb_buf
    struct mutex ckvol_mutex;  // serialises the data check of a volume's first open

    ubi_debug_info dbg;
    dev_t major_base;  // the reserved character numbers, 0 when none
};

// ---- Attach information -------------------------------------------------

struct ubi_attach_eb {
    int ec;
    int pnum;
    int vol_id;
    int lnum;
    unsigned scrub : 1;
    unsigned copy_flag : 1;
    u64 sqnum;
    rb_node rb;      // in its volume's tree
    list_head list;  // or on one of the lists
};

struct ubi_attach_vol {
    int vol_id;
    int highest_lnum;
    int leb_count;
    int vol_type;
    int used_ebs;
    int last_data_size;
    int data_pad;
    int compat;
    rb_node rb;
    rb_root root;
};

struct ubi_attach_state {
    rb_root volumes;
    list_head corr;
    list_head free;
    list_head erase;
    list_head alien;
    list_head fastmap;
    int corr_count;
    int empty_count;
    int alien_count;
    int bad_count;
    int maybe_bad_count;
    int vols_found;
    int highest_vol_id;
    int is_empty;
    int force_full_scan;
    int min_ec;
    int max_ec;
    u64 max_sqnum;
    int mean_ec;
    u64 ec_sum;
    int ec_count;
    kmem_cache* aeb_slab_cache;
    ubi_ec_hdr* ech;
    struct ubi_vid_buf* vidb;
    bool eof_found;
};

// A VID header buffer: the whole aligned I/O unit, and the header inside it.
struct ubi_vid_buf {
    ubi_vid_hdr* hdr;
    void* buffer;
};

// A wear-levelling work; freed by its function.
struct ubi_work {
    list_head list;
    int (*func)(ubi_device* ubi, ubi_work* wrk, int shutdown);
    ubi_wl_entry* e;
    int vol_id;
    int lnum;
    int torture;
};

// One "ubi.mtd" request, kept from boot.
struct mtd_dev_param {
    char name[64];
    int ubi_num;
    int vid_hdr_offs;
    int max_beb_per1024;
    int enable_fm;
    int need_resv_pool;
};

// ---- Messages ---------------------------------------------------------------

void ubi_msg(const ubi_device* ubi, const char* fmt, ...) __printf(2, 3);
// The warning and error forms name the calling function.
void __ubi_warn(const ubi_device* ubi, const char* func, const char* fmt, ...) __printf(3, 4);
void __ubi_err(const ubi_device* ubi, const char* func, const char* fmt, ...) __printf(3, 4);
#define ubi_warn(ubi, fmt, ...) ::orvek::__ubi_warn(ubi, __func__, fmt, ##__VA_ARGS__)
#define ubi_err(ubi, fmt, ...) ::orvek::__ubi_err(ubi, __func__, fmt, ##__VA_ARGS__)

// Prints the assertion text and a stack dump; execution goes on.
void ubi_assert_failed(const char* func, unsigned line);
#define ubi_assert(expr)                                       \
    do {                                                       \
        if (!(expr)) [[unlikely]]                              \
            ::orvek::ubi_assert_failed(__func__, __LINE__);    \
    } while (0)

// ---- Registry (build.cpp) -----------------------------------------------

extern struct mutex ubi_devices_mutex;
extern blocking_notifier_head ubi_notifiers;
extern const device_class ubi_class;
extern kmem_cache* ubi_wl_entry_slab;

int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024, bool disable_fm,
                       bool need_resv_pool);
int ubi_detach_mtd_dev(int ubi_num, int anyway);
ubi_device* ubi_get_device(int ubi_num);
void ubi_put_device(ubi_device* ubi);
ubi_device* ubi_get_by_major(int major);
int ubi_major2num(int major);
int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, unsigned long ntype);
int ubi_notify_all(ubi_device* ubi, unsigned long ntype, notifier_block* nb);
int ubi_enumerate_volumes(notifier_block* nb);
void ubi_free_volumes_from(ubi_device* ubi, int from);
void ubi_free_all_volumes(ubi_device* ubi);
int ubi_mtd_param_parse(const char* val, const kernel_param* kp);
int ubi_init();
int ubi_init_attach();
// The parameter records (for tests).
extern mtd_dev_param ubi_mtd_dev_param[UBI_MAX_DEVICES];
extern int ubi_mtd_devs;
int ubi_io_init_for_test(ubi_device* ubi, int max_beb_per1024);

// ---- Kernel interface pieces used by notifications (kapi.cpp) ---------------

void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi);
// The device number and volume id of a volume's character node at the path:
// -EINVAL for anything but a character node, -ENODEV for the device node
// itself or a major that no UBI device has.
int ubi_get_num_by_path(const char* pathname, int* ubi_num, int* vol_id);

// ---- Volume management (vmt.cpp) --------------------------------------------

// Callers hold the device's device_mutex. Creation writes the chosen id back
// into a request with vol_id -1; removal needs an exclusive descriptor (with
// no_vtbl set the volume table is left to the caller, as renaming does).
int ubi_create_volume(ubi_device* ubi, ubi_mkvol_record* req);
int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl);
int ubi_resize_volume(ubi_volume_desc* desc, s64 reserved_pebs);
int ubi_rename_volumes(ubi_device* ubi, list_head* rename_list);
int ubi_add_volume(ubi_device* ubi, ubi_volume* vol);
void ubi_free_volume(ubi_device* ubi, ubi_volume* vol);
// The check of one volume record against its volume-table record (for tests).
int ubi_self_check_volume_for_test(ubi_device* ubi, int vol_id);

// ---- Volume update and LEB change (upd.cpp) ---------------------------------

// The holder of the volume's exclusive descriptor drives them. The "more"
// calls answer 0 while data is still expected, the bytes taken by the call
// that finished the work, or a negative error.
int ubi_start_update(ubi_device* ubi, ubi_volume* vol, s64 bytes);
int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const void __user* buf, int count);
int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_leb_change_record* req);
int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const void __user* buf, int count);

// ---- Device nodes (ubi_cdev.cpp) ------------------------------------------------

extern const file_operations ubi_vol_cdev_operations;
extern const file_operations ubi_cdev_operations;
extern const file_operations ubi_ctrl_cdev_operations;

// ---- Block devices (block.cpp) ----------------------------------------------

int ubiblock_init();
void ubiblock_exit();
int ubiblock_create(const ubi_volume_info* vi);
int ubiblock_remove(const ubi_volume_info* vi);
// The "ubi.block" values taken (for tests).
int ubiblock_set_param(const char* val, const kernel_param* kp);
// Forgets every value taken, so that a test leaves none behind.
void ubiblock_clear_params_for_test();

// ---- I/O (peb_io.cpp) -------------------------------------------------------

int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len);
int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len);
int ubi_io_sync_erase(ubi_device* ubi, int pnum, int* torture);
int ubi_io_is_bad(const ubi_device* ubi, int pnum);
int ubi_io_mark_bad(ubi_device* ubi, int pnum);
int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose);
int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr);
int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_buf* vidb, int verbose);
int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_buf* vidb);
int ubi_check_pattern(const void* buf, u8 patt, int size);
ubi_vid_buf* ubi_alloc_vid_buf(const ubi_device* ubi, gfp_t gfp_flags);
void ubi_free_vid_buf(ubi_vid_buf* vidb);
u32 ubi_crc32(const void* p, size_t len);

inline int ubi_io_read_data(const ubi_device* ubi, void* buf, int pnum, int offset, int len)
{
    ubi_assert(offset >= 0);
    return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_start, len);
}
inline int ubi_io_write_data(ubi_device* ubi, const void* buf, int pnum, int offset, int len)
{
    ubi_assert(offset >= 0);
    return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_start, len);
}
inline ubi_vid_hdr* ubi_get_vid_hdr(ubi_vid_buf* vidb) { return vidb->hdr; }
inline void ubi_ro_mode(ubi_device* ubi)
{
    if (!ubi->ro_mode) {
        ubi->ro_mode = 1;
        ubi_warn(ubi, "switch to read-only mode");
        dump_stack();
    }
}
// ---- Attach (attach.cpp) ------------------------------------------------

int ubi_attach(ubi_device* ubi, int force_scan);
int ubi_add_to_av(ubi_device* ubi, ubi_attach_state* ai, int pnum, int ec, const ubi_vid_hdr* vid_hdr,
                  int bitflips);
int ubi_compare_lebs(ubi_device* ubi, const ubi_attach_eb* aeb, int pnum, const ubi_vid_hdr* vid_hdr);
ubi_attach_vol* ubi_find_av(const ubi_attach_state* ai, int vol_id);
void ubi_remove_av(ubi_attach_state* ai, ubi_attach_vol* av);
ubi_attach_eb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_state* ai);
void ubi_free_aeb(ubi_attach_state* ai, ubi_attach_eb* aeb);
void ubi_calculate_reserved(ubi_device* ubi);
void ubi_update_reserved(ubi_device* ubi);
int ubi_check_volume(ubi_device* ubi, int vol_id);
int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length);

// ---- Volume table (vtbl.cpp) --------------------------------------------

int ubi_read_volume_table(ubi_device* ubi, ubi_attach_state* ai);
int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec);
int ubi_vtbl_rename_volumes(ubi_device* ubi, list_head* rename_list);
extern const ubi_vtbl_record ubi_empty_vtbl_record;

// ---- Eraseblock association (eba.cpp) -----------------------------------

ubi_eba_table* ubi_eba_create_table(ubi_volume* vol, int nentries);
void ubi_eba_destroy_table(ubi_eba_table* tbl);
void ubi_eba_copy_table(ubi_volume* vol, ubi_eba_table* dst, int nentries);
void ubi_eba_replace_table(ubi_volume* vol, ubi_eba_table* tbl);
int ubi_eba_is_mapped(ubi_volume* vol, int lnum);
int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum);
int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len, int check);
// Reads into the scatter list from where its counters stand, moving them on.
int ubi_eba_read_leb_sg(ubi_device* ubi, ubi_volume* vol, ubi_sg_list* sgl, int lnum, int offset, int len,
                        int check);
int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len);
int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, int used_ebs);
int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len);
int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, ubi_vid_buf* vid_buf);
int ubi_eba_init(ubi_device* ubi, ubi_attach_state* ai);
u64 ubi_next_sqnum(ubi_device* ubi);

// ---- Wear levelling (wl.cpp) --------------------------------------------

int ubi_wl_get_peb(ubi_device* ubi);
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture);
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum);
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum);
int ubi_bitflip_check(ubi_device* ubi, int pnum, int force);
int ubi_wl_init(ubi_device* ubi, ubi_attach_state* ai);
void ubi_wl_close(ubi_device* ubi);
int ubi_thread(void* u);

// ---- Self-checks, debugfs and dumps (debug.cpp) ---------------------------

void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr);
void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr);
void ubi_dump_vol_info(const ubi_volume* vol);
void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx);
void ubi_dump_av(const ubi_attach_vol* av);
void ubi_dump_aeb(const ubi_attach_eb* aeb, int type);
void ubi_dump_mkvol_req(const ubi_mkvol_record* req);
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len);
int ubi_self_check_all_ff(ubi_device* ubi, int pnum, int offset, int len);
int ubi_dbg_power_cut(ubi_device* ubi, int caller);
int ubi_debugfs_init();
void ubi_debugfs_exit();
int ubi_debugfs_init_dev(ubi_device* ubi);
void ubi_debugfs_exit_dev(ubi_device* ubi);
constexpr int POWER_CUT_EC_WRITE = 0x01;
constexpr int POWER_CUT_VID_WRITE = 0x02;

inline bool ubi_dbg_chk_io(const ubi_device* ubi) { return ubi->dbg.chk_io; }
inline bool ubi_dbg_chk_gen(const ubi_device* ubi) { return ubi->dbg.chk_gen; }
inline bool ubi_dbg_is_bgt_disabled(const ubi_device* ubi) { return ubi->dbg.disable_bgt; }
bool ubi_dbg_is_bitflip(const ubi_device* ubi);
bool ubi_dbg_is_write_failure(const ubi_device* ubi);
bool ubi_dbg_is_erase_failure(const ubi_device* ubi);

}  // namespace orvek
