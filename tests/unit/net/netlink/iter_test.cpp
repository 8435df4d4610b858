// The BPF iterator target "netlink": a native program on an iterator link
// sees every netlink socket of the reader's namespace once through a
// "bpf_iter" file, then once more without a socket; nothing is printed.
#include <algorithm>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/netlink.h>

#include "af_netlink.h"
#include "kernel/bpf/iter_support.h"
#include "nl_fixture.h"

namespace nltest {
namespace {

std::vector<struct sock*> seen;
std::vector<unsigned long long> seq_nums;
int ends;

unsigned record(const void* ctx, const bpf_insn*)
{
    // The target's context: (meta, socket), one 8-byte slot each.
    auto* slots = static_cast<const orvek::bpf_ctx_slot<void*>*>(ctx);
    auto* meta = static_cast<bpf_iter_meta*>(slots[0].get());
    auto* nlk = static_cast<netlink_sock*>(slots[1].get());
    seq_nums.push_back(meta->seq_num);
    if (nlk)
        seen.push_back(&nlk->sk);
    else
        ends++;
    return 0;
}

using NlIter = NlTest;

TEST_F(NlIter, EverySocketOfTheNamespaceOnceThenTheEnd)
{
    int a = nl_socket(NETLINK_ROUTE), b = nl_socket(NETLINK_USERSOCK);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(bind(a, 0, 0), 0);
    ASSERT_EQ(bind(b, 0, 0), 0);
    bpf_prog* prog = iter_test::iter_prog("bpf_iter_netlink", record);
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(prog->aux->ctx_arg_info_size, 1u);
    int link = iter_test::iter_link(prog);
    ASSERT_GE(link, 0);
    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    seen.clear();
    seq_nums.clear();
    ends = 0;
    EXPECT_EQ(iter_test::iter_read(it, BUF, 4096), 0) << "the program prints nothing";
    EXPECT_EQ(ends, 1);
    for (int fd : {a, b})
        EXPECT_EQ(std::count(seen.begin(), seen.end(), sk(fd)), 1) << fd;
    for (struct sock* s : seen)
        EXPECT_TRUE(net_eq(sock_net(s), &init_net));
    // The header token is object 0: sockets count from 1, and the final
    // call is marked by a number one back from the last socket's.
    ASSERT_EQ(seq_nums.size(), seen.size() + 1);
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seq_nums[i], i + 1);
    EXPECT_EQ(seq_nums.back(), seen.size() - 1);
    iter_test::close_fd(it);
    iter_test::close_fd(link);
}

}  // namespace
}  // namespace nltest
