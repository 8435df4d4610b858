// The protocol and offload tables: a taken slot refuses a second record and
// keeps the first, removal only takes the record that is there, and the
// extension-header offload records go in as a pair or not at all.
#include <orvek/ip.h>
#include <orvek/ipv6.h>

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

}  // namespace
}  // namespace ip6test
