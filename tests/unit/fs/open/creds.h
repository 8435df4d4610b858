// Test callers with credentials of their own: a scope running with a
// modified copy of the caller's credentials, and an unprivileged user.
#pragma once

#include <orvek/cred.h>

namespace opentest {

// Runs the scope with the credentials set makes of a copy of the caller's.
struct with_creds {
    const orvek::cred* old;
    orvek::cred* c;
    template <typename Set>
    explicit with_creds(Set set)
    {
        c = orvek::prepare_creds();
        set(c);
        old = orvek::override_creds(c);
    }
    ~with_creds()
    {
        orvek::revert_creds(old);
        orvek::put_cred(c);
    }
};

// An unprivileged user: every id is uid/gid, no capabilities.
inline auto plain_user(orvek::kuid_t uid, orvek::kgid_t gid)
{
    return [=](orvek::cred* c) {
        c->uid = c->euid = c->suid = c->fsuid = uid;
        c->gid = c->egid = c->sgid = c->fsgid = gid;
        c->cap_effective = c->cap_permitted = 0;
    };
}

}  // namespace opentest
