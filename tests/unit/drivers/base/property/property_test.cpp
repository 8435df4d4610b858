// The firmware-node property interface over a node kind of the test's own:
// dispatch, the fixed answers of missing operations, and the secondary.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/property.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A node of the test's kind. Endpoints are children named "endpoint" of
// "port" children; `remote` links endpoint to endpoint.
struct tnode {
    orvek::fwnode_handle fw{};
    std::string name;
    tnode* parent = nullptr;
    std::vector<tnode*> children;
    std::map<std::string, std::vector<orvek::u32>> cells;
    std::map<std::string, std::vector<const char*>> strings;
    int irq = 0;
    orvek::u32 port = 0, id = 0;
    tnode* remote = nullptr;
    bool available = true;
};

tnode* of(const orvek::fwnode_handle* fw) { return reinterpret_cast<tnode*>(const_cast<orvek::fwnode_handle*>(fw)); }
orvek::fwnode_handle* fw(tnode* n) { return n ? &n->fw : nullptr; }

bool t_present(const orvek::fwnode_handle* f, const char* name)
{
    return of(f)->cells.count(name) || of(f)->strings.count(name);
}
int t_read_int_array(const orvek::fwnode_handle* f, const char* name, unsigned elem_size, void* val, size_t nval)
{
    auto it = of(f)->cells.find(name);
    if (it == of(f)->cells.end())
        return -EINVAL;
    if (elem_size != 4)
        return -ENXIO;
    if (!val)
        return int(it->second.size());
    if (nval > it->second.size())
        return -EOVERFLOW;
    std::memcpy(val, it->second.data(), nval * 4);
    return 0;
}
int t_read_string_array(const orvek::fwnode_handle* f, const char* name, const char** val, size_t nval)
{
    auto it = of(f)->strings.find(name);
    if (it == of(f)->strings.end())
        return -EINVAL;
    if (!val)
        return int(it->second.size());
    size_t n = std::min(nval, it->second.size());
    for (size_t i = 0; i < n; ++i)
        val[i] = it->second[i];
    return int(n);
}
const char* t_get_name(const orvek::fwnode_handle* f) { return of(f)->name.c_str(); }
orvek::fwnode_handle* t_get_parent(const orvek::fwnode_handle* f) { return fw(of(f)->parent); }
orvek::fwnode_handle* t_next_child(const orvek::fwnode_handle* f, orvek::fwnode_handle* child)
{
    auto& c = of(f)->children;
    if (!child)
        return c.empty() ? nullptr : fw(c[0]);
    for (size_t i = 0; i + 1 < c.size(); ++i)
        if (c[i] == of(child))
            return fw(c[i + 1]);
    return nullptr;
}
bool t_available(const orvek::fwnode_handle* f) { return of(f)->available; }
int t_irq_get(const orvek::fwnode_handle* f, unsigned) { return of(f)->irq; }
orvek::fwnode_handle* t_next_endpoint(const orvek::fwnode_handle* f, orvek::fwnode_handle* prev)
{
    // Endpoints of all ports, in order.
    bool take = !prev;
    for (tnode* port : of(f)->children)
        for (tnode* ep : port->children) {
            if (take)
                return fw(ep);
            take = ep == of(prev);
        }
    return nullptr;
}
orvek::fwnode_handle* t_remote(const orvek::fwnode_handle* f) { return fw(of(f)->remote); }
orvek::fwnode_handle* t_port_parent(orvek::fwnode_handle* port) { return fw(of(port)->parent); }
int t_parse_endpoint(const orvek::fwnode_handle* f, orvek::fwnode_endpoint* ep)
{
    ep->port = of(f)->port;
    ep->id = of(f)->id;
    ep->local_fwnode = f;
    return 0;
}

const orvek::fwnode_operations full_ops = {
    .device_is_available = t_available,
    .property_present = t_present,
    .property_read_int_array = t_read_int_array,
    .property_read_string_array = t_read_string_array,
    .get_name = t_get_name,
    .get_parent = t_get_parent,
    .get_next_child_node = t_next_child,
    .graph_get_next_endpoint = t_next_endpoint,
    .graph_get_remote_endpoint = t_remote,
    .graph_get_port_parent = t_port_parent,
    .graph_parse_endpoint = t_parse_endpoint,
    .irq_get = t_irq_get,
};
// A kind that can name nodes and nothing else.
const orvek::fwnode_operations name_only_ops = {.get_name = t_get_name};

