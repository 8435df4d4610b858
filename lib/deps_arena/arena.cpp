/*
 * Hands out blocks from a caller's buffer by advancing a fill mark, and moves the mark back when
 * the newest block is freed.
 */
#include "arena.h"

namespace orvek {

namespace {

struct block_head {
    size_t prev_used;  // arena fill before this block
    size_t bytes;      // this block's room, head included
};
static_assert(sizeof(block_head) == deps_arena_block_bytes(0));

}  // namespace

void deps_arena_init(deps_arena* arena, void* base, size_t size)
{
    arena->base = static_cast<u8*>(base);
    arena->size = size;
    arena->used = 0;
}

void* deps_arena_alloc(deps_arena* arena, size_t count, size_t size)
{
    size_t bytes;
    // Bounding bytes by the arena size first keeps an oversized request out of the rounding below.
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > arena->size)
        return nullptr;
    size_t need = deps_arena_block_bytes(bytes);
    if (need > arena->size - arena->used)
        return nullptr;
    auto* head = reinterpret_cast<block_head*>(arena->base + arena->used);
    head->prev_used = arena->used;
    head->bytes = need;
    arena->used += need;
    return head + 1;
}

void deps_arena_free(deps_arena* arena, void* block)
{
    if (!block)
        return;
    auto* head = static_cast<block_head*>(block) - 1;
    // Only the newest block ends at the fill mark; freeing another one changes nothing.
    if (head->prev_used + head->bytes == arena->used)
        arena->used = head->prev_used;
}

}  // namespace orvek
