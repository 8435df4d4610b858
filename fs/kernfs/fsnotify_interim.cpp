// Change events of notified kernfs files, sent from the notification work.
//
// TODO(interim): sends nothing until the notification core exists; then
// this becomes fsnotify(target, mask, child or target, name) and goes.
#include "kernfs-internal.h"

namespace orvek {

void kernfs_fsnotify_modify(inode*, u32, const char*, inode*) {}

}  // namespace orvek