struct Tree {
    std::vector<std::unique_ptr<tnode>> nodes;
    tnode* make(const char* name, tnode* parent = nullptr, const orvek::fwnode_operations* ops = &full_ops)
    {
        nodes.push_back(std::make_unique<tnode>());
        tnode* n = nodes.back().get();
        orvek::fwnode_init(&n->fw, ops);
        n->name = name;
        n->parent = parent;
        if (parent)
            parent->children.push_back(n);
        return n;
    }
};

TEST(FwnodeProperty, TheSecondaryAnswersOnlyForAMissingProperty)
{
    Tree t;
    tnode* primary = t.make("primary");
    tnode* secondary = t.make("secondary");
    primary->fw.secondary = &secondary->fw;
    secondary->cells["speed"] = {100};
    primary->cells["width"] = {8};
    orvek::u32 v = 0;
    EXPECT_EQ(0, orvek::fwnode_property_read_u32_array(&primary->fw, "speed", &v, 1));
    EXPECT_EQ(100u, v);
    EXPECT_EQ(1, orvek::fwnode_property_read_u32_array(&primary->fw, "speed", nullptr, 0));
    // Another error of the primary is its answer.
    EXPECT_EQ(-EOVERFLOW, orvek::fwnode_property_read_u32_array(&primary->fw, "width", &v, 2));
    EXPECT_EQ(-EINVAL, orvek::fwnode_property_read_u32_array(&primary->fw, "nothing", &v, 1));

    // A primary that cannot read values at all is not passed over.
    tnode* dumb = t.make("dumb", nullptr, &name_only_ops);
    dumb->fw.secondary = &secondary->fw;
    EXPECT_EQ(-ENXIO, orvek::fwnode_property_read_u32_array(&dumb->fw, "speed", &v, 1));
    EXPECT_EQ(-ENXIO, orvek::fwnode_property_read_string_array(&dumb->fw, "speed", nullptr, 0));
    // Presence, though, asks the secondary too.
    EXPECT_TRUE(orvek::fwnode_property_present(&dumb->fw, "speed"));
    EXPECT_FALSE(orvek::fwnode_property_present(&dumb->fw, "width"));
}

TEST(FwnodeProperty, InvalidHandlesAreNeverFollowed)
{
    orvek::fwnode_handle* err = orvek::ERR_PTR<orvek::fwnode_handle>(-ENOMEM);
    orvek::u32 v;
    EXPECT_EQ(-EINVAL, orvek::fwnode_property_read_u32_array(nullptr, "x", &v, 1));
    EXPECT_EQ(-EINVAL, orvek::fwnode_property_read_u32_array(err, "x", &v, 1));
    EXPECT_FALSE(orvek::fwnode_property_present(err, "x"));
    EXPECT_EQ(-ENOENT, orvek::fwnode_property_get_reference_args(err, "x", nullptr, 0, 0, nullptr));
    EXPECT_EQ(err, orvek::fwnode_handle_get(err));
    EXPECT_EQ(nullptr, orvek::fwnode_handle_get(nullptr));
    EXPECT_EQ(nullptr, orvek::fwnode_get_parent(err));
    EXPECT_FALSE(orvek::fwnode_device_is_available(err));
    EXPECT_EQ(-EINVAL, orvek::fwnode_irq_get(err, 0));
    EXPECT_EQ(0u, orvek::fwnode_count_parents(err));
}

TEST(FwnodeProperty, MatchingStringsAndInterrupts)
{
    Tree t;
    tnode* n = t.make("n");
    n->strings["names"] = {"rx", "tx"};
    n->strings["none"] = {};
    EXPECT_EQ(1, orvek::fwnode_property_match_string(&n->fw, "names", "tx"));
    EXPECT_EQ(-ENODATA, orvek::fwnode_property_match_string(&n->fw, "names", "err"));
    EXPECT_EQ(-ENODATA, orvek::fwnode_property_match_string(&n->fw, "none", "tx"));
    EXPECT_EQ(-EINVAL, orvek::fwnode_property_match_string(&n->fw, "missing", "tx"));
    const char* s = nullptr;
    EXPECT_EQ(0, orvek::fwnode_property_read_string(&n->fw, "names", &s));
    EXPECT_STREQ("rx", s);

    n->irq = 0;  // no mapping is no interrupt
    EXPECT_EQ(-EINVAL, orvek::fwnode_irq_get(&n->fw, 0));
    n->irq = 17;
    EXPECT_EQ(17, orvek::fwnode_irq_get(&n->fw, 0));
    n->strings["interrupt-names"] = {"a", "b"};
    EXPECT_EQ(17, orvek::fwnode_irq_get_byname(&n->fw, "b"));
    EXPECT_EQ(-EINVAL, orvek::fwnode_irq_get_byname(&n->fw, nullptr));
    tnode* dumb = t.make("dumb", nullptr, &name_only_ops);
    EXPECT_EQ(-ENXIO, orvek::fwnode_irq_get(&dumb->fw, 0));
    EXPECT_TRUE(orvek::fwnode_device_is_available(&dumb->fw));  // no answer means available
}

