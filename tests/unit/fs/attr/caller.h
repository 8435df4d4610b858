// Runs a test step as a caller with the given file-system ids, groups and
// capabilities, and a walkfs instance whose names the steps look up.
#pragma once

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/fs.h>

namespace attrtest {

using namespace orvek;

constexpr u64 CAP(int c) { return u64(1) << c; }

struct as_caller {
    const cred* old;
    cred* c;
    alignas(group_list) unsigned char groups_buf[sizeof(group_list) + 4 * sizeof(kgid_t)];
    as_caller(kuid_t uid, kgid_t gid, u64 caps, std::initializer_list<kgid_t> groups = {})
    {
        c = prepare_creds();
        c->fsuid = c->euid = uid;
        c->fsgid = gid;
        c->cap_effective = caps;
        auto* gi = reinterpret_cast<group_list*>(groups_buf);
        gi->usage = {1000};
        gi->count = 0;
        for (kgid_t g : groups)
            gi->gids[gi->count++] = g;
        groups_sort(gi);
        c->groups = gi;
        old = override_creds(c);
    }
    ~as_caller()
    {
        revert_creds(old);
        c->groups = &boot_groups;
        atomic_inc(&boot_groups.usage);
        put_cred(c);
    }
};

}  // namespace attrtest
