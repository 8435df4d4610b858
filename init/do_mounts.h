// The root device and its mount: settings and steps private to init/ and
// its tests.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Device numbers with a meaning of their own: a name handed to the file
// systems as it is, the network roots (none built in), the first RAM disk.
constexpr dev_t ROOT_DEV_GENERIC = 0xfd;
constexpr dev_t ROOT_DEV_CIFS = 0xfe;
constexpr dev_t ROOT_DEV_NFS = 0xff;
constexpr dev_t ROOT_DEV_RAM0 = 0x00100000;

ORVEK_C_BEGIN
// "root=", "rootwait"/"rootwait=", "rootdelay=", "rootfstype=", "rootflags=",
// "ro"/"rw" and "noinitrd".
extern char root_name_setting[64];
extern int root_wait_ms;
extern unsigned long root_delay_sec;
extern const char* root_fs_types;
extern const char* root_mount_options;
extern int root_mount_flags;
extern int mount_initrd_enabled;

// The device number "root=" names (0: none found yet); an invalid name
// turns the root wait off.
dev_t parse_root_device(const char* root_device_name);
// Waits for the named root device until it is found or root_wait_ms (when
// positive) has passed; a found device sets root_dev_number.
void wait_for_root(const char* root_device_name);
// Mounts the root named by root_name on "/root" by the device number.
void mount_root(const char* root_name);
// The type loop over one device: panics when no type mounts it.
void mount_root_generic(const char* name, const char* pretty_name, int flags);
// One attempt on "/root": 0 or a negative error number.
int do_mount_root(const char* name, const char* fs, int flags, const void* data);
// Copies root_fs_types into page and cuts it at every ",": the count of
// names, empty ones included.
int split_fs_names(char* page, size_t size);
// Never loads an initrd as a RAM disk in this build: false.
bool initrd_load(const char* root_name);
ORVEK_C_END

}  // namespace orvek
