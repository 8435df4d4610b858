// Keyrings: keys whose payload is an associative array of links to other
// keys, indexed by type, domain and description. Searches walk nested
// keyrings depth first under RCU; link changes hold the keyring's sem.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/sprintf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/user_namespace.h>

#include "internal.h"

namespace orvek {

namespace {

// Quota charged for each link. A keyring's datalen follows its links, so three of them account for
// 12 bytes; each path that adds, removes or collects links has to keep the two in step.
constexpr u32 KEYQUOTA_LINK_BYTES = 4;
// Tag kept in a leaf pointer when the key is itself a keyring. Keys are aligned, so the low two
// bits of their addresses are free, and a search can spot nested keyrings without touching the
// keys.
constexpr uintptr_t KEYRING_PTR_SUBTYPE = 2;

// Guards the per-namespace lists of named keyrings, including the lookup by name.
DECLARE_RWSEM(keyring_name_lock);
// Held while a keyring is linked into another. Without it, linking A into B and B into A at the
// same time could both pass the cycle check, since each holds the sem of a different keyring.
DEFINE_MUTEX(keyring_serialise_link_lock);
// Held while a restriction is installed, because the cycle check follows restrict_link through
// several keyrings whose own sems are not held.
DECLARE_RWSEM(keyring_serialise_restrict_sem);

inline bool keyring_ptr_is_keyring(const assoc_array_ptr* x)
{
    return reinterpret_cast<uintptr_t>(x) & KEYRING_PTR_SUBTYPE;
}
inline key* keyring_ptr_to_key(const void* x)
{
    // Clears both low bits, the keyring tag and the array's own pointer tag, so it works on tagged
    // and untagged leaves.
    return reinterpret_cast<key*>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
inline void* keyring_key_to_ptr(key* k)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(k);
    if (k->type == &key_type_keyring)
        p |= KEYRING_PTR_SUBTYPE;
    return reinterpret_cast<void*>(p);
}

// The length occupies the low 16 bits. Above them key_set_index_key packs the first description
// bytes; before that call the field is a plain length, and this function reads both forms.
inline unsigned desc_len(const keyring_index_key* ik) { return unsigned(ik->len_desc & 0xffff); }

// Multiplies and folds the bits that overflow 64 back into the low end instead of losing them. For
// x = 2^63 and y = 4 the product is 2^65: hi is 2^33, whose low half is 0 and whose high half is
// 2, so the result is 2.
u64 mult_64x32_and_fold(u64 x, u32 y)
{
    u64 hi = (x >> 32) * y;
    u64 lo = (x & 0xffffffffull) * y;
    return lo + ((hi & 0xffffffffull) << 32) + (hi >> 32);
}

void hash_key_type_and_desc(keyring_index_key* ik)
{
    constexpr u32 fan = 9207;
    unsigned n = desc_len(ik);
    const auto* d = reinterpret_cast<const unsigned char*>(ik->description);
    u64 acc = mult_64x32_and_fold(reinterpret_cast<uintptr_t>(ik->type), n + 13);
    acc = mult_64x32_and_fold(acc, fan);
    acc = mult_64x32_and_fold(acc, u32(reinterpret_cast<uintptr_t>(ik->domain_tag)));
    acc = mult_64x32_and_fold(acc, fan);
    for (unsigned off = 0; off < n; off += 4) {
        u32 piece = 0;
        // Four bytes form a piece, the first one highest, with zeros past the end. "abcde" gives
        // 0x61626364 and then 0x65000000.
        for (unsigned i = 0; i < 4; ++i)
            piece = (piece << 8) | (off + i < n ? d[off + i] : 0);
        acc = mult_64x32_and_fold(acc, piece);
        acc = mult_64x32_and_fold(acc, fan);
    }
    unsigned long hash = u32(acc) ^ u32(acc >> 32);
    // Keyrings sort into root slot 0, every other key elsewhere.
    if (ik->type == &key_type_keyring) {
        // Clears the lowest level so that the keyring lands in slot 0, after adding the hash
        // shifted up by one level so that the cleared bits still influence the next one. With 4
        // bits per level, 0x23 becomes 0x23 + 0x230 = 0x253 and then 0x250.
        if (hash & ASSOC_ARRAY_FAN_MASK)
            hash = (hash + (hash << ASSOC_ARRAY_LEVEL_STEP)) & ~static_cast<unsigned long>(ASSOC_ARRAY_FAN_MASK);
    } else if ((hash & ASSOC_ARRAY_FAN_MASK) == 0) {
        // Moves other keys out of slot 0 by mixing in the top level of the hash; the added 1
        // guarantees a nonzero result. With 32-bit chunks, 0x50000020 gets 5 in its lowest level
        // and becomes 0x50000025.
        hash |= (hash >> (ASSOC_ARRAY_KEY_CHUNK_SIZE - ASSOC_ARRAY_LEVEL_STEP)) | 1;
    }
    ik->hash = hash;
}

// Presents an index key to the array as a long run of bits in 32-bit chunks: hash, length with two
// description bytes, type, domain, then the rest of the description. keyring_diff_objects reports
// bit positions in this same layout, so the two have to be changed together.
unsigned long keyring_get_key_chunk(const void* data, int level)
{
    const auto* ik = static_cast<const keyring_index_key*>(data);
    switch (level / ASSOC_ARRAY_KEY_CHUNK_SIZE) {
    case 0:
        return ik->hash;
    case 1:
        return ik->len_desc;
    case 2:
        return reinterpret_cast<uintptr_t>(ik->type);
    case 3:
        return reinterpret_cast<uintptr_t>(ik->domain_tag);
    default: {
        // Bytes 0 and 1 are already part of chunk 1, so the description goes on at byte 2. With a
        // length of 7, level 128 gives bytes 2 to 5 and level 160 gives byte 6 alone.
        unsigned off = 2 + 4 * unsigned(level / ASSOC_ARRAY_KEY_CHUNK_SIZE - 4);
        unsigned n = desc_len(ik);
        if (off >= n)
            return 0;
        unsigned long chunk = 0;
        const auto* d = reinterpret_cast<const unsigned char*>(ik->description);
        unsigned end = off + 4 < n ? off + 4 : n;
        // Runs backwards so that the first byte ends up in the lowest bits, which is where
        // keyring_diff_objects counts it.
        for (unsigned i = end; i > off; --i)
            chunk = (chunk << 8) | d[i - 1];
        return chunk;
    }
    }
}

unsigned long keyring_get_object_key_chunk(const void* object, int level)
{
    return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

// Decides real equality, as two different keys can share a hash. The lengths are compared before
// memcmp, so it stays within both descriptions.
bool keyring_compare_object(const void* object, const void* data)
{
    const auto* ik = static_cast<const keyring_index_key*>(data);
    const key* k = keyring_ptr_to_key(object);
    return k->index_key.type == ik->type && k->index_key.domain_tag == ik->domain_tag &&
           desc_len(&k->index_key) == desc_len(ik) &&
           memcmp(k->index_key.description, ik->description, desc_len(ik)) == 0;
}

// Returns the number of the first bit in which the two index keys differ, or -1 when they are
// equal. The array uses it to decide at which level two leaves part.
int keyring_diff_objects(const void* object, const void* data)
{
    const keyring_index_key* a = &keyring_ptr_to_key(object)->index_key;
    const auto* b = static_cast<const keyring_index_key*>(data);
    for (int chunk = 0; chunk < 4; ++chunk) {
        unsigned long x = keyring_get_key_chunk(a, chunk * 32) ^ keyring_get_key_chunk(b, chunk * 32);
        if (x)
            return chunk * 32 + int(__ffs(x));
    }
    // Reached only when the first four chunks agree, so the lengths and the first two bytes are
    // already known to be equal.
    unsigned n = desc_len(a) < desc_len(b) ? desc_len(a) : desc_len(b);
    // Byte 2 maps to bit (2 + 14) * 8 = 128, the start of chunk 4, and byte 7 to bit 168, the
    // second byte of chunk 5.
    for (unsigned i = 2; i < n; ++i) {
        unsigned x = static_cast<unsigned char>(a->description[i]) ^ static_cast<unsigned char>(b->description[i]);
        if (x)
            return int((i + 14) * 8 + __ffs(x));
    }
    return -1;
}

// Drops the reference that the link holds on its key, taken in __key_link or kept by
// keyring_gc_select_iterator.
void keyring_free_object(void* object) { key_put(keyring_ptr_to_key(object)); }

const assoc_array_ops keyring_assoc_array_ops = {
    .get_key_chunk = keyring_get_key_chunk,
    .get_object_key_chunk = keyring_get_object_key_chunk,
    .compare_object = keyring_compare_object,
    .diff_objects = keyring_diff_objects,
    .free_object = keyring_free_object,
};

// Keyrings are created empty; any payload is refused.
int keyring_preparse(key_preparsed_payload* prep) { return prep->datalen != 0 ? -EINVAL : 0; }
void keyring_free_preparse(key_preparsed_payload*) {}

int keyring_instantiate(key* keyring, key_preparsed_payload*)
{
    assoc_array_init(&keyring->keys);
    const char* d = keyring->description;
    // Only keyrings with a name that does not start with a dot can be found by name. The others
    // leave name_link untouched, and keyring_destroy relies on that.
    if (d && d[0] && d[0] != '.') {
        rwsem_write_guard guard(&keyring_name_lock);
        list_add_tail(&keyring->name_link, &current_user_ns()->keyring_name_list);
    }
    return 0;
}

// Empties the array and gives the link charges back; the caller holds sem.
void keyring_empty(key* keyring)
{
    assoc_array_edit* edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    // If the edit cannot be prepared, the links and their charge both stay as they are. A null
    // edit means there was nothing to remove.
    if (IS_ERR(edit))
        return;
    if (edit)
        assoc_array_apply_edit(edit);
    key_payload_reserve(keyring, 0);
}

void keyring_revoke(key* keyring) { keyring_empty(keyring); }

void keyring_destroy(key* keyring)
{
    // A null next pointer marks a keyring that was not put on a name list, so the global lock is
    // not needed for it.
    if (keyring->name_link.next) {
        rwsem_write_guard guard(&keyring_name_lock);
        if (!list_empty(&keyring->name_link))
            list_del(&keyring->name_link);
    }
    // The restriction owns its structure and a reference on its key, and both end with the
    // keyring.
    if (key_restriction* r = keyring->restrict_link) {
        key_put(r->key);
        kfree(r);
        keyring->restrict_link = nullptr;
    }
    assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

void keyring_describe(const key* keyring, seq_file* m)
{
    seq_puts(m, keyring->description ? keyring->description : "[anon]");
    // The number of links is shown only for a keyring that has been instantiated successfully.
    if (key_is_positive(keyring)) {
        unsigned long n = keyring->keys.nr_leaves_on_tree;
        if (n)
            seq_printf(m, ": %lu", n);
        else
            seq_puts(m, ": empty");
    }
}

// buflen and count are in bytes, while buffer moves on by whole serials.
struct keyring_read_ctx {
    key_serial_t* buffer;
    size_t buflen;
    size_t count;
};

int keyring_read_iterator(const void* object, void* data)
{
    auto* ctx = static_cast<keyring_read_ctx*>(data);
    // A nonzero return ends the iteration once the buffer is full.
    if (ctx->count >= ctx->buflen)
        return 1;
    *ctx->buffer++ = keyring_ptr_to_key(object)->serial;
    ctx->count += sizeof(key_serial_t);
    return 0;
}

// Returns the space needed for all links, however much was written, so callers can detect a short
// buffer. With three links and a buflen of 8, two serials are stored and 12 is returned; a length
// that is not a multiple of the serial size gives -EINVAL.
long keyring_read(const key* keyring, char* buffer, size_t buflen)
{
    if (buflen & (sizeof(key_serial_t) - 1))
        return -EINVAL;
    if (buffer && buflen) {
        keyring_read_ctx ctx = {reinterpret_cast<key_serial_t*>(buffer), buflen, 0};
        assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
    }
    return long(keyring->keys.nr_leaves_on_tree * sizeof(key_serial_t));
}

// Judges one candidate: 0 means go on, 1 means found. A matching type with an unusable key stores
// an error in result and returns skipped_ret. While links are being walked that is 0, so the
// search goes on and a later usable key replaces the error.
int keyring_search_iterator(const void* object, void* data)
{
    auto* ctx = static_cast<keyring_search_context*>(data);
    key* k = keyring_ptr_to_key(object);
    // Flags and state are read once, without the key's lock, so that all tests below judge the
    // same snapshot.
    unsigned long kflags = READ_ONCE(k->flags);
    short state = READ_ONCE(k->state);
    if (k->type != ctx->index_key.type)
        return 0;
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        time64_t expiry = READ_ONCE(k->expiry);
        if (kflags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) {
            ctx->result = ERR_PTR<key_ref_opaque>(-EKEYREVOKED);
            return ctx->skipped_ret;
        }
        // An expiry of 0 means that the key does not expire. The limit itself is already too late:
        // with expiry 100 the key is refused at time 100.
        if (expiry && ctx->now >= expiry) {
            if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED))
                ctx->result = ERR_PTR<key_ref_opaque>(-EKEYEXPIRED);
            return ctx->skipped_ret;
        }
    }
    if (!ctx->match_data.cmp(k, &ctx->match_data))
        return 0;
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(k, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
        ctx->result = ERR_PTR<key_ref_opaque>(-EACCES);
        return ctx->skipped_ret;
    }
    // A rejected key keeps its error code in state, and the search passes that code on.
    if ((ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) && state < 0) {
        ctx->result = ERR_PTR<key_ref_opaque>(state);
        return ctx->skipped_ret;
    }
    ctx->result = make_key_ref(k, ctx->possessed);
    return 1;
}

// The keys of one keyring, by a direct lookup or by iteration.
bool search_keyring(key* keyring, keyring_search_context* ctx)
{
    // A direct lookup finds at most one object by index key, and the iterator still has to approve
    // it. Iteration is for match functions that cannot be expressed as an index key.
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
        const void* object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
        return object && ctx->iterator(object, ctx);
    }
    return assoc_array_iterate(&keyring->keys, ctx->iterator, ctx) != 0;
}

