// Writing control messages into the control buffer of a receive.
#include <orvek/errno.h>
#include <orvek/scm.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

int put_cmsg(msghdr* m, int level, int type, int len, const void* data)
{
    if (!m->msg_control || m->msg_controllen < sizeof(cmsghdr)) {
        m->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    size_t cmlen = CMSG_LEN(size_t(len));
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
        out[2 * i] = tss->ts[i] / 1000000000;
        out[2 * i + 1] = tss->ts[i] % 1000000000;
    }
    put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPING_NEW, sizeof(out), out);
}

void put_cmsg_scm_timestamping(msghdr* m, const scm_timestamping_internal* tss)
{
    s32 out[6];
    for (int i = 0; i < 3; i++) {
        out[2 * i] = s32(tss->ts[i] / 1000000000);
        out[2 * i + 1] = s32(tss->ts[i] % 1000000000);
    }
    put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPING_OLD, sizeof(out), out);
}

}  // namespace orvek
