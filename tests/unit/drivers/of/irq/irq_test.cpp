// Device-tree interrupts over trees compiled by dtc: interrupt parents,
// masked PCI interrupt maps, deferred mappings, controller start-up order,
// and malformed trees that must fail fast.
#include <gtest/gtest.h>

#include <unistd.h>

#include <orvek/errno.h>
#include <orvek/ioport.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_irq.h>
#include <orvek/platform_device.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drivers/of/node_path.h"
#include "kernel/irq/irq_support.h"
#include "lib/test_support.h"

namespace {

void load_tree(const char* path, std::vector<char>& blob)
{
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
    orvek::unflatten_device_tree();
    ASSERT_NE(nullptr, orvek::of_root);
}

orvek::device_node* node(const char* path)
{
    orvek::device_node* np = orvek::of_find_node_by_path(path);
    EXPECT_NE(nullptr, np) << path;
    return np;
}

// A parsed interrupt as text: the controller's path and the cells.
std::string parsed(const orvek::of_phandle_args& a)
{
    std::string s = a.node ? oftest::node_path(a.node) : "(none)";
    for (int i = 0; i < a.args_count; ++i)
        s += " " + std::to_string(a.args[i]);
    return s;
}

class OfIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        irq_test::boot_irq_core();
        load_tree(ORVEK_OF_IRQ_DTB, blob);
    }
    void TearDown() override
    {
        if (domain) {
            for (unsigned h = 0; h < 64; ++h) {
                if (unsigned virq = orvek::irq_find_mapping(domain, h))
                    orvek::irq_dispose_mapping(virq);
            }
            orvek::irq_domain_remove(domain);
        }
    }
    // Gives the MPIC node its interrupt domain, as its driver would.
    void probe_mpic()
    {
        irq_test::test_pic::self = &pic;
        domain = orvek::irq_domain_add_linear(node("/pic@40000"), 64, &irq_test::test_pic::ops, &pic);
        ASSERT_NE(nullptr, domain);
    }

    std::vector<char> blob;
    irq_test::test_pic pic;
    orvek::irq_domain* domain = nullptr;
    libtest::log_capture log;
};

TEST_F(OfIrq, ParsesSpecifiersThroughParentsAndMaps)
{
    struct {
        const char* path;
        int index;
        const char* expect;
    } cases[] = {
        {"/soc/uart@4500", 0, "/pic@40000 42 2"},       // the root's interrupt parent
        {"/soc/four@5000", 1, "/pic@40000 3 4"},        // two cells per interrupt
        {"/soc/both@6000", 0, "/pic@50000 7"},          // "interrupts-extended" wins
        {"/soc/both@6000", 1, "/pic@40000 8 1"},
        {"/pci@e0008000/slot@11", 0, "/pic@40000 3 1"},  // pin B of slot 0x11
        {"/pci@e0008000/slot@11,3", 0, "/pic@40000 2 1"},  // function bits masked off
        {"/pci@e0008000/slot@12", 0, "/pic@40000 4 1"},
        {"/via-nexus", 0, "/pic@40000 11 2"},            // a controller with a map is walked through it
        {"/via-abuser", 0, "/abuser 0"},                 // unless its own driver reads the map
    };
    for (const auto& c : cases) {
        orvek::of_phandle_args args = {};
        ASSERT_EQ(0, orvek::of_irq_parse_one(node(c.path), c.index, &args)) << c.path;
        EXPECT_EQ(c.expect, parsed(args)) << c.path << " " << c.index;
    }
}

TEST_F(OfIrq, ParseErrors)
{
    struct {
        const char* path;
        int index;
        int err;
    } cases[] = {
        {"/soc/four@5000", 2, -EOVERFLOW},        // the property is too short
        {"/pci@e0008000/slot@13", 0, -EINVAL},    // the only entry names a disabled parent
        {"/pci@e0008000/slot@14", 0, -EINVAL},    // no entry for the slot
        {"/soc/uart@4500", -1, -EINVAL},
    };
    for (const auto& c : cases) {
        orvek::of_phandle_args args = {};
        EXPECT_EQ(c.err, orvek::of_irq_parse_one(node(c.path), c.index, &args)) << c.path;
    }
    EXPECT_EQ(0u, orvek::irq_of_parse_and_map(node("/pci@e0008000/slot@13"), 0));
}

