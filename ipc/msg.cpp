// System V message queues: typed messages between the processes of one
// IPC namespace, with direct hand-over to a sleeping receiver.
//
// Locking: queue state changes only in code that does not sleep between
// its checks and its changes (the board has one CPU and no kernel
// preemption). Tasks to wake are gathered in a wake queue and woken after
// the operation. A receiver reads its result slot after waking without a
// lock: the slot holds -EAGAIN until a sender, expunge_all or removal
// stores the outcome. A sleeping sender holds a queue reference, so the
// queue's memory survives removal until it has run.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipc.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/pid.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "msg.h"

namespace orvek {

namespace {

// The first three values are bits in the msgflg argument of do_msgrcv, while MSG_STAT, MSG_INFO
// and MSG_STAT_ANY are commands for ksys_msgctl, so the two groups are never compared with each
// other.
constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;
constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;
constexpr int MSG_STAT_ANY = 13;

// These five numbers are only reported to user space by msgctl_info. The limits that sends and new
// queues obey are the msg_ctl fields of the namespace, so changing a number here changes no
// behaviour.
constexpr int MSGPOOL = 512000;
constexpr int MSGMAP = 16384;
constexpr int MSGSSZ = 16;
constexpr int MSGTQL = 16384;
constexpr int MSGSEG = 65535;

// How testmsg compares a message type with the wanted one. convert_mode derives the value from the
// sign of the caller's type and from MSG_EXCEPT.
enum search_mode : int { SEARCH_ANY = 1, SEARCH_EQUAL = 2, SEARCH_NOTEQUAL = 3, SEARCH_LESSEQUAL = 4 };

// Lives on the stack of the task sleeping in do_msgrcv and is linked into q_receivers. Whoever
// settles r_msg must do so before that task runs again, because the record is gone once the wait
// ends.
struct msg_receiver_wait {
    list_head r_list;
    task_struct* r_tsk;
    long r_msgtype;
    int r_mode;
    // Largest text the receiver accepts. With MSG_NOERROR it is INT_MAX, so pipelined_send never
    // refuses on size and do_msg_fill truncates instead.
    long r_maxsize;
    ipc_message* r_msg;  // the message, or an error pointer; -EAGAIN until decided
};

// Lives on the stack of the task sleeping in ksys_msgsnd. Unlike a receiver, a sender gets no
// result here: it is merely woken and then checks the queue again itself.
struct msg_sender_wait {
    list_head list;  // next is null once a removal unlinked it
    task_struct* tsk;
    size_t msgsz;
};

ipc_registry* msg_ids(ipc_namespace* ns) { return &ns->ids[IPC_MSG_IDS]; }
sysv_msg_queue* to_msq(ipc_object* p) { return container_of(p, sysv_msg_queue, q_perm); }

// Frees the queue once its last reference is dropped and an RCU grace period has passed. The
// callback gets the embedded rcu member, so two container_of steps lead back, first to the
// ipc_object and then to the allocation that kfree needs.
void msg_rcu_free(rcu_callback* head)
{
    ipc_object* p = container_of(head, ipc_object, rcu);
    kfree(to_msq(p));
}

pid* current_tgid_pid() { return task_pid_type(current, PIDTYPE_TGID); }

// Adjusts the namespace totals that MSG_INFO reports. Both arguments are signed changes, so a
// receive passes negative values. Interrupts stay off so that the two read-modify-write updates
// are not interleaved on the single CPU.
void msg_ns_account(ipc_namespace* ns, long long bytes, long long hdrs)
{
    irq_save_guard irq;
    ns->msg_bytes = u64(static_cast<long long>(ns->msg_bytes) + bytes);
    ns->msg_hdrs = u64(static_cast<long long>(ns->msg_hdrs) + hdrs);
}

int newque(ipc_namespace* ns, ipc_get_params* params)
{
    // Zeroed memory is relied on: the byte and message counts start at 0 and both last-user pids
    // at null, and none of them is set below.
    auto* msq = static_cast<sysv_msg_queue*>(kzalloc(sizeof(sysv_msg_queue), GFP_KERNEL_ACCOUNT));
    if (!msq)
        return -ENOMEM;
    msq->q_perm.mode = u16(params->flg & 0777);
    msq->q_perm.key = params->key;
    msq->q_ctime = ktime_get_real_seconds();
    msq->q_qbytes = ns->msg_ctlmnb;
    INIT_LIST_HEAD(&msq->q_messages);
    INIT_LIST_HEAD(&msq->q_receivers);
    INIT_LIST_HEAD(&msq->q_senders);
    // The lists and limits must be ready before this call, since it registers the queue under an
    // id, where lookups can find it.
    int err = ipc_addid(msg_ids(ns), &msq->q_perm, int(ns->msg_ctlmni));
    if (err < 0) {
        ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
        return err;
    }
    return msq->q_perm.id;
}

// Both the bytes and the message count are held to q_qbytes. The second test matters for empty
// messages, which add no bytes: with q_qbytes at 100 and 100 empty messages queued, 1 + 100
// exceeds 100 and the next one must wait.
bool msg_fits_inqueue(const sysv_msg_queue* msq, size_t msgsz)
{
    return msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes;
}

// Queues the current task as a waiting sender and marks it as sleeping. The caller must then
// either call schedule() or set the state back to TASK_RUNNING and call ss_del, as ksys_msgsnd
// does when it cannot get a reference.
void ss_add(sysv_msg_queue* msq, msg_sender_wait* mss, size_t msgsz)
{
    mss->tsk = current;
    mss->msgsz = msgsz;
    __set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&mss->list, &msq->q_senders);
}

// A null next means that ss_wakeup in kill mode has already detached this record, and list_del
// would then follow a null pointer.
void ss_del(msg_sender_wait* mss)
{
    if (mss->list.next)
        list_del(&mss->list);
}

// Wakes the senders whose message now fits; the others move to the tail
// in their order, and the walk ends at the first one moved. In kill mode
// every sender is unlinked and woken.
void ss_wakeup(sysv_msg_queue* msq, wake_q_head* wake_q, bool kill)
{
    task_struct* stop_tsk = nullptr;
    list_head* h = &msq->q_senders;
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        msg_sender_wait* mss = container_of(pos, msg_sender_wait, list);
        if (kill) {
            // The loop header has already saved the next position in n, so clearing the link here
            // does not break the walk.
            mss->list.next = nullptr;
        } else if (stop_tsk == mss->tsk) {
            break;
        } else if (!msg_fits_inqueue(msq, mss->msgsz)) {
            if (!stop_tsk)
                stop_tsk = mss->tsk;
            list_move_tail(&mss->list, &msq->q_senders);
            continue;
        }
        wake_q_add(wake_q, mss->tsk);
    }
}

