// Socket-level control messages: the wire header, the send cookie with the
// passed files and credentials, the writer of control messages into a
// receive with its time-stamping forms, and the installation of passed files
// as the receiver's descriptors.
#pragma once

#include <orvek/list.h>
#include <orvek/net.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

// The control-message header (12 bytes); data follows, headers and data
// aligned to 4 bytes.
struct cmsghdr {
    u32 cmsg_len;
    s32 cmsg_level;
    s32 cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);

constexpr size_t CMSG_ALIGN(size_t len) { return (len + 3) & ~size_t(3); }
constexpr size_t CMSG_LEN(size_t len) { return sizeof(cmsghdr) + len; }
constexpr size_t CMSG_SPACE(size_t len) { return sizeof(cmsghdr) + CMSG_ALIGN(len); }
inline unsigned char* CMSG_DATA(cmsghdr* c) { return reinterpret_cast<unsigned char*>(c) + sizeof(cmsghdr); }

// The first header of a kernel control buffer, or null.
inline cmsghdr* CMSG_FIRSTHDR(msghdr* m)
{
    return m->msg_controllen >= sizeof(cmsghdr) ? static_cast<cmsghdr*>(m->msg_control) : nullptr;
}
// The header after c within a kernel control buffer, or null.
inline cmsghdr* CMSG_NXTHDR(msghdr* m, cmsghdr* c)
{
    char* base = static_cast<char*>(m->msg_control);
    char* next = reinterpret_cast<char*>(c) + CMSG_ALIGN(c->cmsg_len);
    if (size_t(next - base) + sizeof(cmsghdr) > m->msg_controllen)
        return nullptr;
    return reinterpret_cast<cmsghdr*>(next);
}
// Whether c is a whole header inside the buffer (its length included).
inline bool CMSG_OK(const msghdr* m, const cmsghdr* c)
{
    const char* base = static_cast<const char*>(m->msg_control);
    size_t off = size_t(reinterpret_cast<const char*>(c) - base);
    return c->cmsg_len >= sizeof(cmsghdr) && c->cmsg_len <= m->msg_controllen - off;
}

struct pid;
struct user_struct;

constexpr short SCM_MAX_FD = 253;

// The files passed by SCM_RIGHTS: a sender's list has SCM_MAX_FD slots, a
// duplicate exactly nr_files. Each slot holds one file reference.
struct scm_file_list {
    short nr_files;
    short nr_unix;  // how many of them are AF_UNIX sockets
    short file_slots;
    bool in_flight;
    bool graph_dead;
    list_head vertex_list;
    void* edge_array;
    user_struct* owner_user;
    file* files[];
};

struct scm_creds {
    u32 pid;
    kuid_t uid;
    kgid_t gid;
};

// What the control messages of one send or receive carry; on the caller's
// stack.
struct scm_cookie {
    struct pid* pid_ref;
    scm_file_list* file_list;
    scm_creds creds;
};

// Three stamps of SCM_TIMESTAMPING: software, (unused), hardware; in ns.
struct scm_timestamping_internal {
    s64 ts[3];
};

ORVEK_C_BEGIN
// Appends one control message (MSG_CTRUNC when it does not fit): 0 or
// -EFAULT.
int put_cmsg(msghdr* m, int level, int type, int len, const void* data);
void put_cmsg_scm_timestamping64(msghdr* m, const scm_timestamping_internal* tss);
void put_cmsg_scm_timestamping(msghdr* m, const scm_timestamping_internal* tss);
// Parses every control message of a send into the cookie: 0 or a negative
// error, after which the cookie is destroyed.
int __scm_send(socket* sock, msghdr* m, scm_cookie* scm);
// Prepares the cookie of a send (uid and gid invalid; with forcecreds the
// sender's thread-group pid, uid and gid) and parses the message's control
// messages into it: 0 or a negative error, after which the cookie is
// destroyed.
int scm_send(socket* sock, msghdr* m, scm_cookie* scm, bool forcecreds);
// Releases the cookie's files (last slot first) and its user reference.
void __scm_destroy(scm_cookie* scm);
// A duplicate of the list with a new reference per file, or null.
scm_file_list* scm_fp_dup(scm_file_list* fpl);
// Installs the passed files as descriptors in the receive's control buffer
// (MSG_CTRUNC when some do not fit), then destroys the list.
void scm_detach_fds(msghdr* m, scm_cookie* scm);
// The receive side: credentials (SO_PASSCRED) and files as the socket asked
// for them; then the cookie's pid reference is dropped. scm_recv_unix adds
// the process descriptor of SO_PASSPIDFD.
void scm_recv(socket* sock, msghdr* m, scm_cookie* scm, int flags);
void scm_recv_unix(socket* sock, msghdr* m, scm_cookie* scm, int flags);
// __scm_destroy, then the pid reference dropped.
void scm_destroy(scm_cookie* scm);
ORVEK_C_END

}  // namespace orvek