TEST_F(OfIrq, FindsTheInterruptParent)
{
    EXPECT_EQ(node("/pic@40000"), orvek::of_irq_find_parent(node("/soc/uart@4500")));
    EXPECT_EQ(node("/pci@e0008000"), orvek::of_irq_find_parent(node("/pci@e0008000/slot@11")));
    // A node's own "#interrupt-cells" does not make it its own parent.
    EXPECT_EQ(node("/pic@40000"), orvek::of_irq_find_parent(node("/pci@e0008000")));
    EXPECT_EQ(nullptr, orvek::of_irq_find_parent(nullptr));
}

TEST_F(OfIrq, WithoutADomainTheLookupIsDeferred)
{
    EXPECT_EQ(-orvek::EPROBE_DEFER, orvek::of_irq_get(node("/soc/uart@4500"), 0));
    EXPECT_EQ(0u, orvek::irq_of_parse_and_map(node("/soc/uart@4500"), 0));
    // A parse error comes first.
    EXPECT_EQ(-EOVERFLOW, orvek::of_irq_get(node("/soc/four@5000"), 2));

    probe_mpic();
    int virq = orvek::of_irq_get(node("/soc/uart@4500"), 0);
    ASSERT_GT(virq, 0);
    EXPECT_EQ(unsigned(virq), orvek::irq_find_mapping(domain, 42));
    EXPECT_EQ(unsigned(virq), orvek::irq_of_parse_and_map(node("/soc/uart@4500"), 0));
}

TEST_F(OfIrq, ResourcesAreNamedFromInterruptNames)
{
    probe_mpic();
    orvek::resource r[3] = {};
    auto* four = node("/soc/four@5000");
    int virq = orvek::of_irq_to_resource(four, 1, &r[0]);
    ASSERT_GT(virq, 0);
    EXPECT_EQ(unsigned(virq), r[0].start);
    EXPECT_EQ(r[0].start, r[0].end);
    EXPECT_STREQ("tx", r[0].name);
    EXPECT_EQ(orvek::IORESOURCE_IRQ | 4, r[0].flags);  // level high
    EXPECT_EQ(orvek::of_irq_get_byname(four, "tx"), virq);
    EXPECT_EQ(-ENODATA, orvek::of_irq_get_byname(four, "err"));
    EXPECT_EQ(-EINVAL, orvek::of_irq_get_byname(four, nullptr));

    orvek::of_irq_to_resource(node("/soc/uart@4500"), 0, &r[0]);
    EXPECT_STREQ("uart@4500", r[0].name);
    EXPECT_EQ(orvek::IORESOURCE_IRQ | 2, r[0].flags);  // falling edge

    EXPECT_EQ(2, orvek::of_irq_to_resource_table(four, r, 3));
}

// Start-up order of the controllers of the fixture.
std::string started;
int record_start(orvek::device_node* np, orvek::device_node* parent)
{
    started += std::string(np->name) + "<" + (parent ? parent->name : "root") + ">;";
    EXPECT_TRUE(orvek::test_bit(orvek::OF_NODE_POPULATED, &np->flags));
    return 0;
}
int fail_start(orvek::device_node*, orvek::device_node*) { return -EIO; }

TEST_F(OfIrq, ControllersStartAfterTheirParents)
{
    started.clear();
    const orvek::of_device_id table[] = {
        {.name = "", .type = "", .compatible = "orvek,test-intc", .data = reinterpret_cast<const void*>(record_start)},
        {},
    };
    orvek::of_irq_init(table);
    EXPECT_EQ("intc-x<root>;intc-y<intc-x>;intc-z<intc-y>;", started);
    EXPECT_EQ(std::string::npos, log.text().find("children remain")) << log.text();
}

TEST_F(OfIrq, AFailedControllerLeavesItsChildrenPending)
{
    started.clear();
    const orvek::of_device_id table[] = {
        {.name = "intc-y", .type = "", .compatible = "orvek,test-intc", .data = reinterpret_cast<const void*>(fail_start)},
        {.name = "", .type = "", .compatible = "orvek,test-intc", .data = reinterpret_cast<const void*>(record_start)},
        {},
    };
    orvek::of_irq_init(table);
    EXPECT_EQ("intc-x<root>;", started);
    EXPECT_NE(std::string::npos, log.text().find("OF: of_irq_init: Failed to init /intc-y (")) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("OF: of_irq_init: children remain, but no parents")) << log.text();
    EXPECT_FALSE(orvek::test_bit(orvek::OF_NODE_POPULATED, &node("/intc-y")->flags));
}

