// The /proc/keys and /proc/key-users listings.
#include <orvek/fs.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>

#include <sstream>

#include "keys_support.h"

using namespace keys_test;
using orvek::key;

namespace {

// Calls the sequence operations behind the two key listings directly, with a hand-made file and
// buffer in place of an opened proc file, and checks the text they print. listing() gathers that
// text for given credentials, and line_of() picks one key's line out of it by serial number. The
// tests make keys as a non-root user and compare columns and line ends as the owner, as another
// uid and from inside a user namespace.
class KeyProc : public KeysTest {};

// The whole listing as the given credentials' reader sees it.
std::string listing(const orvek::seq_operations* ops, const orvek::cred* c)
{
    orvek::file f{};
    f.f_cred = c;
    orvek::seq_file m{};
    // The loop below neither checks for a full buffer nor retries with a larger one, so the whole
    // listing has to fit in these 64 KiB.
    std::string buf(65536, '\0');
    m.buf = buf.data();
    m.size = buf.size();
    m.file = &f;
    orvek::loff_t pos = 0;
    void* v = ops->start(&m, &pos);
    while (v) {
        ops->show(&m, v);
        v = ops->next(&m, v, &pos);
    }
    // seq_file pairs start() with stop(), also when the walk ended on a null v or found nothing at
    // all.
    ops->stop(&m, v);
    return std::string(m.buf, m.count);
}

// Matches at the start of a line, so the same digits inside a description do not count. Serial
// 0x1a2b is searched as "00001a2b ". An empty result means the key is not listed.
std::string line_of(const std::string& text, const key* k)
{
    char serial[16];
    snprintf(serial, sizeof serial, "%08x ", unsigned(k->serial));
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(serial, 0) == 0)
            return l;
    return "";
}

TEST_F(KeyProc, KeysShowFlagsTimeoutsAndDescriptions)
{
    run([] {
        cap_test::become(as_user(1300));
        key* ring = new_keyring("proc-ring");
        key* never = add_user_key(ring, "never", "abc");
        key* soon = add_user_key(ring, "soon", "abc");
        key* hours = add_user_key(ring, "hours", "abc");
        key* weeks = add_user_key(ring, "weeks", "abc");
        // Timeouts are expected rounded down to whole units: 90 s reads 1m, 10800 s reads 3h, and
        // 864000 s reads 1w.
        orvek::key_set_timeout(soon, 90);
        orvek::key_set_timeout(hours, 3 * 3600);
        orvek::key_set_timeout(weeks, 10 * 86400);
        // Six bytes go in, but the expected tail is "revoked: 0" because revoking drops the
        // payload. The link stays, so the ring still counts 5.
        key* revoked = add_user_key(ring, "revoked", "abcdef");
        orvek::key_revoke(revoked);

        std::string text = listing(&orvek::proc_keys_ops, orvek::current_cred());
        struct {
            key* k;
            const char* timeout;
            const char* flags;
            const char* tail;
        } cases[] = {
            {never, "perm", "I--Q---", "user      never: 3"},
            {soon, "  1m", "I--Q---", "user      soon: 3"},
            {hours, "  3h", "I--Q---", "user      hours: 3"},
            {weeks, "  1w", "I--Q---", "user      weeks: 3"},
            {revoked, "expd", "IR-Q---", "user      revoked: 0"},
            {ring, "perm", "I--Q---", "keyring   proc-ring: 5"},
        };
        for (const auto& c : cases) {
            std::string l = line_of(text, c.k);
            ASSERT_FALSE(l.empty()) << c.tail << "\n" << text;
            // Eight serial digits and a space put the seven flags at offset 9. The usage count
            // fills the gap before the timeout at 23.
            EXPECT_EQ(l.substr(9, 7), c.flags) << l;
            EXPECT_EQ(l.substr(23, 4), c.timeout) << l;
            EXPECT_NE(l.find(" 1300  1300 "), std::string::npos) << l;
            EXPECT_EQ(l.substr(l.size() - strlen(c.tail)), c.tail) << l;
        }
        // Another uid without view permission sees none of them.
        orvek::cred* other = cap_test::make_cred(as_user(1301));
        std::string theirs = listing(&orvek::proc_keys_ops, other);
        EXPECT_EQ(line_of(theirs, never), "");
        orvek::put_cred(other);

        std::string users = listing(&orvek::proc_key_users_ops, orvek::current_cred());
        orvek::key_user* u = orvek::key_user_lookup(1300);
        char want[128];
        // key_user_lookup() took a reference after the listing was printed, so one is subtracted
        // from the usage count.
        snprintf(want, sizeof want, " 1300: %5d %d/%d %d/200 %d/20000\n", int(orvek::refcount_read(&u->usage)) - 1,
                 orvek::atomic_read(&u->nkeys), orvek::atomic_read(&u->nikeys), u->qnkeys, u->qnbytes);
        orvek::key_user_put(u);
        EXPECT_NE(users.find(want), std::string::npos) << want << users;
        EXPECT_NE(users.find("    0: "), std::string::npos) << "root's record is listed";

        orvek::keyring_clear(ring);
        for (key* k : {never, soon, hours, weeks, revoked, ring})
            orvek::key_put(k);
    });
}

TEST_F(KeyProc, UnmappedOwnersAreNotListed)
{
    run([] {
        cap_test::become(as_user(1310));
        key* ring = new_keyring("mapped-ring");
        // A namespace whose uid 0 is 1310 only.
        static cap_test::test_user_ns ns(&orvek::init_user_ns, 1310, {{0, 1310, 1}});
        cap_test::cred_ids ids = as_user(1310);
        ids.ns = &ns.ns;
        orvek::cred* inside = cap_test::make_cred(ids);
        std::string text = listing(&orvek::proc_keys_ops, inside);
        std::string l = line_of(text, ring);
        ASSERT_FALSE(l.empty()) << text;
        EXPECT_NE(l.find("     0     0 "), std::string::npos) << "ids as the namespace sees them: " << l;
        std::istringstream in(text);
        for (std::string x; std::getline(in, x);)
            EXPECT_NE(x.find("     0     0 "), std::string::npos) << "only keys of uid 1310: " << x;
        std::string users = listing(&orvek::proc_key_users_ops, inside);
        // The namespace maps 1310 alone, as its uid 0, so the record shows up under 0 and not
        // under its outer number.
        EXPECT_EQ(users.find("1310:"), std::string::npos);
        EXPECT_NE(users.find("    0: "), std::string::npos);
        orvek::put_cred(inside);
        orvek::key_put(ring);
    });
}

}  // namespace
