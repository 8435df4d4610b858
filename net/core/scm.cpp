// Control messages of SOL_SOCKET: parsing a send's passed files and
// credentials into its cookie, writing control messages into a receive, and
// installing passed files as the receiver's descriptors.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/printk.h>
#include <orvek/scm.h>
#include <orvek/slab.h>
#include <orvek/user_namespace.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

// Turns the control messages of a send into a cookie of file and pid references, and writes a
// cookie or timestamps back out as control messages. scm_send clears the cookie, may fill in the
// caller's identity, and lets __scm_send walk the messages; an error there releases the cookie
// before returning. On receive, scm_recv and scm_recv_unix share scm_recv_common, which writes
// credentials first and files second, and then drop the pid reference. A written message moves
// msg_control forward and shrinks msg_controllen, so the next one follows it; lack of room sets
// MSG_CTRUNC rather than failing.
int put_cmsg(msghdr* m, int level, int type, int len, const void* data)
{
    if (!m->msg_control || m->msg_controllen < sizeof(cmsghdr)) {
        m->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    size_t cmlen = CMSG_LEN(size_t(len));
    // The first check left room for at least a header, so cutting cmlen to the buffer keeps
    // data_bytes from going below zero. The header then carries the shortened length, and the
    // caller still gets 0.
    if (m->msg_controllen < cmlen) {
        m->msg_flags |= MSG_CTRUNC;
        cmlen = m->msg_controllen;
    }
    cmsghdr h = {u32(cmlen), level, type};
    size_t data_bytes = cmlen - sizeof(h);
    if (m->msg_control_is_user) {
        char __user* at = static_cast<char __user*>(m->msg_control_user);
        if (copy_to_user(at, &h, sizeof(h)) || copy_to_user(at + sizeof(h), data, data_bytes))
            return -EFAULT;
    } else {
        char* at = static_cast<char*>(m->msg_control);
        memcpy(at, &h, sizeof(h));
        memcpy(at + sizeof(h), data, data_bytes);
    }
    size_t step = CMSG_SPACE(size_t(len));
    // The padded step can exceed what is left even when the message itself fitted. Without this
    // clamp the unsigned subtraction below would wrap to a huge length.
    if (step > m->msg_controllen)
        step = m->msg_controllen;
    m->msg_control = static_cast<char*>(m->msg_control) + step;
    m->msg_controllen -= step;
    return 0;
}

void put_cmsg_scm_timestamping64(msghdr* m, const scm_timestamping_internal* tss)
{
    s64 out[6];
    for (int i = 0; i < 3; i++) {
        // Splits nanoseconds into a seconds and nanoseconds pair: 1500000002 becomes 1 and
        // 500000002. The three stamps fill out[0] to out[5] in order.
        out[2 * i] = tss->ts[i] / 1000000000;
        out[2 * i + 1] = tss->ts[i] % 1000000000;
    }
    put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPING_NEW, sizeof(out), out);
}

void put_cmsg_scm_timestamping(msghdr* m, const scm_timestamping_internal* tss)
{
    // Same layout as the 64-bit variant, but each half is narrowed to 32 bits and the message type
    // is the old one.
    s32 out[6];
    for (int i = 0; i < 3; i++) {
        out[2 * i] = s32(tss->ts[i] / 1000000000);
        out[2 * i + 1] = s32(tss->ts[i] % 1000000000);
    }
    put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPING_OLD, sizeof(out), out);
}

// ---- Sending ----------------------------------------------------------------------

