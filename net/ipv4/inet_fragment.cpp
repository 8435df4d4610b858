// The fragment queue engine: queue lookup and creation under the
// directory's limits, the runs of contiguous fragments (overlaps kill the
// datagram, exact duplicates are only dropped, RFC 5722), the assembly of
// the finished datagram and the teardown of a namespace's directory.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_frag.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/panic.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

namespace orvek {

// Not-ECT 0x01, ECT(1) 0x02, ECT(0) 0x04, CE 0x08: a datagram mixing CE
// with Not-ECT is dropped, CE with ECT becomes CE, anything else keeps the
// bits of its first fragment.
const u8 ip_frag_ecn_table[16] = {
    0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff,
};

namespace {

// Carries the table teardown of exiting directories; the final freeing in fqdir_free_fn runs on
// system_wq instead.
workqueue* inet_frag_wq;
// Directories whose tables are gone and which only wait to be freed. One worker takes the whole
// chain at once, so a single rcu_barrier() serves the batch.
llist_head fqdir_free_list;


// Sets skb up as a run of one. The cleared node is read again later: inet_frag_reasm_prepare takes
// an empty node to mean that skb sits inside a run and not in the tree.
void fragcb_clear(sk_buff* skb)
{
    RB_CLEAR_NODE(&skb->rbnode);
    FRAG_CB(skb)->next_frag = nullptr;
    FRAG_CB(skb)->frag_run_len = int(skb->len);
}

// A fragment that follows the tail without a gap joins the last run.
void fragrun_append_to_last(inet_frag_queue* q, sk_buff* skb)
{
    fragcb_clear(skb);
    // Only the head's length describes the whole run, and the search in inet_frag_queue_insert
    // relies on it. A head of 1000 bytes with 500 appended gives 1500.
    FRAG_CB(q->last_run_head)->frag_run_len += int(skb->len);
    FRAG_CB(q->fragments_tail)->next_frag = skb;
    q->fragments_tail = skb;
}

// A fragment starts a run of its own; it becomes tail and last run head.
void fragrun_create(inet_frag_queue* q, sk_buff* skb)
{
    fragcb_clear(skb);
    // A fragment past the tail sorts after the runs already held, so it can hang to the right of
    // the last one without a search.
    if (q->last_run_head)
        rb_link_node(&skb->rbnode, &q->last_run_head->rbnode, &q->last_run_head->rbnode.right);
    else
        rb_link_node(&skb->rbnode, nullptr, &q->rb_fragments.rb_node);
    rb_insert_color(&skb->rbnode, &q->rb_fragments);
    q->fragments_tail = skb;
    q->last_run_head = skb;
}

// Runs after a grace period, because inet_frag_find hands out queues without a reference and a
// reader may still be looking at q.
void inet_frag_destroy_rcu(rcu_callback* head)
{
    inet_frag_queue* q = container_of(head, inet_frag_queue, rcu);
    inet_frags* f = q->fqdir->frags;
    if (f->destructor)
        f->destructor(q);
    kmem_cache_free(f->frags_cachep, q);
}

// Runs for each queue left in the table of a dying directory.
void inet_frags_free_cb(void* ptr, void*)
{
    auto* q = static_cast<inet_frag_queue*>(ptr);
    // Counts the references still to be returned. A live queue with a pending timer gives 2, one
    // for the timer and one for the table.
    int count = 0;
    // The sync form also waits for a handler running on another CPU. It stays outside q->lock,
    // since a handler wanting that lock could otherwise never finish.
    if (timer_delete_sync(&q->timer))
        count++;
    {
        spin_bh_guard g(&q->lock);
        // Makes inet_frag_destroy report the leftover buffers as dropped instead of consumed.
        q->flags |= FRAGQ_DROP;
        if (!(q->flags & FRAGQ_COMPLETE)) {
            q->flags |= FRAGQ_COMPLETE;
            count++;
        } else if (q->flags & FRAGQ_HASH_DEAD) {
            // FRAGQ_HASH_DEAD says that inet_frag_kill left the queue in the table without
            // counting the table's reference. A complete queue without the flag had that reference
            // claimed by its kill, and counting it here would drop it twice.
            count++;
        }
    }
    // Comes after the unlock, because dropping the last reference ends the queue that contains the
    // lock.
    inet_frag_putn(q, count);
}

void fqdir_free_fn(work_struct*)
{
    // The list is taken before the barrier. A directory added later may have callbacks this
    // barrier does not cover, but it finds the list empty and queues another run.
    llist_node* kill_list = llist_del_all(&fqdir_free_list);
    // The queues' grace-period callbacks still read their directory.
    rcu_barrier();
    while (kill_list) {
        // The list node lies inside the directory, so the link must be read before kfree().
        llist_node* next = kill_list->next;
        fqdir* dir = container_of(kill_list, fqdir, free_list);
        inet_frags* f = dir->frags;
        // Returns the reference taken in fqdir_init; the last one wakes inet_frags_fini.
        if (refcount_dec_and_test(&f->refcnt))
            complete(&f->completion);
        kfree(dir);
        kill_list = next;
    }
}

DECLARE_WORK(fqdir_free_work, fqdir_free_fn);

void fqdir_work_fn(work_struct* work)
{
    fqdir* dir = container_of(work, fqdir, destroy_work);
    // No lookup or insertion may still be using the table at this point.
    rhashtable_free_and_destroy(&dir->table, inet_frags_free_cb, nullptr);
    // llist_add() is true only if the list was empty, so the first directory of a batch queues the
    // work and the others ride along.
    if (llist_add(&dir->free_list, &fqdir_free_list))
        queue_work(system_wq, &fqdir_free_work);
}

inet_frag_queue* inet_frag_alloc(fqdir* dir, inet_frags* f, const void* key)
{
    // Zeroed memory is part of the contract: a null fragments_tail and last_run_head and an empty
    // tree mean that no fragment has arrived, and no flag is set.
    auto* q = static_cast<inet_frag_queue*>(kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC));
    if (!q)
        return nullptr;
    q->fqdir = dir;
    f->constructor(q, key);
    // The queue itself counts against the directory's limit, besides its buffers;
    // inet_frag_destroy gives qsize back.
    fqdir_add_mem(dir, long(f->qsize));
    timer_setup(&q->timer, f->frag_expire, 0);
    spin_lock_init(&q->lock);
    // The table's reference and the timer's.
    refcount_set(&q->refcnt, 2);
    return q;
}

// Creates the queue of key; *prev is set to a concurrent twin (or an error
// pointer) when the insertion found one.
inet_frag_queue* inet_frag_create(fqdir* dir, const void* key, inet_frag_queue** prev)
{
    inet_frags* f = dir->frags;
    inet_frag_queue* q = inet_frag_alloc(dir, f, key);
    if (!q) {
        *prev = static_cast<inet_frag_queue*>(ERR_PTR(-ENOMEM));
        return nullptr;
    }
    // No softirq can run on this CPU between the insertion and the arming of the timer.
    local_bh_disable();
    *prev = static_cast<inet_frag_queue*>(rhashtable_lookup_get_insert_fast(&dir->table, &q->node, f->rhash_params));
    if (*prev) {
        // Never arm the timer of a queue that is not in the table.
        q->flags |= FRAGQ_COMPLETE;
        local_bh_enable();
        // Both initial references go, which ends the unused queue. FRAGQ_COMPLETE had to be set
        // first, because inet_frag_destroy warns without it.
        inet_frag_putn(q, 2);
        return nullptr;
    }
    mod_timer(&q->timer, jiffies + unsigned(dir->timeout));
    local_bh_enable();
    return q;
}

}  // namespace

