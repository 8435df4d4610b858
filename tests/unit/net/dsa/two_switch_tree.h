// A tree of two switches joined by a DSA link, built by hand: switch 0
// with port 0 the CPU port, 1-2 user ports and 3 the link to switch 1's
// port 0; switch 1 with 1-3 user ports. Every port is served by switch 0's
// CPU port. With one switch only, port 3 of switch 0 is a user port.
#pragma once

#include "dsa_rig.h"

namespace dsatest {

constexpr unsigned PORTS = 4;

// Switch 0: port 0 CPU, 1-2 user, 3 link to switch 1 port 0; switch 1:
// port 0 link, 1-3 user. Every port is served by switch 0's CPU port.
struct two_switch_tree {
    dsa_switch_tree* dst;
    dsa_switch ds[2]{};
    dsa_port ports[2][PORTS]{};
    dsa_link links[2]{};
    unsigned nswitches = 2;

    explicit two_switch_tree(unsigned index = 3, unsigned switches = 2)
    {
        rtnl_held r;
        dst = dsa_tree_touch(index);
        nswitches = switches;
        for (unsigned s = 0; s < switches; s++) {
            ds[s].dst = dst;
            ds[s].index = s;
            ds[s].num_ports = PORTS;
            for (unsigned p = 0; p < PORTS; p++) {
                dsa_port& dp = ports[s][p];
                dp.ds = &ds[s];
                dp.index = p;
                dp.type = DSA_PORT_TYPE_USER;
                dp.cpu_dp = &ports[0][0];
                mutex_init(&dp.addr_lists_lock);
                mutex_init(&dp.vlans_lock);
                INIT_LIST_HEAD(&dp.fdbs);
                INIT_LIST_HEAD(&dp.mdbs);
                INIT_LIST_HEAD(&dp.vlans);
                list_add_tail(&dp.list, &dst->ports);
            }
        }
        ports[0][0].type = DSA_PORT_TYPE_CPU;
        ports[0][0].cpu_dp = nullptr;
        if (switches == 1)
            return;
        ports[0][3].type = DSA_PORT_TYPE_DSA;
        ports[1][0].type = DSA_PORT_TYPE_DSA;
        links[0] = {&ports[0][3], &ports[1][0], {}};
        links[1] = {&ports[1][0], &ports[0][3], {}};
        list_add_tail(&links[0].list, &dst->rtable);
        list_add_tail(&links[1].list, &dst->rtable);
    }
    ~two_switch_tree()
    {
        rtnl_held r;
        INIT_LIST_HEAD(&dst->ports);
        dsa_tree_put(dst);
    }
};

}  // namespace dsatest
