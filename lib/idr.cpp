// ID maps (IDR) over the radix tree and ID allocators (IDA) over the XArray.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/idr.h>
#include <orvek/kernel.h>
#include <orvek/slab.h>

namespace orvek {

// ---- IDR ------------------------------------------------------------------------

int idr_alloc_u32(idr* idr, void* ptr, u32* nextid, unsigned long max, gfp_t gfp)
{
    radix_tree_iter iter;
    unsigned base = idr->base;
    unsigned id = *nextid;

    if (WARN_ON_ONCE(!(idr->idr_rt.flags & ROOT_IS_IDR)))
        idr->idr_rt.flags |= IDR_RT_MARKER;
    if (max < base)
        return -ENOSPC;

    // Ids are kept in the tree less idr->base: with base 1, a *nextid of 5 searches from index 4,
    // and index 4 comes back as id 5.
    id = (id < base) ? 0 : id - base;
    radix_tree_iter_init(&iter, id);
    void** slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
    // On failure *nextid keeps the caller's value, which idr_alloc_cyclic relies on when it
    // decides whether to wrap.
    if (IS_ERR(slot))
        return static_cast<int>(PTR_ERR(slot));

    *nextid = iter.index + base;
    // The slot was free, so the node's count grows; then it is allocated.
    radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
    radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
    return 0;
}

int idr_alloc(idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    u32 id = static_cast<u32>(start);
    // end is exclusive, and end <= 0 means no limit: end 16 allows ids up to 15.
    int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : INT_MAX, gfp);
    if (ret)
        return ret;
    return static_cast<int>(id);
}

int idr_alloc_cyclic(idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
    u32 id = idr->next;
    int max = end > 0 ? end - 1 : INT_MAX;

    // After INT_MAX the stored next reads as negative, so for a start of 0 or more this also wraps
    // back to start.
    if (static_cast<int>(id) < start)
        id = static_cast<u32>(start);
    int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    // The second attempt covers the ids between start and the first starting point; when the
    // search already began at start there is nothing left to try.
    if (err == -ENOSPC && id > static_cast<u32>(start)) {
        id = static_cast<u32>(start);
        err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    }
    if (err)
        return err;
    idr->next = id + 1;
    return static_cast<int>(id);
}

void* idr_remove(idr* idr, unsigned long id) { return radix_tree_delete_item(&idr->idr_rt, id - idr->base, nullptr); }

void* idr_find(const idr* idr, unsigned long id) { return radix_tree_lookup(&idr->idr_rt, id - idr->base); }

int idr_for_each(const idr* idr, int (*fn)(int id, void* p, void* data), void* data)
{
    radix_tree_iter iter;
    void** slot;
    unsigned long base = idr->base;

    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0)
    {
        unsigned long id = iter.index + base;
        if (WARN_ON_ONCE(id > static_cast<unsigned long>(INT_MAX)))
            break;
        int ret = fn(static_cast<int>(id), rcu_dereference_raw(*slot), data);
        if (ret)
            return ret;
    }
    return 0;
}

void* idr_get_next_ul(idr* idr, unsigned long* nextid)
{
    radix_tree_iter iter;
    void** slot;
    void* entry = nullptr;
    unsigned long base = idr->base;
    unsigned long id = *nextid;

    id = (id < base) ? 0 : id - base;
    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id)
    {
        entry = rcu_dereference_raw(*slot);
        // An id can be allocated with a null pointer; this walk passes over it.
        if (!entry)
            continue;
        if (!xa_is_internal(entry))
            break;
        // A writer is moving this part of the tree: look at the index again.
        if (xa_is_retry(entry) || (xa_is_node(entry) && slot != &idr->idr_rt.head))
            slot = radix_tree_iter_retry(&iter);
    }
    if (!slot)
        return nullptr;
    *nextid = iter.index + base;
    return entry;
}

void* idr_get_next(idr* idr, int* nextid)
{
    unsigned long id = static_cast<unsigned long>(*nextid);
    void* entry = idr_get_next_ul(idr, &id);
    // Only an id that was found can lie beyond what *nextid can hold.
    if (entry && WARN_ON_ONCE(id > static_cast<unsigned long>(INT_MAX)))
        return nullptr;
    *nextid = static_cast<int>(id);
    return entry;
}