void inet_frag_wq_init()
{
    inet_frag_wq = create_workqueue("inet_frag_wq");
    if (!inet_frag_wq)
        panic("Could not create inet frag workq");
}

namespace {
int inet_frag_wq_initcall()
{
    inet_frag_wq_init();
    return 0;
}
}  // namespace
core_initcall(inet_frag_wq_initcall);

int inet_frags_init(inet_frags* f)
{
    f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
    if (!f->frags_cachep)
        return -ENOMEM;
    // The family holds one reference for itself and each directory adds another, so zero means
    // that the family is finished and no directory is left.
    refcount_set(&f->refcnt, 1);
    init_completion(&f->completion);
    return 0;
}

void inet_frags_fini(inet_frags* f)
{
    if (refcount_dec_and_test(&f->refcnt))
        complete(&f->completion);
    // Queues are freed into the cache until their directory goes, so the cache must outlast the
    // last directory.
    wait_for_completion(&f->completion);
    kmem_cache_destroy(f->frags_cachep);
    f->frags_cachep = nullptr;
}

int fqdir_init(fqdir** fqdirp, inet_frags* f, struct net* net)
{
    // Zeroing leaves mem_high at 0, and inet_frag_find refuses every request until
    // inet_frags_netns_init fills in the limits.
    auto* dir = static_cast<fqdir*>(kzalloc(sizeof(fqdir), GFP_KERNEL));
    if (!dir)
        return -ENOMEM;
    dir->frags = f;
    dir->net = net;
    int res = rhashtable_init(&dir->table, &f->rhash_params);
    if (res < 0) {
        kfree(dir);
        return res;
    }
    // Taken only once nothing can fail any more, so the error paths above have no reference to
    // return.
    refcount_inc(&f->refcnt);
    *fqdirp = dir;
    return 0;
}

