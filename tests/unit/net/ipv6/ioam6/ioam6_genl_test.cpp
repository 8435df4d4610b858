// The "IOAM6" family as a tool uses it: namespaces and schemas added,
// listed, linked and removed, every command's errors, dumps read in small
// buffers (nothing lost or repeated across the parts), schema ids beyond
// the snapshot's 24 bits refused, and the administrator check.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include <orvek/errno.h>
#include <orvek/ioam6.h>

#include "ioam6_client.h"
#include "support/as_caller.h"

using namespace orvek;

namespace {

using ioam6test::bytes;
using ioam6test::Ioam6Genl;
using nltest::attr_view;
using nltest::find_attr;

// The tests check the error number of a request and, where the tables matter, list them again with
// a new dump. The fixture starts each test with empty tables, so record counts and id sets can be
// compared exactly. Records are gathered by id in maps and sets, which leaves the order of a dump
// open. The function here reduces a record to its attribute types in order, without the padding
// that may precede a 64-bit value.
std::vector<u16> types_of(const std::vector<attr_view>& r)
{
    std::vector<u16> t;
    for (const auto& a : r)
        if (a.type != IOAM6_ATTR_PAD)
            t.push_back(a.type);
    return t;
}

TEST_F(Ioam6Genl, NamespaceWithoutDataIsListedWithItsIdAlone)
{
    EXPECT_EQ(addns(10), 0);
    EXPECT_EQ(addns(11, 0x11223344u, 0x0102030405060708ull), 0);
    auto recs = dumpns();
    ASSERT_EQ(recs.size(), 2u);
    std::map<u16, std::vector<attr_view>> by_id;
    // Keyed by id, so the checks below do not depend on which namespace is listed first.
    for (auto& r : recs)
        by_id[u16(find_attr(r, IOAM6_ATTR_NS_ID)->u32v())] = r;
    EXPECT_EQ(types_of(by_id[10]), (std::vector<u16>{IOAM6_ATTR_NS_ID}));
    EXPECT_EQ(find_attr(by_id[10], IOAM6_ATTR_NS_ID)->data.size(), 2u);
    auto& r = by_id[11];
    EXPECT_EQ(types_of(r), (std::vector<u16>{IOAM6_ATTR_NS_ID, IOAM6_ATTR_NS_DATA, IOAM6_ATTR_NS_DATA_WIDE}));
    EXPECT_EQ(find_attr(r, IOAM6_ATTR_NS_DATA)->u32v(), 0x11223344u);
    const attr_view* wide = find_attr(r, IOAM6_ATTR_NS_DATA_WIDE);
    ASSERT_EQ(wide->data.size(), 8u);
    u64 w;
    // Copied bytewise because the attribute's data need not be aligned for a u64.
    std::memcpy(&w, wide->data.data(), 8);
    EXPECT_EQ(w, 0x0102030405060708ull);
    // Every dump record is part of a multi-part answer.
    auto a = dump(IOAM6_CMD_DUMP_NAMESPACES);
    for (u16 f : a.rec_flags)
        EXPECT_TRUE(f & NLM_F_MULTI);
    EXPECT_EQ(a.err, 0);
}

TEST_F(Ioam6Genl, NamespaceErrors)
{
    auto none = req(IOAM6_CMD_ADD_NAMESPACE);
    none.u32a(IOAM6_ATTR_NS_DATA, 5);
    EXPECT_EQ(error_of(none), -EINVAL);
    EXPECT_EQ(addns(20), 0);
    // The id alone decides: different data does not make it another namespace, nor an update of
    // the first.
    EXPECT_EQ(addns(20, 1), -EEXIST);
    EXPECT_EQ(error_of(req(IOAM6_CMD_DEL_NAMESPACE)), -EINVAL);
    EXPECT_EQ(delns(21), -ENOENT);
    EXPECT_EQ(delns(20), 0);
    // The second deletion fails, which shows that the first really removed the entry.
    EXPECT_EQ(delns(20), -ENOENT);
    EXPECT_TRUE(dumpns().empty());
}

TEST_F(Ioam6Genl, SchemaDataIsPaddedToFourBytes)
{
    // Five bytes come back as eight, 5 + 3 zeros, so a dump does not tell how long the data was
    // when added.
    EXPECT_EQ(addsc(0x00abcdef, {'h', 'e', 'l', 'l', 'o'}), 0);
    auto recs = dumpsc();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(types_of(recs[0]), (std::vector<u16>{IOAM6_ATTR_SC_ID, IOAM6_ATTR_SC_DATA}));
    EXPECT_EQ(find_attr(recs[0], IOAM6_ATTR_SC_ID)->u32v(), 0x00abcdefu);
    EXPECT_EQ(find_attr(recs[0], IOAM6_ATTR_SC_DATA)->data, (bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
}

TEST_F(Ioam6Genl, SchemaErrors)
{
    auto no_data = req(IOAM6_CMD_ADD_SCHEMA);
    no_data.u32a(IOAM6_ATTR_SC_ID, 1);
    EXPECT_EQ(error_of(no_data), -EINVAL);
    auto no_id = req(IOAM6_CMD_ADD_SCHEMA);
    no_id.attr(IOAM6_ATTR_SC_DATA, "abcd", 4);
    EXPECT_EQ(error_of(no_id), -EINVAL);
    // Ids travel in 24 bits of the trace's snapshot header.
    EXPECT_EQ(addsc(0x01000000, {1, 2, 3, 4}), -EINVAL);
    // Both ends of the refused range are tried: 0x01000000 is one above the largest id,
    // 0x00ffffff, which is accepted next.
    EXPECT_EQ(addsc(0xffffffff, {1, 2, 3, 4}), -EINVAL);
    EXPECT_EQ(addsc(0x00ffffff, {1, 2, 3, 4}), 0);
    EXPECT_EQ(addsc(0x00ffffff, {5}), -EEXIST);
    // At most 1020 bytes of data.
    EXPECT_EQ(addsc(2, bytes(1020, 0x5a)), 0);
    // One byte over the limit gives -ERANGE, whereas an id that is too large gives -EINVAL.
    EXPECT_EQ(addsc(3, bytes(1021, 0x5a)), -ERANGE);
    EXPECT_EQ(error_of(req(IOAM6_CMD_DEL_SCHEMA)), -EINVAL);
    EXPECT_EQ(delsc(4), -ENOENT);
    EXPECT_EQ(delsc(2), 0);
    EXPECT_EQ(delsc(2), -ENOENT);
    // Schema 2 was deleted and the refused additions must have left nothing, so one id remains.
    std::set<u32> ids;
    for (auto& r : dumpsc())
        ids.insert(find_attr(r, IOAM6_ATTR_SC_ID)->u32v());
    EXPECT_EQ(ids, (std::set<u32>{0x00ffffff}));
}

TEST_F(Ioam6Genl, SetSchemaErrors)
{
    EXPECT_EQ(addns(30), 0);
    EXPECT_EQ(addsc(300, {1}), 0);
    auto no_ns = req(IOAM6_CMD_NS_SET_SCHEMA);
    no_ns.u32a(IOAM6_ATTR_SC_ID, 300);
    EXPECT_EQ(error_of(no_ns), -EINVAL);
    auto no_sc = req(IOAM6_CMD_NS_SET_SCHEMA);
    // The two bytes are 30 in little-endian order, the namespace added above, so the missing
    // schema is the only thing wrong with the request.
    no_sc.attr(IOAM6_ATTR_NS_ID, "\x1e\0", 2);
    EXPECT_EQ(error_of(no_sc), -EINVAL);
    EXPECT_EQ(set_schema(31, 300), -ENOENT);
    EXPECT_EQ(set_schema(30, 301), -ENOENT);
    // Detaching needs an existing namespace too, although no schema is named.
    EXPECT_EQ(set_schema(31, -1), -ENOENT);
    EXPECT_EQ(set_schema(30, 300), 0);
}

// The namespace of each schema and the schema of each namespace, as the
// dumps list them (0: none).
struct links {
    std::map<u16, u32> ns_sc;
    std::map<u32, u16> sc_ns;
};

TEST_F(Ioam6Genl, LinksStayConsistent)
{
    // Each direction is read from its own dump, so a link changed on one side only shows up as a
    // mismatch. Ids in this test start at 1, which leaves 0 free to mean no link.
    auto read = [this] {
        links l;
        for (auto& r : dumpns()) {
            const attr_view* sc = find_attr(r, IOAM6_ATTR_SC_ID);
            l.ns_sc[u16(find_attr(r, IOAM6_ATTR_NS_ID)->u32v())] = sc ? sc->u32v() : 0;
        }
        for (auto& r : dumpsc()) {
            const attr_view* ns = find_attr(r, IOAM6_ATTR_NS_ID);
            l.sc_ns[find_attr(r, IOAM6_ATTR_SC_ID)->u32v()] = ns ? u16(ns->u32v()) : 0;
        }
        return l;
    };
    ASSERT_EQ(addns(1), 0);
    ASSERT_EQ(addns(2), 0);
    ASSERT_EQ(addsc(100, {1}), 0);
    ASSERT_EQ(addsc(200, {2}), 0);

    EXPECT_EQ(set_schema(1, 100), 0);
    links l = read();
    EXPECT_EQ(l.ns_sc, (std::map<u16, u32>{{1, 100}, {2, 0}}));
    EXPECT_EQ(l.sc_ns, (std::map<u32, u16>{{100, 1}, {200, 0}}));

    // The schema moves to namespace 2: namespace 1 loses it.
    EXPECT_EQ(set_schema(2, 100), 0);
    l = read();
    EXPECT_EQ(l.ns_sc, (std::map<u16, u32>{{1, 0}, {2, 100}}));
    EXPECT_EQ(l.sc_ns, (std::map<u32, u16>{{100, 2}, {200, 0}}));

    // Namespace 2 takes another schema: the first is free again.
    EXPECT_EQ(set_schema(2, 200), 0);
    l = read();
    EXPECT_EQ(l.ns_sc, (std::map<u16, u32>{{1, 0}, {2, 200}}));
    EXPECT_EQ(l.sc_ns, (std::map<u32, u16>{{100, 0}, {200, 2}}));

    // Detached.
    EXPECT_EQ(set_schema(2, -1), 0);
    l = read();
    EXPECT_EQ(l.ns_sc, (std::map<u16, u32>{{1, 0}, {2, 0}}));
    EXPECT_EQ(l.sc_ns, (std::map<u32, u16>{{100, 0}, {200, 0}}));

    // Deleting a namespace leaves its schema, unattached.
    EXPECT_EQ(set_schema(1, 100), 0);
    // Namespace 1 is deleted while schema 100 is attached; the schema must not go on naming a
    // namespace that is gone.
    EXPECT_EQ(delns(1), 0);
    l = read();
    EXPECT_EQ(l.ns_sc, (std::map<u16, u32>{{2, 0}}));
    EXPECT_EQ(l.sc_ns, (std::map<u32, u16>{{100, 0}, {200, 0}}));

    // Deleting a schema clears its namespace's link.
    EXPECT_EQ(set_schema(2, 200), 0);
    EXPECT_EQ(delsc(200), 0);
    l = read();
    EXPECT_EQ(l.ns_sc, (std::map<u16, u32>{{2, 0}}));
    EXPECT_EQ(l.sc_ns, (std::map<u32, u16>{{100, 0}}));
}

TEST_F(Ioam6Genl, DumpInSmallPartsLosesAndRepeatsNothing)
{
    std::set<u16> want;
    for (u16 id = 1000; id < 1300; id++) {
        // Ids divisible by 3 go without the wide value: 1002 omits it, 1000 carries it. Records
        // thus have two sizes, and a part does not always hold the same number of them.
        ASSERT_EQ(addns(id, id, id % 3 ? u64(id) : ~u64(0)), 0);
        want.insert(id);
    }
    reopen();
    auto a = dump(IOAM6_CMD_DUMP_NAMESPACES, 4096);
    EXPECT_EQ(a.err, 0);
    // Proves that the listing was really split; in a single part the checks below would say
    // nothing about resuming.
    EXPECT_GT(a.datagrams, 4u);
    // A multiset keeps duplicates, so a record repeated across two parts makes the comparison fail
    // where a set would hide it.
    std::multiset<u16> got;
    for (auto& r : a.recs) {
        u16 id = u16(find_attr(r, IOAM6_ATTR_NS_ID)->u32v());
        got.insert(id);
        EXPECT_EQ(find_attr(r, IOAM6_ATTR_NS_DATA)->u32v(), id);
        EXPECT_EQ(find_attr(r, IOAM6_ATTR_NS_DATA_WIDE) != nullptr, id % 3 != 0);
    }
    EXPECT_EQ(got, std::multiset<u16>(want.begin(), want.end()));

    // Schemas of 1020 bytes: three to a part.
    for (u32 id = 1; id <= 10; id++)
        ASSERT_EQ(addsc(id, bytes(1020, u8(id))), 0);
    reopen();
    auto s = dump(IOAM6_CMD_DUMP_SCHEMAS, 4096);
    EXPECT_EQ(s.err, 0);
    // A record takes 20 bytes of headers, 8 for the id and 1024 for the data, 1052 in all. Three
    // make 3156 bytes and a fourth would pass 4096, so ten schemas need 3 + 3 + 3 + 1, four parts.
    EXPECT_GE(s.datagrams, 4u);
    std::multiset<u32> ids;
    for (auto& r : s.recs) {
        u32 id = find_attr(r, IOAM6_ATTR_SC_ID)->u32v();
        ids.insert(id);
        // Each schema is filled with its own id, so data delivered under the wrong id is noticed.
        EXPECT_EQ(find_attr(r, IOAM6_ATTR_SC_DATA)->data, bytes(1020, u8(id)));
    }
    EXPECT_EQ(ids, (std::multiset<u32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(Ioam6Genl, EveryCommandNeedsTheAdministrator)
{
    ASSERT_EQ(addns(40), 0);
    ASSERT_EQ(addsc(400, {1}), 0);
    // The entries are added before the caller changes, so the deletions below fail for lack of
    // rights and not for a missing id. The change ends with the test body, before TearDown has to
    // delete them.
    test_support::as_caller user(1000, 1000, 0);
    EXPECT_EQ(addns(41), -EPERM);
    EXPECT_EQ(delns(40), -EPERM);
    EXPECT_EQ(addsc(401, {1}), -EPERM);
    EXPECT_EQ(delsc(400), -EPERM);
    EXPECT_EQ(set_schema(40, 400), -EPERM);
    // Asked through dump, since dumpns would itself report the expected error as a failure.
    EXPECT_EQ(dump(IOAM6_CMD_DUMP_NAMESPACES).err, -EPERM);
    EXPECT_EQ(dump(IOAM6_CMD_DUMP_SCHEMAS).err, -EPERM);
}

TEST_F(Ioam6Genl, UnknownAttributesAreTolerated)
{
    auto m = req(IOAM6_CMD_ADD_NAMESPACE);
    m.attr(IOAM6_ATTR_NS_ID, "\x32\0", 2);
    m.u32a(40, 1);
    EXPECT_EQ(error_of(m), 0);
    // The namespace was created in spite of the extra attribute, not merely answered with 0.
    EXPECT_EQ(dumpns().size(), 1u);
}

}  // namespace

namespace {

TEST_F(Ioam6Genl, EachNetworkNamespaceHasItsOwnTables)
{
    ASSERT_EQ(addns(60), 0);
    ASSERT_EQ(addsc(600, {1}), 0);
    {
        ip6genl::in_new_net other;
        ASSERT_NE(other.net, nullptr);
        // open replaces fd, so the descriptor for the initial namespace is kept aside.
        int home_fd = fd;
        // A netlink socket belongs to the network namespace it was created in; the old one would
        // still reach the first tables.
        open("IOAM6");
        EXPECT_TRUE(dumpns().empty());
        EXPECT_TRUE(dumpsc().empty());
        // The same ids are free here; left behind for the namespace's
        // tear-down to free.
        EXPECT_EQ(addns(60, 1), 0);
        EXPECT_EQ(addsc(600, {2}), 0);
        EXPECT_EQ(set_schema(60, 600), 0);
        EXPECT_EQ(dumpns().size(), 1u);
        // Back to the first socket, which the checks below and the clearing in TearDown rely on.
        fd = home_fd;
    }
    auto recs = dumpns();
    ASSERT_EQ(recs.size(), 1u);
    // The other namespace gave its entry 60 data and a schema; neither may appear on the entry
    // with the same id here.
    EXPECT_EQ(find_attr(recs[0], IOAM6_ATTR_NS_DATA), nullptr);
    EXPECT_EQ(find_attr(recs[0], IOAM6_ATTR_SC_ID), nullptr);
}

}  // namespace
