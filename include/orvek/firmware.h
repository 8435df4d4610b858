// Firmware requests: a driver asks for a named blob and gets its bytes,
// from the built-in table, a file under the firmware search path, or a
// user-space helper that pushes them through the "firmware" class. Requests
// for one name that overlap share one load.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct module;

// A loaded blob, handed to the driver; freed with release_firmware.
struct firmware {
    size_t size;
    const u8* data;
    void* priv;  // the shared loading record; null for a built-in blob
};

ORVEK_C_BEGIN
// 0 with the blob in *fw, or an error with *fw null: -EINVAL for a bad name,
// -ENOENT when nothing has it, -ETIMEDOUT when the user-space fallback timed
// out, -ENOMEM, -ENAMETOOLONG, -EINTR.
int request_firmware(const firmware** fw, const char* name, device* dev);
// Without the warnings of a failed search.
int firmware_request_nowarn(const firmware** fw, const char* name, device* dev);
// Files only: no fallback to user space, no warnings.
int request_firmware_direct(const firmware** fw, const char* name, device* dev);
int firmware_request_platform(const firmware** fw, const char* name, device* dev);
// Into the caller's buffer of size bytes, not shared with other requests.
int request_firmware_into_buf(const firmware** fw, const char* name, device* dev, void* buf, size_t size);
// Up to size bytes from offset of the file; a shorter rest is accepted.
int request_partial_firmware_into_buf(const firmware** fw, const char* name, device* dev, void* buf, size_t size,
                                      size_t offset);
// Runs the request from the system workqueue and calls cont (blob or null,
// context); a reference on dev is held until then. 0 once queued, -ENOMEM,
// or -EFAULT when the module cannot be held.
int request_firmware_nowait(module* module, bool uevent, const char* name, device* dev, gfp_t gfp,
                            void* context, void (*cont)(const firmware* fw, void* context));
void release_firmware(const firmware* fw);

bool firmware_request_builtin(firmware* fw, const char* name);
bool firmware_request_builtin_buf(firmware* fw, const char* name, void* buf, size_t size);
bool firmware_is_builtin(const firmware* fw);
// No blob is kept across suspend: 0.
int firmware_request_cache(device* dev, const char* name);

// "kernel/firmware_config": force_sysfs_fallback and ignore_sysfs_fallback.
int register_firmware_config_sysctl();
void unregister_firmware_config_sysctl();
// Start-up: the record list, the reboot notifier, the "firmware" class and
// the sysctl table.
int firmware_class_init();
ORVEK_C_END

}  // namespace orvek
