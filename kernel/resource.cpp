// The resource trees: which physical address and I/O port ranges are in use
// and by whom. Children lie inside their parent and are chained in address
// order without overlap; busy children ("regions") are what drivers claim.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cmdline.h>
#include <orvek/cred.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/kernel.h>
#include <orvek/libfs.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/security.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/wait.h>

namespace orvek {

// Keeps two trees of address ranges, one for I/O ports and one for memory, and answers who holds
// which part. The double-underscore helpers do the linking on a tree whose lock the caller already
// holds; the public functions take resource_lock around them, for writing when links or ranges
// change and for reading when they only search. A driver's claim goes through __request_region,
// which descends past non-busy containers and hangs a busy node below the innermost one, and
// __release_region finds it again by its exact range. The devm forms tie such a claim to a device,
// and the walkers hand out clipped copies so that callbacks run without the lock. The rest feeds
// boot options into the trees, prints them through seq_file and sets up one inode for shared
// mappings.
resource ioport_resource = {.start = 0, .end = 0xffffffff, .name = "PCI IO", .flags = IORESOURCE_IO};
resource iomem_resource = {.start = 0, .end = 0xffffffff, .name = "PCI mem", .flags = IORESOURCE_MEM};

// Guards every tree: walks read, changes write.
constinit rwlock_t resource_lock = {};
// Shared by the waiters for every muxed region: a release wakes them all, and each one tries its
// own request again.
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);
// Zero until the "iomem=" option sets it; resource_is_exclusive reads it to decide whether busy
// exclusive ranges count.
int strict_iomem_checks;

