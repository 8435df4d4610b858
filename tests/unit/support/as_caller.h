// Runs a test step as a caller with the given file-system ids, groups and
// capabilities: the credentials are overridden for the object's lifetime.
#pragma once

#include <initializer_list>

#include <orvek/cred.h>

namespace test_support {

constexpr orvek::u64 CAP(int c) { return orvek::u64(1) << c; }

struct as_caller {
    const orvek::cred* old;
    orvek::cred* c;
    alignas(orvek::group_list) unsigned char groups_buf[sizeof(orvek::group_list) + 4 * sizeof(orvek::kgid_t)];
    as_caller(orvek::kuid_t uid, orvek::kgid_t gid, orvek::u64 caps, std::initializer_list<orvek::kgid_t> groups = {})
    {
        c = orvek::prepare_creds();
        c->fsuid = c->euid = uid;
        c->fsgid = gid;
        c->cap_effective = caps;
        auto* gi = reinterpret_cast<orvek::group_list*>(groups_buf);
        gi->usage = {1000};
        gi->count = 0;
        for (orvek::kgid_t g : groups)
            gi->gids[gi->count++] = g;
        orvek::groups_sort(gi);
        c->groups = gi;
        old = orvek::override_creds(c);
    }
    ~as_caller()
    {
        orvek::revert_creds(old);
        // The group list lives in this object: hand the credentials the
        // boot list before the last reference may free them.
        c->groups = &orvek::boot_groups;
        orvek::atomic_inc(&orvek::boot_groups.usage);
        orvek::put_cred(c);
    }
    as_caller(const as_caller&) = delete;
    as_caller& operator=(const as_caller&) = delete;
};

}  // namespace test_support