// Settles every sleeping receiver with the error res but leaves the records linked. With -EAGAIN
// the slot looks undecided, so a receiver unlinks itself and searches again; with -EIDRM it
// returns at once and does not touch the list of the dying queue.
void expunge_all(sysv_msg_queue* msq, int res, wake_q_head* wake_q)
{
    list_head* h = &msq->q_receivers;
    for (list_head* pos = h->next; pos != h; pos = pos->next) {
        msg_receiver_wait* msr = container_of(pos, msg_receiver_wait, r_list);
        wake_q_add(wake_q, msr->r_tsk);
        WRITE_ONCE(msr->r_msg, ERR_PTR<ipc_message>(res));
    }
}

// Tears down a queue: waiters are told first, then the id is removed, then the stored messages and
// pids are released. The final put drops only this function's reference, so a sender that still
// holds its own keeps the memory alive. msgctl_down calls this with the registry semaphore held
// for writing.
void freeque(ipc_namespace* ns, ipc_object* ipcp)
{
    sysv_msg_queue* msq = to_msq(ipcp);
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    expunge_all(msq, -EIDRM, &wake_q);
    ss_wakeup(msq, &wake_q, true);
    ipc_rmid(msg_ids(ns), &msq->q_perm);
    wake_up_q(&wake_q);
    list_head* h = &msq->q_messages;
    while (!list_empty(h)) {
        ipc_message* msg = container_of(h->next, ipc_message, m_list);
        list_del(&msg->m_list);
        msg_ns_account(ns, 0, -1);
        free_msg(msg);
    }
    // The loop above took off only the message headers; the bytes of all remaining messages are
    // taken off here in one step, which is why q_cbytes is not lowered along the way.
    msg_ns_account(ns, -static_cast<long long>(msq->q_cbytes), 0);
    put_pid(msq->q_lspid);
    put_pid(msq->q_lrpid);
    msq->q_lspid = msq->q_lrpid = nullptr;
    ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
}

