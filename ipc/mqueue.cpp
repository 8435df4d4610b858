// POSIX message queues: the "mqueue" file system (one superblock per IPC
// namespace), queue inodes holding a priority tree of message lists, the
// waiters of full and empty queues, one-shot notifications, and the calls.
//
// Locking: every queue's state (tree, attributes, waiters, notification)
// changes under its spin lock, which takes nothing on this single-CPU
// build; nothing sleeps between reading and changing a queue. Sleepers are
// woken through a wake queue after the change. mq_lock guards each
// namespace's queue count and the superblock-to-namespace link.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/posix-timers.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_struct.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/mqueue.h>
#include <orvek/namei.h>
#include <orvek/netlink.h>
#include <orvek/skbuff.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/rbtree.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

#include "util.h"

namespace orvek {

namespace {

// Implements message passing between tasks through named queues. Opening a name looks it up in the
// caller's namespace mount and may create a queue, whose memory is charged to the user until the
// inode is evicted. A send copies the text first, then under the queue lock gives it to a sleeping
// receiver, inserts it into the tree or sleeps while the queue is full; a receive takes the oldest
// message of the highest priority and lets one sleeping sender in. init_mqueue_fs has to make the
// inode cache and register the file system before a namespace can be mounted.
constexpr int SEND = 0;
constexpr int RECV = 1;
constexpr int STATE_NONE = 0;
constexpr int STATE_READY = 1;
constexpr unsigned NOTIFY_COOKIE_LEN = 32;
constexpr int NOTIFY_WOKENUP = 1;
constexpr int NOTIFY_REMOVED = 2;
constexpr unsigned FILENT_SIZE = 80;
constexpr unsigned DIRENT_SIZE = 20;
constexpr unsigned ROOT_SIZE = 40;

// One priority in use: its messages in arrival order.
struct mq_prio_node {
    rb_node rb;
    list_head msg_list;
    int priority;
};

// A sleeper of a full or an empty queue, on its own stack.
struct mq_waiter {
    task_struct* task;
    list_head list;
    // For a sender the message to be queued; for a receiver null until pipelined_send stores one
    // here.
    ipc_message* msg;
    int state;  // STATE_NONE until a waker served it
};

// The state of one queue around its VFS inode; MQUEUE_I goes from the inode to it. init_once sets
// up the lock, the wait queue and the two waiter lists, while mqueue_init_queue resets the tree,
// the attributes and the registration for a new queue.
struct mqueue_inode {
    spinlock_t lock;  // guards the tree, node_cache, attr, the notification, e_wait_q and qsize (see above)
    inode vfs_inode;
    waitqueue_head wait_q;  // poll waiters
    rb_root msg_tree;
    rb_node* msg_tree_rightmost;
    mq_prio_node* node_cache;  // the spare node, or null
    // mq_maxmsg and mq_msgsize stay as set at creation, which lets eviction work out the same
    // charge again and lets the calls read mq_msgsize without the lock. mq_flags stays 0;
    // O_NONBLOCK is kept in the open file.
    mq_attr attr;
    int notify_kind;  // valid while notify_owner is set
    int notify_signo;
    u32 notify_value;
    pid* notify_owner;
    user_namespace* notify_user_ns;
    u64 notify_self_exec_id;
    sock* notify_sock;       // SIGEV_THREAD: the socket and its cookie,
    sk_buff* notify_cookie;  // attached to the socket's receive memory
    struct ucounts* ucounts;  // charged for the queue's memory, or null
    list_head e_wait_q[2];    // senders (SEND) and receivers (RECV)
    unsigned long qsize;      // text bytes queued
    bool counted;             // in its namespace's queue count; set at creation
};

struct mqueue_mount_params {
    ipc_namespace* ipc_ns;  // with a reference
    bool newns;             // the namespace's own internal mount
};

constinit kmem_cache* mqueue_inode_cachep = nullptr;
constinit spinlock_t mq_lock = {};

mqueue_inode* MQUEUE_I(inode* ino) { return container_of(ino, mqueue_inode, vfs_inode); }

// The reference has to be taken under mq_lock, or mq_clear_sbinfo could cut the link between the
// read and the count. Callers check for null, which the link holds once it has been cleared.
ipc_namespace* __get_ns_from_inode(inode* ino) { return get_ipc_ns(static_cast<ipc_namespace*>(ino->i_sb->s_fs_info)); }

ipc_namespace* get_ns_from_inode(inode* ino)
{
    spin_guard g(&mq_lock);
    return __get_ns_from_inode(ino);
}

extern const file_operations mqueue_file_operations;
extern const inode_operations mqueue_dir_inode_operations;
extern const superblock_operations mqueue_super_ops;
extern fs_type mqueue_fs_type;

// ---- the priority tree ------------------------------------------------------

int msg_insert(ipc_message* msg, mqueue_inode* info)
{
    // Needs the queue lock. On -ENOMEM neither the tree nor the counters have changed, and the
    // message still belongs to the caller.
    rb_node** p = &info->msg_tree.rb_node;
    rb_node* parent = nullptr;
    // Stays true if the walk never turns left, which means the new priority is the highest. With 3
    // at the root and 7 to its right, 9 keeps it true, while 5 turns left at 7 and clears it.
    bool rightmost = true;
    const int prio = int(msg->m_type);
    mq_prio_node* leaf;
    while (*p) {
        parent = *p;
        leaf = container_of(parent, mq_prio_node, rb);
        if (leaf->priority == prio)
            goto insert_msg;
        if (prio < leaf->priority) {
            p = &parent->left;
            rightmost = false;
        } else {
            p = &parent->right;
        }
    }
    // The spare node is used up first; the calls try to put one there before they insert. The
    // fallback must not sleep, since the lock is held, hence GFP_ATOMIC.
    if (info->node_cache) {
        leaf = info->node_cache;
        info->node_cache = nullptr;
    } else {
        leaf = static_cast<mq_prio_node*>(kmalloc(sizeof(*leaf), GFP_ATOMIC));
        if (!leaf)
            return -ENOMEM;
    }
    INIT_LIST_HEAD(&leaf->msg_list);
    leaf->priority = prio;
    if (rightmost)
        info->msg_tree_rightmost = &leaf->rb;
    rb_link_node(&leaf->rb, parent, p);
    rb_insert_color(&leaf->rb, &info->msg_tree);
insert_msg:
    info->attr.mq_curmsgs++;
    info->qsize += msg->m_ts;
    // Adding at the tail while msg_get takes from the head keeps messages of equal priority in
    // arrival order.
    list_add_tail(&msg->m_list, &leaf->msg_list);
    return 0;
}

void msg_tree_erase(mq_prio_node* leaf, mqueue_inode* info)
{
    rb_node* node = &leaf->rb;
    // rb_prev needs the node still in the tree, so the next highest priority is found before the
    // erase.
    if (info->msg_tree_rightmost == node)
        info->msg_tree_rightmost = rb_prev(node);
    rb_erase(node, &info->msg_tree);
    if (info->node_cache)
        kfree(leaf);
    else
        info->node_cache = leaf;
}

ipc_message* msg_get(mqueue_inode* info)
{
    static bool warned_no_leaf, warned_empty_leaf;
    for (;;) {
        rb_node* parent = info->msg_tree_rightmost;
        if (!parent) {
            if (info->attr.mq_curmsgs) {
                if (!warned_no_leaf) {
                    warned_no_leaf = true;
                    pr_warn("Inconsistency in POSIX message queue, no tree element, but supposedly messages "
                            "should exist!\n");
                }
                info->attr.mq_curmsgs = 0;
            }
            return nullptr;
        }
        mq_prio_node* leaf = container_of(parent, mq_prio_node, rb);
        // A node is linked just before its first message is added and erased with its last, both
        // under the lock, so an empty one is unexpected. It is removed and the search goes on with
        // the next priority.
        if (list_empty(&leaf->msg_list)) {
            if (!warned_empty_leaf) {
                warned_empty_leaf = true;
                pr_warn("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy "
                        "leaf delete!\n");
            }
            msg_tree_erase(leaf, info);
            continue;
        }
        ipc_message* msg = container_of(leaf->msg_list.next, ipc_message, m_list);
        list_del(&msg->m_list);
        if (list_empty(&leaf->msg_list))
            msg_tree_erase(leaf, info);
        info->attr.mq_curmsgs--;
        info->qsize -= msg->m_ts;
        return msg;
    }
}

// ---- inodes -----------------------------------------------------------------

// The memory a queue of these attributes pins: its texts and its tree.
// False when the sum wraps.
bool mq_charge_bytes(const mq_attr& attr, unsigned long* bytes)
{
    // A node for each possible message, a second one for each possible priority, and the texts.
    // For 10 messages of 8192 bytes that is 10 * 24 + 10 * 24 + 81920 = 82400 bytes.
    const unsigned long maxmsg = unsigned(attr.mq_maxmsg);
    const unsigned long tree = maxmsg * sizeof(mq_prio_node) +
                               (maxmsg < MQ_PRIO_MAX ? maxmsg : MQ_PRIO_MAX) * sizeof(mq_prio_node);
    const unsigned long text = maxmsg * unsigned(attr.mq_msgsize);
    // Tests the sum alone; mqueue_init_queue has already refused a product of more than 32 bits.
    if (text + tree < text)
        return false;
    *bytes = text + tree;
    return true;
}
// The size enters the charge, so a change to mq_prio_node would change how many queues fit within
// a user's limit.
static_assert(sizeof(mq_prio_node) == 24);

int mqueue_init_queue(mqueue_inode* info, ipc_namespace* ns, const mq_attr* attr)
{
    // Set before the first return, because a failure makes the caller drop the inode, and its
    // eviction reads the tree, node_cache, ucounts and counted whatever stage was reached.
    info->notify_owner = nullptr;
    info->notify_user_ns = nullptr;
    info->notify_sock = nullptr;
    info->notify_cookie = nullptr;
    info->qsize = 0;
    info->ucounts = nullptr;
    info->counted = false;
    info->msg_tree = rb_root{};
    info->msg_tree_rightmost = nullptr;
    info->node_cache = nullptr;
    memset(&info->attr, 0, sizeof(info->attr));
    // The default gives way to the maximum: with mq_msg_max lowered to 5 and a default of 10, a
    // queue gets 5.
    info->attr.mq_maxmsg = int(min(ns->mq_msg_max, ns->mq_msg_default));
    info->attr.mq_msgsize = int(min(ns->mq_msgsize_max, ns->mq_msgsize_default));
    if (attr) {
        info->attr.mq_maxmsg = attr->mq_maxmsg;
        info->attr.mq_msgsize = attr->mq_msgsize;
    }
    if (info->attr.mq_maxmsg <= 0 || info->attr.mq_msgsize <= 0)
        return -EINVAL;
    if (capable(CAP_SYS_RESOURCE)) {
        if (unsigned(info->attr.mq_maxmsg) > HARD_MSGMAX || unsigned(info->attr.mq_msgsize) > HARD_MSGSIZEMAX)
            return -EINVAL;
    } else if (unsigned(info->attr.mq_maxmsg) > ns->mq_msg_max ||
               unsigned(info->attr.mq_msgsize) > ns->mq_msgsize_max) {
        return -EINVAL;
    }
    // The text size must fit 32 bits: 65536 messages of 65536 bytes make 4294967296, one more than
    // allowed.
    if (u64(unsigned(info->attr.mq_maxmsg)) * unsigned(info->attr.mq_msgsize) > 0xffffffffull)
        return -EOVERFLOW;
    unsigned long bytes;
    if (!mq_charge_bytes(info->attr, &bytes))
        return -EOVERFLOW;
    ucounts* uc = current_cred()->ucounts;
    const u32 limit = current->signal->rlimits[RLIMIT_MSGQUEUE_INDEX][0];
    // An overflowed count comes back as the largest long.
    const long msgqueue = inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_MSGQUEUE, long(bytes));
    // The charge is made first and compared afterwards, so that the total includes this queue, and
    // taken back on refusal. With a limit of 819200, nine queues of 82400 bytes pass at 741600 and
    // a tenth is refused at 824000.
    if (msgqueue == 0x7fffffffL || (limit != RLIM_INFINITY_VALUE && static_cast<unsigned long>(msgqueue) > limit)) {
        dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_MSGQUEUE, long(bytes));
        return -EMFILE;
    }
    // The reference keeps the account until eviction, which may run in another user's context. It
    // is stored after the charge has succeeded, so a set ucounts means there is something to give
    // back.
    info->ucounts = get_ucounts(uc);
    return 0;
}