TEST(FwnodeProperty, PhyModesAreMatchedIgnoringCase)
{
    Tree t;
    tnode* n = t.make("phy");
    struct {
        const char* text;
        int mode;
    } cases[] = {{"RGMII-ID", 10}, {"", 0}, {"sgmii", 4}, {"1000base-kx", 32}, {"rgmii-ie", -ENODEV}};
    for (const auto& c : cases) {
        n->strings["phy-mode"] = {c.text};
        EXPECT_EQ(c.mode, orvek::fwnode_get_phy_mode(&n->fw)) << c.text;
    }
    n->strings.erase("phy-mode");
    n->strings["phy-connection-type"] = {"mii"};
    EXPECT_EQ(2, orvek::fwnode_get_phy_mode(&n->fw));
    n->strings.clear();
    EXPECT_EQ(-EINVAL, orvek::fwnode_get_phy_mode(&n->fw));

    orvek::device dev = {};
    dev.fwnode = &n->fw;
    n->strings["phy-mode"] = {"qsgmii"};
    EXPECT_EQ(19, orvek::device_get_phy_mode(&dev));
}

TEST(FwnodeProperty, ChildWalksGoOnInTheSecondary)
{
    Tree t;
    tnode* primary = t.make("primary");
    tnode* secondary = t.make("secondary");
    primary->fw.secondary = &secondary->fw;
    t.make("a", primary);
    t.make("b", primary);
    t.make("c", secondary)->available = false;
    t.make("d", secondary);
    std::string seen;
    for (auto* c = orvek::fwnode_get_next_child_node(&primary->fw, nullptr); c;
         c = orvek::fwnode_get_next_child_node(&primary->fw, c))
        seen += orvek::fwnode_get_name(c);
    EXPECT_EQ("abcd", seen);
    seen.clear();
    for (auto* c = orvek::fwnode_get_next_available_child_node(&primary->fw, nullptr); c;
         c = orvek::fwnode_get_next_available_child_node(&primary->fw, c))
        seen += orvek::fwnode_get_name(c);
    EXPECT_EQ("abd", seen);

    orvek::device dev = {};
    dev.fwnode = &primary->fw;
    EXPECT_EQ(4u, orvek::device_get_child_node_count(&dev));
}

TEST(FwnodeProperty, ParentWalks)
{
    Tree t;
    tnode* root = t.make("root");
    tnode* mid = t.make("mid", root);
    tnode* leaf = t.make("leaf", mid);
    EXPECT_EQ(2u, orvek::fwnode_count_parents(&leaf->fw));
    EXPECT_EQ(&root->fw, orvek::fwnode_get_nth_parent(&leaf->fw, 2));
    EXPECT_EQ(&leaf->fw, orvek::fwnode_get_nth_parent(&leaf->fw, 0));
    EXPECT_EQ(nullptr, orvek::fwnode_get_nth_parent(&leaf->fw, 3));
    EXPECT_TRUE(orvek::fwnode_is_ancestor_of(&root->fw, &leaf->fw));
    EXPECT_TRUE(orvek::fwnode_is_ancestor_of(&leaf->fw, &leaf->fw));
    EXPECT_FALSE(orvek::fwnode_is_ancestor_of(&leaf->fw, &root->fw));
    orvek::device dev = {};
    root->fw.dev = &dev;
    EXPECT_EQ(&dev, orvek::fwnode_get_next_parent_dev(&leaf->fw));
    EXPECT_EQ(nullptr, orvek::fwnode_get_next_parent_dev(&root->fw));
}