void freeque_obj(ipc_namespace* ns, ipc_object* ipcp) { freeque(ns, ipcp); }

bool testmsg(const ipc_message* msg, long type, int mode)
{
    switch (mode) {
    case SEARCH_ANY:
        return true;
    case SEARCH_LESSEQUAL:
        return msg->m_type <= type;
    case SEARCH_EQUAL:
        return msg->m_type == type;
    case SEARCH_NOTEQUAL:
        return msg->m_type != type;
    }
    return false;
}

// Offers a new message to the sleeping receivers, oldest first: true when
// one took it. A receiver whose buffer is too small gets E2BIG.
bool pipelined_send(sysv_msg_queue* msq, ipc_message* msg, wake_q_head* wake_q)
{
    list_head* h = &msq->q_receivers;
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        msg_receiver_wait* msr = container_of(pos, msg_receiver_wait, r_list);
        if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
            continue;
        // A receiver is unlinked before its slot is settled, because do_msgrcv calls list_del only
        // when it finds -EAGAIN. Either outcome below differs from that, so the record is removed
        // exactly once.
        list_del(&msr->r_list);
        // The refused receiver is woken with the error and the walk goes on, so one message may
        // turn away several small buffers before a later receiver takes it or it is queued.
        if (msr->r_maxsize < long(msg->m_ts)) {
            wake_q_add(wake_q, msr->r_tsk);
            WRITE_ONCE(msr->r_msg, ERR_PTR<ipc_message>(-E2BIG));
        } else {
            // The receiver is recorded as the last reader here, on its behalf, since do_msgrcv
            // skips that bookkeeping when it wakes with a message in its slot.
            ipc_update_pid(&msq->q_lrpid, task_pid(msr->r_tsk));
            msq->q_rtime = ktime_get_real_seconds();
            wake_q_add(wake_q, msr->r_tsk);
            WRITE_ONCE(msr->r_msg, msg);
            return true;
        }
    }
    return false;
}

// Turns the type argument of a receive into a search mode: 0 takes any message, a positive type
// that type or, with MSG_EXCEPT, any other, and a negative one types up to its absolute value. For
// example, -4 becomes 4 with SEARCH_LESSEQUAL.
int convert_mode(long* msgtyp, int msgflg)
{
    if (*msgtyp == 0)
        return SEARCH_ANY;
    // LONG_MIN has no positive counterpart, so negating it would overflow; LONG_MAX is used
    // instead and admits every type.
    if (*msgtyp < 0) {
        *msgtyp = *msgtyp == LONG_MIN ? LONG_MAX : -*msgtyp;
        return SEARCH_LESSEQUAL;
    }
    return (msgflg & MSG_EXCEPT) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
}

