// The upper-layer protocol registry: names, the module pin a socket holds,
// the capability rule of autoloading and the refusals of a second protocol
// and of a listener without clone.
#include <cstring>

#include "cong_fixture.h"
#include "support/as_caller.h"

#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/module.h>

namespace congtest {
namespace {

using test_support::as_caller;

int inits, releases;
int init_result;
// Counts the call before returning the chosen result, so a failing init is counted too.
int ulp_init(struct sock*) { return inits++, init_result; }
void ulp_release(struct sock*) { releases++; }
// Does nothing; a listener's check only needs the hook to be present.
void ulp_clone(const request_sock*, struct sock*, gfp_t) {}

std::string available_ulp()
{
    char buf[128];
    tcp_get_available_ulp(buf, sizeof(buf));
    return buf;
}

// Offers two protocols: a belongs to a hand-made module whose count shows the pins, b has no
// owner. Neither has a clone hook until a case sets one.
class Ulp : public CongTest {
protected:
    void SetUp() override
    {
        CongTest::SetUp();
        inits = releases = init_result = 0;
        std::memset(&owner, 0, sizeof(owner));
        owner.state = MODSTATE_LIVE;
        // A live module holds one base reference that module_refcount leaves out, so 1 here reads
        // as 0 and one pin reads as 1.
        atomic_set(&owner.refcnt, 1);
        a = make("t_ulp", &owner);
        b = make("t_other", nullptr);
    }
    static tcp_ulp_ops make(const char* name, module* mod)
    {
        tcp_ulp_ops u = {};
        u.init = ulp_init;
        u.release = ulp_release;
        u.owner = mod;
        std::strncpy(u.name, name, sizeof(u.name) - 1);
        return u;
    }
    module owner;
    tcp_ulp_ops a, b;
};

TEST_F(Ulp, RegistryNamesAndDuplicates)
{
    EXPECT_EQ(available_ulp(), "");
    ASSERT_EQ(tcp_register_ulp(&a), 0);
    tcp_ulp_ops twin = make("t_ulp", nullptr);
    EXPECT_EQ(tcp_register_ulp(&twin), -EEXIST);
    ASSERT_EQ(tcp_register_ulp(&b), 0);
    EXPECT_EQ(available_ulp(), "t_ulp t_other");
    tcp_unregister_ulp(&a);
    tcp_unregister_ulp(&b);
    EXPECT_EQ(available_ulp(), "");
}

TEST_F(Ulp, ASocketPinsItsProtocolsModuleUntilCleanup)
{
    ASSERT_EQ(tcp_register_ulp(&a), 0);
    ASSERT_EQ(tcp_register_ulp(&b), 0);
    struct sock* sk = new_sock();
    ASSERT_EQ(tcp_set_ulp(sk, "t_ulp"), 0);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(inet_csk(sk)->ulp_ops, &a);
    EXPECT_EQ(module_refcount(&owner), 1u);
    // A second protocol is refused and the first stays.
    EXPECT_EQ(tcp_set_ulp(sk, "t_other"), -EEXIST);
    // Even the protocol already in place is refused by name, and the count below shows that no
    // second pin is left behind.
    EXPECT_EQ(tcp_set_ulp(sk, "t_ulp"), -EEXIST);
    EXPECT_EQ(module_refcount(&owner), 1u);
    EXPECT_EQ(inet_csk(sk)->ulp_ops, &a);
    tcp_cleanup_ulp(sk);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(inet_csk(sk)->ulp_ops, nullptr);
    EXPECT_EQ(module_refcount(&owner), 0u);
    // A failing init keeps nothing, the pin included.
    init_result = -EINVAL;
    EXPECT_EQ(tcp_set_ulp(sk, "t_ulp"), -EINVAL);
    EXPECT_EQ(inet_csk(sk)->ulp_ops, nullptr);
    // The module is pinned before init runs, so the failure path has to give the pin back.
    EXPECT_EQ(module_refcount(&owner), 0u);
    // A module on its way out cannot be pinned.
    init_result = 0;
    owner.state = MODSTATE_GOING;
    // The name is still registered, but a failed pin is reported as if it were not found. The
    // state goes back to live before the record is unregistered.
    EXPECT_EQ(tcp_set_ulp(sk, "t_ulp"), -ENOENT);
    owner.state = MODSTATE_LIVE;
    tcp_unregister_ulp(&a);
    tcp_unregister_ulp(&b);
}

TEST_F(Ulp, UnknownNamesAreLoadedOnlyForTheAdministrator)
{
    struct sock* sk = new_sock();
    EXPECT_EQ(tcp_set_ulp(sk, "tls"), -ENOENT);
    // The request carries a prefix before the protocol's name. The recorder loads nothing and
    // returns -ENOENT, so the lookup still fails.
    EXPECT_EQ(module_requests(), std::vector<std::string>{"tcp-ulp-tls"});
    module_requests().clear();
    {
        as_caller user(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
        EXPECT_EQ(tcp_set_ulp(sk, "tls"), -ENOENT);
    }
    EXPECT_TRUE(module_requests().empty());
}

TEST_F(Ulp, AListenerTakesOnlyAProtocolThatClones)
{
    ASSERT_EQ(tcp_register_ulp(&a), 0);
    // Set before registration; this hook is the only difference that matters between the two
    // records here.
    b.clone = ulp_clone;
    ASSERT_EQ(tcp_register_ulp(&b), 0);
    struct sock* sk = new_sock();
    // Only the state is forced; the socket never really listens, so it is put back to closed
    // before the fixture disposes of it.
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(tcp_set_ulp(sk, "t_ulp"), -ENOTCONN);
    // The refusal comes before init, and the pin taken by the lookup is returned.
    EXPECT_EQ(inits, 0);
    EXPECT_EQ(module_refcount(&owner), 0u);
    EXPECT_EQ(tcp_set_ulp(sk, "t_other"), 0);
    tcp_cleanup_ulp(sk);
    sk->sk_state = TCP_CLOSE;
    tcp_unregister_ulp(&a);
    tcp_unregister_ulp(&b);
}

}  // namespace
}  // namespace congtest
