// A generic netlink family used as a tool uses it: its id found through
// the controller by name, requests built with the family's generic header,
// answers read in buffers of a chosen size (a dump then comes in parts no
// bigger than that), with the records of one command and the error of the
// acknowledgement or the dump's end.
#pragma once

#include <string>
#include <vector>

#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/netlink_abi.h>
#include <orvek/nsproxy.h>
#include <orvek/sched/task.h>

#include "nl_fixture.h"

namespace ip6genl {

using namespace nltest;

// A task in a namespace of its own for the object's lifetime.
struct in_new_net {
    nsproxy* home;
    struct net* net = nullptr;
    in_new_net()
    {
        home = current->nsproxy;
        get_nsproxy(home);
        nsproxy* n = create_new_namespaces(CLONE_NEWNET, current, current_user_ns(), current->fs);
        EXPECT_FALSE(IS_ERR(n));
        if (!IS_ERR(n)) {
            net = n->net_ns;
            switch_task_namespaces(current, n);
        }
    }
    ~in_new_net() { switch_task_namespaces(current, home); }
};

struct answer {
    int err = 1;  // 1: no acknowledgement or end came
    std::vector<std::vector<attr_view>> recs;
    std::vector<u16> rec_flags;
    size_t datagrams = 0;
};

class GenlFamilyTest : public NlTest {
protected:
    int fd = -1;
    u16 family = 0;

    void open(const char* name)
    {
        fd = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, 0, 0), 0);
        msg_builder m(GENL_ID_CTRL, NLM_F_REQUEST, 3);
        genlmsghdr g{CTRL_CMD_GETFAMILY, 1, 0};
        m.raw(&g, 4);
        m.str(CTRL_ATTR_FAMILY_NAME, name);
        m.fix();
        ASSERT_EQ(send(fd, m), int(m.b.size()));
        for (auto& x : drain(fd)) {
            if (x.h.nlmsg_type != GENL_ID_CTRL)
                continue;
            auto a = attrs(x.payload.data() + 4, x.payload.size() - 4);
            if (const attr_view* id = find_attr(a, CTRL_ATTR_FAMILY_ID))
                family = u16(id->u32v());
        }
        ASSERT_NE(family, 0) << name << " is not registered";
    }
    // A fresh socket: the netlink core sizes dump parts by the largest read
    // a socket has made, so small parts need a socket that made none larger.
    void reopen()
    {
        fd = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, 0, 0), 0);
    }
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(family, flags, 9);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        return m;
    }
    // Sends the request and reads until nothing is left, in buffers of
    // recv_len bytes; records of command cmd are collected.
    answer ask(msg_builder& m, u8 cmd, size_t recv_len = 4096)
    {
        m.fix();
        answer a;
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        std::vector<u8> d;
        while (recv(fd, &d, recv_len) >= 0) {
            a.datagrams++;
            for (auto& x : split(d)) {
                if (x.h.nlmsg_type == NLMSG_ERROR || x.h.nlmsg_type == NLMSG_DONE) {
                    a.err = x.error();
                } else if (x.h.nlmsg_type == family && x.payload.size() >= 4 && x.payload[0] == cmd) {
                    a.recs.push_back(attrs(x.payload.data() + 4, x.payload.size() - 4));
                    a.rec_flags.push_back(x.h.nlmsg_flags);
                }
            }
        }
        return a;
    }
    int error_of(msg_builder m) { return ask(m, 0).err; }
};

}  // namespace ip6genl