// Depth-first search of a keyring and the keyrings nested in it, which
// the index-key hash puts in the first slot of the root node.
bool search_nested_keyrings(key* keyring, keyring_search_context* ctx)
{
    // Remembers where to resume in each enclosing keyring. An explicit array of fixed depth
    // replaces recursion and so bounds the kernel stack used.
    struct {
        key* keyring;
        assoc_array_node* node;
        int slot;
    } stack[KEYRING_SEARCH_MAX_DEPTH];
    int sp = 0;
    assoc_array_node* node;
    int slot;
    assoc_array_ptr* ptr;
    key* k;

    // Callers must choose exactly one of the two state flags; neither or both is a programming
    // error.
    BUG_ON((ctx->flags & (KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_DO_STATE_CHECK)) == 0 ||
           (ctx->flags & (KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_DO_STATE_CHECK)) ==
               (KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_DO_STATE_CHECK));

    // The starting keyring is itself a candidate, as if it were linked somewhere. This is also how
    // linking a keyring into itself is caught. With skipped_ret at 2, an unusable start ends the
    // search at once.
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
        keyring_compare_object(keyring_key_to_ptr(keyring), &ctx->index_key)) {
        ctx->skipped_ret = 2;
        switch (ctx->iterator(keyring_key_to_ptr(keyring), ctx)) {
        case 1:
            goto found;
        case 2:
            return false;
        default:
            break;
        }
    }
    ctx->skipped_ret = 0;

