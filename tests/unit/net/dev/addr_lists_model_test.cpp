// Device address lists against a model: random adds, deletes, global and
// exclusive forms on one device's lists, with driver syncs whose callback
// refuses at random, and an upper device's list synced to two lower ones.
// After every step the lists (order, counts) and the driver's view agree
// with the model's dictionary of (address, type).
#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "dev_support.h"

namespace addr_lists_model_test {

using namespace orvek;

namespace {

// What the model knows of one entry, in list order.
struct model_entry {
    unsigned char last;  // the address is 01:00:5e:00:00:last
    int user_refs;       // adds not yet deleted (the global use is one)
    bool global;
    bool synced;  // the driver holds it
};

struct model {
    std::vector<model_entry> list;
    model_entry* find(unsigned char last)
    {
        for (model_entry& e : list)
            if (e.last == last)
                return &e;
        return nullptr;
    }
    void drop_if_unused(unsigned char last)
    {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const model_entry& e) { return e.last == last && !e.user_refs && !e.synced; }),
                   list.end());
    }
};

std::set<unsigned char> driver_view;
int refuse_at = -1;  // the sync call that fails (counting down), -1: none

int model_sync(net_device*, const unsigned char* a)
{
    if (refuse_at == 0) {
        refuse_at = -1;
        return -ENOSPC;
    }
    if (refuse_at > 0)
        refuse_at--;
    driver_view.insert(a[5]);
    return 0;
}

int model_unsync(net_device*, const unsigned char* a)
{
    driver_view.erase(a[5]);
    return 0;
}

void address(unsigned char last, unsigned char* out)
{
    const unsigned char base[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, last};
    std::memcpy(out, base, 6);
}

void expect_agrees(netdev_hw_addr_list* list, const model& m, int step)
{
    SCOPED_TRACE(step);
    std::vector<std::tuple<int, int, bool>> seen, want;
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &list->list, list) {
        seen.push_back({ha->addr[5], ha->refcount, bool(ha->global_ref)});
    }
    for (const model_entry& e : m.list)
        want.push_back({e.last, e.user_refs + (e.synced ? 1 : 0), e.global});
    EXPECT_EQ(seen, want);
    EXPECT_EQ(list->count, int(m.list.size()));
    std::set<unsigned char> synced;
    for (const model_entry& e : m.list)
        if (e.synced)
            synced.insert(e.last);
    EXPECT_EQ(driver_view, synced);
}

// The driver sync as the model sees it: synced entries nobody else uses go,
// then unsynced ones are offered in list order until a refusal.
int model_driver_sync(model& m)
{
    for (model_entry& e : m.list)
        if (e.synced && e.user_refs == 0)
            e.synced = false;
    m.list.erase(std::remove_if(m.list.begin(), m.list.end(),
                                [](const model_entry& e) { return !e.user_refs && !e.synced; }),
                 m.list.end());
    int budget = refuse_at;
    for (model_entry& e : m.list) {
        if (e.synced)
            continue;
        if (budget == 0)
            return -ENOSPC;
        if (budget > 0)
            budget--;
        e.synced = true;
    }
    return 0;
}

TEST(dev_addr_lists_model, random_operations_and_refused_driver_syncs_agree_with_the_model)
{
    for (int list_kind = 0; list_kind < 2; list_kind++) {
        SCOPED_TRACE(list_kind ? "unicast" : "multicast");
        net_device* dev = test_nic::alloc();
        netdev_hw_addr_list* list = list_kind ? &dev->uc_list : &dev->mc_list;
        std::mt19937 rng(11 + unsigned(list_kind));
        model m;
        driver_view.clear();
        for (int step = 0; step < 4000; step++) {
            unsigned char last = static_cast<unsigned char>(1 + rng() % 12);
            unsigned char a[6];
            address(last, a);
            model_entry* e = m.find(last);
            int op = int(rng() % 7);
            int got = 0, want = 0;
            rtnl_lock();
            switch (op) {
            case 0:  // add
                got = list_kind ? dev_uc_add(dev, a) : dev_mc_add(dev, a);
                if (e)
                    e->user_refs++;
                else
                    m.list.push_back({last, 1, false, false});
                break;
            case 1:  // delete, only of an address someone added
                if (!e || !e->user_refs) {
                    rtnl_unlock();
                    continue;
                }
                got = list_kind ? dev_uc_del(dev, a) : dev_mc_del(dev, a);
                e->user_refs--;
                m.drop_if_unused(last);
                break;
            case 2:  // global add (multicast) or exclusive add (unicast)
                if (list_kind) {
                    got = dev_uc_add_excl(dev, a);
                    if (e) {
                        want = -EEXIST;
                    } else {
                        m.list.push_back({last, 1, true, false});
                    }
                } else {
                    got = dev_mc_add_global(dev, a);
                    if (!e) {
                        m.list.push_back({last, 1, true, false});
                    } else if (!e->global) {
                        e->global = true;
                        e->user_refs++;
                    }
                }
                break;
            case 3:  // global delete (multicast only)
                if (list_kind) {
                    rtnl_unlock();
                    continue;
                }
                got = dev_mc_del_global(dev, a);
                if (!e || !e->global) {
                    want = -ENOENT;
                } else {
                    e->global = false;
                    e->user_refs--;
                    m.drop_if_unused(last);
                }
                break;
            default: {  // a driver sync, refusing now and then
                refuse_at = rng() % 3 == 0 ? int(rng() % 4) : -1;
                int saved = refuse_at;
                want = model_driver_sync(m);
                refuse_at = saved;
                got = __hw_addr_sync_dev(list, dev, model_sync, model_unsync);
                refuse_at = -1;
                break;
            }
            }
            rtnl_unlock();
            EXPECT_EQ(got, want) << "step " << step << " op " << op;
            expect_agrees(list, m, step);
            if (HasFailure())
                break;
        }
        // A last sync without refusals leaves the driver with exactly the
        // addresses in use; unsyncing hands them all back.
        refuse_at = -1;
        model_driver_sync(m);
        EXPECT_EQ(__hw_addr_sync_dev(list, dev, model_sync, model_unsync), 0);
        expect_agrees(list, m, -1);
        __hw_addr_unsync_dev(list, dev, model_unsync);
        EXPECT_TRUE(driver_view.empty());
        free_netdev(dev);
    }
}

