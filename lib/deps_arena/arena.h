// A bump arena over a caller-provided block, for the dependency libraries'
// allocation hooks. Blocks are handed out in order, each after a small head
// recording the fill before it, so that releasing the most recent block (the
// libraries release in reverse order of allocation) gives its room back;
// other releases keep their room until the arena is reset.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct deps_arena {
    u8* base;     // 8-byte aligned
    size_t size;  // bytes at base
    size_t used;  // bytes handed out, heads included
};

// Bytes an arena needs for blocks of the given sizes.
constexpr size_t deps_arena_block_bytes(size_t bytes) { return 8 + ((bytes + 7) & ~size_t(7)); }

void deps_arena_init(deps_arena* arena, void* base, size_t size);
void* deps_arena_alloc(deps_arena* arena, size_t count, size_t size);
void deps_arena_free(deps_arena* arena, void* block);

}  // namespace orvek
