// The object caches of JFFS2's in-memory records and the preallocation of
// node-reference blocks.
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

namespace {

// Each kind of fixed-size record is taken from its own slab cache and must be returned through the
// matching free function. jffs2_create_slab_caches has to succeed before the allocators run, and
// jffs2_destroy_slab_caches ends their use. Allocations use GFP_KERNEL and may sleep, so they do
// not belong under a spinlock. Node references come in blocks: jffs2_prealloc_raw_node_refs
// readies slots ahead of time, and linking a node later takes one without allocating.
constinit kmem_cache* full_dnode_slab = nullptr;
constinit kmem_cache* raw_dirent_slab = nullptr;
constinit kmem_cache* raw_inode_slab = nullptr;
constinit kmem_cache* tmp_dnode_info_slab = nullptr;
constinit kmem_cache* raw_node_ref_slab = nullptr;
constinit kmem_cache* node_frag_slab = nullptr;
constinit kmem_cache* inode_cache_slab = nullptr;
constinit kmem_cache* xattr_datum_cache = nullptr;
constinit kmem_cache* xattr_ref_cache = nullptr;

}  // namespace

int jffs2_create_slab_caches()
{
    full_dnode_slab = kmem_cache_create("jffs2_full_dnode", sizeof(jffs2_full_dnode), 0, 0, nullptr);
    raw_dirent_slab = kmem_cache_create("jffs2_raw_dirent", sizeof(jffs2_raw_dirent), 0, SLAB_HWCACHE_ALIGN, nullptr);
    raw_inode_slab = kmem_cache_create("jffs2_raw_inode", sizeof(jffs2_raw_inode), 0, SLAB_HWCACHE_ALIGN, nullptr);
    tmp_dnode_info_slab = kmem_cache_create("jffs2_tmp_dnode", sizeof(jffs2_tmp_dnode_info), 0, 0, nullptr);
    // The extra slot beyond REFS_PER_BLOCK holds no node; it carries the pointer to the next
    // block.
    raw_node_ref_slab = kmem_cache_create("jffs2_refblock", sizeof(node_ref) * (REFS_PER_BLOCK + 1), 0, 0,
                                          nullptr);
    node_frag_slab = kmem_cache_create("jffs2_node_frag", sizeof(jffs2_node_frag), 0, 0, nullptr);
    inode_cache_slab = kmem_cache_create("jffs2_inode_cache", sizeof(jffs2_inode_cache), 0, 0, nullptr);
    xattr_datum_cache = kmem_cache_create("jffs2_xattr_datum", sizeof(jffs2_xattr_datum), 0, 0, nullptr);
    xattr_ref_cache = kmem_cache_create("jffs2_xattr_ref", sizeof(jffs2_xattr_ref), 0, 0, nullptr);
    // The results are tested together after all the attempts, so one cleanup path handles any mix
    // of successes and failures. Destroying a null cache does nothing.
    if (full_dnode_slab && raw_dirent_slab && raw_inode_slab && tmp_dnode_info_slab && raw_node_ref_slab &&
        node_frag_slab && inode_cache_slab && xattr_datum_cache && xattr_ref_cache)
        return 0;
    jffs2_destroy_slab_caches();
    return -ENOMEM;
}

void jffs2_destroy_slab_caches()
{
    kmem_cache** caches[] = {&full_dnode_slab,   &raw_dirent_slab, &raw_inode_slab,
                             &tmp_dnode_info_slab, &raw_node_ref_slab, &node_frag_slab,
                             &inode_cache_slab,  &xattr_datum_cache, &xattr_ref_cache};
    // The table holds the addresses of the pointers so that each can be reset to null, which makes
    // a repeated call harmless. Objects must have been returned to their caches beforehand.
    for (kmem_cache** cache : caches) {
        kmem_cache_destroy(*cache);
        *cache = nullptr;
    }
}

jffs2_full_dirent* jffs2_alloc_full_dirent(int namesize)
{
    // The name shares the record's allocation, so one kfree releases both. jffs2_add_fd_to_list
    // compares names with strcmp, so the name needs its terminating zero within this space.
    return static_cast<jffs2_full_dirent*>(kmalloc(sizeof(jffs2_full_dirent) + size_t(namesize), GFP_KERNEL));
}
void jffs2_free_full_dirent(jffs2_full_dirent* x) { kfree(x); }

jffs2_full_dnode* jffs2_alloc_full_dnode()
{
    return static_cast<jffs2_full_dnode*>(kmem_cache_alloc(full_dnode_slab, GFP_KERNEL));
}
void jffs2_free_full_dnode(jffs2_full_dnode* x) { kmem_cache_free(full_dnode_slab, x); }

jffs2_raw_dirent* jffs2_alloc_raw_dirent()
{
    return static_cast<jffs2_raw_dirent*>(kmem_cache_alloc(raw_dirent_slab, GFP_KERNEL));
}
void jffs2_free_raw_dirent(jffs2_raw_dirent* x) { kmem_cache_free(raw_dirent_slab, x); }

jffs2_raw_inode* jffs2_alloc_raw_inode()
{
    return static_cast<jffs2_raw_inode*>(kmem_cache_alloc(raw_inode_slab, GFP_KERNEL));
}
void jffs2_free_raw_inode(jffs2_raw_inode* x) { kmem_cache_free(raw_inode_slab, x); }