// The oldest matching message; for "less or equal" the oldest of the
// lowest type, a type 1 ending the scan at once.
ipc_message* find_msg(sysv_msg_queue* msq, long* msgtyp, int mode)
{
    ipc_message* found = nullptr;
    list_head* h = &msq->q_messages;
    for (list_head* pos = h->next; pos != h; pos = pos->next) {
        ipc_message* msg = container_of(pos, ipc_message, m_list);
        if (!testmsg(msg, *msgtyp, mode))
            continue;
        // Lowering the limit to one below the match means that only a strictly lower type can
        // replace it, which keeps the oldest among equals. With limit 4 and queued types 5, 3, 3,
        // 2, the 5 is skipped, the first 3 sets the limit to 2, the second 3 fails, and the 2 is
        // returned. The caller's msgtyp changes only when something was found, and do_msgrcv then
        // leaves its loop.
        if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
            *msgtyp = msg->m_type - 1;
            found = msg;
        } else {
            return msg;
        }
    }
    return found ? found : ERR_PTR<ipc_message>(-EAGAIN);
}

// The user buffer holds a long with the type, followed by the text. bufsz and the returned length
// count the text only, so the caller needs sizeof(long) more bytes of space.
long do_msg_fill(void __user* dest, ipc_message* msg, size_t bufsz)
{
    auto* mtype = static_cast<long __user*>(dest);
    if (put_user(msg->m_type, mtype))
        return -EFAULT;
    // Copies the smaller of the two lengths. Truncation happens only with MSG_NOERROR, since a
    // message that is too long is otherwise refused before it gets here.
    size_t msgsz = bufsz > msg->m_ts ? msg->m_ts : bufsz;
    if (store_msg(static_cast<char __user*>(dest) + sizeof(long), msg, msgsz))
        return -EFAULT;
    return long(msgsz);
}

// ---- control ---------------------------------------------------------------

void fill_msqid64(sysv_msg_queue* msq, msqid64_ds* p)
{
    // The structure is later copied whole to user space, so clearing it first keeps old stack
    // contents out of padding and fields not set below.
    memset(p, 0, sizeof(*p));
    kernel_to_ipc64_perm(&msq->q_perm, &p->msg_perm);
    // Each 64-bit time is split into two 32-bit halves. For example, 4294967301 is stored as low 5
    // and high 1.
    p->msg_stime = u32(msq->q_stime);
    p->msg_stime_high = u32(u64(msq->q_stime) >> 32);
    p->msg_rtime = u32(msq->q_rtime);
    p->msg_rtime_high = u32(u64(msq->q_rtime) >> 32);
    p->msg_ctime = u32(msq->q_ctime);
    p->msg_ctime_high = u32(u64(msq->q_ctime) >> 32);
    p->msg_cbytes = u32(msq->q_cbytes);
    p->msg_qnum = u32(msq->q_qnum);
    p->msg_qbytes = u32(msq->q_qbytes);
    p->msg_lspid = pid_vnr(msq->q_lspid);
    p->msg_lrpid = pid_vnr(msq->q_lrpid);
}

u16 clamp16(u32 v) { return v > 65535 ? 65535 : u16(v); }

