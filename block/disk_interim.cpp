// TODO(interim): services of a disk that are not built yet: media-event
// polling and the queue's sysfs directory. Disks are added and removed
// without them: no events are polled and no "queue" directory is made.
#include "blk.h"

namespace orvek {

int disk_alloc_events(gendisk*) { return 0; }
void disk_add_events(gendisk*) {}
void disk_del_events(gendisk*) {}
void disk_release_events(gendisk*) {}
void disk_block_events(gendisk*) {}
void disk_unblock_events(gendisk*) {}
void disk_flush_events(gendisk*, unsigned int) {}

int blk_register_queue(gendisk*) { return 0; }
void blk_unregister_queue(gendisk*) {}

}  // namespace orvek