// Stops the queues and frees their buffers while the table stays in place. The queues themselves
// are released later by inet_frags_free_cb.
void fqdir_pre_exit(fqdir* dir)
{
    // No new queues from now on; kills no longer touch the table.
    WRITE_ONCE(dir->mem_high, 0);
    WRITE_ONCE(dir->dead, true);
    rhashtable_iter hti;
    rhashtable_walk_enter(&dir->table, &hti);
    rhashtable_walk_start(&hti);
    for (;;) {
        void* p = rhashtable_walk_next(&hti);
        if (!p)
            break;
        if (IS_ERR(p)) {
            // -EAGAIN reports a table resize during the walk. Going on may show a queue twice; the
            // second time it is already complete and its tree is empty.
            if (PTR_ERR(p) != -EAGAIN)
                break;
            continue;
        }
        auto* q = static_cast<inet_frag_queue*>(p);
        int refs = 0;
        {
            spin_bh_guard g(&q->lock);
            // With dead set, the kill marks the queue FRAGQ_HASH_DEAD and counts at most the
            // timer's reference. The table's stays for inet_frags_free_cb.
            if (!(q->flags & FRAGQ_COMPLETE))
                inet_frag_kill(q, &refs);
            if (q->flags & FRAGQ_HASH_DEAD)
                inet_frag_queue_flush(q, SKB_DROP_REASON_FRAG_REASM_TIMEOUT);
        }
        inet_frag_putn(q, refs);
    }
    rhashtable_walk_stop(&hti);
    rhashtable_walk_exit(&hti);
}

// Only queues the work, since the teardown sleeps. The directory lives on for a while after the
// return, and the caller must not use it again.
void fqdir_exit(fqdir* dir)
{
    INIT_WORK(&dir->destroy_work, fqdir_work_fn);
    queue_work(inet_frag_wq, &dir->destroy_work);
}

// Returns the queue without taking a reference, so the caller must stay in an RCU read section
// until it holds its own. Null means that the limit is exceeded, the directory is closed, or the
// creation failed.
inet_frag_queue* inet_frag_find(fqdir* dir, const void* key)
{
    long high_thresh = READ_ONCE(dir->mem_high);
    // Existing queues are refused too, not just new ones. Usage equal to the limit still passes:
    // with a limit of 4000, 4000 goes on and 4001 does not.
    if (!high_thresh || fqdir_frag_mem(dir) > high_thresh)
        return nullptr;
    inet_frag_queue* prev = static_cast<inet_frag_queue*>(rhashtable_lookup(&dir->table, key, dir->frags->rhash_params));
    inet_frag_queue* fq = nullptr;
    if (!prev)
        fq = inet_frag_create(dir, key, &prev);
    // A concurrent twin wins over the queue made here. An error pointer is ignored and leaves fq
    // null.
    if (!IS_ERR_OR_NULL(prev))
        fq = prev;
    return fq;
}