descend_to_keyring:
    // A dead keyring is neither searched nor descended into, and the walk resumes in the keyring
    // that led here.
    if (READ_ONCE(keyring->flags) & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        goto not_this_keyring;
    if (search_keyring(keyring, ctx))
        goto found;
    if (!(ctx->flags & KEYRING_SEARCH_RECURSE))
        goto not_this_keyring;

    ptr = READ_ONCE(keyring->keys.root);
    if (!ptr)
        goto not_this_keyring;
    // A shortcut at the root stands for a run of index bits that all keys below share. If its
    // lowest level is not 0, none of them can be a keyring, since the hash puts keyrings in slot
    // 0.
    if (assoc_array_ptr_is_shortcut(ptr)) {
        assoc_array_shortcut* sc = assoc_array_ptr_to_shortcut(ptr);
        if (sc->index_key[0] & ASSOC_ARRAY_FAN_MASK)
            goto not_this_keyring;
        node = assoc_array_ptr_to_node(READ_ONCE(sc->next_node));
        goto begin_node;
    }
    node = assoc_array_ptr_to_node(ptr);
    // If slot 0 leads to a subtree, the walk starts there. Otherwise the root's own slots are
    // scanned.
    ptr = READ_ONCE(node->slots[0]);
    if (!assoc_array_ptr_is_meta(ptr))
        goto begin_node;

descend_to_node:
    if (assoc_array_ptr_is_shortcut(ptr))
        ptr = READ_ONCE(assoc_array_ptr_to_shortcut(ptr)->next_node);
    node = assoc_array_ptr_to_node(ptr);
begin_node:
    slot = 0;
// Entered with slot already set, so a node can be resumed in the middle after returning from a
// child or a nested keyring.
ascend_to_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; ++slot) {
        ptr = READ_ONCE(node->slots[slot]);
        if (assoc_array_ptr_is_meta(ptr) && node->back_pointer)
            goto descend_to_node;
        if (!ptr || !keyring_ptr_is_keyring(ptr))
            continue;
        k = keyring_ptr_to_key(ptr);
        // No room to go deeper. An ordinary search gives up on the rest of this keyring and
        // resumes in the one above, while cycle detection fails with -ELOOP because it could not
        // look everywhere.
        if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
            if (ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
                ctx->result = ERR_PTR<key_ref_opaque>(-ELOOP);
                return false;
            }
            goto not_this_keyring;
        }
        // A nested keyring without search permission is passed over silently, and no error is
        // recorded for it.
        if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
            key_task_permission(make_key_ref(k, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
            continue;
        // Saves the slot being entered; when it is popped, 1 is added so that the walk continues
        // behind it.
        stack[sp].keyring = keyring;
        stack[sp].node = node;
        stack[sp].slot = slot;
        ++sp;
        keyring = k;
        goto descend_to_keyring;
    }
    // This node is finished, so the walk goes up to its parent. A shortcut in between has no slots
    // to scan and is stepped over, using the slot it occupies in its own parent.
    ptr = READ_ONCE(node->back_pointer);
    slot = node->parent_slot;
    if (ptr && assoc_array_ptr_is_shortcut(ptr)) {
        assoc_array_shortcut* sc = assoc_array_ptr_to_shortcut(ptr);
        ptr = READ_ONCE(sc->back_pointer);
        slot = sc->parent_slot;
    }
    if (!ptr)
        goto not_this_keyring;
    node = assoc_array_ptr_to_node(ptr);
    ++slot;
    // Back at the root: its first branch was the only one with keyrings.
    if (node->back_pointer)
        goto ascend_to_node;

not_this_keyring:
    if (sp <= 0)
        return false;
    --sp;
    keyring = stack[sp].keyring;
    node = stack[sp].node;
    slot = stack[sp].slot + 1;
    goto ascend_to_node;

found:
    // Marks the key found and each keyring on the path to it as used. The result is dereferenced
    // here, so a caller whose iterator reports success with an error pointer, as cycle detection
    // does, must set KEYRING_SEARCH_NO_UPDATE_TIME.
    if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
        key_ref_to_ptr(ctx->result)->last_used_at = ctx->now;
        keyring->last_used_at = ctx->now;
        while (sp > 0)
            stack[--sp].keyring->last_used_at = ctx->now;
    }
    return true;
}

