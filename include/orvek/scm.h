// Socket-level control messages: the wire header, the writer of control
// messages into a receive, and the time-stamping forms.
#pragma once

#include <orvek/net.h>
#include <orvek/types.h>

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
ORVEK_C_END

}  // namespace orvek
