// The firmware loader's own records: the shared loading record with its
// state, and what the request path and the user-space fallback share.
#pragma once

#include <orvek/completion.h>
#include <orvek/firmware.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct page;

// Option flags of one request.
constexpr u32 FW_OPT_UEVENT = 1u << 0;             // announce the fallback device
constexpr u32 FW_OPT_NOWAIT = 1u << 1;             // asynchronous request
constexpr u32 FW_OPT_USERHELPER = 1u << 2;         // fallback asked for even when not forced
constexpr u32 FW_OPT_NO_WARN = 1u << 3;            // quiet on failure
constexpr u32 FW_OPT_NOCACHE = 1u << 4;            // caller's buffer: neither shared nor listed
constexpr u32 FW_OPT_NOFALLBACK_SYSFS = 1u << 5;   // files only
constexpr u32 FW_OPT_FALLBACK_PLATFORM = 1u << 6;  // platform fallback (none exists here)
constexpr u32 FW_OPT_PARTIAL = 1u << 7;            // a part of the file

enum fw_status { FW_STATUS_UNKNOWN = 0, FW_STATUS_LOADING = 1, FW_STATUS_DONE = 2, FW_STATUS_ABORTED = 3 };

// The records that may be shared, guarded by `lock`.
struct firmware_cache {
    spinlock_t lock;
    list_head head;
};

// One load of one name, shared by the requests that overlap it. Status and
// the pending link change under fw_lock; `done` is completed once, when the
// status becomes final.
struct fw_priv {
    refcount_t ref;
    list_head list;  // in the cache's head
    firmware_cache* fwc;
    completion done;
    fw_status status;
    void* data;
    size_t size;
    size_t allocated_size;  // of a caller's buffer; 0 when the loader owns `data`
    bool caller_buf;        // `data` is the caller's, whatever its size: never freed here
    size_t offset;
    u32 opt_flags;
    bool is_paged_buf;
    page** pages;
    int nr_pages;
    int page_array_size;
    bool need_uevent;
    list_head pending_list;  // in the fallback's pending list
    const char* fw_name;
};

ORVEK_C_BEGIN
// Guards the status changes, the pending list and the fallback's files.
extern mutex fw_lock;
extern firmware_cache fw_cache;
// Fallback settings.
extern unsigned int fw_force_sysfs_fallback;
extern unsigned int fw_ignore_sysfs_fallback;
extern int fw_loading_timeout;  // seconds; 0 means no limit

inline bool fw_state_is_done(const fw_priv* p) { return p->status == FW_STATUS_DONE; }
inline bool fw_state_is_aborted(const fw_priv* p) { return p->status == FW_STATUS_ABORTED; }
inline bool fw_state_is_loading(const fw_priv* p) { return p->status == FW_STATUS_LOADING; }
// Sets the status; a final one takes the record off the pending list and
// wakes every waiter.
void fw_state_set(fw_priv* p, fw_status status);
// Waits for a final status: 0 when done, -ENOENT when aborted, -ETIMEDOUT,
// or the interrupted wait's error.
long fw_state_wait_timeout(fw_priv* p, long timeout);
// Aborts a record that is not done yet (under fw_lock).
void fw_load_abort(fw_priv* p);
// Hands the record's bytes to the blob: -ENOENT when there are none or the
// record was aborted.
int assign_fw(firmware* fw, device* dev);

// Paged buffers of the fallback.
int fw_grow_paged_buf(fw_priv* p, int pages_needed);
int fw_map_paged_buf(fw_priv* p);
void fw_free_paged_buf(fw_priv* p);

// The user-space fallback after a failed direct load (error ret): its
// result, or ret when it does not apply.
int firmware_fallback_sysfs(firmware* fw, const char* name, device* dev, u32 opt_flags, int ret);
// Aborts every pending fallback request.
void kill_pending_fw_fallback_reqs();
int register_sysfs_loader();
void unregister_sysfs_loader();
ORVEK_C_END

}  // namespace orvek