inode* mqueue_get_inode(superblock* sb, ipc_namespace* ns, umode_t mode, const mq_attr* attr, int* err)
{
    inode* ino = new_inode(sb);
    if (!ino) {
        *err = -ENOMEM;
        return nullptr;
    }
    ino->i_ino = get_next_ino();
    ino->i_mode = mode;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    simple_inode_init_ts(ino);
    if (S_ISREG(mode)) {
        mqueue_inode* info = MQUEUE_I(ino);
        ino->i_fop = &mqueue_file_operations;
        ino->i_size = FILENT_SIZE;
        *err = mqueue_init_queue(info, ns, attr);
        // iput evicts the unfinished inode. counted is still false then, so the queue count is
        // left for mqueue_create_attr to lower.
        if (*err) {
            iput(ino);
            return nullptr;
        }
    } else if (S_ISDIR(mode)) {
        inc_nlink(ino);
        ino->i_size = ROOT_SIZE;
        ino->i_op = &mqueue_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
    }
    return ino;
}

inode* mqueue_alloc_inode(superblock*)
{
    auto* ei = static_cast<mqueue_inode*>(kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL));
    return ei ? &ei->vfs_inode : nullptr;
}

void mqueue_free_inode(inode* ino) { kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(ino)); }

void mqueue_evict_inode(inode* ino)
{
    clear_inode(ino);
    // The fields of mqueue_inode around a directory's inode are not set up for a queue, so nothing
    // below may look at them.
    if (S_ISDIR(ino->i_mode))
        return;
    ipc_namespace* ns = get_ns_from_inode(ino);
    mqueue_inode* info = MQUEUE_I(ino);
    list_head tmp_msg;
    INIT_LIST_HEAD(&tmp_msg);
    {
        spin_guard g(&info->lock);
        while (ipc_message* msg = msg_get(info))
            list_add_tail(&msg->m_list, &tmp_msg);
        kfree(info->node_cache);
        info->node_cache = nullptr;
    }
    while (!list_empty(&tmp_msg)) {
        ipc_message* msg = container_of(tmp_msg.next, ipc_message, m_list);
        list_del(&msg->m_list);
        free_msg(msg);
    }
    if (info->ucounts) {
        unsigned long bytes;
        if (mq_charge_bytes(info->attr, &bytes))
            dec_rlimit_ucounts(info->ucounts, UCOUNT_RLIMIT_MSGQUEUE, long(bytes));
        put_ucounts(info->ucounts);
        info->ucounts = nullptr;
    }
    if (ns) {
        if (info->counted) {
            spin_guard g(&mq_lock);
            ns->mq_queues_count--;
        }
        put_ipc_ns(ns);
    }
}