void* idr_replace(idr* idr, void* ptr, unsigned long id)
{
    radix_tree_node* node = nullptr;
    void** slot = nullptr;

    id -= idr->base;
    void* entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
    // The tag, not the entry, tells whether the id is allocated, because a null pointer may be
    // stored under an allocated id.
    if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
        return ERR_PTR(-ENOENT);

    __radix_tree_replace(&idr->idr_rt, node, slot, ptr);
    return entry;
}

// ---- IDA --------------------------------------------------------------------------

namespace {

// Allocation bits a value entry holds inline.
constexpr unsigned BITS_PER_XA_VALUE = BITS_PER_LONG - 1;

// The first clear bit at or after `bit` among the first `size`, or `size`.
unsigned find_next_zero(const unsigned long* words, unsigned size, unsigned bit)
{
    while (bit < size) {
        // Masks off the bits below the start: from bit 35 with words[1] = 0xff, the first
        // candidate is bit 8 of that word, giving 40.
        unsigned long free = ~words[bit / 32] & (~0ul << (bit % 32));
        if (free) {
            unsigned found = (bit & ~31u) + static_cast<unsigned>(__builtin_ctzl(free));
            // The last word may extend past size, as it does for the inline bits of a value entry,
            // so a hit there counts as none.
            return found < size ? found : size;
        }
        bit = (bit & ~31u) + 32;
    }
    return size;
}

bool bitmap_is_full(const ida_bitmap* b)
{
    for (unsigned long w : b->bitmap)
        if (w != ~0ul)
            return false;
    return true;
}

bool bitmap_is_empty(const ida_bitmap* b)
{
    for (unsigned long w : b->bitmap)
        if (w)
            return false;
    return true;
}

}  // namespace

