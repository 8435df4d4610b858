// Changes of the state database: add with the larval state it answers,
// updates, the byte and packet limits, the lifetime timer in virtual time
// (soft and hard notices, the wall-clock jump) and the payload MTU.
#include <vector>

#include "xfrm_support.h"

#include <orvek/crypto/aead.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/net_namespace.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

struct clocked_sad {
    struct net* net = sad_net();
    clocked_sad()
    {
        EXPECT_EQ(xfrm_state_init(net), 0);
        // A wall clock well past the epoch, as on a running board.
        timespec64 now{1700000000, 0};
        EXPECT_EQ(do_settimeofday64(&now), 0);
    }
    ~clocked_sad()
    {
        xfrm_state_fini(net);
        free(net);
    }
};

// A key manager recording expire notices: (state, hard) in order.
struct notice_km {
    xfrm_key_manager km{};
    static std::vector<std::pair<xfrm_state*, u32>> notices;
    notice_km()
    {
        notices.clear();
        km.acquire = [](xfrm_state*, const xfrm_template*, const xfrm_policy*) { return -EINVAL; };
        km.state_event = [](xfrm_state* x, const xfrm_km_event* c) {
            EXPECT_EQ(c->kind, XFRM_MSG_EXPIRE);
            notices.push_back({x, c->value});
            return 0;
        };
        xfrm_register_km(&km);
    }
    ~notice_km() { xfrm_unregister_km(&km); }
};
std::vector<std::pair<xfrm_state*, u32>> notice_km::notices;

xfrm_state* esp_state(struct net* net, u32 daddr, u32 spi, u32 seq = 0)
{
    xfrm_state* x = xfrm_state_alloc(net);
    x->id.daddr = addr4(daddr);
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.saddr = addr4(0x0a0000fe);
    x->props.family = AF_INET;
    x->props.reqid = 7;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->walk.seq = seq;
    x->walk.state = XFRM_STATE_VALID;
    return x;
}

TEST(XfrmStateAdd, EqualStateIsRefused)
{
    clocked_sad sad;
    xfrm_state* a = esp_state(sad.net, 0x0a000001, 0x10);
    a->mark = {1, 1};
    ASSERT_EQ(xfrm_state_add(a), 0);
    xfrm_state* b = esp_state(sad.net, 0x0a000001, 0x10);
    b->mark = {1, 1};
    EXPECT_EQ(xfrm_state_add(b), -EEXIST);
    EXPECT_EQ(sad.net->xfrm.state_num, 1u);
    xfrm_state_free(b);
    // A mark the first state does not accept makes another state.
    xfrm_state* c = esp_state(sad.net, 0x0a000001, 0x10);
    c->mark = {2, 3};
    EXPECT_EQ(xfrm_state_add(c), 0);
    EXPECT_EQ(sad.net->xfrm.state_num, 2u);
}