jffs2_tmp_dnode_info* jffs2_alloc_tmp_dnode_info()
{
    return static_cast<jffs2_tmp_dnode_info*>(kmem_cache_alloc(tmp_dnode_info_slab, GFP_KERNEL));
}
void jffs2_free_tmp_dnode_info(jffs2_tmp_dnode_info* x) { kmem_cache_free(tmp_dnode_info_slab, x); }

namespace {

node_ref* jffs2_alloc_refblock()
{
    auto* ret = static_cast<node_ref*>(kmem_cache_alloc(raw_node_ref_slab, GFP_KERNEL));
    if (ret) {
        // Slab memory arrives uninitialised. The empty mark is what jffs2_link_node_ref insists on
        // before it takes a slot.
        for (int i = 0; i < REFS_PER_BLOCK; i++) {
            ret[i].flash_offset = REF_EMPTY_NODE;
            ret[i].next_in_ino = nullptr;
        }
        // The last slot ends the block for every walk, and its null pointer says that no further
        // block is chained yet.
        ret[REFS_PER_BLOCK].flash_offset = REF_LINK_NODE;
        ret[REFS_PER_BLOCK].next_in_ino = nullptr;
    }
    return ret;
}

}  // namespace

// The free slots of a block follow its last used reference; a block without
// references keeps its first reference block in `first_node` (with
// `last_node` empty) until a node is linked.
int jffs2_prealloc_raw_node_refs(jffs2_sb_info*, jffs2_eraseblock* jeb, int nr)
{
    // linkp is the place where a newly allocated block gets attached: first the eraseblock itself,
    // later the link slot of the block just passed.
    node_ref** linkp = &jeb->first_node;
    node_ref* ref = jeb->first_node;
    if (jeb->last_node) {
        // With a last node present, the next slot always exists, because a block ends in a link
        // slot. So ref is not null at first, and linkp is set by passing a link slot before it is
        // needed.
        linkp = nullptr;
        ref = jeb->last_node + 1;
    }
    int have = 0;
    while (have < nr) {
        if (!ref) {
            ref = jffs2_alloc_refblock();
            // Blocks attached before a failure stay chained to the eraseblock, where a later call
            // finds their slots again. allocated_refs keeps its former value.
            if (!ref)
                return -ENOMEM;
            *linkp = ref;
        }
        // A link slot is crossed without being counted. If the last node fills the final ordinary
        // slot and nr is 1, the walk steps over the link, finds null, allocates a block and counts
        // its slot 0.
        if (ref->flash_offset == REF_LINK_NODE) {
            linkp = &ref->next_in_ino;
            ref = ref->next_in_ino;
            continue;
        }
        have++;
        ref++;
    }
    // The reservation is set, not added to: after a call with 2 and then one with 3, three links
    // are allowed, not five. jffs2_link_node_ref takes one off per node.
    jeb->allocated_refs = u32(nr);
    return 0;
}

void jffs2_free_refblock(node_ref* x) { kmem_cache_free(raw_node_ref_slab, x); }

jffs2_node_frag* jffs2_alloc_node_frag()
{
    return static_cast<jffs2_node_frag*>(kmem_cache_alloc(node_frag_slab, GFP_KERNEL));
}
void jffs2_free_node_frag(jffs2_node_frag* x) { kmem_cache_free(node_frag_slab, x); }

jffs2_inode_cache* jffs2_alloc_inode_cache()
{
    return static_cast<jffs2_inode_cache*>(kmem_cache_alloc(inode_cache_slab, GFP_KERNEL));
}
void jffs2_free_inode_cache(jffs2_inode_cache* x) { kmem_cache_free(inode_cache_slab, x); }

jffs2_xattr_datum* jffs2_alloc_xattr_datum()
{
    auto* xd = static_cast<jffs2_xattr_datum*>(kmem_cache_zalloc(xattr_datum_cache, GFP_KERNEL));
    if (!xd)
        return nullptr;
    xd->class_ = RAWNODE_CLASS_XATTR_DATUM;
    // A new record's node pointer refers to the record itself instead of being null, so code that
    // follows it must tell the record from a real node reference.
    xd->node = reinterpret_cast<node_ref*>(xd);
    INIT_LIST_HEAD(&xd->xindex);
    return xd;
}
void jffs2_free_xattr_datum(jffs2_xattr_datum* x) { kmem_cache_free(xattr_datum_cache, x); }

jffs2_xattr_ref* jffs2_alloc_xattr_ref()
{
    auto* ref = static_cast<jffs2_xattr_ref*>(kmem_cache_zalloc(xattr_ref_cache, GFP_KERNEL));
    if (!ref)
        return nullptr;
    ref->class_ = RAWNODE_CLASS_XATTR_REF;
    // As with the datum, an unlinked reference points at itself, and class_ says what kind of
    // record that is.
    ref->node = reinterpret_cast<node_ref*>(ref);
    return ref;
}
void jffs2_free_xattr_ref(jffs2_xattr_ref* x) { kmem_cache_free(xattr_ref_cache, x); }

}  // namespace orvek