long copy_msqid_to_user(void __user* buf, const msqid64_ds* in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    msqid_ds out;
    memset(&out, 0, sizeof(out));
    ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
    out.msg_stime = in->msg_stime;
    out.msg_rtime = in->msg_rtime;
    out.msg_ctime = in->msg_ctime;
    out.msg_lcbytes = in->msg_cbytes;
    out.msg_lqbytes = in->msg_qbytes;
    // The older layout has 16-bit counters, so larger values are capped rather than wrapped: 70000
    // shows as 65535. The msg_lcbytes and msg_lqbytes fields take the byte values without this
    // cap.
    out.msg_cbytes = clamp16(in->msg_cbytes);
    out.msg_qnum = clamp16(in->msg_qnum);
    out.msg_qbytes = clamp16(in->msg_qbytes);
    out.msg_lspid = u16(in->msg_lspid);
    out.msg_lrpid = u16(in->msg_lrpid);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long copy_msqid_from_user(msqid64_ds* out, const void __user* buf, int version)
{
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    msqid_ds old;
    if (copy_from_user(&old, buf, sizeof(old)))
        return -EFAULT;
    out->msg_perm.uid = old.msg_perm.uid;
    out->msg_perm.gid = old.msg_perm.gid;
    out->msg_perm.mode = old.msg_perm.mode;
    // In the older layout a zero msg_qbytes means that the limit is to be taken from the wider
    // msg_lqbytes.
    out->msg_qbytes = old.msg_qbytes ? old.msg_qbytes : old.msg_lqbytes;
    return 0;
}

// Carries out IPC_SET and IPC_RMID under the registry semaphore. For IPC_RMID the in pointer is
// null, so it may be read only in the last branch.
long msgctl_down(ipc_namespace* ns, int msqid, int cmd, const msqid64_ds* in)
{
    ipc_registry* ids = msg_ids(ns);
    rwsem_write_guard guard(&ids->sem);
    long err;
    ipc_object* ipcp = ipcctl_obtain_check(ns, ids, msqid, cmd, nullptr);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
    } else if (cmd == IPC_RMID) {
        freeque(ns, ipcp);
        err = 0;
    } else {
        sysv_msg_queue* msq = to_msq(ipcp);
        // Only a limit above the namespace default needs the capability. A limit below the bytes
        // already queued is accepted: nothing is discarded, and senders wait until receives bring
        // the queue under it.
        if (in->msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
            err = -EPERM;
        } else if ((err = ipc_update_perm(&in->msg_perm, ipcp)) == 0) {
            msq->q_qbytes = in->msg_qbytes;
            msq->q_ctime = ktime_get_real_seconds();
            wake_q_head wake_q;
            wake_q_init(&wake_q);
            // Receivers search again under the new permissions; senders
            // may fit under the new capacity.
            expunge_all(msq, -EAGAIN, &wake_q);
            ss_wakeup(msq, &wake_q, false);
            wake_up_q(&wake_q);
        }
    }
    return err;
}

long msgctl_info(ipc_namespace* ns, int cmd, msginfo* info)
{
    memset(info, 0, sizeof(*info));
    info->msgmni = int(ns->msg_ctlmni);
    info->msgmax = int(ns->msg_ctlmax);
    info->msgmnb = int(ns->msg_ctlmnb);
    info->msgssz = MSGSSZ;
    info->msgseg = MSGSEG;
    ipc_registry* ids = msg_ids(ns);
    down_read(&ids->sem);
    // MSG_INFO reuses three fields for current usage: the number of queues, of messages and of
    // bytes in the namespace. IPC_INFO fills the same fields with the fixed constants.
    if (cmd == MSG_INFO) {
        info->msgpool = ids->in_use;
        info->msgmap = int(u32(ns->msg_hdrs));
        info->msgtql = int(u32(ns->msg_bytes));
    } else {
        info->msgmap = MSGMAP;
        info->msgpool = MSGPOOL;
        info->msgtql = MSGTQL;
    }
    int max_idx = ipc_get_maxidx(ids);
    up_read(&ids->sem);
    // The call's result is the highest index in use, which lets a caller step through the queues
    // with MSG_STAT. An empty registry gives 0 rather than a negative number, which would read as
    // an error.
    return max_idx < 0 ? 0 : max_idx;
}