TEST_F(OfIrq, AControllerWhoseParentNeverStartsStaysPending)
{
    started.clear();
    const orvek::of_device_id table[] = {
        {.name = "", .type = "", .compatible = "orvek,orphan-intc", .data = reinterpret_cast<const void*>(record_start)},
        {.name = "", .type = "", .compatible = "orvek,nodata-intc", .data = nullptr},
        {},
    };
    orvek::of_irq_init(table);
    EXPECT_EQ("", started);
    EXPECT_NE(std::string::npos, log.text().find("of_irq_init: no init function for orvek,nodata-intc")) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("children remain, but no parents")) << log.text();
}

// A controller driver's probe starts its controller from the match data,
// once the controller's interrupt parent has a domain; a root controller
// (its own parent) has none to wait for.
std::string probed;
int probe_start(orvek::device_node* np, orvek::device_node* parent)
{
    probed += std::string(np->name) + "<" + (parent ? parent->name : "root") + ">;";
    return 3;
}

TEST_F(OfIrq, ControllerProbeWaitsForItsParentsDomain)
{
    probed.clear();
    orvek::of_device_id with_init[2] = {};
    std::strcpy(with_init[0].compatible, "orvek,test-intc");
    with_init[0].data = reinterpret_cast<const void*>(probe_start);
    orvek::of_device_id without_init[2] = {};
    std::strcpy(without_init[0].compatible, "orvek,test-intc");
    orvek::device_driver drv = {};
    orvek::platform_device pdev = {};
    pdev.dev.driver = &drv;

    pdev.dev.of_node = node("/intc-z");
    drv.of_match_table = without_init;
    EXPECT_EQ(orvek::platform_irqchip_probe(&pdev), -EINVAL);
    drv.of_match_table = with_init;
    EXPECT_EQ(orvek::platform_irqchip_probe(&pdev), -orvek::EPROBE_DEFER) << "intc-y has no domain yet";
    EXPECT_EQ("", probed);
    orvek::irq_domain* parent = orvek::irq_domain_add_linear(node("/intc-y"), 8, &irq_test::test_pic::ops, &pic);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(orvek::platform_irqchip_probe(&pdev), 3) << "the init function's result";
    orvek::irq_domain_remove(parent);

    pdev.dev.of_node = node("/intc-x");
    EXPECT_EQ(orvek::platform_irqchip_probe(&pdev), 3);
    EXPECT_EQ("intc-z<intc-y>;intc-x<root>;", probed);
}

// Every walk of the malformed tree must end; a hang trips the alarm, whose
// default action ends the test process.
class OfIrqMalformed : public ::testing::Test {
protected:
    void SetUp() override
    {
        load_tree(ORVEK_OF_IRQ_MALFORMED_DTB, blob);
        alarm(20);
    }
    void TearDown() override { alarm(0); }

    std::vector<char> blob;
    libtest::log_capture log;
};

TEST_F(OfIrqMalformed, CyclesAndHugeCountsFailFast)
{
    struct {
        const char* path;
        int index;
        int err;
    } cases[] = {
        {"/cycdev", 0, -EINVAL},       // interrupt parents in a circle
        {"/mapdev", 0, -EINVAL},       // interrupt maps pointing at each other
        {"/hugedev", 0, -EINVAL},      // a cell count no specifier can hold
        {"/hugeaddrdev", 0, -EFAULT},  // address and interrupt cells that wrap when added
        {"/hugeindex", 0x40000000, -EOVERFLOW},
        {"/badmapdev", 0, -EINVAL},    // a map entry's parent with absurd cells
    };
    for (const auto& c : cases) {
        orvek::of_phandle_args args = {};
        EXPECT_EQ(c.err, orvek::of_irq_parse_one(node(c.path), c.index, &args)) << c.path;
    }
    EXPECT_EQ(nullptr, orvek::of_irq_find_parent(node("/cyca")));
}

}  // namespace