// The lower lists hold exactly the upper's addresses in use, in its order,
// each once; the upper holds its users' references plus one per lower.
void expect_lowers_agree(net_device* upper, net_device* const* lowers, const model& m, int step)
{
    SCOPED_TRACE(step);
    std::vector<std::pair<int, int>> up, want_up, want_low;
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &upper->mc_list.list, list) {
        up.push_back({ha->addr[5], ha->refcount});
    }
    for (const model_entry& e : m.list) {
        want_up.push_back({e.last, e.user_refs + 2});
        want_low.push_back({e.last, 1});
    }
    EXPECT_EQ(up, want_up);
    for (int i = 0; i < 2; i++) {
        std::vector<std::pair<int, int>> low;
        list_for_each_entry(ha, &lowers[i]->mc_list.list, list) {
            low.push_back({ha->addr[5], ha->refcount});
        }
        EXPECT_EQ(low, want_low) << "lower " << i;
    }
}

TEST(dev_addr_lists_model, an_upper_list_synced_to_two_lower_lists_agrees_with_the_model)
{
    net_device* upper = test_nic::alloc();
    net_device* lowers[2] = {test_nic::alloc(), test_nic::alloc()};
    std::mt19937 rng(5);
    model m;
    for (int step = 0; step < 3000; step++) {
        unsigned char last = static_cast<unsigned char>(1 + rng() % 10);
        unsigned char a[6];
        address(last, a);
        model_entry* e = m.find(last);
        int op = int(rng() % 4);
        int got = 0, want = 0;
        rtnl_lock();
        switch (op) {
        case 0:
            got = dev_mc_add(upper, a);
            if (e)
                e->user_refs++;
            else
                m.list.push_back({last, 1, false, false});
            break;
        case 1:
            if (!e) {
                rtnl_unlock();
                continue;
            }
            got = dev_mc_del(upper, a);
            e->user_refs--;
            break;
        case 2:
            got = dev_mc_add_global(upper, a);
            if (!e) {
                m.list.push_back({last, 1, true, false});
            } else if (!e->global) {
                e->global = true;
                e->user_refs++;
            }
            break;
        default:
            got = dev_mc_del_global(upper, a);
            if (!e || !e->global) {
                want = -ENOENT;
            } else {
                e->global = false;
                e->user_refs--;
            }
            break;
        }
        EXPECT_EQ(got, want) << "step " << step << " op " << op;
        // Entries whose users are gone leave at the next sync of both.
        for (net_device* low : lowers)
            EXPECT_EQ(dev_mc_sync_multiple(low, upper), 0);
        rtnl_unlock();
        m.list.erase(std::remove_if(m.list.begin(), m.list.end(), [](const model_entry& x) { return !x.user_refs; }),
                     m.list.end());
        expect_lowers_agree(upper, lowers, m, step);
        if (HasFailure())
            break;
    }
    rtnl_lock();
    for (net_device* low : lowers)
        dev_mc_unsync(low, upper);
    rtnl_unlock();
    for (net_device* low : lowers)
        EXPECT_EQ(low->mc_list.count, 0);
    netdev_hw_addr* ha;
    size_t i = 0;
    list_for_each_entry(ha, &upper->mc_list.list, list) {
        ASSERT_LT(i, m.list.size());
        EXPECT_EQ(ha->refcount, m.list[i++].user_refs);
    }
    EXPECT_EQ(i, m.list.size());
    for (net_device* low : lowers)
        free_netdev(low);
    free_netdev(upper);
}

}  // namespace

}  // namespace addr_lists_model_test