// For MSG_STAT and MSG_STAT_ANY, msqid is a registry index and the result is the queue's full id;
// for IPC_STAT it is an id and the result is 0. On error p is left unfilled, so the caller must
// not copy it out.
long msgctl_stat(ipc_namespace* ns, int msqid, int cmd, msqid64_ds* p)
{
    rcu_read_guard rcu;
    ipc_object* ipcp = (cmd == MSG_STAT || cmd == MSG_STAT_ANY) ? ipc_obtain_object_idr(msg_ids(ns), msqid)
                                                                  : ipc_obtain_object_check(msg_ids(ns), msqid);
    long err = 0;
    if (IS_ERR(ipcp))
        err = PTR_ERR(ipcp);
    else if (cmd != MSG_STAT_ANY && ipcperms(ns, ipcp, 0444))
        err = -EACCES;
    else if (ipcp->deleted)
        err = -EIDRM;
    else {
        fill_msqid64(to_msq(ipcp), p);
        err = (cmd == IPC_STAT) ? 0 : ipcp->id;
    }
    return err;
}

}  // namespace

void msg_init_ns(ipc_namespace* ns)
{
    ns->msg_ctlmax = MSGMAX;
    ns->msg_ctlmnb = MSGMNB;
    ns->msg_ctlmni = MSGMNI;
    ns->msg_bytes = 0;
    ns->msg_hdrs = 0;
    ipc_init_ids(msg_ids(ns));
}

// Queues are freed before the registry is destroyed, because freeque still uses that registry to
// remove each id.
void msg_exit_ns(ipc_namespace* ns)
{
    free_ipcs(ns, msg_ids(ns), freeque_obj);
    ipc_destroy_ids(msg_ids(ns));
}

namespace {

// The check of a get that finds an existing queue: with no security module
// every caller the permission bits let through may have it.
int security_msg_queue_associate(ipc_object*, int) { return 0; }

}  // namespace

long ksys_msgget(int key, int msgflg)
{
    static constexpr ipc_kind_ops msg_ops = {
        .getnew = newque,
        .associate = security_msg_queue_associate,
    };
    ipc_get_params params = {.key = key, .flg = msgflg, .u = {.size = 0}};
    ipc_namespace* ns = current_ipc_ns();
    return ipcget(ns, msg_ids(ns), &msg_ops, &params);
}

long ksys_msgsnd(int msqid, const void __user* msgp, size_t msgsz, int msgflg)
{
    ipc_namespace* ns = current_ipc_ns();
    long mtype;
    if (get_user(mtype, static_cast<const long __user*>(msgp)))
        return -EFAULT;
    // Types below 1 are refused because zero and negative values have their own meaning on the
    // receiving side. The signed test rejects sizes with the top bit set, whatever the namespace
    // limit is.
    if (msgsz > ns->msg_ctlmax || long(msgsz) < 0 || msqid < 0 || mtype < 1)
        return -EINVAL;
    // The text is copied in before the RCU section starts, since reading user memory can fault and
    // sleep. From here on this function owns msg and must free it unless it is handed over.
    ipc_message* msg = load_msg(static_cast<const char __user*>(msgp) + sizeof(long), msgsz);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = msgsz;

    wake_q_head wake_q;
    wake_q_init(&wake_q);
    long err;
    rcu_read_lock();
    ipc_object* ipcp = ipc_obtain_object_check(msg_ids(ns), msqid);
    sysv_msg_queue* msq = IS_ERR(ipcp) ? nullptr : to_msq(ipcp);
    if (!msq) {
        err = PTR_ERR(ipcp);
        goto out_unlock;
    }
    // All checks run again after each sleep: the permissions may have changed, and another sender
    // may have used the room that caused the wakeup.
    for (;;) {
        if (ipcperms(ns, &msq->q_perm, 0222)) {
            err = -EACCES;
            goto out_unlock;
        }
        if (msq->q_perm.deleted) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (msg_fits_inqueue(msq, msgsz))
            break;
        if (msgflg & IPC_NOWAIT) {
            err = -EAGAIN;
            goto out_unlock;
        }
        msg_sender_wait s;
        ss_add(msq, &s, msgsz);
        // The reference must be taken before the RCU section is left, as nothing else keeps the
        // queue's memory valid during schedule().
        if (!ipc_rcu_getref(&msq->q_perm)) {
            __set_current_state(TASK_RUNNING);
            ss_del(&s);
            err = -EIDRM;
            goto out_unlock;
        }
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        // Dropping the reference inside the new RCU section is what makes the read of deleted
        // below valid: even if this was the last one, the memory is not freed before
        // rcu_read_unlock.
        ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
        // On removal, s is not unlinked here, because ss_wakeup in kill mode has already detached
        // it.
        if (msq->q_perm.deleted) {
            err = -EIDRM;
            goto out_unlock;
        }
        ss_del(&s);
        if (signal_pending(current)) {
            err = -ERESTARTNOHAND;
            goto out_unlock;
        }
    }
    ipc_update_pid(&msq->q_lspid, current_tgid_pid());
    msq->q_stime = ktime_get_real_seconds();
    // A message taken directly by a receiver never enters the queue, so the queue and namespace
    // totals are raised only when it has to be stored.
    if (!pipelined_send(msq, msg, &wake_q)) {
        list_add_tail(&msg->m_list, &msq->q_messages);
        msq->q_cbytes += msgsz;
        msq->q_qnum++;
        msg_ns_account(ns, static_cast<long long>(msgsz), 1);
    }
    err = 0;
    // The message now belongs to the receiver or the queue; clearing the pointer stops the exit
    // path from freeing it.
    msg = nullptr;
out_unlock:
    rcu_read_unlock();
    wake_up_q(&wake_q);
    if (msg)
        free_msg(msg);
    return err;
}

