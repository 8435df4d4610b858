// The BPF file system ("bpf", magic 0xCAFE4A11): directories, symbolic
// links and files that pin programs, maps and links, the mount option
// "mode", the map dump of pinned map files, opening pins by path, and the
// sysfs mount point /sys/fs/bpf.
//
// TODO(interim): the file system is not registered; pinning and opening
// pins fail with -EPERM and -ENOENT.
#include <orvek/bpf.h>
#include <orvek/errno.h>
#include <orvek/err.h>

namespace orvek {

int bpf_obj_pin_user(u32, int, const char*) { return -EPERM; }

int bpf_obj_get_user(int, const char*, int) { return -ENOENT; }

bpf_prog* bpf_prog_get_type_path(const char*, u32) { return ERR_PTR<bpf_prog>(-ENOENT); }

}  // namespace orvek