int keyring_detect_cycle_iterator(const void* object, void* data)
{
    auto* ctx = static_cast<keyring_search_context*>(data);
    // Another keyring may have the same type and description, so the match is decided by address.
    // Returning 0 for such a namesake lets the walk continue.
    if (keyring_ptr_to_key(object) != ctx->match_data.raw_data)
        return 0;
    ctx->result = ERR_PTR<key_ref_opaque>(-EDEADLK);
    return 1;
}

// Whether linking b into a would close a cycle or nest too deeply.
int keyring_detect_cycle(key* a, key* b)
{
    // Searches for a underneath b: if a can be reached from b, linking b into a would close a
    // loop. State and permissions are ignored, because a loop through a keyring the caller may not
    // search is still a loop.
    keyring_search_context ctx = {};
    ctx.index_key = a->index_key;
    ctx.match_data.raw_data = a;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_detect_cycle_iterator;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
                KEYRING_SEARCH_DETECT_TOO_DEEP | KEYRING_SEARCH_RECURSE;
    ctx.result = ERR_PTR<key_ref_opaque>(-EAGAIN);
    {
        rcu_read_guard rcu;
        search_nested_keyrings(b, &ctx);
    }
    // -EAGAIN is the starting value and means that a was not found; otherwise this is -EDEADLK or
    // -ELOOP.
    return PTR_ERR(ctx.result) == -EAGAIN ? 0 : int(PTR_ERR(ctx.result));
}