// Receives a message and hands it to msg_handler, which copies it out, frees
// it and gives the call's result.
long do_msgrcv(int msqid, void __user* buf, size_t bufsz, long msgtyp, int msgflg,
               long (*msg_handler)(void __user*, ipc_message*, size_t))
{
    ipc_namespace* ns = current_ipc_ns();
    if (msqid < 0 || long(bufsz) < 0)
        return -EINVAL;
    // Copying without removal is not supported, but a bad flag combination is still reported as
    // -EINVAL before -ENOSYS is returned.
    if (msgflg & MSG_COPY) {
        if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
            return -EINVAL;
        return -ENOSYS;
    }
    int mode = convert_mode(&msgtyp, msgflg);
    ipc_message* msg;
    rcu_read_lock();
    ipc_object* ipcp = ipc_obtain_object_check(msg_ids(ns), msqid);
    if (IS_ERR(ipcp)) {
        rcu_read_unlock();
        return PTR_ERR(ipcp);
    }
    sysv_msg_queue* msq = to_msq(ipcp);
    for (;;) {
        if (ipcperms(ns, &msq->q_perm, 0444)) {
            msg = ERR_PTR<ipc_message>(-EACCES);
            break;
        }
        if (msq->q_perm.deleted) {
            msg = ERR_PTR<ipc_message>(-EIDRM);
            break;
        }
        msg = find_msg(msq, &msgtyp, mode);
        if (!IS_ERR(msg)) {
            // A message that is too long stays on the queue, so the caller can retry with a larger
            // buffer or with MSG_NOERROR.
            if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
                msg = ERR_PTR<ipc_message>(-E2BIG);
                break;
            }
            list_del(&msg->m_list);
            msq->q_qnum--;
            msq->q_rtime = ktime_get_real_seconds();
            ipc_update_pid(&msq->q_lrpid, current_tgid_pid());
            msq->q_cbytes -= msg->m_ts;
            msg_ns_account(ns, -static_cast<long long>(msg->m_ts), -1);
            wake_q_head wake_q;
            wake_q_init(&wake_q);
            // The counts must be lowered before this call, because ss_wakeup tests each waiting
            // sender against them.
            ss_wakeup(msq, &wake_q, false);
            rcu_read_unlock();
            wake_up_q(&wake_q);
            goto out;
        }
        if (msgflg & IPC_NOWAIT) {
            msg = ERR_PTR<ipc_message>(-ENOMSG);
            break;
        }
        msg_receiver_wait msr;
        list_add_tail(&msr.r_list, &msq->q_receivers);
        msr.r_tsk = current;
        msr.r_msgtype = msgtyp;
        msr.r_mode = mode;
        msr.r_maxsize = (msgflg & MSG_NOERROR) ? INT_MAX : long(bufsz);
        // The slot must hold -EAGAIN before schedule(), since any other value is taken as the
        // outcome after waking.
        msr.r_msg = ERR_PTR<ipc_message>(-EAGAIN);
        __set_current_state(TASK_INTERRUPTIBLE);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        msg = READ_ONCE(msr.r_msg);
        // The slot is looked at before the queue or pending signals. A delivered message is
        // therefore not lost to a signal, and after a removal, which stores -EIDRM, the possibly
        // freed queue is not touched.
        if (msg != ERR_PTR<ipc_message>(-EAGAIN))
            break;
        // Still undecided means that nobody unlinked the record, so it must come off the list
        // before the loop queues a new one or the stack frame ends.
        list_del(&msr.r_list);
        if (signal_pending(current)) {
            msg = ERR_PTR<ipc_message>(-ERESTARTNOHAND);
            break;
        }
    }
    rcu_read_unlock();