// Called with q->lock held. Adds to *refs the references that the caller must drop with
// inet_frag_putn after unlocking; nothing is released here.
void inet_frag_kill(inet_frag_queue* q, int* refs)
{
    // If the handler has already started, the deletion fails and the timer's reference stays with
    // the handler.
    if (timer_delete(&q->timer))
        (*refs)++;
    if (q->flags & FRAGQ_COMPLETE)
        return;
    fqdir* dir = q->fqdir;
    q->flags |= FRAGQ_COMPLETE;
    // The test of dead and the removal share one read section, so a grace period after dead is set
    // outlasts any removal that still saw it unset.
    rcu_read_guard g;
    // Once the directory is dead its exit walk and teardown own the table.
    if (!READ_ONCE(dir->dead)) {
        rhashtable_remove_fast(&dir->table, &q->node, dir->frags->rhash_params);
        (*refs)++;
    } else {
        q->flags |= FRAGQ_HASH_DEAD;
    }
}

// Returns the summed truesize and leaves the directory's accounting to the caller. The tail and
// last run pointers are not reset, so the queue must take no more fragments.
unsigned int inet_frag_rbtree_purge(rb_root* root, skb_drop_reason reason)
{
    rb_node* p = rb_first(root);
    unsigned int sum = 0;
    while (p) {
        sk_buff* skb = rb_to_skb(p);
        // The tree links and next_frag both live in the buffers being freed, so each successor is
        // read first.
        p = rb_next(p);
        rb_erase(&skb->rbnode, root);
        while (skb) {
            sk_buff* next = FRAG_CB(skb)->next_frag;
            sum += skb->truesize;
            kfree_skb_reason(skb, reason);
            skb = next;
        }
    }
    return sum;
}

unsigned int inet_frag_queue_flush(inet_frag_queue* q, skb_drop_reason reason)
{
    if (!reason)
        reason = SKB_DROP_REASON_FRAG_REASM_TIMEOUT;
    unsigned int sum = inet_frag_rbtree_purge(&q->rb_fragments, reason);
    fqdir_sub_mem(q->fqdir, long(sum));
    return sum;
}

void inet_frag_destroy(inet_frag_queue* q)
{
    WARN_ON(!(q->flags & FRAGQ_COMPLETE));
    WARN_ON(timer_pending(&q->timer));
    // Read now, because q must not be touched after call_rcu().
    fqdir* dir = q->fqdir;
    inet_frags* f = dir->frags;
    skb_drop_reason reason = (q->flags & FRAGQ_DROP) ? SKB_DROP_REASON_FRAG_REASM_TIMEOUT : SKB_CONSUMED;
    unsigned int sum = inet_frag_rbtree_purge(&q->rb_fragments, reason) + f->qsize;
    call_rcu(&q->rcu, inet_frag_destroy_rcu);
    fqdir_sub_mem(dir, long(sum));
}

// Places the bytes from offset up to, but not including, end. Only run heads are tree nodes; the
// rest of a run hangs off next_frag. On a nonzero return skb is not linked and remains the
// caller's.
int inet_frag_queue_insert(inet_frag_queue* q, sk_buff* skb, int offset, int end)
{
    sk_buff* last = q->fragments_tail;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_segs = 0;
    skb_shinfo(skb)->gso_type = 0;
    if (!last) {
        fragrun_create(q, skb);
    } else if (FRAG_CB(last)->offset + int(last->len) < end) {
        // The common case: in order, after the tail.
        int last_end = FRAG_CB(last)->offset + int(last->len);
        // With a tail covering 1000 to 2000, a fragment 2000 to 3000 joins its run, 2500 to 3500
        // opens a new run after a gap, and 1500 to 2500 is an overlap.
        if (offset < last_end)
            return FRAGQ_OVERLAP;
        if (offset == last_end)
            fragrun_append_to_last(q, skb);
        else
            fragrun_create(q, skb);
    } else {
        // Somewhere among the runs already held.
        rb_node** rbn = &q->rb_fragments.rb_node;
        // Held runs never overlap, so each node decides the direction alone. With runs 0 to 1000
        // and 3000 to 5000, the fragment 1000 to 2000 lands between them, 3500 to 4000 is a
        // duplicate and 2500 to 3500 an overlap.
        rb_node* parent = nullptr;
        do {
            parent = *rbn;
            sk_buff* curr = rb_to_skb(parent);
            int curr_off = FRAG_CB(curr)->offset;
            // The end of the whole run counts, not of its first buffer, so a fragment lying across
            // two held buffers is still a duplicate.
            int curr_run_end = curr_off + FRAG_CB(curr)->frag_run_len;
            if (end <= curr_off)
                rbn = &parent->left;
            else if (offset >= curr_run_end)
                rbn = &parent->right;
            else if (offset >= curr_off && end <= curr_run_end)
                return FRAGQ_DUP;
            else
                return FRAGQ_OVERLAP;
        } while (*rbn);
        // The fragment becomes a run of its own even if it touches a neighbour; runs are not
        // merged here. The tail and the last run head stay, as they lie further on.
        fragcb_clear(skb);
        rb_link_node(&skb->rbnode, parent, rbn);
        rb_insert_color(&skb->rbnode, &q->rb_fragments);
    }
    FRAG_CB(skb)->offset = offset;
    return FRAGQ_OK;
}