// Runs when the cache first builds an object, not at each allocation, so what it sets must be back
// in its initial state on free: lock released, lists empty.
void init_once(void* foo)
{
    auto* p = static_cast<mqueue_inode*>(foo);
    inode_init_once(&p->vfs_inode);
    spin_lock_init(&p->lock);
    init_waitqueue_head(&p->wait_q);
    INIT_LIST_HEAD(&p->e_wait_q[SEND]);
    INIT_LIST_HEAD(&p->e_wait_q[RECV]);
}

// ---- the directory ------------------------------------------------------------

int mqueue_create_attr(dentry* d, umode_t mode, void* arg)
{
    inode* dir = d->d_parent->d_inode;
    ipc_namespace* ipc_ns;
    {
        spin_guard g(&mq_lock);
        ipc_ns = __get_ns_from_inode(dir);
        // mq_clear_sbinfo has run: a user mount can outlast its namespace, and new queues are
        // refused there.
        if (!ipc_ns)
            return -EACCES;
        if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
            put_ipc_ns(ipc_ns);
            return -ENOSPC;
        }
        // Taken before the lock is dropped, so that two creators cannot both claim the last place.
        // The inode allocation that follows may sleep and has to be outside the lock.
        ipc_ns->mq_queues_count++;
    }
    int error = 0;
    // The inode keeps the namespace reference for its eviction.
    inode* ino = mqueue_get_inode(dir->i_sb, ipc_ns, mode, static_cast<const mq_attr*>(arg), &error);
    if (!ino) {
        {
            spin_guard g(&mq_lock);
            ipc_ns->mq_queues_count--;
        }
        put_ipc_ns(ipc_ns);
        return error;
    }
    // From here the eviction lowers the count; up to here the failure path above did.
    MQUEUE_I(ino)->counted = true;
    // Eviction gets a reference of its own through the superblock, so the one from the check ends
    // here.
    put_ipc_ns(ipc_ns);
    dir->i_size += DIRENT_SIZE;
    dir->i_mtime = inode_set_ctime_current(dir);
    dir->i_atime = dir->i_mtime;
    d_instantiate(d, ino);
    // The extra reference keeps the dentry, and with it the queue and its messages, after the last
    // descriptor is closed. mqueue_unlink drops it.
    dget(d);
    return 0;
}

int mqueue_create(mnt_idmap*, inode*, dentry* d, umode_t mode, bool) { return mqueue_create_attr(d, mode, nullptr); }

int mqueue_unlink(inode* dir, dentry* d)
{
    inode* ino = d->d_inode;
    dir->i_mtime = inode_set_ctime_current(dir);
    dir->i_atime = dir->i_mtime;
    dir->i_size -= DIRENT_SIZE;
    // Without its link the queue still works for descriptors that are open; the inode goes when
    // the last of them is closed.
    drop_nlink(ino);
    dput(d);
    return 0;
}

// ---- the queue file -----------------------------------------------------------

ssize_t mqueue_read_file(file* filp, char __user* u_data, size_t count, loff_t* off)
{
    inode* ino = file_inode(filp);
    mqueue_inode* info = MQUEUE_I(ino);
    char buffer[FILENT_SIZE];
    {
        spin_guard g(&info->lock);
        // notify_kind and notify_signo keep old values after a registration ends, so they are
        // shown only while there is an owner.
        const int kind = info->notify_owner ? info->notify_kind : 0;
        const int signo = info->notify_owner && info->notify_kind == SIGEV_SIGNAL ? info->notify_signo : 0;
        const int owner = pid_vnr(info->notify_owner);
        // At the minimum widths the line has 60 characters with its newline, which fits the buffer
        // of 80.
        snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
                 kind, signo, owner);
    }
    buffer[sizeof(buffer) - 1] = '\0';
    ssize_t ret = simple_read_from_buffer(u_data, count, off, buffer, strlen(buffer));
    if (ret <= 0)
        return ret;
    ino->i_atime = inode_set_ctime_current(ino);
    return ret;
}

void remove_notification(mqueue_inode* info);

int mqueue_flush_file(file* filp, void*)
{
    mqueue_inode* info = MQUEUE_I(file_inode(filp));
    pid* self = current->signal->pids[PIDTYPE_TGID];
    spin_guard g(&info->lock);
    // flush runs on each close, so closing one descriptor of the queue ends the process's
    // registration even if it has others open.
    if (info->notify_owner == self)
        remove_notification(info);
    return 0;
}

__poll_t mqueue_poll_file(file* filp, poll_table* pt)
{
    mqueue_inode* info = MQUEUE_I(file_inode(filp));
    // Joining the wait queue before looking at the state means that a change made in between still
    // wakes the poller.
    poll_wait(filp, &info->wait_q, pt);
    __poll_t retval = 0;
    spin_guard g(&info->lock);
    if (info->attr.mq_curmsgs)
        retval = EPOLLIN | EPOLLRDNORM;
    if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
        retval |= EPOLLOUT | EPOLLWRNORM;
    return retval;
}