int keyring_gc_check_iterator(const void* object, void* data)
{
    return key_is_dead(keyring_ptr_to_key(object), *static_cast<time64_t*>(data)) ? 1 : 0;
}

bool keyring_gc_select_iterator(void* object, void* data)
{
    key* k = keyring_ptr_to_key(object);
    if (key_is_dead(k, *static_cast<time64_t*>(data)))
        return false;
    // The collected array is built anew and the old one drops its references, so each link that is
    // kept needs a reference of its own.
    __key_get(k);
    return true;
}

// Follows the chain of keyrings that restrictions refer to, starting from the new one. If it leads
// back to dest, the two would keep each other alive. The chain ends at a null key or at a key that
// is no keyring.
bool keyring_detect_restriction_cycle(const key* dest, const key_restriction* r)
{
    while (r && r->key && r->key->type == &key_type_keyring) {
        if (r->key == dest)
            return true;
        r = r->key->restrict_link;
    }
    return false;
}

}  // namespace

key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .flags = 0,
    .preparse = keyring_preparse,
    .free_preparse = keyring_free_preparse,
    .instantiate = keyring_instantiate,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
    .link = {},
};

// Expects a plain length in len_desc and packs the first two bytes above it: "ab" gives
// 0x61620002. Calling it again gives the same word, since the low 16 bits remain the length.
void key_set_index_key(keyring_index_key* ik)
{
    unsigned n = desc_len(ik);
    unsigned long word = n;
    const auto* d = reinterpret_cast<const unsigned char*>(ik->description);
    if (n > 0)
        word |= static_cast<unsigned long>(d[0]) << 24;
    if (n > 1)
        word |= static_cast<unsigned long>(d[1]) << 16;
    ik->len_desc = word;
    // No network namespace tags keys yet: every domain is the default.
    if (!ik->domain_tag)
        ik->domain_tag = &default_domain_tag;
    // Comes last because the hash covers the domain tag that was just filled in.
    hash_key_type_and_desc(ik);
}

key* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm,
                   unsigned long flags, key_restriction* restrict_link, key* dest)
{
    key* keyring = key_alloc(&key_type_keyring, description, uid, gid, c, perm, flags, restrict_link);
    if (IS_ERR(keyring))
        return keyring;
    int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
    if (ret < 0) {
        // The keyring was not handed to anyone, so its initial reference is dropped here.
        key_put(keyring);
        return ERR_PTR<key>(ret);
    }
    return keyring;
}