TEST(XfrmStateAdd, ReplacesTheLarvalStateOfItsAcquireNumber)
{
    clocked_sad sad;
    struct net* net = sad.net;
    net->xfrm.sysctl_acq_expires = 30;
    xfrm_mark none{};
    xfrm_address_t d1 = addr4(0x0a000001), d2 = addr4(0x0a000002), s = addr4(0x0a0000fe);
    xfrm_state* larval = xfrm_find_acq(net, &none, XFRM_MODE_TUNNEL, 7, 0, IPPROTO_ESP, &d1, &s, 1, AF_INET);
    xfrm_state* other = xfrm_find_acq(net, &none, XFRM_MODE_TUNNEL, 9, 0, IPPROTO_ESP, &d2, &s, 1, AF_INET);
    larval->walk.seq = 41;
    other->walk.seq = 42;
    {
        spin_bh_guard guard(&net->xfrm.state_lock);
        // Acquire numbers set after linking need their chain.
        hlist_add_head_rcu(&larval->seq_node, net->xfrm.state_by_seq + xfrm_seq_hash(net, 41));
        hlist_add_head_rcu(&other->seq_node, net->xfrm.state_by_seq + xfrm_seq_hash(net, 42));
    }
    // Names the other larval state's number, but another destination: that
    // one stays, and the identity match finds the right one.
    xfrm_state* x = esp_state(net, 0x0a000001, 0x20, 42);
    ASSERT_EQ(xfrm_state_add(x), 0);
    EXPECT_EQ(larval->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(other->walk.state, XFRM_STATE_ACQ);
    EXPECT_EQ(net->xfrm.state_num, 2u);
    xfrm_state_put(larval);
    xfrm_state_put(other);
}

TEST(XfrmStateUpdate, LarvalIsReplacedAndValidIsChanged)
{
    clocked_sad sad;
    struct net* net = sad.net;
    net->xfrm.sysctl_acq_expires = 30;
    xfrm_state* bystander = esp_state(net, 0x0a000001, 0x30);
    bystander->props.saddr = addr4(0x0a0000fe);
    xfrm_state_insert(bystander);
    // A larval state of the same identity (SPI lookup) is replaced.
    xfrm_state* larval = esp_state(net, 0x0a000001, 0x31);
    larval->walk.state = XFRM_STATE_ACQ;
    xfrm_state_insert(larval);
    u32 gen = bystander->genid;
    xfrm_state_hold(larval);
    xfrm_state* x = esp_state(net, 0x0a000001, 0x31);
    EXPECT_EQ(xfrm_state_update(x), 0);
    EXPECT_EQ(larval->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(bystander->genid, gen);
    xfrm_state_put(larval);
    // Nothing to update: -ESRCH.
    xfrm_state* none = esp_state(net, 0x0a000009, 0x99);
    EXPECT_EQ(xfrm_state_update(none), -ESRCH);
    xfrm_state_free(none);
    // A valid state takes the new limits, unless the encapsulation changed.
    x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
    x->encap->encap_type = 2;
    xfrm_state* upd = esp_state(net, 0x0a000001, 0x31);
    upd->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
    upd->encap->encap_type = 1;
    upd->limits.hard_packet_limit = 77;
    EXPECT_EQ(xfrm_state_update(upd), -EINVAL);
    EXPECT_EQ(x->limits.hard_packet_limit, ~0ull);
    upd->encap->encap_type = 2;
    upd->encap->encap_sport = cpu_to_be16(4500);
    upd->walk.state = XFRM_STATE_VALID;
    xfrm_state_hold(upd);
    EXPECT_EQ(xfrm_state_update(upd), 0);
    EXPECT_EQ(x->limits.hard_packet_limit, 77u);
    EXPECT_EQ(x->encap->encap_sport, cpu_to_be16(4500));
    EXPECT_EQ(upd->walk.state, XFRM_STATE_DEAD);
    xfrm_state_put(upd);
}

TEST(XfrmStateLifetime, PacketLimitExpiresAtOnce)
{
    clocked_sad sad;
    notice_km km;
    xfrm_state* x = esp_state(sad.net, 0x0a000001, 0x40);
    x->limits.soft_packet_limit = 5;
    x->limits.hard_packet_limit = 10;
    xfrm_state_insert(x);
    xfrm_state_hold(x);
    x->usage.packets = 5;
    EXPECT_EQ(xfrm_state_check_expire(x), 0);
    EXPECT_EQ(x->walk.dying, 1);
    EXPECT_NE(x->usage.use_time, 0u);
    EXPECT_EQ(xfrm_state_check_expire(x), 0);  // one soft notice only
    x->usage.packets = 10;
    EXPECT_EQ(xfrm_state_check_expire(x), -EINVAL);
    EXPECT_EQ(x->walk.state, XFRM_STATE_EXPIRED);
    msleep(10);  // the timer runs at once
    EXPECT_EQ(x->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(notice_km::notices, (std::vector<std::pair<xfrm_state*, u32>>{{x, 0}, {x, 1}}));
    xfrm_state_put(x);
}

TEST(XfrmStateLifetime, SoftThenHardAddExpiry)
{
    clocked_sad sad;
    notice_km km;
    xfrm_state* x = esp_state(sad.net, 0x0a000001, 0x50);
    x->limits.soft_add_expires = 5;
    x->limits.hard_add_expires = 10;
    xfrm_state_insert(x);
    xfrm_state_hold(x);
    msleep(4500);
    EXPECT_TRUE(notice_km::notices.empty());
    msleep(1500);  // past 5 s
    EXPECT_EQ(notice_km::notices, (std::vector<std::pair<xfrm_state*, u32>>{{x, 0}}));
    EXPECT_EQ(x->walk.dying, 1);
    msleep(3000);  // 9 s
    EXPECT_EQ(x->walk.state, XFRM_STATE_VALID);
    msleep(2000);  // 11 s
    EXPECT_EQ(x->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(notice_km::notices, (std::vector<std::pair<xfrm_state*, u32>>{{x, 0}, {x, 1}}));
    xfrm_state_put(x);
}

TEST(XfrmStateLifetime, WallClockJumpRebasesTheAddTime)
{
    clocked_sad sad;
    notice_km km;
    xfrm_state* x = esp_state(sad.net, 0x0a000001, 0x60);
    x->limits.soft_add_expires = 5;
    x->limits.hard_add_expires = 10;
    xfrm_state_insert(x);
    xfrm_state_hold(x);
    msleep(1500);  // the first run armed the soft expiry: 4 s left
    EXPECT_EQ(x->saved_timeout, 4);
    timespec64 now{};
    now.tv_sec = xfrm_real_seconds() + 100;
    ASSERT_EQ(do_settimeofday64(&now), 0);
    msleep(4000);  // the next run sees the hard expiry long past
    EXPECT_EQ(x->walk.state, XFRM_STATE_VALID);
    EXPECT_GE(s64(x->usage.add_time), xfrm_real_seconds() - 10);
    EXPECT_EQ(x->walk.state, XFRM_STATE_VALID);
    msleep(12000);
    EXPECT_EQ(x->walk.state, XFRM_STATE_DEAD);
    ASSERT_FALSE(notice_km::notices.empty());
    EXPECT_EQ(notice_km::notices.back(), (std::pair<xfrm_state*, u32>{x, 1}));
    xfrm_state_put(x);
}

TEST(XfrmStateMtu, PerModeAndType)
{
    clocked_sad sad;
    xfrm_state* x = esp_state(sad.net, 0x0a000001, 0x70);
    x->props.header_len = 60;
    EXPECT_EQ(xfrm_state_mtu(x, 1500), 1440u);  // no type: not ESP
    x->props.header_len = 1500;
    EXPECT_EQ(xfrm_state_mtu(x, 1500), 1u);
    crypto_aead* aead = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(aead));
    ASSERT_EQ(crypto_aead_setauthsize(aead, 16), 0);
    static const xfrm_type esp = {.proto = IPPROTO_ESP, .flags = XFRM_TYPE_AEAD_DATA};
    x->type = &esp;
    x->data = aead;
    x->props.header_len = 8 + 8;  // ESP header and IV
    struct {
        u8 mode;
        u16 family;
        u32 mtu;
    } cases[] = {
        // (1500 - 16 - 16 - a) & ~3, then + a - 2
        {XFRM_MODE_TUNNEL, AF_INET, 1466},
        {XFRM_MODE_TRANSPORT, AF_INET, 1466},
        {XFRM_MODE_BEET, AF_INET6, 1466},
    };
    for (const auto& c : cases) {
        x->props.mode = c.mode;
        x->props.family = c.family;
        EXPECT_EQ(xfrm_state_mtu(x, 1500), c.mtu) << int(c.mode);
    }
    x->props.family = AF_INET;
    x->props.mode = XFRM_MODE_TUNNEL;
    EXPECT_EQ(xfrm_state_mtu(x, 1501), 1466u);  // rounded down to the block
    EXPECT_EQ(xfrm_state_mtu(x, 32), 1u);
    // An ESP type whose states keep data of their own (a key, here) is
    // measured by the header alone: the data is never read as a transform.
    static const xfrm_type esp_own_data = {.proto = IPPROTO_ESP};
    static const u64 key = 0x1111;
    x->type = &esp_own_data;
    x->data = const_cast<u64*>(&key);
    EXPECT_EQ(xfrm_state_mtu(x, 1500), 1484u);
    EXPECT_EQ(xfrm_state_mtu(x, 16), 1u);
    x->type = nullptr;
    x->data = nullptr;
    crypto_free_aead(aead);
    xfrm_state_free(x);
}

}  // namespace