// ---- waiters ------------------------------------------------------------------

// Queues the caller by task priority (a lower value is more urgent; the
// tail is served first) and sleeps until served, signalled or past the
// absolute real-time deadline. Called with the queue locked; returns with
// it unlocked.
int wq_sleep(mqueue_inode* info, int sr, const ktime_t* timeout, mq_waiter* ewp)
{
    list_head* walk_pos = &info->e_wait_q[sr];
    // Stops at the first waiter that is at least as urgent and goes in front of it. With 120, 100
    // queued, a newcomer of 110 makes 120, 110, 100, and one of 100 lands before the older 100, so
    // equals are served in order of arrival. If none is found, the newcomer becomes the tail and
    // is next.
    for (list_head* pos = info->e_wait_q[sr].next; pos != &info->e_wait_q[sr]; pos = pos->next) {
        mq_waiter* walk = container_of(pos, mq_waiter, list);
        if (walk->task->prio <= current->prio) {
            walk_pos = pos;
            break;
        }
    }
    list_add_tail(&ewp->list, walk_pos);
    int retval;
    for (;;) {
        // The state is set before the lock is released; a wake-up that comes before schedule then
        // makes the task runnable again and is not lost.
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&info->lock);
        int timed_left = 1;
        if (timeout) {
            ktime_t exp = *timeout;
            timed_left = schedule_hrtimeout_range_clock(&exp, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME);
        } else {
            schedule();
        }
        // The waker has unlinked this waiter and wrote the state as its last access, so neither
        // the lock nor list_del is needed.
        if (READ_ONCE(ewp->state) == STATE_READY) {
            retval = 0;
            goto out;
        }
        spin_lock(&info->lock);
        // A waker may have come in before the lock was taken. Testing this ahead of the signal and
        // the timeout makes delivery win, so a message that was handed over is reported.
        if (READ_ONCE(ewp->state) == STATE_READY) {
            retval = 0;
            goto out_unlock;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (!timed_left) {
            retval = -ETIMEDOUT;
            break;
        }
    }
    // Reached when no waker served the waiter, so it is still linked; it must be unlinked before
    // the caller's stack frame goes.
    list_del(&ewp->list);
out_unlock:
    spin_unlock(&info->lock);
out:
    return retval;
}

mq_waiter* wq_get_first_waiter(mqueue_inode* info, int sr)
{
    list_head* ptr = info->e_wait_q[sr].prev;
    if (ptr == &info->e_wait_q[sr])
        return nullptr;
    return container_of(ptr, mq_waiter, list);
}

void set_cookie(sk_buff* cookie, char code) { cookie->data[NOTIFY_COOKIE_LEN - 1] = u8(code); }

// Ends a SIGEV_THREAD registration: the cookie, its last byte set to code,
// goes to the registered netlink socket (which drops the socket reference).
void notify_thread(mqueue_inode* info, char code)
{
    set_cookie(info->notify_cookie, code);
    netlink_sendskb(info->notify_sock, info->notify_cookie);
    info->notify_cookie = nullptr;
    info->notify_sock = nullptr;
}

void remove_notification(mqueue_inode* info)
{
    // notify_kind means something just while an owner is set. The cookie and socket are given up
    // before the owner is cleared, after which another process can register.
    if (info->notify_owner && info->notify_kind == SIGEV_THREAD)
        notify_thread(info, NOTIFY_REMOVED);
    put_pid(info->notify_owner);
    put_user_ns(info->notify_user_ns);
    info->notify_owner = nullptr;
    info->notify_user_ns = nullptr;
}

// The notification of a message that entered an empty queue.
void __do_notify(mqueue_inode* info)
{
    // The count is taken after the insertion, so 1 means the queue was empty before. A message
    // handed straight to a sleeping receiver does not come here and uses up no registration.
    if (info->notify_owner && info->attr.mq_curmsgs == 1) {
        switch (info->notify_kind) {
        case SIGEV_NONE: break;
        case SIGEV_SIGNAL: {
            // Signal number 0 passes do_mq_notify; it sends nothing, but the registration is used
            // up all the same.
            if (!info->notify_signo)
                break;
            kernel_siginfo sig_i;
            clear_siginfo(&sig_i);
            sig_i.si_signo = info->notify_signo;
            sig_i.si_errno = 0;
            sig_i.si_code = SI_MESGQ;
            sig_i.f.kill.value = info->notify_value;
            {
                rcu_read_guard rcu;
                // The sender's pid and uid are translated for the process that gets the signal:
                // the pid into the owner's pid namespace, the uid into the user namespace saved at
                // registration.
                sig_i.f.kill.pid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns_of_pid(info->notify_owner));
                sig_i.f.kill.uid = from_kuid_munged(info->notify_user_ns, current_uid());
                // Only the process that registered, and only before it ran
                // another program, gets the signal.
                task_struct* task = pid_task(info->notify_owner, PIDTYPE_TGID);
                if (task && task->self_exec_id == info->notify_self_exec_id)
                    do_send_sig_info(info->notify_signo, &sig_i, task, PIDTYPE_TGID);
            }
            break;
        }
        case SIGEV_THREAD: notify_thread(info, NOTIFY_WOKENUP); break;
        default: break;
        }
        // A registration is good for one message, whatever its kind, SIGEV_NONE included.
        put_pid(info->notify_owner);
        put_user_ns(info->notify_user_ns);
        info->notify_owner = nullptr;
        info->notify_user_ns = nullptr;
    }
    wake_up(&info->wait_q);
}

int prepare_timeout(const timespec64* ts, ktime_t* out)
{
    if (!timespec64_valid(ts))
        return -EINVAL;
    *out = timespec64_to_ktime(*ts);
    return 0;
}

// Hands the message to the first waiting receiver.
void pipelined_send(wake_q_head* wake_q, mqueue_inode* info, ipc_message* message, mq_waiter* receiver)
{
    // The message bypasses the tree, so mq_curmsgs and qsize do not change.
    receiver->msg = message;
    list_del(&receiver->list);
    wake_q_add(wake_q, receiver->task);
    // Must come last: once the receiver sees STATE_READY it may return, and the waiter on its
    // stack is gone. receiver->task is read before that for the wake-up.
    smp_store_release(&receiver->state, STATE_READY);
}

// After a receive made room: lets the first waiting sender's message in.
void pipelined_receive(wake_q_head* wake_q, mqueue_inode* info)
{
    mq_waiter* sender = wq_get_first_waiter(info, SEND);
    if (!sender) {
        wake_up_interruptible(&info->wait_q);
        return;
    }
    if (msg_insert(sender->msg, info))
        return;
    list_del(&sender->list);
    wake_q_add(wake_q, sender->task);
    smp_store_release(&sender->state, STATE_READY);
}

