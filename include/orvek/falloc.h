// The modes of space allocation (fallocate and vfs_fallocate).
#pragma once

// The host C library defines macros of these names; they are hidden here and
// restored at the end.
#pragma push_macro("FALLOC_FL_KEEP_SIZE")
#undef FALLOC_FL_KEEP_SIZE
#pragma push_macro("FALLOC_FL_PUNCH_HOLE")
#undef FALLOC_FL_PUNCH_HOLE
#pragma push_macro("FALLOC_FL_COLLAPSE_RANGE")
#undef FALLOC_FL_COLLAPSE_RANGE
#pragma push_macro("FALLOC_FL_ZERO_RANGE")
#undef FALLOC_FL_ZERO_RANGE
#pragma push_macro("FALLOC_FL_INSERT_RANGE")
#undef FALLOC_FL_INSERT_RANGE
#pragma push_macro("FALLOC_FL_UNSHARE_RANGE")
#undef FALLOC_FL_UNSHARE_RANGE

namespace orvek {

// The size stays even when the range reaches past the end.
constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
// Frees the range (always with KEEP_SIZE).
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
// Removes the range and moves what follows down.
constexpr int FALLOC_FL_COLLAPSE_RANGE = 0x8;
// Makes the range read as zeroes.
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;
// Inserts a hole at offset and moves what follows up.
constexpr int FALLOC_FL_INSERT_RANGE = 0x20;
// Gives shared blocks of the range a copy of their own.
constexpr int FALLOC_FL_UNSHARE_RANGE = 0x40;
constexpr int FALLOC_FL_SUPPORTED_MASK = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |
                                         FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE | FALLOC_FL_UNSHARE_RANGE;
static_assert(FALLOC_FL_SUPPORTED_MASK == 0x7b);

}  // namespace orvek

#pragma pop_macro("FALLOC_FL_KEEP_SIZE")
#pragma pop_macro("FALLOC_FL_PUNCH_HOLE")
#pragma pop_macro("FALLOC_FL_COLLAPSE_RANGE")
#pragma pop_macro("FALLOC_FL_ZERO_RANGE")
#pragma pop_macro("FALLOC_FL_INSERT_RANGE")
#pragma pop_macro("FALLOC_FL_UNSHARE_RANGE")