namespace {

// The next resource in pre-order (child, sibling, then an ancestor's
// sibling); with skip_children the subtree of p is passed over.
resource* next_resource(resource* p, bool skip_children)
{
    // Parents come before their children and siblings are in address order, so the start addresses
    // seen along this walk never decrease. The searches below rely on that to stop early.
    if (!skip_children && p->child)
        return p->child;
    // Climbs until some ancestor has a sibling. At the end of the tree the climb stops at the
    // root, which has neither parent nor sibling, so the result is null.
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// The device-managed record of a region.
struct region_devres {
    // The three values repeat the arguments of the request, because __release_region looks a
    // region up by range and not by pointer.
    resource* parent;
    resource_size_t start;
    resource_size_t n;
};

// Regions come from the general allocator; records that boot code entered
// do not, and are never freed here.
bool from_slab(const void* p)
{
    // The page lookup below only makes sense for addresses in the kernel's linear mapping, so
    // anything lower is refused first.
    if (uintptr_t(p) < PAGE_OFFSET)
        return false;
    // The frame number must be checked before its page structure is read. A slab may span several
    // pages with the flag kept on the first, hence compound_head.
    unsigned long pfn = virt_to_pfn(p);
    if (!pfn_valid(pfn))
        return false;
    return page_flag(compound_head(pfn_to_page(pfn)), PG_slab);
}

// Inserts new as a child of root; the resource it conflicts with (root when
// new is malformed or outside it), or null.
resource* __request_resource(resource* root, resource* new_)
{
    resource_size_t start = new_->start;
    resource_size_t end = new_->end;
    // Returning root itself tells the caller that no child is to blame. A range whose end wrapped
    // below its start is caught here too.
    if (end < start || start < root->start || end > root->end)
        return root;
    // p points at the link to be changed, either root->child or some sibling field, so inserting
    // at the head needs no special case.
    resource** p = &root->child;
    for (;;) {
        resource* tmp = *p;
        // The first child that starts beyond end marks the place: all earlier ones were found to
        // end before start, so linking here keeps the order. With children 0x100-0x1ff and
        // 0x400-0x4ff, a new 0x200-0x2ff passes the first and is linked before the second.
        if (!tmp || tmp->start > end) {
            new_->sibling = tmp;
            *p = new_;
            new_->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        // A child wholly below the range is passed; one that is neither below nor above it
        // overlaps and is the conflict. Nothing in new_ has been changed by then.
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

// Unlinks old from its parent. With release_child the whole subtree leaves along with old; without
// it the children move up and take old's place in the list. The caller holds the lock for writing.
int __release_resource(resource* old, bool release_child)
{
    // A null parent means that the resource is not in a tree, which makes a second release fail
    // instead of damaging the list.
    if (!old->parent)
        return -EINVAL;
    for (resource** p = &old->parent->child; *p; p = &(*p)->sibling) {
        resource* tmp = *p;
        if (tmp != old)
            continue;
        if (release_child || !tmp->child) {
            *p = tmp->sibling;
        } else {
            // The children already lie in order within old's range, so the chain can be spliced in
            // as it stands. For siblings A, old, B with old's children x and y, the list becomes
            // A, x, y, B, and chd ends on y, whose sibling link is set to B.
            resource* chd = tmp->child;
            for (;; chd = chd->sibling) {
                chd->parent = tmp->parent;
                if (!chd->sibling)
                    break;
            }
            *p = tmp->child;
            chd->sibling = tmp->sibling;
        }
        // Marks the resource as free; allocate_resource and insert_resource_expand_to_fit test
        // this field to see whether it is in a tree.
        old->parent = nullptr;
        return 0;
    }
    return -EINVAL;
}

// Takes the whole subtree below r apart, down to the leaves, so that each node can be requested
// again by itself. r stays where it is.
void __release_child_resources(resource* r)
{
    resource* p = r->child;
    r->child = nullptr;
    while (p) {
        resource* tmp = p;
        // The next sibling is read before tmp's links are cleared, since the rest of the list
        // would be lost otherwise.
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        pr_debug("release child resource %pR\n", tmp);
        // Keep the size, so that the resource can be assigned again.
        resource_size_t size = resource_size(tmp);
        // The range is moved down to 0 with its length kept: 0xa000-0xafff becomes 0x0-0xfff.
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

// Inserts new under parent, taking over the children it covers; the
// conflict, or null.
resource* __insert_resource(resource* parent, resource* new_)
{
    resource* first;
    resource* next;
    // Each round goes one level deeper for as long as the conflicting node encloses new_ and is
    // not the same range. The loop leaves with first as the lowest child of parent that overlaps
    // new_.
    for (;; parent = first) {
        first = __request_resource(parent, new_);
        if (!first)
            return first;
        // The parent itself as the conflict means that new_ is malformed or sticks out of it.
        if (first == parent)
            return first;
        if (WARN_ON(first == new_))  // duplicated insertion
            return first;
        if (first->start > new_->start || first->end < new_->end)
            break;
        // For an identical range new_ becomes the parent of the existing node, not its child.
        if (first->start == new_->start && first->end == new_->end)
            break;
    }
    // Finds the last child that new_ covers. No link has been changed yet, so returning a conflict
    // here leaves the tree as it was.
    for (next = first;; next = next->sibling) {
        // A partial overlap cannot be mended.
        if (next->start < new_->start || next->end > new_->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > new_->end)
            break;
    }
    // The run from first to next becomes the child list of new_. For a new 0x0-0x2fff over
    // children 0x1000-0x1fff and 0x3000-0x3fff, only the first is taken over, and new_ is then
    // followed by the second.
    new_->parent = parent;
    new_->sibling = next->sibling;
    new_->child = first;
    // Cuts the run off from the siblings behind it, so that the loop below gives only the covered
    // nodes a new parent.
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_;
    // Whatever pointed at first must now point at new_: the parent's child link or the sibling
    // link of the node before it.
    if (parent->child == first) {
        parent->child = new_;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_;
    }
    return nullptr;
}

// Can leave start above end when the two ranges do not meet; __find_resource then fails its
// containment test and goes on to the next gap.
void resource_clip(resource* res, resource_size_t min, resource_size_t max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

// Finds room for size bytes under root within the constraint; old is a
// resource being moved, whose own range counts as free.
int __find_resource(resource* root, resource* old, resource* new_, resource_size_t size,
                    resource_constraint* constraint)
{
    // Looks at the gaps between the children from the lowest upwards and takes the first that
    // fits. Only the range of new_ is written, and only on success; linking it is left to the
    // caller, who must keep the lock until then.
    resource* this_ = root->child;
    resource tmp = *new_;
    tmp.start = root->start;
    // Skip past an allocated resource that starts at 0, since the gap
    // before it is empty.
    if (this_ && this_->start == root->start) {
        tmp.start = this_ == old ? old->start : this_->end + 1;
        this_ = this_->sibling;
    }
    for (;;) {
        // A gap ends just before the next child, or at the root's end after the last one. When the
        // child is old, the gap runs on through old's own range.
        if (this_)
            tmp.end = this_ == old ? this_->end : this_->start - 1;
        else
            tmp.end = root->end;
        if (tmp.end >= tmp.start) {
            resource_clip(&tmp, constraint->min, constraint->max);
            resource avail = {};
            avail.start = ALIGN(tmp.start, constraint->align);
            avail.end = tmp.end;
            avail.flags = new_->flags & ~IORESOURCE_UNSET;
            // Rounding up near the top of the address space can wrap to a small value, which this
            // comparison catches.
            if (avail.start >= tmp.start) {
                resource alloc = {};
                alloc.flags = avail.flags;
                // The callback picks the start within the aligned gap and may reject low addresses
                // by answering with a higher one. Its answer is not taken on faith: the range must
                // not wrap and must lie inside avail. With children 0x0-0xff and 0x200-0x2ff, a
                // size and alignment of 0x100 and no tighter limits, the gap 0x100-0x1ff is an
                // exact fit.
                alloc.start = constraint->alignf(constraint->alignf_data, &avail, size, constraint->align);
                alloc.end = alloc.start + size - 1;
                if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
                    new_->start = alloc.start;
                    new_->end = alloc.end;
                    return 0;
                }
            }
        }
        // Also stops before this_->end + 1 could wrap to 0 when a child ends at the top of the
        // address space.
        if (!this_ || this_->end == root->end)
            break;
        // After old the start stays put, so the space before old, old itself and the space behind
        // it are examined as one gap.
        if (this_ != old)
            tmp.start = this_->end + 1;
        this_ = this_->sibling;
    }
    return -EBUSY;
}

// Gives a resource already in the tree a new size, in place where possible and otherwise by moving
// it. If no room is found, old keeps its range and its place.
int reallocate_resource(resource* root, resource* old, resource_size_t newsize, resource_constraint* constraint)
{
    resource new_ = *old;
    write_lock(&resource_lock);
    int err = __find_resource(root, old, &new_, newsize, constraint);
    if (err)
        goto out;
    // Growing over the old range keeps the order among the siblings and keeps any children inside,
    // so no links need to change.
    if (resource_contains(&new_, old)) {
        old->start = new_.start;
        old->end = new_.end;
        goto out;
    }
    // Shrinking or moving could leave children outside their parent, so a resource that has some
    // is refused.
    if (old->child) {
        err = -EBUSY;
        goto out;
    }
    if (resource_contains(old, &new_)) {
        old->start = new_.start;
        old->end = new_.end;
    } else {
        // The node must leave the list before its range changes, because its place in the order
        // may be a different one. The copy brings back outdated parent and sibling links, which
        // the request then overwrites.
        __release_resource(old, true);
        *old = new_;
        resource* conflict = __request_resource(root, old);
        // The room was found under this same write lock, so nothing can have taken it since.
        BUG_ON(conflict);
    }
out:
    write_unlock(&resource_lock);
    return err;
}

}  // namespace

// Returns the conflicting resource with the lock already dropped. Callers who only need success or
// failure use request_resource.
resource* request_resource_conflict(resource* root, resource* new_)
{
    write_lock(&resource_lock);
    resource* conflict = __request_resource(root, new_);
    write_unlock(&resource_lock);
    return conflict;
}

int request_resource(resource* root, resource* new_)
{
    return request_resource_conflict(root, new_) ? -EBUSY : 0;
}

int release_resource(resource* old)
{
    write_lock(&resource_lock);
    int retval = __release_resource(old, true);
    write_unlock(&resource_lock);
    return retval;
}

// Differs from release_resource in that the children stay in the tree and move up to the parent of
// old.
int remove_resource(resource* old)
{
    write_lock(&resource_lock);
    int retval = __release_resource(old, false);
    write_unlock(&resource_lock);
    return retval;
}

void release_child_resources(resource* r)
{
    write_lock(&resource_lock);
    __release_child_resources(r);
    write_unlock(&resource_lock);
}

resource* insert_resource_conflict(resource* parent, resource* new_)
{
    write_lock(&resource_lock);
    resource* conflict = __insert_resource(parent, new_);
    write_unlock(&resource_lock);
    return conflict;
}

int insert_resource(resource* parent, resource* new_)
{
    return insert_resource_conflict(parent, new_) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource* root, resource* new_)
{
    // A resource that already has a parent is in a tree and is left alone.
    if (new_->parent)
        return;
    write_lock(&resource_lock);
    // Every round widens new_ over the conflict just met and tries again. If new_ is 0x1000-0x2fff
    // and meets 0x2000-0x3fff, it grows to 0x1000-0x3fff and on the next round takes the other one
    // as its child.
    for (;;) {
        resource* conflict = __insert_resource(root, new_);
        if (!conflict)
            break;
        // No widening helps against the root, so the loop ends with new_ outside the tree and its
        // parent still null.
        if (conflict == root)
            break;
        // Fine: the conflict lies inside new, or new can grow over it.
        if (conflict->start < new_->start)
            new_->start = conflict->start;
        if (conflict->end > new_->end)
            new_->end = conflict->end;
        pr_info("resource: Expanded resource %s due to conflict with %s\n", new_->name, conflict->name);
    }
    write_unlock(&resource_lock);
}

// Changes the range in place without relinking, which is valid only while the resource stays
// between the same two siblings, inside its parent and around its children. Each of these is
// tested before anything is written.
int adjust_resource(resource* res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    int result = -EBUSY;
    write_lock(&resource_lock);
    resource* parent = res->parent;
    if (parent) {
        if (start < parent->start || end > parent->end)
            goto out;
        if (res->sibling && res->sibling->start <= end)
            goto out;
        // Siblings are linked forwards only, so the one before res has to be found from the head
        // of the list.
        resource* tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                goto out;
        }
    }
    // This test also applies to a resource without a parent.
    for (resource* tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            goto out;
    res->start = start;
    res->end = end;
    result = 0;
out:
    write_unlock(&resource_lock);
    return result;
}

// The default placement: the lowest address of the gap, which __find_resource has already aligned.
resource_size_t simple_align_resource(void*, const resource* avail, resource_size_t, resource_size_t)
{
    return avail->start;
}

int allocate_resource(resource* root, resource* new_, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void* alignf_data)
{
    if (!alignf)
        alignf = simple_align_resource;
    resource_constraint constraint = {.min = min, .max = max, .align = align, .alignf = alignf,
                                      .alignf_data = alignf_data};
    if (new_->parent) {
        // Resize or move a resource that is already in the tree.
        return reallocate_resource(root, new_, size, &constraint);
    }
    write_lock(&resource_lock);
    // Search and insertion share one hold of the lock, so that no other request can take the gap
    // in between.
    int err = __find_resource(root, nullptr, new_, size, &constraint);
    if (err >= 0 && __request_resource(root, new_))
        err = -EBUSY;
    write_unlock(&resource_lock);
    return err;
}

resource_size_t resource_alignment(const resource* res)
{
    // The alignment is either the size or the start address, depending on the flag. With neither
    // flag, or with both, the answer is 0.
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

// ---- regions ----------------------------------------------------------------

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags)
{
    // Allocated before the lock is taken, since a GFP_KERNEL allocation may sleep.
    auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;

    write_lock(&resource_lock);
    for (;;) {
        // Worked out on every pass, because parent moves down the tree and the region takes its
        // type and descriptor from the container it ends up in.
        res->flags = resource_type(parent) | resource_ext_type(parent);
        // The cast goes through unsigned so that a set top bit in flags is not extended into the
        // upper half of a wider long.
        res->flags |= IORESOURCE_BUSY | static_cast<unsigned long>(unsigned(flags));
        res->desc = parent->desc;
        resource* conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        // A private device range claimed by someone else cannot be mapped.
        if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY) {
            pr_warn("resource: Unaddressable device %s %pR conflicts with %pR\n", conflict->name, conflict,
                    res);
        }
        if (conflict != parent) {
            // A conflict that is not busy is only a container, so the request is tried again among
            // its children. A busy one is a real claim and ends the descent.
            if (!(conflict->flags & IORESOURCE_BUSY)) {
                parent = conflict;
                continue;
            }
        }
        // Waiting needs the muxed flag on both sides, in this request and in the region that is in
        // the way; otherwise the request fails at once.
        if (conflict->flags & flags & IORESOURCE_MUXED) {
            // The holder releases the region in its turn; wait for it.
            wait_entry wait;
            init_wait_entry(&wait, 0);
            // The task is queued before the lock is dropped. A release that comes between the
            // unlock and schedule() therefore still wakes it.
            prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
            write_unlock(&resource_lock);
            schedule();
            finish_wait(&muxed_resource_wait, &wait);
            write_lock(&resource_lock);
            // Being woken does not grant the region; another waiter may have been quicker, so the
            // insertion is tried again.
            continue;
        }
        // Uhhuh, that didn't work out.
        kfree(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    resource* found = nullptr;
    write_lock(&resource_lock);
    resource** p = &parent->child;
    while (resource* res = *p) {
        // Follows the containers that enclose the range, as the request did. A busy region is
        // never entered and must match at both ends: releasing half of one ends in the warning
        // below.
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start == start && res->end == end) {
                *p = res->sibling;
                found = res;
            }
            break;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_lock);
    if (found) {
        // The flags are read and the waiters woken before the record is freed. The region is
        // already out of the tree, so a woken task can claim it.
        if (found->flags & IORESOURCE_MUXED)
            wake_up_all(&muxed_resource_wait);
        // Records entered by boot code are not ours to free.
        if (from_slab(found))
            kfree(found);
        return;
    }
    pr_warn("resource: Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// ---- device-managed forms -----------------------------------------------------

namespace {

void devm_resource_release(device*, void* ptr)
{
    release_resource(*static_cast<resource**>(ptr));
}

// The record holds nothing but the pointer, so two records match when they name the same resource
// object, whatever its range.
int devm_resource_match(device*, void* res, void* data)
{
    return *static_cast<resource**>(res) == data;
}

void devm_region_release(device*, void* res)
{
    auto* this_ = static_cast<region_devres*>(res);
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device*, void* res, void* match_data)
{
    auto* this_ = static_cast<region_devres*>(res);
    auto* match = static_cast<region_devres*>(match_data);
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

}  // namespace

int devm_request_resource(device* dev, resource* root, resource* new_)
{
    // The record is allocated first: once the resource is in the tree nothing more can fail, and
    // no undoing is needed.
    auto* ptr = static_cast<resource**>(devres_alloc(devm_resource_release, sizeof(resource*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    *ptr = new_;
    resource* conflict = request_resource_conflict(root, new_);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

void devm_release_resource(device* dev, resource* new_)
{
    // A resource this device never requested is left untouched, with a warning.
    if (WARN_ON(!devres_find(dev, devm_resource_release, devm_resource_match, new_)))
        return;
    release_resource(new_);
    // Drops the record as well, so that the device's own cleanup does not release the resource a
    // second time.
    devres_destroy(dev, devm_resource_release, devm_resource_match, new_);
}

resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name)
{
    // As in devm_request_resource, the record exists before the claim; it is attached to the
    // device only if the claim succeeds, and freed otherwise.
    auto* dr = static_cast<region_devres*>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    *dr = {.parent = parent, .start = start, .n = n};
    resource* res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n)
{
    // The region goes in every case; only a missing record is a warning.
    region_devres match = {.parent = parent, .start = start, .n = n};
    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}

// ---- searches -------------------------------------------------------------------

namespace {

// Finds the lowest resource that overlaps the range and carries every bit of flags, and desc too
// unless that is IORES_DESC_NONE. The result is a copy cut to the range, so it can be used after
// the lock is dropped. A range of a single address is refused, as start must lie below end.
int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
                        resource* res)
{
    if (!res || start >= end)
        return -EINVAL;
    read_lock(&resource_lock);
    resource* p = nullptr;
    for (resource* q = iomem_resource.child; q; q = next_resource(q, false)) {
        // Without a match below the range's end there is none.
        if (q->start > end) {
            break;
        }
        if (q->end < start)
            continue;
        if ((q->flags & flags) != flags)
            continue;
        if (desc != IORES_DESC_NONE && desc != q->desc)
            continue;
        p = q;
        break;
    }
    if (p) {
        *res = {.start = max(start, p->start), .end = min(end, p->end), .name = nullptr, .flags = p->flags,
                .desc = p->desc, .parent = p->parent, .sibling = nullptr, .child = nullptr};
    }
    read_unlock(&resource_lock);
    return p ? 0 : -ENODEV;
}

// Calls func for each match in ascending order, without holding the lock, until func returns
// nonzero. The result is that of the last call, or -EINVAL if there was none.
int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
                          void* arg, int (*func)(resource*, void*))
{
    resource res;
    int ret = -EINVAL;
    while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
        ret = func(&res, arg);
        // A match that reaches the range's end (the top of the tree
        // included, where the next start would wrap to 0) is the last.
        if (ret || res.end >= end)
            break;
        // Going on behind the match also skips matching resources nested in it. With matches
        // 0x1000-0x1fff and 0x3000-0x3fff and the range 0x0-0x37ff, func sees 0x1000-0x1fff and
        // then 0x3000-0x37ff.
        start = res.end + 1;
    }
    return ret;
}

}  // namespace

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void* arg,
                        int (*func)(resource*, void*))
{
    // The tree ends at 4 GiB: a range past it is searched up to the top,
    // one starting past it finds nothing.
    constexpr u64 tree_end = resource_size_t(~resource_size_t(0));
    if (start > tree_end)
        return -EINVAL;
    return __walk_iomem_res_desc(resource_size_t(start), resource_size_t(end < tree_end ? end : tree_end), flags,
                                 desc, arg, func);
}

// Reports only pages that lie wholly in busy system RAM, as a first frame number and a count.
// -EINVAL means that func was never called.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long, unsigned long, void*))
{
    resource_size_t start = resource_size_t(start_pfn << PAGE_SHIFT);
    resource_size_t end = resource_size_t(((start_pfn + nr_pages) << PAGE_SHIFT) - 1);
    unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    resource res;
    int ret = -EINVAL;
    while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
        // Rounded in 64 bits: RAM starting in the last page has no whole page.
        unsigned long pfn = static_cast<unsigned long>((u64(res.start) + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // The start is rounded up and the end down. With 4 KiB pages, RAM at 0x1800-0x47ff gives
        // pfn 2 and end_pfn 4, so two pages are reported.
        unsigned long end_pfn = (u64(res.end) + 1) >> PAGE_SHIFT;
        if (end_pfn > pfn)
            ret = (*func)(pfn, end_pfn - pfn, arg);
        if (ret || res.end >= end)
            break;
        start = res.end + 1;
    }
    return ret;
}

namespace {

int __is_ram(unsigned long, unsigned long, void*) { return 1; }

}  // namespace

// The range is exactly one page, so a page only partly covered by RAM holds no whole page for the
// walk to report and does not count.
int page_is_ram(unsigned long pfn)
{
    return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1;
}

namespace {

bool is_type_match(const resource* p, unsigned long flags, unsigned long desc)
{
    return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
}

}  // namespace

// Tells whether the range meets only matching resources, none of them, or a mixture. Parts of the
// range that belong to no resource count for neither side.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
    resource_size_t end = resource_size_t(start + size - 1);
    int type = 0, other = 0;
    read_lock(&resource_lock);
    for (resource* p = iomem_resource.child; p; p = p->sibling) {
        bool is_type = is_type_match(p, flags, desc);
        if (start > p->end || end < p->start)
            continue;
        if (is_type) {
            ++type;
            continue;
        }
        // A part of the range covered by matching descendants of a
        // non-matching resource counts as matching.
        bool covered = false;
        resource_size_t ostart = max(start, p->start);
        resource_size_t oend = min(end, p->end);
        // The subtree of p is finished when the walk arrives at p's sibling; if p is the last
        // child, the walk runs out with null instead.
        for (resource* dp = p->child; dp && dp != p->sibling; dp = next_resource(dp, false)) {
            if (!is_type_match(dp, flags, desc))
                continue;
            if (start > dp->end || end < dp->start)
                continue;
            ++type;
            // ostart is the first address not yet covered. Starts only go up along the walk, so a
            // gap in front of dp cannot be filled by a later node.
            if (dp->start > ostart)
                break;
            if (dp->end >= oend) {
                covered = true;
                break;
            }
            // For the range 0x1000-0x4fff and matching children 0x1000-0x2fff and 0x3000-0x5fff,
            // ostart moves to 0x3000 and the second child then completes the cover.
            ostart = max(ostart, dp->end + 1);
        }
        if (!covered)
            ++other;
    }
    read_unlock(&resource_lock);
    if (type == 0)
        return REGION_DISJOINT;
    if (other == 0)
        return REGION_INTERSECTS;
    return REGION_MIXED;
}

bool resource_is_exclusive(resource* root, u64 addr, resource_size_t size)
{
    const u64 end = addr + size - 1;
    bool err = false;
    bool skip_children = false;
    read_lock(&resource_lock);
    for (resource* p = root->child; p; p = next_resource(p, skip_children)) {
        if (p->start > end)
            break;
        if (p->end < addr) {
            // Descendants lie inside p, so they end before addr as well and the whole subtree can
            // be passed over.
            skip_children = true;
            continue;
        }
        skip_children = false;
        // RAM marked exclusive is never the business of user space; busy
        // exclusive ranges only under the strict checks.
        constexpr unsigned long ram_exclusive = IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE;
        if ((p->flags & ram_exclusive) == ram_exclusive) {
            err = true;
            break;
        }
        if (strict_iomem_checks && (p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
            err = true;
            break;
        }
    }
    read_unlock(&resource_lock);
    return err;
}

bool iomem_is_exclusive(u64 addr)
{
    // The mask widened first, so that the address keeps its bits above 4 GiB.
    return resource_is_exclusive(&iomem_resource, addr & ~u64(PAGE_SIZE - 1), PAGE_SIZE);
}

namespace {

__init int strict_iomem(char* str)
{
    // The two words are looked for separately, so "strict" wins if the option contains both.
    if (strstr(str, "relaxed"))
        strict_iomem_checks = 0;
    if (strstr(str, "strict"))
        strict_iomem_checks = 1;
    return 1;
}
__setup("iomem=", strict_iomem);

// The "reserve=" slots: the first four pairs that insert.
constexpr int MAXRESERVE = 4;
// Static storage, so from_slab keeps __release_region from passing these records to kfree.
constinit resource reserve[MAXRESERVE] = {};

__init int reserve_setup(char* str)
{
    // Survives between calls, so several "reserve=" options share the same four slots.
    static int reserved;
    for (;;) {
        int io_start, io_num;
        int x = reserved;
        // The result 2 means a number followed by a comma, so a start without a count ends the
        // parsing.
        if (get_option(&str, &io_start) != 2)
            break;
        if (get_option(&str, &io_num) == 0)
            break;
        if (x < MAXRESERVE) {
            resource* res = reserve + x;
            resource* parent = &iomem_resource;
            res->name = "reserved";
            // The numbers are taken as unsigned addresses and the end is
            // computed in the resource's own width, so a pair whose range
            // runs past the top wraps below its start and the insertion
            // refuses it (a signed sum would overflow).
            res->start = resource_size_t(io_start);
            res->end = res->start + resource_size_t(io_num) - 1;
            // Small addresses are taken to be I/O ports: a start of 0x300 with a count of 32
            // reserves ports 0x300-0x31f.
            if (res->start < 0x10000)
                parent = &ioport_resource;
            res->flags = (parent == &ioport_resource ? IORESOURCE_IO : IORESOURCE_MEM) | IORESOURCE_BUSY;
            res->desc = IORES_DESC_NONE;
            res->child = nullptr;
            // The slot counts as used only after a successful insertion; a refused pair leaves it
            // to be filled by the next one.
            if (request_resource(parent, res) == 0)
                reserved = x + 1;
        }
    }
    return 1;
}
__setup("reserve=", reserve_setup);

}  // namespace

// ---- resource lists ------------------------------------------------------------

resource_entry* resource_list_create_entry(resource* res, size_t extra_size)
{
    auto* entry = static_cast<resource_entry*>(kzalloc(sizeof(resource_entry) + extra_size, GFP_KERNEL));
    if (entry) {
        INIT_LIST_HEAD(&entry->node);
        // Points either at the caller's resource or at the one embedded in the entry, so users can
        // go through res in both cases. The extra_size bytes behind the entry are zeroed and left
        // to the caller.
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}

void resource_list_free(list_head* head)
{
    list_head* pos = head->next;
    while (pos != head) {
        // The successor is read first because the entry that holds the link is about to be freed.
        // A resource supplied by the caller is not freed with its entry.
        list_head* n = pos->next;
        resource_entry* entry = container_of(pos, resource_entry, node);
        list_del(&entry->node);
        kfree(entry);
        pos = n;
    }
}

// ---- the text views -------------------------------------------------------------

namespace {

constexpr int MAX_IORES_LEVEL = 5;

resource* r_start_at(resource* root, loff_t* pos)
{
    // The lock stays held when this returns and is dropped in r_stop, so the tree cannot change
    // while a batch of lines is printed. Every new batch counts its way from the first child
    // again.
    read_lock(&resource_lock);
    resource* p = root->child;
    for (loff_t l = 0; p && l < *pos; ++l)
        p = next_resource(p, false);
    return p;
}

void* r_start_iomem(seq_file*, loff_t* pos) { return r_start_at(&iomem_resource, pos); }
void* r_start_ioports(seq_file*, loff_t* pos) { return r_start_at(&ioport_resource, pos); }

void* r_next(seq_file*, void* v, loff_t* pos)
{
    ++*pos;
    return next_resource(static_cast<resource*>(v), false);
}

void r_stop(seq_file*, void*) { read_unlock(&resource_lock); }

int r_show_under(resource* root, seq_file* m, void* v)
{
    auto* r = static_cast<resource*>(v);
    int width = root->end < 0x10000 ? 4 : 8;
    // Levels below the root, at most MAX_IORES_LEVEL.
    int depth = 0;
    // Direct children of the root have depth 0, and every further level indents the line by two
    // blanks.
    for (resource* p = r->parent; p && p != root && depth < MAX_IORES_LEVEL; p = p->parent)
        ++depth;
    resource_size_t start = 0, end = 0;
    // Addresses are for the administrator of the whole system only, judged
    // by who opened the file, not by who reads it.
    const cred* c = m->file ? m->file->f_cred : current_cred();
    // A result of 0 means that the capability is held. Everyone else still gets the names and the
    // nesting, but with zeros for addresses.
    if (cap_capable(c, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE) == 0) {
        start = r->start;
        end = r->end;
    }
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, static_cast<unsigned long long>(start), width,
               static_cast<unsigned long long>(end), r->name ? r->name : "<BAD>");
    return 0;
}

int r_show_iomem(seq_file* m, void* v) { return r_show_under(&iomem_resource, m, v); }
int r_show_ioports(seq_file* m, void* v) { return r_show_under(&ioport_resource, m, v); }

constexpr seq_operations iomem_seq_ops = {
    .start = r_start_iomem, .stop = r_stop, .next = r_next, .show = r_show_iomem};
constexpr seq_operations ioports_seq_ops = {
    .start = r_start_ioports, .stop = r_stop, .next = r_next, .show = r_show_ioports};

}  // namespace

int ioresources_init()
{
    proc_create_seq_private("ioports", 0444, nullptr, &ioports_seq_ops, 0, &ioport_resource);
    proc_create_seq_private("iomem", 0444, nullptr, &iomem_seq_ops, 0, &iomem_resource);
    return 0;
}
device_initcall(ioresources_init);

// ---- the iomem pseudo file system -------------------------------------------------

namespace {

constexpr unsigned long IOMEM_MAGIC = 0x454D444D;

vfsmount* iomem_vfs_mount;
int iomem_fs_cnt;

int iomem_fs_init_fs_context(fs_context* fc) { return init_pseudo(fc, IOMEM_MAGIC) ? 0 : -ENOMEM; }

fs_type iomem_fs_type = {.name = "iomem", .init_fs_context = iomem_fs_init_fs_context, .kill_sb = kill_anon_super};

inode* iomem_inode;

}  // namespace

// The file system exists only to own the inode whose mapping user mappings
// of physical memory share.
int iomem_init_inode()
{
    // Mounts the file system if needed and takes a reference, which is given back below if no
    // inode can be had.
    int rc = simple_pin_fs(&iomem_fs_type, &iomem_vfs_mount, &iomem_fs_cnt);
    if (rc < 0) {
        pr_err("resource: Cannot mount iomem pseudo filesystem: %d\n", rc);
        return rc;
    }
    inode* ino = alloc_anon_inode(iomem_vfs_mount->mnt_sb);
    if (IS_ERR(ino)) {
        rc = int(PTR_ERR(ino));
        pr_err("resource: Cannot allocate inode for iomem: %d\n", rc);
        simple_release_fs(&iomem_vfs_mount, &iomem_fs_cnt);
        return rc;
    }
    iomem_inode = ino;
    return 0;
}
fs_initcall(iomem_init_inode);

// Null until iomem_init_inode has succeeded, so callers must be ready for that.
address_space* iomem_get_mapping() { return iomem_inode ? iomem_inode->i_mapping : nullptr; }

EXPORT_SYMBOL(adjust_resource);
EXPORT_SYMBOL(allocate_resource);
EXPORT_SYMBOL(__devm_release_region);
EXPORT_SYMBOL(devm_release_resource);
EXPORT_SYMBOL(__devm_request_region);
EXPORT_SYMBOL(devm_request_resource);
EXPORT_SYMBOL(insert_resource);
EXPORT_SYMBOL(insert_resource_expand_to_fit);
EXPORT_SYMBOL(iomem_resource);
EXPORT_SYMBOL(ioport_resource);
EXPORT_SYMBOL(page_is_ram);
EXPORT_SYMBOL(region_intersects);
EXPORT_SYMBOL(__release_region);
EXPORT_SYMBOL(release_resource);
EXPORT_SYMBOL(remove_resource);
EXPORT_SYMBOL(__request_region);
EXPORT_SYMBOL(request_resource);
EXPORT_SYMBOL(request_resource_conflict);
EXPORT_SYMBOL(resource_list_create_entry);
EXPORT_SYMBOL(resource_list_free);
EXPORT_SYMBOL(walk_iomem_res_desc);
EXPORT_SYMBOL(walk_system_ram_range);

}  // namespace orvek