// A device with one port whose endpoints carry the given ids, each linked
// to an endpoint of an available remote device.
struct Graph {
    Tree t;
    tnode* dev;
    tnode* remote_dev;
    explicit Graph(std::initializer_list<orvek::u32> ids)
    {
        dev = t.make("dev");
        tnode* port = t.make("port", dev);
        remote_dev = t.make("remote");
        tnode* rport = t.make("port", remote_dev);
        for (orvek::u32 id : ids) {
            tnode* ep = t.make("endpoint", port);
            ep->port = 1;
            ep->id = id;
            tnode* rep = t.make("endpoint", rport);
            ep->remote = rep;
            rep->remote = ep;
        }
    }
    tnode* endpoint(size_t i) { return dev->children[0]->children[i]; }
};

TEST(FwnodeProperty, EndpointByIdTakesTheClosestHigherId)
{
    Graph g({0, 3, 2});
    EXPECT_EQ(&g.endpoint(2)->fw, orvek::fwnode_graph_get_endpoint_by_id(&g.dev->fw, 1, 1, orvek::FWNODE_GRAPH_NEXT_ID));
    EXPECT_EQ(nullptr, orvek::fwnode_graph_get_endpoint_by_id(&g.dev->fw, 1, 1, 0));
    EXPECT_EQ(&g.endpoint(1)->fw, orvek::fwnode_graph_get_endpoint_by_id(&g.dev->fw, 1, 3, 0));
    EXPECT_EQ(nullptr, orvek::fwnode_graph_get_endpoint_by_id(&g.dev->fw, 2, 0, orvek::FWNODE_GRAPH_NEXT_ID));

    Graph ties({3, 3});
    EXPECT_EQ(&ties.endpoint(1)->fw,
              orvek::fwnode_graph_get_endpoint_by_id(&ties.dev->fw, 1, 1, orvek::FWNODE_GRAPH_NEXT_ID));

    // Endpoints of disabled devices count only when asked for.
    g.remote_dev->available = false;
    EXPECT_EQ(0u, orvek::fwnode_graph_get_endpoint_count(&g.dev->fw, 0));
    EXPECT_EQ(3u, orvek::fwnode_graph_get_endpoint_count(&g.dev->fw, orvek::FWNODE_GRAPH_INCLUDE_DISABLED));
    EXPECT_EQ(nullptr, orvek::fwnode_graph_get_endpoint_by_id(&g.dev->fw, 1, 0, 0));
    EXPECT_EQ(&g.endpoint(0)->fw,
              orvek::fwnode_graph_get_endpoint_by_id(&g.dev->fw, 1, 0, orvek::FWNODE_GRAPH_INCLUDE_DISABLED));
}

TEST(FwnodeProperty, ParsingAnEndpointClearsTheRecordFirst)
{
    Tree t;
    tnode* dumb = t.make("dumb", nullptr, &name_only_ops);
    orvek::fwnode_endpoint ep = {7, 7, &dumb->fw};
    EXPECT_EQ(-ENXIO, orvek::fwnode_graph_parse_endpoint(&dumb->fw, &ep));
    EXPECT_EQ(0u, ep.port);
    EXPECT_EQ(nullptr, ep.local_fwnode);
}

void* match_remote(const orvek::fwnode_handle* node, const char* id, void* data)
{
    auto* seen = static_cast<std::vector<std::string>*>(data);
    seen->push_back(std::string(orvek::fwnode_get_name(node)) + ":" + (id ? id : "-"));
    return const_cast<orvek::fwnode_handle*>(node);
}

TEST(FwnodeProperty, ConnectionsAreFoundThroughTheGraph)
{
    Graph g({0, 1});
    std::vector<std::string> seen;
    void* matches[4] = {};
    EXPECT_EQ(2, orvek::fwnode_connection_find_matches(&g.dev->fw, "usb", &seen, match_remote, matches, 4));
    EXPECT_EQ((std::vector<std::string>{"remote:usb", "remote:usb"}), seen);
    EXPECT_EQ(&g.remote_dev->fw, matches[0]);
    seen.clear();
    EXPECT_EQ(&g.remote_dev->fw, orvek::fwnode_connection_find_match(&g.dev->fw, "usb", &seen, match_remote));
    EXPECT_EQ(1u, seen.size());
    EXPECT_EQ(-EINVAL, orvek::fwnode_connection_find_matches(nullptr, "usb", &seen, match_remote, matches, 4));
}

}  // namespace
