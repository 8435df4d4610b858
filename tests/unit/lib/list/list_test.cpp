// Checked doubly linked lists and hash lists against a std::list model.
#include <cstdio>
#include <list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/list.h>

namespace {

using orvek::hlist_head;
using orvek::hlist_node;
using orvek::list_head;

struct item {
    int key;
    list_head link;
    hlist_node hnode;
};

std::string log_text;
void capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }

// Collects the console output of one test.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        orvek::register_console(&con_);
        log_text.clear();  // the console's own "enabled" line
    }
    void TearDown() override { orvek::unregister_console(&con_); }

    static std::string px(const void* p)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08lx", reinterpret_cast<unsigned long>(p));
        return buf;
    }

    orvek::console con_ = {"capture", capture, orvek::CON_ENABLED, 0, nullptr};
};

std::vector<int> keys(list_head* head)
{
    std::vector<int> out;
    for (item& it : orvek::list_entries<&item::link>(head))
        out.push_back(it.key);
    return out;
}

// Every node's neighbours point back at it, both ways round the circle.
void expect_consistent(list_head* head)
{
    list_head* p = head;
    do {
        ASSERT_EQ(p->next->prev, p);
        ASSERT_EQ(p->prev->next, p);
        p = p->next;
    } while (p != head);
}