out:
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    // The message is already off the queue and owned by this call, so copying to user memory may
    // sleep here. If the copy fails, the message is still freed and not put back.
    long ret = msg_handler(buf, msg, bufsz);
    free_msg(msg);
    return ret;
}

long ksys_msgrcv(int msqid, void __user* buf, size_t bufsz, long msgtyp, int msgflg)
{
    return do_msgrcv(msqid, buf, bufsz, msgtyp, msgflg, do_msg_fill);
}

long ksys_msgctl(int msqid, int cmd, void __user* buf, int version)
{
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    ipc_namespace* ns = current_ipc_ns();
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO: {
        msginfo info;
        long err = msgctl_info(ns, cmd, &info);
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        return err;
    }
    case MSG_STAT:
    case MSG_STAT_ANY:
    case IPC_STAT: {
        msqid64_ds ds;
        long err = msgctl_stat(ns, msqid, cmd, &ds);
        // Returning here keeps the unfilled ds from being copied to user space.
        if (err < 0)
            return err;
        if (copy_msqid_to_user(buf, &ds, version))
            return -EFAULT;
        return err;
    }
    case IPC_SET: {
        msqid64_ds ds;
        memset(&ds, 0, sizeof(ds));
        if (copy_msqid_from_user(&ds, buf, version))
            return -EFAULT;
        return msgctl_down(ns, msqid, cmd, &ds);
    }
    case IPC_RMID:
        return msgctl_down(ns, msqid, cmd, nullptr);
    default:
        return -EINVAL;
    }
}

long sys_msgget(pt_regs* regs) { return ksys_msgget(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1))); }

long sys_msgsnd(pt_regs* regs)
{
    return ksys_msgsnd(int(syscall_arg(regs, 0)), reinterpret_cast<const void __user*>(syscall_arg(regs, 1)),
                       size_t(syscall_arg(regs, 2)), int(syscall_arg(regs, 3)));
}

long sys_msgrcv(pt_regs* regs)
{
    return ksys_msgrcv(int(syscall_arg(regs, 0)), reinterpret_cast<void __user*>(syscall_arg(regs, 1)),
                       size_t(syscall_arg(regs, 2)), long(syscall_arg(regs, 3)), int(syscall_arg(regs, 4)));
}

// Always passes IPC_64, so calls arriving here use the msqid64_ds layout and never the older
// conversion.
long sys_msgctl(pt_regs* regs)
{
    return ksys_msgctl(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)),
                       reinterpret_cast<void __user*>(syscall_arg(regs, 2)), IPC_64);
}

}  // namespace orvek