// Makes skb, the fragment just added, the head of the datagram. parent is the tail from before its
// insertion, as reported by inet_frag_queue_add. Returns the link where the next buffer goes, to
// be passed to inet_frag_reasm_finish as reasm_data, or null when memory runs out.
void* inet_frag_reasm_prepare(inet_frag_queue* q, sk_buff* skb, sk_buff* parent)
{
    sk_buff* head = skb_rb_first(&q->rb_fragments);
    struct sock* sk = nullptr;
    void (*destructor)(sk_buff*) = nullptr;
    unsigned int orig_truesize = 0;
    if (is_skb_wmem(skb)) {
        // The owner moves to the assembled packet.
        orig_truesize = skb->truesize;
        sk = skb->sk;
        destructor = skb->destructor;
    }
    if (head != skb) {
        // The caller's packet becomes the datagram: a clone takes its place
        // among the fragments and skb turns into a copy of the head.
        sk_buff* fp = skb_clone(skb, GFP_ATOMIC);
        if (!fp) {
            head = skb;
            goto out_restore_sk;
        }
        FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
        // An empty node means that skb was appended to a run, so the old tail points to it.
        // Otherwise skb heads a run and its tree node is handed over.
        if (RB_EMPTY_NODE(&skb->rbnode))
            FRAG_CB(parent)->next_frag = fp;
        else
            rb_replace_node(&skb->rbnode, &fp->rbnode, &q->rb_fragments);
        if (q->fragments_tail == skb)
            q->fragments_tail = fp;
        if (orig_truesize) {
            // The clone holds no socket charge.
            fp->sk = nullptr;
            fp->destructor = nullptr;
            // With the owner still attached, skb_morph() would run the destructor and release the
            // charge that is meant to move to the datagram.
            skb->sk = nullptr;
            skb->destructor = nullptr;
        }
        skb_morph(skb, head);
        FRAG_CB(skb)->next_frag = FRAG_CB(head)->next_frag;
        rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
        consume_skb(head);
        head = skb;
    }
    WARN_ON(FRAG_CB(head)->offset != 0);
    {
        // Making the data private can change truesize. inet_frag_reasm_finish subtracts the new
        // value, so the difference is charged now: growth from 1000 to 1500 adds 500.
        int delta = -int(head->truesize);
        // The head's data is about to be changed: make it private.
        if (skb_unclone(head, GFP_ATOMIC))
            goto out_restore_sk;
        delta += int(head->truesize);
        if (delta)
            fqdir_add_mem(q->fqdir, delta);
    }
    {
        sk_buff** nextp;
        // The head's own fragment list moves into a zero-length buffer that
        // becomes the first element of the assembled list.
        if (skb_has_frag_list(head)) {
            sk_buff* clone = alloc_skb(0, GFP_ATOMIC);
            if (!clone)
                goto out_restore_sk;
            skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
            skb_shinfo(head)->frag_list = nullptr;
            unsigned int plen = 0;
            for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
                plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
            clone->data_len = head->data_len - plen;
            clone->len = clone->data_len;
            head->truesize += clone->truesize;
            head->data_len -= clone->len;
            head->len -= clone->len;
            clone->csum = 0;
            clone->ip_summed = head->ip_summed;
            // The extra buffer is part of the head's truesize from now on, so it must be charged
            // before inet_frag_reasm_finish subtracts that total.
            fqdir_add_mem(q->fqdir, long(clone->truesize));
            skb_shinfo(head)->frag_list = clone;
            nextp = &clone->next;
        } else {
            nextp = &skb_shinfo(head)->frag_list;
        }
        if (sk) {
            head->sk = sk;
            head->destructor = destructor;
            // The owner was charged for orig_truesize only. Adding the growth makes the later
            // release match: 1280 grown to 2304 adds 1024.
            refcount_add(head->truesize - orig_truesize, &sk->sk_wmem_alloc);
        }
        return nextp;
    }

// On each route here head is the caller's skb, so the owner goes back to the buffer it came with
// and its charge is released when that is freed.
out_restore_sk:
    if (sk) {
        head->sk = sk;
        head->destructor = destructor;
        refcount_add(head->truesize - orig_truesize, &sk->sk_wmem_alloc);
    }
    return nullptr;
}

