// list_sort: stability and order against std::stable_sort, and the calls it
// makes to the comparison.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/list.h>

namespace {

using orvek::list_head;

struct rec {
    int key;
    int seq;  // input position
    list_head link;
};

struct counts {
    int calls = 0;
    int self = 0;  // cmp(x, x)
};

int by_key(void* priv, const list_head* a, const list_head* b)
{
    auto* c = static_cast<counts*>(priv);
    ++c->calls;
    if (a == b)
        ++c->self;
    const rec* ra = container_of(const_cast<list_head*>(a), rec, link);
    const rec* rb = container_of(const_cast<list_head*>(b), rec, link);
    return ra->key - rb->key;
}

std::vector<std::pair<int, int>> contents(list_head* head)
{
    std::vector<std::pair<int, int>> out;
    for (rec& r : orvek::list_entries<&rec::link>(head))
        out.emplace_back(r.key, r.seq);
    return out;
}

void build(std::vector<rec>& recs, list_head* head, const std::vector<int>& keys)
{
    recs.resize(keys.size());
    orvek::INIT_LIST_HEAD(head);
    for (size_t i = 0; i < keys.size(); ++i) {
        recs[i].key = keys[i];
        recs[i].seq = static_cast<int>(i);
        orvek::list_add_tail(&recs[i].link, head);
    }
}

TEST(ListSort, MatchesStableSortAndKeepsLinksConsistent)
{
    std::mt19937 rng(2);
    for (size_t n : {2u, 3u, 7u, 64u, 100u, 257u, 1000u, 4099u}) {
        std::vector<int> keys(n);
        for (auto& k : keys)
            k = static_cast<int>(rng() % (n / 2 + 1));
        std::vector<rec> recs;
        list_head head;
        build(recs, &head, keys);
        counts c;
        orvek::list_sort(&c, &head, by_key);

        std::vector<std::pair<int, int>> expect;
        for (size_t i = 0; i < n; ++i)
            expect.emplace_back(keys[i], static_cast<int>(i));
        std::stable_sort(expect.begin(), expect.end(),
                         [](auto& a, auto& b) { return a.first < b.first; });
        ASSERT_EQ(contents(&head), expect) << n << " elements";
        for (list_head* p = head.next; p != &head; p = p->next)
            ASSERT_EQ(p->next->prev, p);
        ASSERT_EQ(head.prev->next, &head);
    }
}

TEST(ListSort, EmptyAndSingleNeverCompare)
{
    std::vector<rec> recs;
    list_head head;
    counts c;
    build(recs, &head, {});
    orvek::list_sort(&c, &head, by_key);
    build(recs, &head, {5});
    orvek::list_sort(&c, &head, by_key);
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(contents(&head), (std::vector<std::pair<int, int>>{{5, 0}}));
}

TEST(ListSort, LongSortedTailGivesTheCallbackAChanceToYield)
{
    // Sorted input: the final merge copies the 488-element tail after the
    // 512-element run is used up, comparing an element with itself once per
    // 256 copied.
    std::vector<int> keys(1000);
    for (int i = 0; i < 1000; ++i)
        keys[i] = i;
    std::vector<rec> recs;
    list_head head;
    build(recs, &head, keys);
    counts c;
    orvek::list_sort(&c, &head, by_key);
    EXPECT_EQ(c.self, 1);

    keys.resize(5000);
    for (int i = 0; i < 5000; ++i)
        keys[i] = i;
    build(recs, &head, keys);
    c = {};
    orvek::list_sort(&c, &head, by_key);
    // Merges wait until a later element's count asks for them, so the
    // oldest pending run holds 2048 elements here and the tail 2952.
    EXPECT_EQ(c.self, 2952 / 256);
}

}  // namespace