// The open queue behind a descriptor, with the access it must have.
long mq_fdget(int mqdes, unsigned need_mode, struct fd* out)
{
    struct fd f = fdget(unsigned(mqdes));
    if (fd_empty(f))
        return -EBADF;
    file* filp = fd_file(f);
    // The operations table identifies a queue file; a descriptor of another kind gives -EBADF,
    // like one opened without the needed access. A need_mode of 0 accepts any open mode. After a
    // return of 0 the caller owes an fdput.
    if (filp->f_op != &mqueue_file_operations || (need_mode && !(filp->f_mode & need_mode))) {
        fdput(f);
        return -EBADF;
    }
    *out = f;
    return 0;
}

}  // namespace

// ---- the calls ------------------------------------------------------------------

namespace {

int prepare_open(dentry* d, int oflag, umode_t mode, filename* name, const mq_attr* attr)
{
    // Indexed by the access mode 0, 1 or 2; the value 3 is refused below before it could index
    // past the end.
    static const int oflag2acc[O_ACCMODE] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
    (void)name;
    if (d_really_is_negative(d)) {
        if (!(oflag & int(O_CREAT)))
            return -ENOENT;
        // A new queue does not go through the inode_permission check at the end, so the creator's
        // access mode is not held against the mode bits it has just chosen.
        return vfs_mkobj(d, umode_t(mode & ~umode_t(current_umask())), mqueue_create_attr,
                         const_cast<mq_attr*>(attr));
    }
    if ((oflag & int(O_CREAT | O_EXCL)) == int(O_CREAT | O_EXCL))
        return -EEXIST;
    if ((oflag & int(O_ACCMODE)) == int(O_ACCMODE))
        return -EINVAL;
    return inode_permission(&nop_mnt_idmap, d->d_inode, oflag2acc[oflag & int(O_ACCMODE)]);
}

// The name has to be a single component of the root directory: "jobs" passes, "/jobs", "a/b" and
// ".." do not.
bool mq_name_ok(const char* name)
{
    return name[0] && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

long do_mq_open(const char __user* u_name, int oflag, umode_t mode, const mq_attr* attr)
{
    vfsmount* mnt = current->nsproxy->ipc_ns->mq_mnt;
    dentry* root = mnt->mnt_root;
    // An empty name is looked at below, with the other refused names.
    filename* name = getname_flags(u_name, LOOKUP_EMPTY, nullptr);
    if (IS_ERR(name))
        return PTR_ERR(name);
    // Reserved before anything is created, so running out of descriptors leaves no new queue
    // behind.
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        putname(name);
        return fd;
    }
    // Kept rather than returned: a mount that refuses writes still lets existing queues be opened,
    // and the result matters when a queue has to be created. It also tells whether mnt_drop_write
    // is owed.
    const int ro = mnt_want_write(mnt);
    // Held from the lookup to the creation, so that two callers cannot both find the name missing
    // and create it.
    inode_lock(d_inode(root));
    long error;
    dentry* d;
    if (!mq_name_ok(name->name)) {
        error = -EACCES;
        goto out_unlock;
    }
    d = lookup_one_len(name->name, root, int(strlen(name->name)));
    if (IS_ERR(d)) {
        error = PTR_ERR(d);
        goto out_unlock;
    }
    {
        // The path takes over the dentry reference from the lookup and adds one for the mount;
        // path_put below drops both.
        path p = {.mnt = mntget(mnt), .dentry = d};
        if (d_really_is_negative(d) && (oflag & int(O_CREAT)) && ro)
            error = ro;
        else
            error = prepare_open(d, oflag, mode, name, attr);
        if (!error) {
            file* f = dentry_open(&p, oflag, current_cred());
            if (!IS_ERR(f))
                fd_install(unsigned(fd), f);
            else
                error = PTR_ERR(f);
        }
        path_put(&p);
    }
out_unlock:
    inode_unlock(d_inode(root));
    if (!ro)
        mnt_drop_write(mnt);
    putname(name);
    if (error) {
        put_unused_fd(unsigned(fd));
        return error;
    }
    return fd;
}

long ksys_mq_unlink(const char __user* u_name)
{
    ipc_namespace* ipc_ns = current->nsproxy->ipc_ns;
    vfsmount* mnt = ipc_ns->mq_mnt;
    filename* name = getname(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    long err = mnt_want_write(mnt);
    if (err) {
        putname(name);
        return err;
    }
    inode_lock(d_inode(mnt->mnt_root));
    dentry* d = lookup_one_len(name->name, mnt->mnt_root, int(strlen(name->name)));
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        inode* ino = d->d_inode;
        if (!ino) {
            err = -ENOENT;
        } else {
            // Keeps the inode beyond vfs_unlink, so that the final iput, which may evict the queue
            // and free its messages, happens after the directory lock is released.
            ihold(ino);
            err = vfs_unlink(&nop_mnt_idmap, d_inode(d->d_parent), d, nullptr);
        }
        dput(d);
        inode_unlock(d_inode(mnt->mnt_root));
        if (ino)
            iput(ino);
        mnt_drop_write(mnt);
        putname(name);
        return err;
    }
    inode_unlock(d_inode(mnt->mnt_root));
    mnt_drop_write(mnt);
    putname(name);
    return err;
}

long do_mq_timedsend(int mqdes, const char __user* u_msg_ptr, size_t msg_len, unsigned msg_prio,
                     const timespec64* ts)
{
    ktime_t expires;
    ktime_t* timeout = nullptr;
    if (msg_prio >= MQ_PRIO_MAX)
        return -EINVAL;
    if (ts) {
        int res = prepare_timeout(ts, &expires);
        if (res)
            return res;
        timeout = &expires;
    }
    struct fd f;
    long ret = mq_fdget(mqdes, FMODE_WRITE, &f);
    if (ret)
        return ret;
    file* filp = fd_file(f);
    inode* ino = file_inode(filp);
    mqueue_inode* info = MQUEUE_I(ino);
    if (msg_len > size_t(info->attr.mq_msgsize)) {
        fdput(f);
        return -EMSGSIZE;
    }
    // Copied in before the lock is taken, as reading user memory can sleep.
    ipc_message* msg_ptr = load_msg(u_msg_ptr, msg_len);
    if (IS_ERR(msg_ptr)) {
        fdput(f);
        return PTR_ERR(msg_ptr);
    }
    msg_ptr->m_ts = msg_len;
    msg_ptr->m_type = long(msg_prio);
    // The spare node is allocated here, where sleeping is allowed.
    mq_prio_node* new_leaf = nullptr;
    // This look without the lock is a hint: the test is repeated under the lock, and a node that
    // turns out unneeded is freed at the end. If the allocation fails, msg_insert still tries on
    // its own.
    if (!info->node_cache)
        new_leaf = static_cast<mq_prio_node*>(kmalloc(sizeof(*new_leaf), GFP_KERNEL));
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    spin_lock(&info->lock);
    if (!info->node_cache && new_leaf) {
        INIT_LIST_HEAD(&new_leaf->msg_list);
        info->node_cache = new_leaf;
        new_leaf = nullptr;
    }
    if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
        if (filp->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
        } else {
            mq_waiter wait;
            wait.task = current;
            wait.msg = msg_ptr;
            wait.state = STATE_NONE;
            // wq_sleep returns with the lock released, hence the jump past the unlock below. If it
            // fails, msg_ptr is still set and the message is freed there.
            ret = wq_sleep(info, SEND, timeout, &wait);
            // On success the message belongs to the queue now.
            if (!ret)
                msg_ptr = nullptr;
            goto out_free;
        }
    } else {
        // A receiver sleeps when the queue is empty, so handing the message over directly cannot
        // overtake a queued one.
        mq_waiter* receiver = wq_get_first_waiter(info, RECV);
        if (receiver) {
            pipelined_send(&wake_q, info, msg_ptr, receiver);
            msg_ptr = nullptr;
        } else {
            ret = msg_insert(msg_ptr, info);
            if (!ret) {
                msg_ptr = nullptr;
                __do_notify(info);
            }
        }
        if (!ret)
            ino->i_atime = ino->i_mtime = inode_set_ctime_current(ino);
    }
    spin_unlock(&info->lock);
    wake_up_q(&wake_q);
out_free:
    if (msg_ptr)
        free_msg(msg_ptr);
    kfree(new_leaf);
    fdput(f);
    return ret;
}