// Returns the lowest free id in min..max, or a negative errno. Each XArray index covers
// IDA_BITMAP_BITS ids; its entry is null when none is allocated, a value entry while the bits fit
// inline, or else a pointer to an ida_bitmap. XA_FREE_MARK leads the search to indexes that still
// have room. Running out of memory under the lock means dropping it, allocating, and searching
// again from min.
int ida_alloc_range(ida* ida, unsigned min, unsigned max, gfp_t gfp)
{
    XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
    unsigned bit = min % IDA_BITMAP_BITS;
    unsigned long flags;
    void* entry;
    ida_bitmap* bitmap;
    // A spare bitmap: allocated with the caller's flags, or kept from a
    // store that ran out of nodes. Freed at the end if still unused.
    ida_bitmap* alloc = nullptr;

    // Ids must fit in an int, since negative results are errors: a min past INT_MAX fails, while a
    // max past it is cut to INT_MAX.
    if (static_cast<int>(min) < 0)
        return -ENOSPC;
    if (static_cast<int>(max) < 0)
        max = INT_MAX;

retry:
    flags = spin_lock_irqsave(&ida->xa.xa_lock);
next:
    entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
    // Only the index that holds min starts part way; later ones are searched from bit 0.
    if (xas.index > min / IDA_BITMAP_BITS)
        bit = 0;
    if (xas.index * IDA_BITMAP_BITS + bit > max)
        goto nospc;

    bitmap = nullptr;
    if (xa_is_value(entry)) {
        unsigned long tmp = xa_to_value(entry);
        if (bit < BITS_PER_XA_VALUE) {
            bit = find_next_zero(&tmp, BITS_PER_XA_VALUE, bit);
            if (xas.index * IDA_BITMAP_BITS + bit > max)
                goto nospc;
            if (bit < BITS_PER_XA_VALUE) {
                tmp |= 1ul << bit;
                xas_store(&xas, xa_mk_value(tmp));
                goto out;
            }
        }
        // The inline bits are used up: move them into a bitmap.
        bitmap = alloc ? alloc : static_cast<ida_bitmap*>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
        // Under the spinlock the allocation must not sleep; if it fails, the alloc label drops the
        // lock and uses the caller's flags.
        if (!bitmap)
            goto alloc;
        // Inline bits keep their positions in word 0, so ids already handed out stay taken.
        bitmap->bitmap[0] = tmp;
        xas_store(&xas, bitmap);
        if (xas_error(&xas)) {
            // The bitmap did not get into the array; it goes back to all zero so that it can serve
            // as the spare.
            bitmap->bitmap[0] = 0;
            alloc = bitmap;
            bitmap = nullptr;
            goto out;
        }
        if (bitmap == alloc)
            alloc = nullptr;
    } else {
        bitmap = static_cast<ida_bitmap*>(entry);
    }

    if (bitmap) {
        bit = find_next_zero(bitmap->bitmap, IDA_BITMAP_BITS, bit);
        if (xas.index * IDA_BITMAP_BITS + bit > max)
            goto nospc;
        // The free bits of this bitmap all lie below min, so move on to the next marked index.
        if (bit == IDA_BITMAP_BITS)
            goto next;
        __set_bit(bit, bitmap->bitmap);
        // A full bitmap loses the mark so that searches skip it; ida_free sets the mark again.
        if (bitmap_is_full(bitmap))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } else if (bit < BITS_PER_XA_VALUE) {
        xas_store(&xas, xa_mk_value(1ul << bit));
    } else {
        bitmap = alloc ? alloc : static_cast<ida_bitmap*>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
        if (!bitmap)
            goto alloc;
        __set_bit(bit, bitmap->bitmap);
        xas_store(&xas, bitmap);
        if (xas_error(&xas)) {
            __clear_bit(bit, bitmap->bitmap);
            alloc = bitmap;
        } else if (bitmap == alloc) {
            alloc = nullptr;
        }
    }

out:
    spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
    // Runs after the unlock because gfp may allow sleeping. True means that memory was obtained
    // after a failed store; other callers may have run meanwhile, so the search restarts at min.
    if (xas_nomem(&xas, gfp)) {
        xas.index = min / IDA_BITMAP_BITS;
        bit = min % IDA_BITMAP_BITS;
        goto retry;
    }
    kfree(alloc);
    if (xas_error(&xas))
        return xas_error(&xas);
    return static_cast<int>(xas.index * IDA_BITMAP_BITS + bit);

alloc:
    spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
    alloc = static_cast<ida_bitmap*>(kzalloc(sizeof(*bitmap), gfp));
    if (!alloc)
        return -ENOMEM;
    xas_set(&xas, min / IDA_BITMAP_BITS);
    bit = min % IDA_BITMAP_BITS;
    goto retry;

nospc:
    spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
    kfree(alloc);
    return -ENOSPC;
}

void ida_free(ida* ida, unsigned id)
{
    XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
    unsigned bit = id % IDA_BITMAP_BITS;

    if (static_cast<int>(id) < 0)
        return;

    unsigned long flags = spin_lock_irqsave(&ida->xa.xa_lock);
    void* entry = xas_load(&xas);
    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        if (bit >= BITS_PER_XA_VALUE || !(v & (1ul << bit)))
            goto err;
        v &= ~(1ul << bit);
        // When the last inline bit goes, the entry is erased rather than kept as a zero value.
        xas_store(&xas, v ? xa_mk_value(v) : nullptr);
    } else {
        auto* bitmap = static_cast<ida_bitmap*>(entry);
        // A null entry means that nothing is allocated at this index, and it must be ruled out
        // before test_bit reads the bitmap.
        if (!bitmap || xa_is_internal(bitmap) || !test_bit(bit, bitmap->bitmap))
            goto err;
        __clear_bit(bit, bitmap->bitmap);
        xas_set_mark(&xas, XA_FREE_MARK);
        if (bitmap_is_empty(bitmap)) {
            kfree(bitmap);
            xas_store(&xas, nullptr);
        }
    }
    spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
    return;

err:
    spin_unlock_irqrestore(&ida->xa.xa_lock, flags);
    WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

void ida_destroy(ida* ida)
{
    XA_STATE(xas, &ida->xa, 0);
    void* entry;

    spin_irqsave_guard guard(&ida->xa.xa_lock);
    xas_for_each(&xas, entry, ~0ul)
    {
        // Value entries hold bits, not a pointer, so only bitmaps are freed.
        if (!xa_is_value(entry))
            kfree(entry);
        xas_store(&xas, nullptr);
    }
}

}  // namespace orvek