void inet_frag_reasm_finish(inet_frag_queue* q, sk_buff* head, void* reasm_data, bool try_coalesce)
{
    auto** nextp = static_cast<sk_buff**>(reasm_data);
    skb_push(head, unsigned(head->data - skb_network_header(head)));
    // Walk the rest of the head's run, then every later run.
    sk_buff* fp = FRAG_CB(head)->next_frag;
    rb_node* rbn = rb_next(&head->rbnode);
    rb_erase(&head->rbnode, &q->rb_fragments);
    // Kept so that the owner can be charged at the end for exactly what the following buffers add.
    unsigned int head_truesize = head->truesize;
    unsigned int sum_truesize = head->truesize;
    while (rbn || fp) {
        while (fp) {
            // Read first, because a successful coalesce may free fp.
            sk_buff* next_frag = FRAG_CB(fp)->next_frag;
            bool stolen = false;
            int delta = 0;
            // Sums what the queue was charged. This can differ from the head's final truesize,
            // since coalescing may keep only part of a buffer.
            sum_truesize += fp->truesize;
            // Partial checksums add up only while the buffers carry the same kind; one mismatch
            // leaves the datagram to be checked in software.
            if (head->ip_summed != fp->ip_summed)
                head->ip_summed = CHECKSUM_NONE;
            else if (head->ip_summed == CHECKSUM_COMPLETE)
                head->csum = csum_add(head->csum, fp->csum);
            if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
                kfree_skb_partial(fp, stolen);
            } else {
                fp->prev = nullptr;
                // The node shares its space with the list pointers and the device, so old tree
                // links must go before fp joins the list.
                memset(&fp->rbnode, 0, sizeof(fp->rbnode));
                fp->sk = nullptr;
                head->data_len += fp->len;
                head->len += fp->len;
                head->truesize += fp->truesize;
                *nextp = fp;
                nextp = &fp->next;
            }
            fp = next_frag;
        }
        if (rbn) {
            rb_node* rbnext = rb_next(rbn);
            fp = rb_to_skb(rbn);
            // Each run head leaves the tree as it is reached, so the purge in inet_frag_destroy
            // finds no buffer that now belongs to the datagram.
            rb_erase(rbn, &q->rb_fragments);
            rbn = rbnext;
        }
    }
    fqdir_sub_mem(q->fqdir, long(sum_truesize));
    *nextp = nullptr;
    head->next = nullptr;
    head->prev = nullptr;
    // The timestamps are those of the last accepted fragment, since inet_frag_queue_add overwrites
    // them each time.
    head->tstamp = q->stamp;
    head->mono_tstamp = q->mono_delivery_time;
    if (head->sk && is_skb_wmem(head))
        refcount_add(head->truesize - head_truesize, &head->sk->sk_wmem_alloc);
}

sk_buff* inet_frag_pull_head(inet_frag_queue* q)
{
    sk_buff* head = skb_rb_first(&q->rb_fragments);
    if (!head)
        return nullptr;
    // The next buffer of the run, if there is one, inherits the head's place in the tree.
    sk_buff* skb = FRAG_CB(head)->next_frag;
    if (skb)
        rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
    else
        rb_erase(&head->rbnode, &q->rb_fragments);
    memset(&head->rbnode, 0, sizeof(head->rbnode));
    barrier();
    if (head == q->fragments_tail)
        q->fragments_tail = nullptr;
    // The buffer now belongs to the caller and no longer counts against the directory.
    fqdir_sub_mem(q->fqdir, long(head->truesize));
    return head;
}