long do_mq_timedreceive(int mqdes, char __user* u_msg_ptr, size_t msg_len, unsigned __user* u_msg_prio,
                        const timespec64* ts)
{
    ktime_t expires;
    ktime_t* timeout = nullptr;
    if (ts) {
        int res = prepare_timeout(ts, &expires);
        if (res)
            return res;
        timeout = &expires;
    }
    struct fd f;
    long ret = mq_fdget(mqdes, FMODE_READ, &f);
    if (ret)
        return ret;
    file* filp = fd_file(f);
    inode* ino = file_inode(filp);
    mqueue_inode* info = MQUEUE_I(ino);
    // The buffer must hold the largest message the queue allows, whatever is waiting: with
    // mq_msgsize 8192, a buffer of 8191 is refused even for a message of 5 bytes.
    if (msg_len < size_t(info->attr.mq_msgsize)) {
        fdput(f);
        return -EMSGSIZE;
    }
    mq_prio_node* new_leaf = nullptr;
    // A receive may need a node too, when pipelined_receive inserts the message of a waiting
    // sender under a new priority.
    if (!info->node_cache)
        new_leaf = static_cast<mq_prio_node*>(kmalloc(sizeof(*new_leaf), GFP_KERNEL));
    ipc_message* msg_ptr = nullptr;
    spin_lock(&info->lock);
    if (!info->node_cache && new_leaf) {
        INIT_LIST_HEAD(&new_leaf->msg_list);
        info->node_cache = new_leaf;
        new_leaf = nullptr;
    }
    if (info->attr.mq_curmsgs == 0) {
        if (filp->f_flags & O_NONBLOCK) {
            spin_unlock(&info->lock);
            ret = -EAGAIN;
        } else {
            mq_waiter wait;
            wait.task = current;
            wait.msg = nullptr;
            wait.state = STATE_NONE;
            ret = wq_sleep(info, RECV, timeout, &wait);
            // Filled in by pipelined_send; it stays null if the wait ended by a signal or the
            // deadline.
            msg_ptr = wait.msg;
        }
    } else {
        wake_q_head wake_q;
        wake_q_init(&wake_q);
        msg_ptr = msg_get(info);
        ino->i_atime = ino->i_mtime = inode_set_ctime_current(ino);
        // Runs in the same locked section as msg_get, so the freed place goes to a sender that was
        // already waiting and not to a new one.
        pipelined_receive(&wake_q, info);
        spin_unlock(&info->lock);
        wake_up_q(&wake_q);
        ret = 0;
    }
    kfree(new_leaf);
    if (ret == 0 && msg_ptr) {
        // The message has left the queue by now, so it is freed whether or not the copy to the
        // user succeeds. The priority was stored in m_type by the send.
        ret = long(msg_ptr->m_ts);
        if ((u_msg_prio && put_user(unsigned(msg_ptr->m_type), u_msg_prio)) ||
            store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
            ret = -EFAULT;
        free_msg(msg_ptr);
    }
    fdput(f);
    return ret;
}

long do_mq_notify(int mqdes, const sigevent* notification)
{
    // These two are the call's own until the queue takes them; whatever is still set at the end is
    // released there.
    sock* nsock = nullptr;
    sk_buff* cookie = nullptr;
    if (notification) {
        if (notification->sigev_notify != SIGEV_NONE && notification->sigev_notify != SIGEV_SIGNAL &&
            notification->sigev_notify != SIGEV_THREAD)
            return -EINVAL;
        // Compared unsigned, so a negative number is refused too.
        if (notification->sigev_notify == SIGEV_SIGNAL && unsigned(notification->sigev_signo) > unsigned(_NSIG))
            return -EINVAL;
        if (notification->sigev_notify == SIGEV_THREAD) {
            cookie = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
            if (!cookie)
                return -ENOMEM;
            // For SIGEV_THREAD, sigev_value is the user address of the cookie and sigev_signo,
            // below, the descriptor of a netlink socket.
            if (copy_from_user(skb_put(cookie, NOTIFY_COOKIE_LEN),
                               reinterpret_cast<const void __user*>(uintptr_t(notification->sigev_value)),
                               NOTIFY_COOKIE_LEN)) {
                kfree_skb(cookie);
                return -EFAULT;
            }
            // Attach the cookie to the socket's receive memory, waiting for
            // room as long as needed; 1 means look the socket up again.
            for (;;) {
                struct fd sf = fdget(unsigned(notification->sigev_signo));
                if (fd_empty(sf)) {
                    kfree_skb(cookie);
                    return -EBADF;
                }
                sock* s = netlink_getsockbyfilp(fd_file(sf));
                fdput(sf);
                if (IS_ERR(s)) {
                    kfree_skb(cookie);
                    return PTR_ERR(s);
                }
                long timeo = MAX_SCHEDULE_TIMEOUT;
                int r = netlink_attachskb(s, cookie, &timeo, nullptr);
                if (r == 1)
                    continue;
                // On an error the cookie and the socket reference are gone.
                if (r)
                    return r;
                nsock = s;
                break;
            }
        }
    }
    struct fd f;
    long ret = mq_fdget(mqdes, 0, &f);
    if (!ret) {
        inode* ino = file_inode(fd_file(f));
        mqueue_inode* info = MQUEUE_I(ino);
        pid* self = current->signal->pids[PIDTYPE_TGID];
        {
            spin_guard g(&info->lock);
            if (!notification) {
                // A null request withdraws the caller's own registration; one held by another
                // process is left alone and the call still returns 0.
                if (info->notify_owner == self) {
                    remove_notification(info);
                    ino->i_atime = inode_set_ctime_current(ino);
                }
            } else if (info->notify_owner) {
                // One registration per queue: even the current owner has to withdraw first.
                ret = -EBUSY;
            } else {
                switch (notification->sigev_notify) {
                case SIGEV_NONE: info->notify_kind = SIGEV_NONE; break;
                case SIGEV_THREAD:
                    info->notify_sock = nsock;
                    info->notify_cookie = cookie;
                    // Clearing the locals marks the hand-over, so the cleanup at the end leaves
                    // the socket and cookie to the queue.
                    nsock = nullptr;
                    cookie = nullptr;
                    info->notify_kind = SIGEV_THREAD;
                    break;
                default:
                    info->notify_signo = notification->sigev_signo;
                    info->notify_value = notification->sigev_value;
                    info->notify_kind = SIGEV_SIGNAL;
                    info->notify_self_exec_id = current->self_exec_id;
                    break;
                }
                info->notify_owner = get_pid(self);
                info->notify_user_ns = get_user_ns(current_user_ns());
                ino->i_atime = inode_set_ctime_current(ino);
            }
        }
        fdput(f);
    }
    // An attached cookie not handed to the queue goes back through its
    // socket.
    if (nsock)
        netlink_detachskb(nsock, cookie);
    else if (cookie)
        kfree_skb(cookie);
    return ret;
}

long do_mq_getsetattr(int mqdes, const mq_attr* new_attr, mq_attr* old_attr)
{
    // O_NONBLOCK is the one flag that can be changed; the other fields of new_attr are not looked
    // at.
    if (new_attr && (unsigned(new_attr->mq_flags) & ~O_NONBLOCK))
        return -EINVAL;
    struct fd f;
    long ret = mq_fdget(mqdes, 0, &f);
    if (ret)
        return ret;
    file* filp = fd_file(f);
    inode* ino = file_inode(filp);
    mqueue_inode* info = MQUEUE_I(ino);
    {
        spin_guard g(&info->lock);
        // Copied before the new flag is applied, so the caller gets the state it replaces.
        if (old_attr) {
            *old_attr = info->attr;
            old_attr->mq_flags = int(filp->f_flags & O_NONBLOCK);
        }
        if (new_attr) {
            // The flag belongs to the open file: descriptors duplicated from it follow, another
            // open of the same queue does not.
            if (new_attr->mq_flags & int(O_NONBLOCK))
                filp->f_flags |= O_NONBLOCK;
            else
                filp->f_flags &= ~O_NONBLOCK;
            ino->i_atime = inode_set_ctime_current(ino);
        }
    }
    fdput(f);
    return 0;
}

namespace {

int get_mq_attr(const void __user* u, mq_attr* attr) { return copy_from_user(attr, u, sizeof(*attr)) ? -EFAULT : 0; }

template <typename TS>
long read_timeout(unsigned long uts, timespec64* ts, timespec64** out)
{
    *out = nullptr;
    // No timeout given: the null result makes the calls wait without a deadline.
    if (!uts)
        return 0;
    int err;
    // The two types in use differ in size, so the size alone selects the 32-bit or the 64-bit
    // reader at compile time.
    if constexpr (sizeof(TS) == sizeof(old_timespec32))
        err = get_old_timespec32(ts, reinterpret_cast<const old_timespec32 __user*>(uts));
    else
        err = get_timespec64(ts, reinterpret_cast<const user_timespec64 __user*>(uts));
    if (err)
        return -EFAULT;
    *out = ts;
    return 0;
}

template <typename TS>
long mq_send_call(pt_regs* regs)
{
    timespec64 ts, *p;
    long err = read_timeout<TS>(syscall_arg(regs, 4), &ts, &p);
    if (err)
        return err;
    return do_mq_timedsend(int(syscall_arg(regs, 0)), reinterpret_cast<const char __user*>(syscall_arg(regs, 1)),
                           size_t(syscall_arg(regs, 2)), unsigned(syscall_arg(regs, 3)), p);
}

template <typename TS>
long mq_receive_call(pt_regs* regs)
{
    timespec64 ts, *p;
    long err = read_timeout<TS>(syscall_arg(regs, 4), &ts, &p);
    if (err)
        return err;
    return do_mq_timedreceive(int(syscall_arg(regs, 0)), reinterpret_cast<char __user*>(syscall_arg(regs, 1)),
                              size_t(syscall_arg(regs, 2)), reinterpret_cast<unsigned __user*>(syscall_arg(regs, 3)),
                              p);
}

}  // namespace

long sys_mq_open(pt_regs* regs)
{
    mq_attr attr;
    const void __user* u_attr = reinterpret_cast<const void __user*>(syscall_arg(regs, 3));
    if (u_attr && get_mq_attr(u_attr, &attr))
        return -EFAULT;
    return do_mq_open(reinterpret_cast<const char __user*>(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)),
                      umode_t(syscall_arg(regs, 2)), u_attr ? &attr : nullptr);
}