namespace {

bool file_is_unix_socket(file* f)
{
    socket* sock = sock_from_file(f);
    return sock && sock->sk && sock->sk->sk_family == AF_UNIX;
}

// Appends the descriptors of one message to the cookie's list, creating the list on first use.
// Several SCM_RIGHTS messages in one send share that list, so the limit holds for their sum.
// Returns the number added, 0 for an empty array, or a negative error.
int scm_fp_copy(const cmsghdr* cmsg, scm_file_list** fplp)
{
    // The division drops a trailing partial descriptor: 14 payload bytes give 3. The subtraction
    // relies on __scm_send having passed the message through CMSG_OK first.
    int num = int((cmsg->cmsg_len - sizeof(cmsghdr)) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    scm_file_list* fpl = *fplp;
    if (!fpl) {
        // Allocated at full capacity so that later messages can append without moving the list.
        fpl = static_cast<scm_file_list*>(
            kmalloc(sizeof(scm_file_list) + SCM_MAX_FD * sizeof(file*), GFP_KERNEL_ACCOUNT));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->nr_files = 0;
        fpl->nr_unix = 0;
        fpl->file_slots = SCM_MAX_FD;
        fpl->in_flight = false;
        fpl->graph_dead = false;
        fpl->edge_array = nullptr;
        INIT_LIST_HEAD(&fpl->vertex_list);
        fpl->owner_user = nullptr;
    }
    if (fpl->nr_files + num > fpl->file_slots)
        return -EINVAL;
    const int* fdp = reinterpret_cast<const int*>(reinterpret_cast<const char*>(cmsg) + sizeof(cmsghdr));
    for (int i = 0; i < num; i++) {
        int fd;
        memcpy(&fd, fdp + i, sizeof(fd));
        // A negative number is refused before the cast, which would turn -1 into 4294967295.
        file* f = fd < 0 ? nullptr : fget_raw(unsigned(fd));
        if (!f)
            return -EBADF;
        // Each file is counted as soon as its reference is taken. If a later descriptor is bad,
        // the list already describes what is held, and the error path of __scm_send can release
        // it.
        fpl->files[fpl->nr_files++] = f;
        if (file_is_unix_socket(f))
            fpl->nr_unix++;
    }
    // The user is recorded once per list, and __scm_destroy gives the reference back.
    if (!fpl->owner_user)
        fpl->owner_user = get_uid(current_cred()->user);
    return num;
}

bool creds_allowed_pid(u32 pid)
{
    // The sender may name its own thread group, numbered in its active pid namespace. Any other
    // pid needs CAP_SYS_ADMIN in the user namespace that owns that pid namespace.
    task_struct* t = current;
    if (int(pid) == __task_pid_nr_ns(t, PIDTYPE_TGID, task_active_pid_ns(t)))
        return true;
    return ns_capable(task_active_pid_ns(t)->user_ns, CAP_SYS_ADMIN);
}

bool creds_allowed_uid(kuid_t uid)
{
    // A real, effective or saved id may be claimed freely; another one takes CAP_SETUID in the
    // sender's user namespace. creds_allowed_gid applies the same rule to groups with CAP_SETGID.
    const cred* c = current_cred();
    return uid == c->uid || uid == c->euid || uid == c->suid || ns_capable(c->user_ns, CAP_SETUID);
}

bool creds_allowed_gid(kgid_t gid)
{
    const cred* c = current_cred();
    return gid == c->gid || gid == c->egid || gid == c->sgid || ns_capable(c->user_ns, CAP_SETGID);
}

int scm_set_creds(const cmsghdr* cmsg, scm_cookie* p)
{
    // The length has to match exactly; a shorter or longer message is refused before its payload
    // is read.
    if (cmsg->cmsg_len != CMSG_LEN(sizeof(scm_creds)))
        return -EINVAL;
    struct {
        u32 pid, uid, gid;
    } creds;
    memcpy(&creds, reinterpret_cast<const char*>(cmsg) + sizeof(cmsghdr), sizeof(creds));
    user_namespace* ns = current_user_ns();
    // The ids arrive as numbers of the sender's user namespace. One without a mapping there gives
    // -EINVAL, before any permission is checked.
    kuid_t uid = make_kuid(ns, creds.uid);
    kgid_t gid = make_kgid(ns, creds.gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    if (!creds_allowed_pid(creds.pid) || !creds_allowed_uid(uid) || !creds_allowed_gid(gid))
        return -EPERM;
    p->creds.pid = creds.pid;
    // The reference scm_send took for the caller is kept when it already has the claimed number.
    // Otherwise a new one is looked up, and the old one is dropped only after the lookup succeeds,
    // so pid_ref stays valid for scm_destroy on -ESRCH.
    if (!p->pid_ref || pid_vnr(p->pid_ref) != int(creds.pid)) {
        struct pid* pid;
        {
            rcu_read_guard rcu;
            pid = find_get_pid(int(creds.pid));
        }
        if (!pid)
            return -ESRCH;
        put_pid(p->pid_ref);
        p->pid_ref = pid;
    }
    p->creds.uid = make_kuid(ns, creds.uid);
    p->creds.gid = make_kgid(ns, creds.gid);
    return 0;
}

}  // namespace

void __scm_destroy(scm_cookie* scm)
{
    scm_file_list* fpl = scm->file_list;
    if (!fpl)
        return;
    // Detaching the list first makes a second call do nothing, which lets scm_destroy run after
    // the files are already gone.
    scm->file_list = nullptr;
    for (int i = fpl->nr_files - 1; i >= 0; i--)
        fput(fpl->files[i]);
    if (fpl->owner_user)
        free_uid(fpl->owner_user);
    kfree(fpl);
}

void scm_destroy(scm_cookie* scm)
{
    __scm_destroy(scm);
    put_pid(scm->pid_ref);
    scm->pid_ref = nullptr;
}

// Parses every SOL_SOCKET message into the cookie and skips other levels. On any error the whole
// cookie is released, including a pid reference taken earlier by scm_send, so the caller has
// nothing left to undo.
int __scm_send(socket* sock, msghdr* m, scm_cookie* p)
{
    int err = 0;
    if (m->msg_controllen >= sizeof(cmsghdr)) {
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(m); cmsg; cmsg = CMSG_NXTHDR(m, cmsg)) {
            // Set again for each message, so the bare jumps to error below report -EINVAL. A
            // skipped message leaves this value behind, which is why success returns a literal 0
            // and not err.
            err = -EINVAL;
            if (!CMSG_OK(m, cmsg))
                goto error;
            if (cmsg->cmsg_level != SOL_SOCKET)
                continue;
            switch (cmsg->cmsg_type) {
            case SCM_RIGHTS:
                if (!sock->ops || sock->ops->family != AF_UNIX)
                    goto error;
                err = scm_fp_copy(cmsg, &p->file_list);
                // scm_fp_copy returns a count on success, so only a negative value is an error
                // here, unlike scm_set_creds below.
                if (err < 0)
                    goto error;
                break;
            case SCM_CREDENTIALS:
                err = scm_set_creds(cmsg, p);
                if (err)
                    goto error;
                break;
            default:
                goto error;
            }
        }
    }
    if (p->file_list && !p->file_list->nr_files) {
        __scm_destroy(p);
    }
    return 0;
error:
    scm_destroy(p);
    return err;
}

// Makes an independent list with its own references to the files and the user, so either list can
// be destroyed first. Null comes back both for a null input and for a failed allocation.
scm_file_list* scm_fp_dup(scm_file_list* fpl)
{
    if (!fpl)
        return nullptr;
    auto* n = static_cast<scm_file_list*>(
        kmalloc(sizeof(scm_file_list) + size_t(fpl->nr_files) * sizeof(file*), GFP_KERNEL_ACCOUNT));
    if (!n)
        return nullptr;
    n->nr_files = fpl->nr_files;
    n->nr_unix = fpl->nr_unix;
    // The copy is allocated with room for just its present files, and file_slots records that, so
    // scm_fp_copy would refuse to append to it.
    n->file_slots = fpl->nr_files;
    // The copy starts outside any graph, with no edges or vertices of its own; only graph_dead is
    // carried over.
    n->in_flight = false;
    n->graph_dead = fpl->graph_dead;
    n->edge_array = nullptr;
    INIT_LIST_HEAD(&n->vertex_list);
    for (int i = 0; i < fpl->nr_files; i++)
        n->files[i] = get_file(fpl->files[i]);
    n->owner_user = fpl->owner_user ? get_uid(fpl->owner_user) : nullptr;
    return n;
}

// ---- Receiving ----------------------------------------------------------------------

void scm_detach_fds(msghdr* m, scm_cookie* scm)
{
    if (WARN_ON_ONCE(!m->msg_control_is_user))
        return;
    scm_file_list* fpl = scm->file_list;
    char __user* cm = static_cast<char __user*>(m->msg_control_user);
    // Counts whole descriptors that fit behind the header: 22 bytes past it give 5 slots. With 7
    // files in the list, 5 are tried and the message is flagged as truncated.
    int slots = m->msg_controllen <= sizeof(cmsghdr) ? 0 : int((m->msg_controllen - sizeof(cmsghdr)) / sizeof(int));
    int max = fpl->nr_files < slots ? fpl->nr_files : slots;
    unsigned o_flags = (m->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
    int __user* cmsg_data = reinterpret_cast<int __user*>(cm + sizeof(cmsghdr));
    int i = 0;
    // Stopping at the first failure keeps the installed numbers contiguous from the start of the
    // payload, so i alone describes them.
    for (; i < max; i++) {
        int err = receive_fd(fpl->files[i], cmsg_data + i, o_flags);
        if (err < 0)
            break;
    }
    if (i > 0) {
        // The header is written last because its length depends on how many descriptors were
        // really installed.
        cmsghdr h = {u32(CMSG_LEN(size_t(i) * sizeof(int))), SOL_SOCKET, SCM_RIGHTS};
        if (!copy_to_user(cm, &h, sizeof(h))) {
            size_t step = CMSG_SPACE(size_t(i) * sizeof(int));
            if (step > m->msg_controllen)
                step = m->msg_controllen;
            m->msg_control = static_cast<char*>(m->msg_control) + step;
            m->msg_controllen -= step;
        }
    }
    if (i < fpl->nr_files || (fpl->nr_files && !slots))
        m->msg_flags |= MSG_CTRUNC;
    // Installed files keep the reference their descriptor took; the rest
    // are released with the list.
    __scm_destroy(scm);
}

int scm_send(socket* sock, msghdr* m, scm_cookie* scm, bool forcecreds)
{
    memset(scm, 0, sizeof(*scm));
    // After the clearing above, id 0 would read as root, so the ids are set to invalid until
    // credentials are supplied.
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
    if (forcecreds) {
        // This reference stays in the cookie after success, even with no control messages, until
        // scm_destroy or a receive drops it.
        scm->pid_ref = get_task_pid(current, PIDTYPE_TGID);
        scm->creds.pid = u32(pid_vnr(scm->pid_ref));
        scm->creds.uid = current_uid();
        scm->creds.gid = current_gid();
    }
    if (m->msg_controllen == 0)
        return 0;
    return __scm_send(sock, m, scm);
}

namespace {

// The credentials and files of a receive, as the socket asked for them;
// false when the receive has no control buffer at all (the cookie is then
// destroyed and what could not be delivered is flagged as truncated).
bool scm_recv_common(socket* sock, msghdr* m, scm_cookie* scm)
{
    if (!m->msg_control) {
        if (test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags) || scm->file_list)
            m->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        return false;
    }
    // Credentials go in ahead of the files, so a short buffer is spent on them first. The ids are
    // translated into the receiver's user namespace.
    if (test_bit(SOCK_PASSCRED, &sock->flags)) {
        user_namespace* ns = current_user_ns();
        u32 ucreds[3] = {scm->creds.pid, from_kuid_munged(ns, scm->creds.uid), from_kgid_munged(ns, scm->creds.gid)};
        put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), ucreds);
    }
    if (scm->file_list)
        scm_detach_fds(m, scm);
    return true;
}

}  // namespace

