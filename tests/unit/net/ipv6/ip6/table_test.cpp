// The protocol and offload tables: a taken slot refuses a second record and
// keeps the first, removal only takes the record that is there, and the
// extension-header records go in together or not at all (no next header then
// ends a packet without an error).
#include <orvek/ip.h>
#include <orvek/ipv6.h>

#include <orvek/bottom_half.h>

#include "ip6_support.h"

namespace ip6test {
namespace {

int no_handler(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

const inet6_protocol first = {no_handler, nullptr, INET6_PROTO_FINAL};
const inet6_protocol second = {no_handler, nullptr, INET6_PROTO_FINAL};
const net_offload off_first = {{}, 0};
const net_offload off_second = {{}, 0};

TEST(Ip6Tables, ASlotHoldsOneRecord)
{
    constexpr unsigned char slot = 250;
    ASSERT_EQ(inet6_protos[slot], nullptr);
    EXPECT_EQ(inet6_add_protocol(&first, slot), 0);
    EXPECT_EQ(inet6_add_protocol(&second, slot), -1);
    EXPECT_EQ(inet6_protos[slot], &first);
    EXPECT_EQ(inet6_del_protocol(&second, slot), -1);
    EXPECT_EQ(inet6_protos[slot], &first);
    EXPECT_EQ(inet6_del_protocol(&first, slot), 0);
    EXPECT_EQ(inet6_protos[slot], nullptr);
    EXPECT_EQ(inet6_del_protocol(&first, slot), -1);

    ASSERT_EQ(inet6_offloads[slot], nullptr);
    EXPECT_EQ(inet6_add_offload(&off_first, slot), 0);
    EXPECT_EQ(inet6_add_offload(&off_second, slot), -1);
    EXPECT_EQ(inet6_del_offload(&off_second, slot), -1);
    EXPECT_EQ(inet6_offloads[slot], &off_first);
    EXPECT_EQ(inet6_del_offload(&off_first, slot), 0);
    EXPECT_EQ(inet6_offloads[slot], nullptr);
}

TEST(Ip6Tables, ExtensionHeaderOffloadsGoInTogether)
{
    const net_offload* saved43 = inet6_offloads[43];
    const net_offload* saved60 = inet6_offloads[60];
    WRITE_ONCE(inet6_offloads[43], nullptr);
    WRITE_ONCE(inet6_offloads[60], nullptr);

    ASSERT_EQ(ipv6_exthdrs_offload_init(), 0);
    for (unsigned slot : {43u, 60u}) {
        ASSERT_NE(inet6_offloads[slot], nullptr) << slot;
        EXPECT_EQ(inet6_offloads[slot]->flags, INET6_PROTO_GSO_EXTHDR);
        EXPECT_EQ(inet6_offloads[slot]->callbacks.gso_segment, nullptr);
        EXPECT_EQ(inet6_offloads[slot]->callbacks.gro_receive, nullptr);
    }
    // Once registered, a second start fails at the first slot.
    EXPECT_EQ(ipv6_exthdrs_offload_init(), -1);
    const net_offload* rthdr = inet6_offloads[43];
    EXPECT_EQ(inet6_del_offload(inet6_offloads[60], 60), 0);

    // Destination options taken by someone else: routing is undone.
    EXPECT_EQ(inet6_del_offload(rthdr, 43), 0);
    ASSERT_EQ(inet6_add_offload(&off_first, 60), 0);
    EXPECT_EQ(ipv6_exthdrs_offload_init(), -1);
    EXPECT_EQ(inet6_offloads[43], nullptr);
    EXPECT_EQ(inet6_offloads[60], &off_first);
    EXPECT_EQ(inet6_del_offload(&off_first, 60), 0);

    // The boot step goes on past a failing step and always succeeds.
    EXPECT_EQ(ipv6_offload_init(), 0);
    EXPECT_NE(inet6_offloads[43], nullptr);
    EXPECT_NE(inet6_offloads[60], nullptr);
    EXPECT_EQ(ipv6_offload_init(), 0);
    EXPECT_EQ(inet6_del_offload(inet6_offloads[60], 60), 0);
    EXPECT_EQ(inet6_del_offload(inet6_offloads[43], 43), 0);

    WRITE_ONCE(inet6_offloads[43], saved43);
    WRITE_ONCE(inet6_offloads[60], saved60);
}

TEST_F(Ip6Test, ExtensionHeaderReceiveRecordsGoInTogether)
{
    const unsigned slots[] = {43, 59, 60};
    const inet6_protocol* saved[3];
    for (int i = 0; i < 3; i++) {
        saved[i] = inet6_protos[slots[i]];
        WRITE_ONCE(inet6_protos[slots[i]], nullptr);
    }

    ASSERT_EQ(ipv6_exthdrs_init(), 0);
    for (unsigned slot : slots) {
        ASSERT_NE(inet6_protos[slot], nullptr) << slot;
        EXPECT_EQ(inet6_protos[slot]->flags, INET6_PROTO_NOPOLICY) << slot;
    }
    // No next header: consumed, and the sender hears nothing.
    EXPECT_EQ(receive(frame("nonext"), a.dev), 0);
    EXPECT_EQ(st().drops, (std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED}));
    EXPECT_TRUE(st().icmp.empty());
    ipv6_exthdrs_exit();
    for (unsigned slot : slots)
        EXPECT_EQ(inet6_protos[slot], nullptr) << slot;

    // A taken slot undoes the records already in.
    for (unsigned taken : {60u, 59u}) {
        SCOPED_TRACE(taken);
        ASSERT_EQ(inet6_add_protocol(&first, u8(taken)), 0);
        EXPECT_EQ(ipv6_exthdrs_init(), -1);
        for (unsigned slot : slots)
            EXPECT_EQ(inet6_protos[slot], slot == taken ? &first : nullptr) << slot;
        EXPECT_EQ(inet6_del_protocol(&first, u8(taken)), 0);
    }

    for (int i = 0; i < 3; i++)
        WRITE_ONCE(inet6_protos[slots[i]], saved[i]);
}

}  // namespace
}  // namespace ip6test