long sys_mq_unlink(pt_regs* regs) { return ksys_mq_unlink(reinterpret_cast<const char __user*>(syscall_arg(regs, 0))); }

long sys_mq_timedsend_time32(pt_regs* regs) { return mq_send_call<old_timespec32>(regs); }
long sys_mq_timedreceive_time32(pt_regs* regs) { return mq_receive_call<old_timespec32>(regs); }
long sys_mq_timedsend(pt_regs* regs) { return mq_send_call<user_timespec64>(regs); }
long sys_mq_timedreceive(pt_regs* regs) { return mq_receive_call<user_timespec64>(regs); }

long sys_mq_notify(pt_regs* regs)
{
    sigevent n;
    const void __user* u = reinterpret_cast<const void __user*>(syscall_arg(regs, 1));
    if (u && copy_from_user(&n, u, sizeof(n)))
        return -EFAULT;
    return do_mq_notify(int(syscall_arg(regs, 0)), u ? &n : nullptr);
}

long sys_mq_getsetattr(pt_regs* regs)
{
    mq_attr mqstat, omqstat;
    const void __user* u_new = reinterpret_cast<const void __user*>(syscall_arg(regs, 1));
    void __user* u_old = reinterpret_cast<void __user*>(syscall_arg(regs, 2));
    if (u_new && get_mq_attr(u_new, &mqstat))
        return -EFAULT;
    long ret = do_mq_getsetattr(int(syscall_arg(regs, 0)), u_new ? &mqstat : nullptr, u_old ? &omqstat : nullptr);
    if (ret)
        return ret;
    if (u_old && copy_to_user(u_old, &omqstat, sizeof(omqstat)))
        return -EFAULT;
    return 0;
}