void scm_recv(socket* sock, msghdr* m, scm_cookie* scm, int flags)
{
    (void)flags;
    // On false the cookie is already destroyed, pid reference included, so there is nothing left
    // to drop.
    if (!scm_recv_common(sock, m, scm))
        return;
    put_pid(scm->pid_ref);
    scm->pid_ref = nullptr;
}

void scm_recv_unix(socket* sock, msghdr* m, scm_cookie* scm, int flags)
{
    (void)flags;
    if (!scm_recv_common(sock, m, scm))
        return;
    if (test_bit(SOCK_PASSPIDFD, &sock->flags)) {
        // Room is checked up front because put_cmsg returns 0 even when it truncates. Without
        // this, a descriptor could be installed whose number the receiver never got in full.
        if (m->msg_controllen < CMSG_SPACE(sizeof(int))) {
            m->msg_flags |= MSG_CTRUNC;
        } else if (scm->pid_ref) {
            file* pidfd_file = nullptr;
            // The number is reserved but not yet visible to the process. A failed copy can
            // therefore still be undone by giving back the number and the file; fd_install has to
            // come last, since it publishes the descriptor.
            int pidfd = pidfd_prepare(scm->pid_ref, 0, &pidfd_file);
            if (pidfd >= 0) {
                if (put_cmsg(m, SOL_SOCKET, SCM_PIDFD, sizeof(int), &pidfd)) {
                    put_unused_fd(unsigned(pidfd));
                    fput(pidfd_file);
                } else {
                    fd_install(unsigned(pidfd), pidfd_file);
                }
            }
        }
    }
    put_pid(scm->pid_ref);
    scm->pid_ref = nullptr;
}

}  // namespace orvek
