// The interface through which kernel code uses UBI volumes: open a volume in
// one of four modes, read and write its logical eraseblocks (LEBs) through
// the descriptor, ask for device and volume facts, and hear of volumes that
// appear, change or go away. Every call may sleep.
#pragma once

#include <orvek/compiler.h>
#include <orvek/notifier.h>
#include <orvek/scatterlist.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct ubi_device;
struct ubi_volume;

// Open modes of a volume descriptor.
constexpr int UBI_OPEN_RO = 1;     // shared with other readers and a writer
constexpr int UBI_OPEN_RW = 2;     // one writer at a time
constexpr int UBI_OPEN_EXCL = 3;   // nobody else
constexpr int UBI_OPEN_META = 4;   // one meta-only opener beside readers and a writer

// Volume events handed to the notifiers.
constexpr unsigned long UBI_EVT_ADDED = 0;
constexpr unsigned long UBI_EVT_REMOVED = 1;
constexpr unsigned long UBI_EVT_RESIZED = 2;
constexpr unsigned long UBI_EVT_RENAMED = 3;
constexpr unsigned long UBI_EVT_SHUTDOWN = 4;
constexpr unsigned long UBI_EVT_UPDATED = 5;

// Volume types (ubi_volume_info::vol_type; the values of the user records).
constexpr int UBI_DYNAMIC_VOLUME = 3;
constexpr int UBI_STATIC_VOLUME = 4;

// Scatterlist entries of one ubi_sg_list.
constexpr int UBI_SG_MAX = 64;

struct ubi_device_info {
    int ubi_num;
    int leb_size;
    int leb_start;
    int min_io_size;
    int max_write_size;
    int ro_mode;
    dev_t cdev;  // the UBI device's character node
};

struct ubi_volume_info {
    int ubi_num;
    int vol_id;
    int size;  // reserved PEBs
    s64 used_bytes;
    int vol_type;  // UBI_DYNAMIC_VOLUME or UBI_STATIC_VOLUME
    int corrupted;
    int upd_marker;
    int alignment;
    int usable_leb_size;
    int name_len;
    const char* name;  // the volume's own name, valid while the volume exists
    dev_t cdev;
    device* dev;
};

// What a notifier receives: both records filled at the moment of the event.
struct ubi_volume_notification {
    ubi_device_info di;
    ubi_volume_info vi;
};

// An open volume; the volume record, its device and the code stay pinned
// until ubi_close_volume.
struct ubi_volume_desc {
    ubi_volume* vol;
    int mode;
};

// The target of ubi_leb_read_sg. The caller zeroes both counters before the
// first read of a request and keeps them between the reads of that request,
// so that a read spanning several LEBs goes on where the last one stopped.
struct ubi_sg_list {
    int cur_entry;   // entry being filled
    int cur_offset;  // bytes already filled in that entry
    scatterlist sg[UBI_SG_MAX];
};

ORVEK_C_BEGIN
// Opening gives a descriptor or an encoded error: -EINVAL for bad arguments,
// -ENODEV for a missing device or volume, -EBUSY when the mode conflicts
// with the present openers, -ENOMEM.
ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode);
ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode);
ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode);
void ubi_close_volume(ubi_volume_desc* desc);

// LEB calls: 0 or a negative error; -EROFS for a read-only descriptor or a
// static volume on the writing calls, -EBADF while the update marker is set.
int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check);
int ubi_leb_read_sg(ubi_volume_desc* desc, int lnum, ubi_sg_list* sgl, int offset, int len, int check);
int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len);
int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len);
int ubi_leb_erase(ubi_volume_desc* desc, int lnum);
int ubi_leb_unmap(ubi_volume_desc* desc, int lnum);
int ubi_leb_map(ubi_volume_desc* desc, int lnum);
// 1 mapped, 0 unmapped, or a negative error.
int ubi_is_mapped(ubi_volume_desc* desc, int lnum);
int ubi_sync(int ubi_num);
// Runs the pending erasures of (vol_id, lnum); -1 in either stands for all.
int ubi_flush(int ubi_num, int vol_id, int lnum);

int ubi_get_device_info(int ubi_num, ubi_device_info* di);
// The facts of a device the caller holds, without checks.
void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di);
void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi);

// A blocking-chain notifier; its callback gets an event code and a
// ubi_volume_notification. With ignore_existing 0 the new notifier hears an
// added event for every volume that exists, before the call returns.
int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing);
int ubi_unregister_volume_notifier(notifier_block* nb);
ORVEK_C_END

}  // namespace orvek