// ---- mounting ---------------------------------------------------------------------

namespace {

int mqueue_fill_super(superblock* sb, fs_context*)
{
    auto* ns = static_cast<ipc_namespace*>(sb->s_fs_info);
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = MQUEUE_MAGIC;
    sb->s_op = &mqueue_super_ops;
    int error = 0;
    // Anyone may create queues, while the sticky bit keeps users from removing those of others.
    inode* ino = mqueue_get_inode(sb, ns, umode_t(S_IFDIR | S_ISVTX | 0777), nullptr, &error);
    if (!ino)
        return -ENOMEM;
    sb->s_root = d_make_root(ino);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

int mqueue_get_tree(fs_context* fc)
{
    auto* ctx = static_cast<mqueue_mount_params*>(fc->fs_private);
    // The internal mount makes the namespace's superblock; user mounts find
    // it by namespace, so all show the same queues.
    if (ctx->newns) {
        // Ends up as the superblock's s_fs_info, through which inodes find their namespace and
        // get_tree_keyed finds the superblock.
        fc->s_fs_info = ctx->ipc_ns;
        return get_tree_nodev(fc, mqueue_fill_super);
    }
    return get_tree_keyed(fc, mqueue_fill_super, ctx->ipc_ns);
}

void mqueue_fs_context_free(fs_context* fc)
{
    auto* ctx = static_cast<mqueue_mount_params*>(fc->fs_private);
    put_ipc_ns(ctx->ipc_ns);
    kfree(ctx);
}

const fs_context_operations mqueue_fs_context_ops = {
    .free = mqueue_fs_context_free,
    .get_tree = mqueue_get_tree,
};

int mqueue_init_fs_context(fs_context* fc)
{
    auto* ctx = static_cast<mqueue_mount_params*>(kzalloc(sizeof(mqueue_mount_params), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // A user mount shows the queues of the mounting task's namespace. The context's user namespace
    // is changed to that namespace's owner, so rights on the superblock are judged there.
    ctx->ipc_ns = get_ipc_ns(current->nsproxy->ipc_ns);
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ctx->ipc_ns->user_ns);
    fc->fs_private = ctx;
    fc->ops = &mqueue_fs_context_ops;
    return 0;
}

vfsmount* mq_create_mount(ipc_namespace* ns)
{
    fs_context* fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
    if (IS_ERR(fc))
        return reinterpret_cast<vfsmount*>(fc);
    auto* ctx = static_cast<mqueue_mount_params*>(fc->fs_private);
    // The context was set up for the caller's namespace; it has to be switched to ns, with its
    // reference and user namespace, before fc_mount makes the superblock.
    put_ipc_ns(ctx->ipc_ns);
    ctx->ipc_ns = get_ipc_ns(ns);
    ctx->newns = true;
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ns->user_ns);
    vfsmount* mnt = fc_mount(fc);
    put_fs_context(fc);
    return mnt;
}

}  // namespace

int mq_init_ns(ipc_namespace* ns)
{
    ns->mq_queues_count = 0;
    ns->mq_queues_max = 256;
    ns->mq_msg_max = 10;
    ns->mq_msgsize_max = 8192;
    ns->mq_msg_default = 10;
    ns->mq_msgsize_default = 8192;
    // Needs mqueue_fs_type registered and the inode cache made, as the mount creates the root
    // inode at once.
    vfsmount* m = mq_create_mount(ns);
    if (IS_ERR(m))
        return int(PTR_ERR(m));
    ns->mq_mnt = m;
    return 0;
}

void mq_clear_sbinfo(ipc_namespace* ns)
{
    if (!ns->mq_mnt)
        return;
    spin_guard g(&mq_lock);
    // User mounts may keep the superblock alive after the namespace. With the link cleared,
    // creation there fails with -EACCES and eviction skips the count. Has to run before
    // mq_put_mnt, which clears mq_mnt.
    ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

void mq_put_mnt(ipc_namespace* ns)
{
    if (ns->mq_mnt)
        kern_unmount(ns->mq_mnt);
    ns->mq_mnt = nullptr;
}

namespace {

const file_operations mqueue_file_operations = {
    .poll = mqueue_poll_file,
    .flush = mqueue_flush_file,
    .mmap_supported_flags = 0,
    .llseek = default_llseek,
    .read = mqueue_read_file,
};

const inode_operations mqueue_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = mqueue_create,
    .unlink = mqueue_unlink,
};

const superblock_operations mqueue_super_ops = {
    .alloc_inode = mqueue_alloc_inode,
    .free_inode = mqueue_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = mqueue_evict_inode,
    .statfs = simple_statfs,
};

// kill_litter_super releases the dentries that mqueue_create_attr pinned, so queues that were not
// unlinked go with the superblock.
constinit fs_type mqueue_fs_type = {
    .name = "mqueue",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = mqueue_init_fs_context,
    .kill_sb = kill_litter_super,
    .fs_supers = {},
};

}  // namespace

int init_mqueue_fs()
{
    mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(mqueue_inode), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, init_once);
    if (!mqueue_inode_cachep)
        return -ENOMEM;
    if (!setup_mq_sysctl_dir() || !setup_mq_sysctls(&init_ipc_ns)) {
        pr_warn("sysctl registration failed\n");
        kmem_cache_destroy(mqueue_inode_cachep);
        mqueue_inode_cachep = nullptr;
        return -ENOMEM;
    }
    int error = register_filesystem(&mqueue_fs_type);
    if (error)
        goto out_sysctl;
    error = mq_init_ns(&init_ipc_ns);
    if (error)
        goto out_filesystem;
    return 0;

// The labels undo the steps in reverse order, each falling through to the earlier ones.
out_filesystem:
    unregister_filesystem(&mqueue_fs_type);
out_sysctl:
    retire_mq_sysctls(&init_ipc_ns);
    kmem_cache_destroy(mqueue_inode_cachep);
    mqueue_inode_cachep = nullptr;
    return error;
}

namespace {
int init_mqueue_fs_initcall() { return init_mqueue_fs(); }
}  // namespace
device_initcall(init_mqueue_fs_initcall);

}  // namespace orvek