int restrict_link_reject(key*, const key_type*, const key_payload*, key*) { return -EPERM; }

// Must be called within an RCU read section, since the walk takes no locks. Fills in the iterator,
// possession, start value and time itself; the caller supplies what to match, the credentials and
// the flags. A key in the result carries a reference.
key_ref_t keyring_search_rcu(key_ref_t keyring_ref, keyring_search_context* ctx)
{
    key* keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->type != &key_type_keyring)
        return ERR_PTR<key_ref_opaque>(-ENOTDIR);
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
        int err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
        if (err < 0)
            return ERR_PTR<key_ref_opaque>(err);
    }
    ctx->iterator = keyring_search_iterator;
    // Possession of the starting keyring extends to every key found through it, which decides the
    // permission bits that apply.
    ctx->possessed = is_key_possessed(keyring_ref);
    ctx->result = ERR_PTR<key_ref_opaque>(-EAGAIN);
    ctx->now = ktime_get_real_seconds();
    // The reference is taken while RCU still keeps the key from being freed.
    if (search_nested_keyrings(keyring, ctx))
        __key_get(key_ref_to_ptr(ctx->result));
    return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description, bool recurse)
{
    keyring_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.description = description;
    ctx.index_key.len_desc = strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | (recurse ? unsigned(KEYRING_SEARCH_RECURSE) : 0u);
    key_set_index_key(&ctx.index_key);
    // The type may replace the default match set up above, so this runs after the defaults and
    // before the search. If it fails, match_free is not called.
    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        if (ret < 0)
            return ERR_PTR<key_ref_opaque>(ret);
    }
    rcu_read_lock();
    key_ref_t found = keyring_search_rcu(keyring, &ctx);
    rcu_read_unlock();
    if (type->match_free)
        type->match_free(&ctx.match_data);
    return found;
}

// Null means that there is nothing to update and a new key is needed; a revoked or invalidated key
// counts as absent. The function takes no lock, so the caller has to keep the keyring stable while
// it runs.
key_ref_t find_key_to_update(key_ref_t keyring_ref, const keyring_index_key* index_key)
{
    key* keyring = key_ref_to_ptr(keyring_ref);
    const void* object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);
    if (!object)
        return nullptr;
    key* k = keyring_ptr_to_key(object);
    if (k->flags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return nullptr;
    __key_get(k);
    return make_key_ref(k, is_key_possessed(keyring_ref));
}

key* find_keyring_by_name(const char* name, bool uid_keyring)
{
    if (!name)
        return ERR_PTR<key>(-EINVAL);
    user_namespace* ns = current_user_ns();
    key* found = ERR_PTR<key>(-ENOKEY);
    rwsem_read_guard guard(&keyring_name_lock);
    for (key& keyring : list_entries<&key::name_link>(&ns->keyring_name_list)) {
        // Keyrings whose owner has no id in the caller's user namespace are passed over.
        if (from_kuid(ns, keyring.user->uid) == u32(-1))
            continue;
        if (test_bit(KEY_FLAG_REVOKED, &keyring.flags))
            continue;
        if (strcmp(keyring.description, name) != 0)
            continue;
        // For a per-user keyring only the flag counts, so an ordinary keyring given the same name
        // cannot take its place. Other lookups need search permission, judged without possession.
        if (uid_keyring) {
            if (!test_bit(KEY_FLAG_UID_KEYRING, &keyring.flags))
                continue;
        } else if (key_task_permission(make_key_ref(&keyring, false), current_cred(), KEY_NEED_SEARCH) < 0) {
            continue;
        }
        // A count of zero means that the keyring is being destroyed but has not left the list yet,
        // so it must not be revived.
        if (!refcount_inc_not_zero(&keyring.usage))
            continue;
        keyring.last_used_at = ktime_get_real_seconds();
        found = &keyring;
        break;
    }
    return found;
}

// Takes sem first and the global mutex second, the same order as in key_move. After success the
// caller has to finish with __key_link_end, which releases both; after -ENOTDIR nothing is held.
int __key_link_lock(key* keyring, const keyring_index_key* index_key)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    if (index_key->type == &key_type_keyring)
        mutex_lock(&keyring_serialise_link_lock);
    return 0;
}

// Does everything that can fail, the memory and the quota, without changing the keyring.
// __key_link then only has to apply the edit.
int __key_link_begin(key* keyring, const keyring_index_key* index_key, assoc_array_edit** edit_out)
{
    BUG_ON(desc_len(index_key) == 0 || *edit_out);
    if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
        return -EKEYREVOKED;
    assoc_array_edit* edit = assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
    if (IS_ERR(edit))
        return int(PTR_ERR(edit));
    // dead_leaf is set when the new link replaces one with the same index key. The number of links
    // then stays the same, and so does the charge.
    if (!edit->dead_leaf) {
        int ret = key_payload_reserve(keyring, keyring->datalen + KEYQUOTA_LINK_BYTES);
        if (ret < 0) {
            assoc_array_cancel_edit(edit);
            return ret;
        }
    }
    *edit_out = edit;
    return 0;
}

