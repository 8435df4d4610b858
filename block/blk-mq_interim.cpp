// TODO(interim): the multi-queue side of submission, before requests
// exist: a bio for a disk without a submit_bio operation of its own fails,
// and a plug never holds requests.
#include <orvek/bio.h>
#include <orvek/blkdev.h>

#include "blk.h"

namespace orvek {

void blk_mq_submit_bio(bio* b) { bio_io_error(b); }

void blk_mq_flush_plug_list(blk_plug*, bool) {}

}  // namespace orvek
