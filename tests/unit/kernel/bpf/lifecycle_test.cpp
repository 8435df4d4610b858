// Maps and programs against a model: a seeded random run of creations,
// loads (with map loads), duplicates, closes, opens by id, binds and
// freezes; after every step the id walks find exactly the objects the
// model holds alive, and at the end nothing is left.
#include <map>
#include <random>

#include <orvek/bpf_jit.h>
#include <orvek/errno.h>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"
#include "test_map.h"

namespace bpf_lifecycle_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_insn;
using orvek::u32;

constexpr unsigned long INSNS_AT = UBASE + 1024;

struct model_obj {
    bool prog;
    u32 id;
    int fds = 0;
    bool frozen = false;
    std::set<u32> maps;  // a program's maps, by id
};

// Programs and maps have id spaces of their own.
using key_t = unsigned long long;
key_t map_key(u32 id) { return id; }
key_t prog_key(u32 id) { return (1ull << 32) | id; }

struct Lifecycle : Maps {
    int saved_jit;
    std::map<key_t, model_obj> objs;
    std::map<int, key_t> fds;  // descriptor -> object
    void SetUp() override
    {
        Maps::SetUp();
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        orvek::bpf_jit_enable = saved_jit;
        Maps::TearDown();
    }
    static void settle()
    {
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
    }
    // The ids alive in the model: objects with a descriptor, and the maps
    // of live programs.
    std::set<u32> alive(bool prog)
    {
        std::set<u32> out;
        for (auto& [key, o] : objs) {
            if (o.fds && o.prog == prog)
                out.insert(o.id);
            if (o.fds && o.prog && !prog)
                out.insert(o.maps.begin(), o.maps.end());
        }
        return out;
    }
    std::set<u32> walk(int cmd)
    {
        std::set<u32> out;
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        for (;;) {
            if (bpf(cmd, a) != 0)
                break;
            bpf_attr back;
            get_bytes(UBASE, &back, sizeof(back));
            out.insert(back.get_id.next_id);
            a.get_id.start_id = back.get_id.next_id;
        }
        return out;
    }
    void add_fd(long fd, key_t id)
    {
        ASSERT_GE(fd, 0);
        open_fds.push_back(int(fd));
        fds[int(fd)] = id;
        objs[id].fds++;
    }
    void drop_fd(int fd)
    {
        close_fd(fd);
        key_t id = fds[fd];
        fds.erase(fd);
        objs[id].fds--;
    }
};

TEST_F(Lifecycle, IdsAndCountsFollowTheModel)
{
    std::mt19937 rng(214);
    for (int step = 0; step < 300; step++) {
        SCOPED_TRACE(step);
        int op = int(rng() % 8);
        SCOPED_TRACE(op);
        std::vector<int> open;
        for (auto& [fd, id] : fds)
            open.push_back(fd);
        int some_fd = open.empty() ? -1 : open[rng() % open.size()];
        switch (op) {
        case 0: {  // a map
            long fd = create(array_attr(1));
            ASSERT_GE(fd, 0);
            open_fds.pop_back();
            u32 id = map_of(int(fd))->id;
            add_fd(fd, map_key(id));
            objs[map_key(id)].prog = false;
            objs[map_key(id)].id = id;
            break;
        }
        case 1: {  // a program, using a map when one is open
            std::vector<bpf_insn> p;
            std::set<u32> used;
            if (some_fd >= 0 && !objs[fds[some_fd]].prog) {
                bpf_insn ld{};
                ld.code = 0x18;
                ld.dst_reg = 1;
                ld.src_reg = 1;
                ld.imm = some_fd;
                p.push_back(ld);
                p.push_back(bpf_insn{});
                used.insert(objs[fds[some_fd]].id);
            }
            bpf_insn mov{}, ex{};
            mov.code = 0xb7;
            mov.imm = 1;
            ex.code = 0x95;
            p.push_back(mov);
            p.push_back(ex);
            put_bytes(INSNS_AT, p.data(), p.size() * sizeof(bpf_insn));
            bpf_attr a;
            std::memset(&a, 0, sizeof(a));
            a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SOCKET_FILTER;
            a.prog_load.insns = INSNS_AT;
            a.prog_load.insn_cnt = u32(p.size());
            long fd = bpf(orvek::BPF_PROG_LOAD, a);
            ASSERT_GE(fd, 0);
            orvek::bpf_prog* prog = orvek::bpf_prog_get(unsigned(fd));
            u32 id = prog->aux->id;
            orvek::bpf_prog_put(prog);
            add_fd(fd, prog_key(id));
            objs[prog_key(id)].prog = true;
            objs[prog_key(id)].id = id;
            objs[prog_key(id)].maps = used;
            break;
        }
        case 2:  // a duplicate
            if (some_fd >= 0)
                add_fd(orvek::host_syscall(41, unsigned(some_fd)), fds[some_fd]);
            break;
        case 3:
        case 4:  // a close
            if (some_fd >= 0)
                drop_fd(some_fd);
            break;
        case 5: {  // open by id
            if (some_fd < 0)
                break;
            key_t key = fds[some_fd];
            bpf_attr a;
            std::memset(&a, 0, sizeof(a));
            a.get_id.start_id = objs[key].id;
            long fd = bpf(objs[key].prog ? orvek::BPF_PROG_GET_FD_BY_ID : orvek::BPF_MAP_GET_FD_BY_ID, a);
            add_fd(fd, key);
            break;
        }
        case 6: {  // bind an open map to an open program
            int pfd = -1, mfd = -1;
            for (int fd : open)
                (objs[fds[fd]].prog ? pfd : mfd) = fd;
            if (pfd < 0 || mfd < 0)
                break;
            bpf_attr a;
            std::memset(&a, 0, sizeof(a));
            a.prog_bind_map.prog_fd = unsigned(pfd);
            a.prog_bind_map.map_fd = unsigned(mfd);
            ASSERT_EQ(bpf(orvek::BPF_PROG_BIND_MAP, a), 0);
            objs[fds[pfd]].maps.insert(objs[fds[mfd]].id);
            break;
        }
        case 7: {  // freeze a map: once only
            if (some_fd < 0 || objs[fds[some_fd]].prog)
                break;
            bpf_attr a;
            std::memset(&a, 0, sizeof(a));
            a.map_elem.map_fd = unsigned(some_fd);
            // Once frozen, no descriptor may write: a second freeze fails.
            model_obj& m = objs[fds[some_fd]];
            EXPECT_EQ(bpf(orvek::BPF_MAP_FREEZE, a), m.frozen ? -EPERM : 0);
            m.frozen = true;
            break;
        }
        }
        settle();
        // An object without a holder is gone from the model too.
        ASSERT_EQ(walk(orvek::BPF_PROG_GET_NEXT_ID), alive(true));
        ASSERT_EQ(walk(orvek::BPF_MAP_GET_NEXT_ID), alive(false));
    }
    for (auto [fd, key] : std::map<int, key_t>(fds))
        drop_fd(fd);
    settle();
    EXPECT_TRUE(walk(orvek::BPF_PROG_GET_NEXT_ID).empty());
    EXPECT_TRUE(walk(orvek::BPF_MAP_GET_NEXT_ID).empty());
    EXPECT_EQ(counts.alloc, counts.free);
}

}  // namespace
}  // namespace bpf_lifecycle_tests