// Only a keyring can close a loop, so other keys pass without a search.
int __key_link_check_live_key(key* keyring, key* k)
{
    return k->type == &key_type_keyring ? keyring_detect_cycle(keyring, k) : 0;
}

void __key_link(key* keyring, key* k, assoc_array_edit** edit)
{
    (void)keyring;
    // The link gets its own reference before the key becomes visible in the array. Clearing *edit
    // afterwards tells __key_link_end that the edit was used.
    __key_get(k);
    assoc_array_insert_set_object(*edit, keyring_key_to_ptr(k));
    assoc_array_apply_edit(*edit);
    *edit = nullptr;
}

void __key_link_end(key* keyring, const keyring_index_key* index_key, assoc_array_edit* edit)
{
    if (index_key->type == &key_type_keyring)
        mutex_unlock(&keyring_serialise_link_lock);
    // An edit that is still present was not applied: the charge for a new link is taken back and
    // the edit is cancelled, so a failed link leaves no trace.
    if (edit) {
        if (!edit->dead_leaf)
            key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
        assoc_array_cancel_edit(edit);
    }
    up_write(&keyring->sem);
}

namespace {

int keyring_check_restriction(key* keyring, key* k)
{
    key_restriction* r = keyring->restrict_link;
    if (!r || !r->check)
        return 0;
    return r->check(keyring, k->type, &k->payload, r->key);
}

}  // namespace

// Once the lock is held, every outcome runs through __key_link_end. The restriction is asked
// before the cycle check, and the link is made only if both agree, so an error leaves the keyring
// unchanged.
int key_link(key* keyring, key* k)
{
    assoc_array_edit* edit = nullptr;
    int ret = __key_link_lock(keyring, &k->index_key);
    if (ret < 0)
        return ret;
    ret = __key_link_begin(keyring, &k->index_key, &edit);
    if (ret == 0)
        ret = keyring_check_restriction(keyring, k);
    if (ret == 0)
        ret = __key_link_check_live_key(keyring, k);
    if (ret == 0)
        __key_link(keyring, k, &edit);
    __key_link_end(keyring, &k->index_key, edit);
    return ret;
}

int key_unlink(key* keyring, key* k)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    rwsem_write_guard guard(&keyring->sem);
    assoc_array_edit* edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &k->index_key);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = int(PTR_ERR(edit));
    } else if (!edit) {
        // No edit means that the keyring has no link with this index key.
        ret = -ENOENT;
    } else {
        assoc_array_apply_edit(edit);
        key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
    }
    return ret;
}

int key_move(key* k, key* from_keyring, key* to_keyring, unsigned flags)
{
    if (from_keyring == to_keyring)
        return 0;
    if (from_keyring->type != &key_type_keyring || to_keyring->type != &key_type_keyring)
        return -ENOTDIR;
    // The two sems are taken in address order, so two moves in opposite directions cannot each
    // hold one and wait for the other.
    key* first = from_keyring < to_keyring ? from_keyring : to_keyring;
    key* second = first == from_keyring ? to_keyring : from_keyring;
    down_write(&first->sem);
    down_write(&second->sem);
    if (k->type == &key_type_keyring)
        mutex_lock(&keyring_serialise_link_lock);

    assoc_array_edit* from_edit = nullptr;
    assoc_array_edit* to_edit = nullptr;
    int ret;
    // The removal is only prepared here and is applied after all checks on the destination have
    // passed.
    from_edit = assoc_array_delete(&from_keyring->keys, &keyring_assoc_array_ops, &k->index_key);
    if (IS_ERR(from_edit)) {
        ret = int(PTR_ERR(from_edit));
        from_edit = nullptr;
        goto out;
    }
    ret = -ENOENT;
    if (!from_edit)
        goto out;
    ret = __key_link_begin(to_keyring, &k->index_key, &to_edit);
    if (ret < 0)
        goto out;
    ret = -EEXIST;
    // The destination already has a link that this one would replace; with the low flag bit set,
    // that is refused.
    if (to_edit->dead_leaf && (flags & 0x1))
        goto out;
    ret = keyring_check_restriction(to_keyring, k);
    if (ret < 0)
        goto out;
    ret = __key_link_check_live_key(to_keyring, k);
    if (ret < 0)
        goto out;
    // Nothing can fail from here on, so the key cannot be lost between the two keyrings. The
    // caller's reference keeps it alive while the old link is dropped and the new one takes its
    // own.
    assoc_array_apply_edit(from_edit);
    from_edit = nullptr;
    key_payload_reserve(from_keyring, from_keyring->datalen - KEYQUOTA_LINK_BYTES);
    __key_link(to_keyring, k, &to_edit);
    ret = 0;
out:
    if (from_edit)
        assoc_array_cancel_edit(from_edit);
    // Releases the mutex, cancels an unapplied insertion and unlocks the
    // destination.
    __key_link_end(to_keyring, &k->index_key, to_edit);
    up_write(&from_keyring->sem);
    return ret;
}