int inet_frag_pull_trim(sk_buff* skb, unsigned int pull, int len)
{
    if (!pskb_pull(skb, pull))
        return -ENOMEM;
    // len is the length after the pull: 1046 bytes with a pull of 20 and a len of 1000 lose 26
    // bytes at the end.
    return pskb_trim_rcsum(skb, unsigned(len));
}

int inet_frag_queue_add(inet_frag_queue* q, sk_buff* skb, int offset, int end, int* iif, sk_buff** prev_tail)
{
    // The device field shares its place with the tree links.
    net_device* dev = skb->dev;
    *prev_tail = q->fragments_tail;
    // Counting starts only after a successful insertion, so duplicates and overlaps leave meat,
    // the timestamps and the memory account unchanged.
    int err = inet_frag_queue_insert(q, skb, offset, end);
    if (err)
        return err;
    if (dev)
        *iif = dev->ifindex;
    q->stamp = skb->tstamp;
    q->mono_delivery_time = skb->mono_tstamp;
    q->meat += int(skb->len);
    fqdir_add_mem(q->fqdir, long(skb->truesize));
    return 0;
}

// ---- A family's directory of each namespace ----

namespace {

int inet_frags_register_sysctl(struct net* net, const inet_frags_netns* ns, fqdir* dir, ctl_table_header** hdrp)
{
    ctl_table* table = ns->table;
    // The entries point into one directory, so each namespace but the initial one needs its own
    // copy of the table.
    if (!net_eq(net, &init_net)) {
        table = static_cast<ctl_table*>(kmemdup(table, ns->table_len * sizeof(ctl_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
    }
    // The table must list the high limit, low limit, timeout and maximum distance in this order.
    // The bounds point at the live values, so a range-checking handler compares each limit with
    // the current other one.
    table[0].data = &dir->mem_high;
    table[0].extra1 = &dir->mem_low;
    table[1].data = &dir->mem_low;
    table[1].extra2 = &dir->mem_high;
    table[2].data = &dir->timeout;
    if (ns->with_max_distance)
        table[3].data = &dir->max_distance;
    ctl_table_header* hdr = register_net_sysctl_sz(net, ns->sysctl_path, table, ns->table_len);
    if (!hdr) {
        if (!net_eq(net, &init_net))
            kfree(table);
        return -ENOMEM;
    }
    *hdrp = hdr;
    return 0;
}

}  // namespace

int inet_frags_netns_init(struct net* net, const inet_frags_netns* ns, fqdir** dirp, ctl_table_header** hdrp)
{
    int res = fqdir_init(dirp, ns->frags, net);
    if (res < 0)
        return res;
    fqdir* dir = *dirp;
    dir->mem_high = ns->high_thresh;
    dir->mem_low = ns->low_thresh;
    dir->timeout = ns->timeout;
    if (ns->with_max_distance)
        dir->max_distance = ns->max_distance;
    res = inet_frags_register_sysctl(net, ns, dir, hdrp);
    if (res < 0) {
        // The directory holds a family reference and a table, so it leaves by the ordinary exit
        // route instead of a plain kfree().
        fqdir_exit(dir);
        *dirp = nullptr;
    }
    return res;
}

void inet_frags_netns_exit(struct net* net, const inet_frags_netns* ns, fqdir** dirp, ctl_table_header** hdrp)
{
    // The header must not be read after it is unregistered, so its table pointer is saved first.
    const ctl_table* table = (*hdrp)->ctl_table_arg;
    // The entries point into the directory, so they have to disappear before the table copy and
    // the directory do.
    unregister_net_sysctl_table(*hdrp);
    *hdrp = nullptr;
    if (table != ns->table)
        kfree(table);
    fqdir_exit(*dirp);
    *dirp = nullptr;
}

EXPORT_SYMBOL(ip_frag_ecn_table);

}  // namespace orvek
