// Key retention on the simulated board: test bodies run as kernel threads
// with credentials of their choosing; the wall clock follows the virtual
// tick; the collector's work item runs when a body asks for it, as the
// system workqueue would run it.
#pragma once

#include <map>
#include <string>

#include <orvek/err.h>
#include <orvek/jiffies.h>
#include <orvek/key.h>
#include <orvek/workqueue.h>

#include "../cap_support.h"
#include "internal.h"

namespace keys_test {

inline orvek::time64_t wall_base = 1700000000;
inline unsigned long jiffies_base = 0;

inline orvek::time64_t now() { return wall_base + orvek::time64_t((orvek::jiffies - jiffies_base) / orvek::HZ); }

// Runs the collector's passes that are queued, in the calling thread.
inline void run_gc()
{
    for (int i = 0; i < 100 && orvek::cancel_work(&orvek::key_gc_work); ++i)
        orvek::key_gc_work.func(&orvek::key_gc_work);
}

inline orvek::key_ref_t owned(orvek::key* k) { return orvek::make_key_ref(k, true); }

// A keyring owned by the caller, possessor and owner all.
inline orvek::key* new_keyring(const char* name, orvek::key* dest = nullptr,
                               unsigned long flags = orvek::KEY_ALLOC_IN_QUOTA)
{
    const orvek::cred* c = orvek::current_cred();
    return orvek::keyring_alloc(name, c->fsuid, c->fsgid, c, orvek::KEY_POS_ALL | orvek::KEY_USR_ALL, flags,
                                nullptr, dest);
}

// A "user" key added to the keyring as add_key would.
inline orvek::key* add_user_key(orvek::key* keyring, const char* desc, const std::string& data)
{
    orvek::key_ref_t r = orvek::key_create_or_update(owned(keyring), "user", desc, data.data(), data.size(),
                                                     orvek::KEY_PERM_UNDEF, orvek::KEY_ALLOC_IN_QUOTA);
    if (orvek::IS_ERR(r))
        return orvek::ERR_PTR<orvek::key>(orvek::PTR_ERR(r));
    return orvek::key_ref_to_ptr(r);
}

inline cap_test::cred_ids as_user(orvek::kuid_t uid)
{
    cap_test::cred_ids ids;
    ids.uid = ids.euid = ids.suid = ids.fsuid = uid;
    ids.gid = ids.egid = uid;
    ids.effective = ids.permitted = 0;
    return ids;
}

struct charge {
    int keys = 0;
    int bytes = 0;
};

// What each uid's live keys in quota charge, from the serial tree.
inline std::map<orvek::kuid_t, charge> live_charges()
{
    std::map<orvek::kuid_t, charge> out;
    for (orvek::rb_node* n = orvek::rb_first(&orvek::key_serial_tree); n; n = orvek::rb_next(n)) {
        orvek::key* k = container_of(n, orvek::key, serial_node);
        if (orvek::test_bit(orvek::KEY_FLAG_IN_QUOTA, &k->flags)) {
            out[k->user->uid].keys++;
            out[k->user->uid].bytes += int(k->quotalen);
        }
    }
    return out;
}

class KeysTest : public cap_test::CapTest {
protected:
    void SetUp() override
    {
        CapTest::SetUp();
        static bool started;
        if (!started) {
            orvek::key_init();
            started = true;
        }
        jiffies_base = orvek::jiffies;
        orvek::key_gc_delay = 300;
    }
    void TearDown() override
    {
        settle();
        CapTest::TearDown();
    }
    // Lets the links dropped after grace periods go and the collector free
    // what nothing references any more.
    void settle()
    {
        for (int i = 0; i < 4; ++i)
            run([] { run_gc(); });
    }
};

}  // namespace keys_test
