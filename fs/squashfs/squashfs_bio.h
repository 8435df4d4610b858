// The bio of one block read as its decompressor walks it.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct bio;

// Segment i of a block read's bio: its bytes and their count; false past
// the last segment.
bool squashfs_bio_segment(bio* b, unsigned i, const u8** data, unsigned* len);

}  // namespace orvek