int keyring_clear(key* keyring)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    rwsem_write_guard guard(&keyring->sem);
    keyring_empty(keyring);
    return 0;
}

int keyring_restrict(key_ref_t keyring_ref, const char* type, const char* restriction)
{
    key* keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    key_restriction* r;
    key_type* restrict_type = nullptr;
    // Without a type the keyring is closed for good: the check refuses each later link, while
    // existing links stay.
    if (!type) {
        r = static_cast<key_restriction*>(kzalloc(sizeof(*r), GFP_KERNEL));
        if (!r)
            return -ENOMEM;
        r->check = restrict_link_reject;
    } else {
        restrict_type = key_type_lookup(type);
        if (IS_ERR(restrict_type))
            return -ENOKEY;
        if (!restrict_type->lookup_restriction) {
            key_type_put(restrict_type);
            return -ENOENT;
        }
        r = restrict_type->lookup_restriction(restriction);
        key_type_put(restrict_type);
        if (IS_ERR(r))
            return int(PTR_ERR(r));
    }
    int ret = 0;
    {
        rwsem_write_guard keyring_held(&keyring->sem);
        rwsem_write_guard guard(&keyring_serialise_restrict_sem);
        // A restriction can be set once and is not replaced. If another one is present or the new
        // one would form a loop, it is released below.
        if (keyring->restrict_link)
            ret = -EEXIST;
        else if (keyring_detect_restriction_cycle(keyring, r))
            ret = -EDEADLK;
        else
            keyring->restrict_link = r;
    }
    if (ret < 0) {
        key_put(r->key);
        kfree(r);
    }
    return ret;
}

void keyring_gc(key* keyring, time64_t limit)
{
    // A dead keyring is left alone here, as its links go when it is emptied or destroyed.
    if (keyring->flags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return;
    rcu_read_lock();
    // A scan under RCU comes first, so a keyring without dead links is neither locked for writing
    // nor rebuilt.
    int dead = assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &limit);
    rcu_read_unlock();
    if (!dead)
        return;
    rwsem_write_guard guard(&keyring->sem);
    // The charge is recomputed from the links that are left: with four dead links out of ten, six
    // remain and 24 bytes are charged. If the collection fails, the charge stays as it was.
    if (assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator, &limit) == 0)
        key_payload_reserve(keyring, keyring->keys.nr_leaves_on_tree * KEYQUOTA_LINK_BYTES);
}

// Used when a key type goes away, since the check function belongs to that type. The restriction
// is turned into a refusal instead of being removed, so the keyring does not become open to any
// link.
void keyring_restriction_gc(key* keyring, key_type* dead_type)
{
    key_restriction* r = keyring->restrict_link;
    if (!r || r->keytype != dead_type)
        return;
    down_write(&keyring->sem);
    r = keyring->restrict_link;
    r->check = restrict_link_reject;
    key* k = r->key;
    r->key = nullptr;
    r->keytype = nullptr;
    up_write(&keyring->sem);
    // Dropped after the lock is released; the pointer in the restriction was already cleared under
    // it.
    key_put(k);
}

void key_free_user_ns(user_namespace* ns)
{
    {
        rwsem_write_guard guard(&keyring_name_lock);
        // The name list ends with its namespace; the lock keeps lookups by name out meanwhile.
        list_del_init(&ns->keyring_name_list);
    }
    key_put(ns->user_keyring_register);
}

namespace {

void key_free_tag(rcu_callback* head) { kfree(container_of(head, key_tag, rcu)); }

}  // namespace

void key_put_tag(key_tag* tag)
{
    // The last reference frees the tag after an RCU grace period, as readers may still be looking
    // at it.
    if (refcount_dec_and_test(&tag->usage))
        call_rcu(&tag->rcu, key_free_tag);
}

void key_remove_domain(key_tag* domain_tag)
{
    // Set before the reference is dropped, so keys that still carry the tag are seen as dead. If
    // references remain, such keys may exist, and a collection is scheduled to remove their links.
    domain_tag->removed = true;
    if (refcount_dec_and_test(&domain_tag->usage))
        call_rcu(&domain_tag->rcu, key_free_tag);
    else
        key_schedule_gc_links();
}

}  // namespace orvek
