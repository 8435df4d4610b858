// Domains: on-demand mapping, the linear and tree reverse maps, specifier
// translation, disposal, removal and naming.
#include <cstring>

#include <orvek/sprintf.h>
#include <orvek/swnode.h>

#include "irq_support.h"

namespace {

using irq_test::PicTest;

// Checks the link between a domain's hardware numbers and the kernel's virqs in both directions.
// Cases create mappings directly or from a firmware specifier, which is matched to a domain,
// translated to a number and type and then mapped, and look them up again through the linear array
// or the radix tree. The fixture disposes only of mappings in its own domain, so a case that
// creates another domain has to dispose of its mappings and remove it itself. The default host is
// global and is reset by the cases that set it.
class Domains : public PicTest {};

TEST_F(Domains, MappingTheSameHwirqTwiceGivesTheSameVirq)
{
    unsigned first = orvek::irq_create_mapping(pic.domain, 20);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(orvek::irq_create_mapping(pic.domain, 20), first);
    EXPECT_EQ(orvek::irq_find_mapping(pic.domain, 20), first);
    // The second create call found the existing mapping, so it was not counted again.
    EXPECT_EQ(pic.domain->mapcount, 1u);
    // The map hook gave the line its chip, and the association made it
    // requestable.
    EXPECT_EQ(desc(first)->irq_data.chip, &irq_test::test_pic::chip);
    EXPECT_EQ(desc(first)->irq_data.hwirq, 20u);
    EXPECT_FALSE(desc(first)->settings & orvek::IRQ_NOREQUEST);
}

TEST_F(Domains, VirqFollowsTheHwirqWhenFreeElseTheLowestFreeAboveTheLegacyNumbers)
{
    unsigned v21 = orvek::irq_create_mapping(pic.domain, 21);
    EXPECT_EQ(v21, 21u);
    unsigned v3 = orvek::irq_create_mapping(pic.domain, 3);  // 3 is a preallocated legacy number
    // Virq 3 already has a boot-time descriptor, so hwirq 3 cannot have the same number and gets
    // one above 15.
    EXPECT_GE(v3, 16u);
    EXPECT_NE(v3, 21u);
}

TEST_F(Domains, SpecifierMappingKeepsTheTypeAndRefusesAConflictingOne)
{
    orvek::fwspec fwsp = {};
    fwsp.fwnode = pic.domain->fwnode;
    fwsp.param_count = 2;
    fwsp.param[0] = 22;
    fwsp.param[1] = orvek::IRQ_TYPE_LEVEL_LOW;
    orvek::irq_set_default_host(pic.domain);  // no node: the default domain serves
    unsigned virq = orvek::irq_create_fwspec_mapping(&fwsp);
    ASSERT_NE(virq, 0u);
    orvek::irq_data* d = orvek::irq_get_irq_data(virq);
    EXPECT_EQ(orvek::irqd_get_trigger_type(d), orvek::IRQ_TYPE_LEVEL_LOW);
    EXPECT_TRUE(d->common->state & orvek::IRQ_DATA_TRIGGER_SET);

    fwsp.param[1] = orvek::IRQ_TYPE_NONE;  // no type: the existing mapping
    EXPECT_EQ(orvek::irq_create_fwspec_mapping(&fwsp), virq);
    // The line already holds LEVEL_LOW. A different type gives 0 and a log message; the first
    // user's trigger is not changed under it.
    fwsp.param[1] = orvek::IRQ_TYPE_EDGE_RISING;
    EXPECT_EQ(orvek::irq_create_fwspec_mapping(&fwsp), 0u);
    EXPECT_NE(log.text().find("irq: type mismatch, failed to map hwirq-22 for "), std::string::npos) << log.text();

    fwsp.param_count = 1;  // too few cells for the two-cell translator
    fwsp.param[0] = 23;
    EXPECT_EQ(orvek::irq_create_fwspec_mapping(&fwsp), 0u);
    // The default is global, so it is cleared here and not left for later cases.
    orvek::irq_set_default_host(nullptr);
}

TEST_F(Domains, DeviceTreeSpecifierFindsTheDomainOfItsNode)
{
    orvek::device_node root = {.name = "", .node_name = ""};
    orvek::device_node soc = {.name = "soc", .node_name = "soc", .parent = &root};
    orvek::device_node pic_node = {.name = "pic", .node_name = "pic@40000", .parent = &soc};
    // These nodes are built by hand on the stack, so each is initialised before the domain code
    // uses its embedded fwnode.
    for (orvek::device_node* np : {&root, &soc, &pic_node})
        orvek::of_node_init(np);
    // The ops are those of the test controller, but pic.domain still points to the fixture's
    // domain, so pic.raise would not deliver to this one.
    orvek::irq_domain* dt = orvek::irq_domain_add_linear(&pic_node, 8, &irq_test::test_pic::ops, &pic);
    ASSERT_NE(dt, nullptr);
    EXPECT_STREQ(dt->name, ":soc:pic@40000");  // the node's path, "/" made ":"
    EXPECT_EQ(orvek::irq_find_host(&pic_node), dt);
    orvek::of_phandle_args args = {.node = &pic_node, .args_count = 2, .args = {5, orvek::IRQ_TYPE_EDGE_FALLING}};
    unsigned virq = orvek::irq_create_of_mapping(&args);
    ASSERT_NE(virq, 0u);
    EXPECT_EQ(orvek::irq_get_irq_data(virq)->domain, dt);
    EXPECT_EQ(orvek::irqd_get_trigger_type(orvek::irq_get_irq_data(virq)), orvek::IRQ_TYPE_EDGE_FALLING);

    // This node has no domain of its own, and no default host is set to stand in for it.
    orvek::device_node other = {.name = "other", .node_name = "other@0"};
    orvek::of_node_init(&other);
    args.node = &other;
    EXPECT_EQ(orvek::irq_create_of_mapping(&args), 0u);
    EXPECT_NE(log.text().find("irq: no irq domain found for other@0 !"), std::string::npos) << log.text();

    // The domain refers to a node on this stack, so mapping and domain must both go before the
    // case returns.
    orvek::irq_dispose_mapping(virq);
    orvek::irq_domain_remove(dt);
    EXPECT_EQ(orvek::irq_find_host(&pic_node), nullptr);
    EXPECT_FALSE(pic_node.fwnode.flags & orvek::FWNODE_INITIALIZED);
}

TEST_F(Domains, HwirqAtOrAboveTheMaximumIsRefused)
{
    // LINES is 32, or 0x20 in the message: one past 31, the last valid number.
    unsigned virq = orvek::irq_create_mapping(pic.domain, irq_test::test_pic::LINES);
    EXPECT_EQ(virq, 0u);
    EXPECT_NE(log.text().find("error: hwirq 0x20 is too large for "), std::string::npos) << log.text();
}

TEST_F(Domains, TreeDomainResolvesLargeNumbersThroughTheRadixTree)
{
    orvek::irq_domain* tree = orvek::irq_domain_create_tree(nullptr, &irq_test::test_pic::ops, &pic);
    ASSERT_NE(tree, nullptr);
    // The linear part has no entries, so each lookup in this domain goes to the radix tree.
    EXPECT_EQ(tree->revmap_size, 0u);
    unsigned virq = orvek::irq_create_mapping(tree, 100000);
    ASSERT_NE(virq, 0u);
    EXPECT_FALSE(orvek::radix_tree_empty(&tree->revmap_tree));
    unsigned found = 0;
    EXPECT_EQ(orvek::__irq_resolve_mapping(tree, 100000, &found), desc(virq));
    EXPECT_EQ(found, virq);
    // An unmapped neighbour resolves to null, and the caller may pass null when it does not want
    // the virq.
    EXPECT_EQ(orvek::__irq_resolve_mapping(tree, 100001, nullptr), nullptr);
    orvek::irq_dispose_mapping(virq);
    EXPECT_TRUE(orvek::radix_tree_empty(&tree->revmap_tree));
    orvek::irq_domain_remove(tree);
}

TEST_F(Domains, DisposingFreesTheVirqForReuse)
{
    unsigned virq = orvek::irq_create_mapping(pic.domain, 24);
    ASSERT_EQ(virq, 24u);
    orvek::irq_dispose_mapping(virq);
    EXPECT_EQ(orvek::irq_to_desc(virq), nullptr);
    EXPECT_EQ(orvek::irq_find_mapping(pic.domain, 24), 0u);
    EXPECT_EQ(pic.domain->mapcount, 0u);
    // The number can be used again at once; the case does not have to run the RCU callbacks that
    // free the old descriptor first.
    EXPECT_EQ(orvek::irq_create_mapping(pic.domain, 24), virq);
}

// An unmap hook that gives the line back as a driver does: its hardware
// number and chip reset.
void reset_on_unmap(orvek::irq_domain*, unsigned int virq)
{
    orvek::irq_domain_reset_irq_data(orvek::irq_get_irq_data(virq));
}

TEST_F(Domains, DisposingClearsTheEntryOfTheMappedNumberWhenUnmapResetsTheLine)
{
    static constexpr orvek::irq_domain_ops resetting = {
        .map = irq_test::test_pic::map, .unmap = reset_on_unmap, .xlate = orvek::irq_domain_xlate_twocell};
    orvek::irq_domain* tree = orvek::irq_domain_create_tree(nullptr, &resetting, &pic);
    ASSERT_NE(tree, nullptr);
    unsigned virq = orvek::irq_create_mapping(tree, 100000);
    ASSERT_NE(virq, 0u);
    // After the hook the line no longer carries 100000. Disposal therefore has to use the number
    // it noted before calling the hook; reading it back from the line would leave the entry for
    // 100000 in the tree.
    orvek::irq_dispose_mapping(virq);
    EXPECT_TRUE(orvek::radix_tree_empty(&tree->revmap_tree));
    EXPECT_EQ(tree->mapcount, 0u);
    orvek::irq_domain_remove(tree);
}

TEST_F(Domains, RemovingTheDefaultDomainClearsTheDefault)
{
    orvek::irq_domain* d = orvek::irq_domain_create_linear(nullptr, 4, &orvek::irq_domain_simple_ops, nullptr);
    ASSERT_NE(d, nullptr);
    orvek::irq_set_default_host(d);
    EXPECT_EQ(orvek::irq_get_default_host(), d);
    orvek::irq_domain_remove(d);
    EXPECT_EQ(orvek::irq_get_default_host(), nullptr);
    // A null domain stands for the default one, and with none set the lookup finds nothing.
    EXPECT_EQ(orvek::__irq_resolve_mapping(nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(orvek::irq_create_mapping(nullptr, 1), 0u);
    EXPECT_NE(log.text().find("irq_create_mapping_affinity(, 1) called with NULL domain"), std::string::npos);
}

TEST_F(Domains, NamesComeFromTheControllerNode)
{
    // Each row gives the kind of node, its id and the expected name; the id shows up only in the
    // NAMED_ID form.
    struct named_case {
        unsigned type;
        int id;
        const char* want;
    } const cases[] = {
        {orvek::IRQCHIP_FWNODE_NAMED, 0, "testpic"},
        {orvek::IRQCHIP_FWNODE_NAMED_ID, 3, "testpic-3"},
    };
    for (const auto& c : cases) {
        orvek::fwnode_handle* fw = orvek::__irq_domain_alloc_fwnode(c.type, c.id, "testpic", nullptr);
        ASSERT_NE(fw, nullptr);
        orvek::irq_domain* d = orvek::irq_domain_create_linear(fw, 1, &orvek::irq_domain_simple_ops, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, c.want);
        char printed[32];
        orvek::snprintf(printed, sizeof printed, "%pfw", fw);  // the node prints as its own name
        EXPECT_STREQ(printed, c.want);
        // The name was built for this domain, and the flag records that the domain must free it.
        EXPECT_TRUE(d->flags & orvek::DOMAIN_NAME_OWNED);
        EXPECT_EQ(orvek::irq_find_matching_fwnode(fw, orvek::DOMAIN_BUS_ANY), d);
        // A new bus token renames the domain by appending the token's number, so "testpic-3"
        // becomes "testpic-3-1". The lookup by that token then finds the same domain.
        orvek::irq_domain_update_bus_token(d, orvek::DOMAIN_BUS_WIRED);
        EXPECT_EQ(std::string(d->name), std::string(c.want) + "-1");
        EXPECT_EQ(orvek::irq_find_matching_fwnode(fw, orvek::DOMAIN_BUS_WIRED), d);
        // The domain refers to the node, so the domain goes first and the node after it.
        orvek::irq_domain_remove(d);
        orvek::irq_domain_free_fwnode(fw);
    }
    // Without a node: "unknown-N", numbered on.
    EXPECT_EQ(std::strncmp(pic.domain->name, "unknown-", 8), 0) << pic.domain->name;
}

TEST_F(Domains, SoftwareNodeNamesTheDomainAndStaysHeldUntilRemoval)
{
    static const orvek::software_node node = {.name = "gpio-expander"};
    // Being static, the initialisation runs once per process, even if the case is repeated.
    static const bool nodes_ready = orvek::software_node_init() == 0;  // this program runs no initcalls
    ASSERT_TRUE(nodes_ready);
    ASSERT_EQ(orvek::software_node_register(&node), 0);
    orvek::fwnode_handle* fw = orvek::software_node_fwnode(&node);
    orvek::irq_domain* d = orvek::irq_domain_create_linear(fw, 4, &orvek::irq_domain_simple_ops, nullptr);
    ASSERT_NE(d, nullptr);
    char printed[64];
    orvek::snprintf(printed, sizeof printed, "%pfw", fw);
    // A domain name has ":" where the node's path has "/", so the expected text gets the same
    // change.
    for (char* c = printed; *c; ++c)
        if (*c == '/')
            *c = ':';
    EXPECT_STREQ(d->name, printed);
    EXPECT_TRUE(d->flags & orvek::DOMAIN_NAME_OWNED);
    orvek::irq_domain_remove(d);
    // The domain dropped only the reference it took: the node is still
    // registered until its owner lets it go.
    EXPECT_EQ(orvek::software_node_fwnode(&node), fw);
    // This drops the owner's registration, after which the lookup no longer finds the node.
    orvek::software_node_unregister(&node);
    EXPECT_EQ(orvek::software_node_fwnode(&node), nullptr);
}

TEST(Translators, CellsGiveNumberAndType)
{
    struct xlate_case {
        int (*xlate)(orvek::irq_domain*, orvek::device_node*, const orvek::u32*, unsigned, unsigned long*,
                     unsigned*);
        // How many cells the translator is told about; intspec itself holds two in each row, so a
        // count of 1 or 0 tests the length check.
        unsigned cells;
        int ret;
        unsigned type;
    } const cases[] = {
        {orvek::irq_domain_xlate_onecell, 1, 0, 0},     {orvek::irq_domain_xlate_onecell, 0, -EINVAL, 0},
        {orvek::irq_domain_xlate_twocell, 2, 0, 0x8},   {orvek::irq_domain_xlate_twocell, 1, -EINVAL, 0},
        {orvek::irq_domain_xlate_onetwocell, 1, 0, 0},  {orvek::irq_domain_xlate_onetwocell, 2, 0, 0x8},
    };
    // For the two-cell forms 0x18 masked with 0xf gives 0x8, the type expected in the table.
    const orvek::u32 intspec[2] = {7, 0x18};  // type cell with a bit outside the sense mask
    for (const auto& c : cases) {
        unsigned long hw = 0;
        // None of the rows expects 99, so a translator that succeeds without writing the type is
        // noticed.
        unsigned type = 99;
        EXPECT_EQ(c.xlate(nullptr, nullptr, intspec, c.cells, &hw, &type), c.ret);
        // The outputs are compared only on success; after -EINVAL their contents are not part of
        // the check.
        if (c.ret == 0) {
            EXPECT_EQ(hw, 7u);
            EXPECT_EQ(type, c.type);
        }
    }
}

}  // namespace