TEST_F(ListTest, AddDeleteMoveAgainstModel)
{
    std::mt19937 rng(1);
    std::vector<item> items(200);
    std::vector<bool> on_list(items.size());
    LIST_HEAD(head);
    std::list<int> model;
    for (size_t i = 0; i < items.size(); ++i)
        items[i].key = static_cast<int>(i);

    for (int step = 0; step < 20000; ++step) {
        size_t i = rng() % items.size();
        item& it = items[i];
        switch (rng() % 4) {
        case 0:
            if (!on_list[i]) {
                orvek::list_add(&it.link, &head);
                model.push_front(it.key);
                on_list[i] = true;
            }
            break;
        case 1:
            if (!on_list[i]) {
                orvek::list_add_tail(&it.link, &head);
                model.push_back(it.key);
                on_list[i] = true;
            }
            break;
        case 2:
            if (on_list[i]) {
                if (rng() & 1) {
                    orvek::list_del(&it.link);
                    EXPECT_EQ(it.link.next, reinterpret_cast<list_head*>(0x100));
                    EXPECT_EQ(it.link.prev, reinterpret_cast<list_head*>(0x122));
                } else {
                    orvek::list_del_init(&it.link);
                    EXPECT_TRUE(orvek::list_empty(&it.link));
                }
                model.remove(it.key);
                on_list[i] = false;
            }
            break;
        case 3:
            if (on_list[i]) {
                orvek::list_move_tail(&it.link, &head);
                model.remove(it.key);
                model.push_back(it.key);
            }
            break;
        }
        if (step % 97 == 0) {
            expect_consistent(&head);
            ASSERT_EQ(keys(&head), std::vector<int>(model.begin(), model.end()));
        }
    }
    ASSERT_EQ(keys(&head), std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(orvek::list_count_nodes(&head), model.size());
    EXPECT_EQ(log_text, "");
}

TEST_F(ListTest, EraseDuringRangeForAndSafeMacro)
{
    std::vector<item> items(10);
    LIST_HEAD(head);
    for (int i = 0; i < 10; ++i) {
        items[i].key = i;
        orvek::list_add_tail(&items[i].link, &head);
    }
    for (item& it : orvek::list_entries<&item::link>(&head))
        if (it.key % 2)
            orvek::list_del(&it.link);
    EXPECT_EQ(keys(&head), (std::vector<int>{0, 2, 4, 6, 8}));

    item *pos, *n;
    list_for_each_entry_safe(pos, n, &head, link)
        if (pos->key % 4 == 0)
            orvek::list_del_init(&pos->link);
    EXPECT_EQ(keys(&head), (std::vector<int>{2, 6}));

    std::vector<int> reverse;
    list_for_each_entry_reverse(pos, &head, link)
        reverse.push_back(pos->key);
    EXPECT_EQ(reverse, (std::vector<int>{6, 2}));
}

TEST_F(ListTest, SpliceCutAndRotate)
{
    std::vector<item> items(6);
    LIST_HEAD(a);
    LIST_HEAD(b);
    for (int i = 0; i < 6; ++i) {
        items[i].key = i;
        orvek::list_add_tail(&items[i].link, i < 3 ? &a : &b);
    }
    orvek::list_splice_tail_init(&b, &a);
    EXPECT_TRUE(orvek::list_empty(&b));
    EXPECT_EQ(keys(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    orvek::list_cut_position(&b, &a, &items[1].link);
    EXPECT_EQ(keys(&b), (std::vector<int>{0, 1}));
    EXPECT_EQ(keys(&a), (std::vector<int>{2, 3, 4, 5}));

    orvek::list_splice_init(&b, &a);
    EXPECT_EQ(keys(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    orvek::list_rotate_left(&a);
    EXPECT_EQ(keys(&a), (std::vector<int>{1, 2, 3, 4, 5, 0}));
    orvek::list_rotate_to_front(&items[4].link, &a);
    EXPECT_EQ(keys(&a), (std::vector<int>{4, 5, 0, 1, 2, 3}));
    EXPECT_TRUE(orvek::list_is_first(&items[4].link, &a));
    EXPECT_TRUE(orvek::list_is_last(&items[3].link, &a));
    expect_consistent(&a);
}

TEST_F(ListTest, DoubleAddIsReportedAndSkipped)
{
    item x{1, {}, {}}, y{2, {}, {}};
    LIST_HEAD(head);
    orvek::list_add(&x.link, &head);
    orvek::list_add(&y.link, &head);
    // y is already head->next: adding it again after head is a double add.
    orvek::list_add(&y.link, &head);
    EXPECT_NE(log_text.find("list_add double add: new=" + px(&y.link) + ", prev=" + px(&head) +
                            ", next=" + px(&y.link) + ".\n"),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("------------[ cut here ]------------"), std::string::npos);
    EXPECT_EQ(keys(&head), (std::vector<int>{2, 1}));
    expect_consistent(&head);
}

TEST_F(ListTest, AddCorruptionReportsInOrder)
{
    list_head a, b, c, n;
    orvek::INIT_LIST_HEAD(&n);
    struct {
        list_head* prev;
        list_head* next;
        std::string text;
    } cases[] = {
        {nullptr, &b, "list_add corruption. prev is NULL.\n"},
        {&a, nullptr, "list_add corruption. next is NULL.\n"},
        {&a, &b,
         "list_add corruption. next->prev should be prev (" + px(&a) + "), but was " + px(&c) +
             ". (next=" + px(&b) + ").\n"},
    };
    a.next = &c;
    b.prev = &c;
    for (auto& tc : cases) {
        log_text.clear();
        EXPECT_FALSE(orvek::__list_add_valid_or_report(&n, tc.prev, tc.next));
        EXPECT_NE(log_text.find(tc.text), std::string::npos) << log_text;
    }
    log_text.clear();
    b.prev = &a;
    EXPECT_FALSE(orvek::__list_add_valid_or_report(&n, &a, &b));
    EXPECT_NE(log_text.find("list_add corruption. prev->next should be next (" + px(&b) + "), but was " +
                            px(&c) + ". (prev=" + px(&a) + ").\n"),
              std::string::npos)
        << log_text;
    log_text.clear();
    a.next = &b;
    EXPECT_TRUE(orvek::__list_add_valid_or_report(&n, &a, &b));
    EXPECT_EQ(log_text, "");
}

TEST_F(ListTest, DeleteChecks)
{
    item x{1, {}, {}}, y{2, {}, {}};
    LIST_HEAD(head);
    orvek::list_add(&x.link, &head);
    orvek::list_add(&y.link, &head);
    EXPECT_TRUE(orvek::__list_del_entry_valid_or_report(&x.link));
    EXPECT_EQ(log_text, "");

    orvek::list_del(&x.link);
    // A second delete is reported and touches nothing.
    orvek::list_del(&x.link);
    EXPECT_NE(log_text.find("list_del corruption, " + px(&x.link) + "->next is LIST_POISON1 (00000100)\n"),
              std::string::npos)
        << log_text;
    EXPECT_FALSE(orvek::__list_del_entry_valid_or_report(&x.link));
    EXPECT_EQ(keys(&head), std::vector<int>{2});
    expect_consistent(&head);

    list_head e, other;
    struct {
        list_head* next;
        list_head* prev;
        std::string text;
    } cases[] = {
        {nullptr, &head, "list_del corruption, " + px(&e) + "->next is NULL\n"},
        {&head, nullptr, "list_del corruption, " + px(&e) + "->prev is NULL\n"},
        {&head, reinterpret_cast<list_head*>(0x122),
         "list_del corruption, " + px(&e) + "->prev is LIST_POISON2 (00000122)\n"},
        {&head, &other,
         "list_del corruption. prev->next should be " + px(&e) + ", but was " + px(&head) +
             ". (prev=" + px(&other) + ")\n"},
        {&other, &other,
         "list_del corruption. next->prev should be " + px(&e) + ", but was " + px(&head) +
             ". (next=" + px(&other) + ")\n"},
    };
    for (auto& tc : cases) {
        log_text.clear();
        other.next = tc.text.find("next->prev") != std::string::npos ? &e : &head;
        other.prev = &head;
        e.next = tc.next;
        e.prev = tc.prev;
        orvek::list_del_init(&e);
        EXPECT_NE(log_text.find(tc.text), std::string::npos) << log_text;
        EXPECT_TRUE(orvek::list_empty(&e));
    }
    EXPECT_EQ(keys(&head), std::vector<int>{2});
}

TEST_F(ListTest, HashListAddDeleteAndPoison)
{
    item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
    HLIST_HEAD(h);
    orvek::INIT_HLIST_NODE(&a.hnode);
    EXPECT_TRUE(orvek::hlist_unhashed(&a.hnode));
    orvek::hlist_add_head(&a.hnode, &h);
    orvek::hlist_add_before(&b.hnode, &a.hnode);
    orvek::hlist_add_behind(&c.hnode, &a.hnode);
    std::vector<int> seen;
    for (item& it : orvek::hlist_entries<&item::hnode>(&h))
        seen.push_back(it.key);
    EXPECT_EQ(seen, (std::vector<int>{2, 1, 3}));

    orvek::hlist_del(&a.hnode);
    EXPECT_EQ(a.hnode.next, reinterpret_cast<hlist_node*>(0x100));
    EXPECT_EQ(a.hnode.pprev, reinterpret_cast<hlist_node**>(0x122));
    EXPECT_EQ(c.hnode.pprev, &b.hnode.next);
    orvek::hlist_del_init(&b.hnode);
    EXPECT_TRUE(orvek::hlist_unhashed(&b.hnode));
    EXPECT_EQ(b.hnode.next, nullptr);
    EXPECT_EQ(h.first, &c.hnode);
    EXPECT_EQ(c.hnode.pprev, &h.first);

    item* pos;
    hlist_node* tmp;
    hlist_for_each_entry_safe(pos, tmp, &h, hnode) orvek::hlist_del_init(&pos->hnode);
    EXPECT_TRUE(orvek::hlist_empty(&h));
}

}  // namespace

#include <orvek/rculist.h>

namespace {

TEST_F(ListTest, RcuVariantsKeepForwardLinksOfRemovedEntries)
{
    item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
    LIST_HEAD(head);
    orvek::list_add_tail_rcu(&a.link, &head);
    orvek::list_add_tail_rcu(&c.link, &head);
    orvek::list_add_rcu(&b.link, &a.link);
    EXPECT_EQ(keys(&head), (std::vector<int>{1, 2, 3}));
    orvek::list_del_rcu(&b.link);
    EXPECT_EQ(b.link.next, &c.link) << "a reader on b still reaches c";
    item* pos;
    std::vector<int> seen;
    list_for_each_entry_rcu(pos, &head, link) seen.push_back(pos->key);
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));

    HLIST_HEAD(h);
    orvek::hlist_add_head_rcu(&c.hnode, &h);
    orvek::hlist_add_head_rcu(&a.hnode, &h);
    orvek::hlist_add_behind_rcu(&b.hnode, &a.hnode);
    seen.clear();
    hlist_for_each_entry_rcu(pos, &h, hnode) seen.push_back(pos->key);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    orvek::hlist_del_rcu(&b.hnode);
    EXPECT_EQ(b.hnode.next, &c.hnode);
    orvek::hlist_del_init_rcu(&a.hnode);
    EXPECT_TRUE(orvek::hlist_unhashed(&a.hnode));
    EXPECT_EQ(h.first, &c.hnode);
    EXPECT_EQ(log_text, "");
}

}  // namespace
