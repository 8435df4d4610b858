// The flash controller core against the IFC register model: versions 1.0,
// 1.1 and 2.0 with their bank counts and runtime blocks, the error set-up
// and the error interrupt, NAND events captured by the NAND interrupt or by
// the common one, the bank lookup over chip-select properties as a boot
// loader sets them, and the child devices. The model's lines reach the
// driver through the board's MPIC model behind a minimal chip.
#include <orvek/fsl_ifc.h>
#include <orvek/host/ifc_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

#include "nand_support.h"
#include "support/board_mpic.h"

namespace {

using namespace orvek;
using namespace nandtest;

class Ifc : public ::testing::Test {
public:
    using mpic = test_support::board_mpic;
    static void SetUpTestSuite() { ASSERT_TRUE(mpic::start({60, 61, 62, 63, 64})); }
    static void TearDownTestSuite() { mpic::stop({60, 61, 62, 63, 64}); }

    // One controller on the model, probed from its node.
    struct bound {
        host_ifc model{};
        platform_device* pdev = nullptr;
        std::string log;
        fsl_ifc_ctrl* ctrl() { return static_cast<fsl_ifc_ctrl*>(platform_get_drvdata(pdev)); }
        ~bound()
        {
            if (pdev)
                of_platform_device_destroy(&pdev->dev, nullptr);
            host_ifc_release(&model);
        }
    };

    static std::unique_ptr<bound> bind(const char* path, phys_addr_t base, u32 revision, unsigned source,
                                       unsigned nand_source)
    {
        auto b = std::make_unique<bound>();
        EXPECT_EQ(host_ifc_init(&b->model, base, revision, host_board_mpic(), source, nand_source), 0);
        console_capture cap;
        device_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        b->pdev = of_platform_device_create(np, nullptr, nullptr);
        EXPECT_NE(b->pdev, nullptr) << path;
        b->log = log_text;
        return b;
    }
};

TEST_F(Ifc, VersionsBanksAndRuntimeBlock)
{
    struct {
        const char* path;
        phys_addr_t base;
        u32 revision;
        unsigned source, nand_source;
        const char* msg;
        int banks;
        u32 runtime;
    } cases[] = {
        {"/ifc-tests/ifc@e8000000", 0xe8000000, 0x01000000, 60, 0, "IFC version 1.0, 4 banks", 4, 0x1000},
        // Bits outside 27..24 and 19..16 change nothing.
        {"/ifc-tests/ifc@e8100000", 0xe8100000, 0xf1f1ffff, 61, 62, "IFC version 1.1, 8 banks", 8, 0x1000},
        {"/ifc-tests/ifc@e8200000", 0xe8200000, 0x02000000, 63, 64, "IFC version 2.0, 8 banks", 8, 0x10000},
    };
    for (const auto& c : cases) {
        auto b = bind(c.path, c.base, c.revision, c.source, c.nand_source);
        fsl_ifc_ctrl* ctrl = b->ctrl();
        ASSERT_NE(ctrl, nullptr) << c.path << "\n" << b->log;
        EXPECT_NE(b->log.find("Freescale Integrated Flash Controller"), std::string::npos) << b->log;
        EXPECT_NE(b->log.find(c.msg), std::string::npos) << b->log;
        EXPECT_EQ(ctrl->bank_count, c.banks);
        EXPECT_EQ(static_cast<u8*>(ctrl->runtime_regs) - static_cast<u8*>(ctrl->global_regs), ptrdiff_t(c.runtime));
        EXPECT_EQ(fsl_ifc_ctrl_dev, ctrl);
        EXPECT_EQ(ctrl->nand_irq != 0, c.nand_source != 0);
        EXPECT_EQ(b->model.evter_en, 0x80000000u);
        EXPECT_EQ(b->model.evter_intr_en, 0x80000000u);
        EXPECT_EQ(b->model.erattr0, 0u);
        EXPECT_EQ(b->model.eraddr, 0u);
    }
}

TEST_F(Ifc, ErrorInterruptReportsTheTransaction)
{
    auto b = bind("/ifc-tests/ifc@e8100000", 0xe8100000, 0x01010000, 61, 62);
    ASSERT_NE(b->ctrl(), nullptr) << b->log;
    console_capture cap;
    host_ifc_decode_error(&b->model, true, 0xfb001234, 0x12, 0x34);
    EXPECT_TRUE(cap.has("transaction sent to IFC is not mapped to any memory bank 0x80000000")) << log_text;
    EXPECT_TRUE(cap.has("Read transaction error CM_ERATTR0 0x81203400"));
    EXPECT_TRUE(cap.has("AXI ID of the error transaction 0x00000012"));
    EXPECT_TRUE(cap.has("SRC ID of the error transaction 0x00000034"));
    EXPECT_TRUE(cap.has("Transaction Address corresponding to error ERADDR 0xFB001234"));
    EXPECT_EQ(b->model.evter_stat, 0u);
    log_text.clear();
    host_ifc_decode_error(&b->model, false, 0x10, 0, 0);
    EXPECT_TRUE(cap.has("Write transaction error CM_ERATTR0 0x00000000"));
}

TEST_F(Ifc, NandEventsOnEitherInterrupt)
{
    struct {
        const char* path;
        phys_addr_t base;
        unsigned source, nand_source;
    } cases[] = {
        {"/ifc-tests/ifc@e8100000", 0xe8100000, 61, 62},
        // A single interrupt: the common handler captures NAND events.
        {"/ifc-tests/ifc@e8000000", 0xe8000000, 60, 0},
    };
    for (const auto& c : cases) {
        auto b = bind(c.path, c.base, 0x01010000, c.source, c.nand_source);
        fsl_ifc_ctrl* ctrl = b->ctrl();
        ASSERT_NE(ctrl, nullptr) << b->log;
        ctrl->nand_stat = 0;
        host_ifc_nand_event(&b->model, 0x80000000);
        EXPECT_EQ(ctrl->nand_stat, 0x80000000u) << c.path;
        EXPECT_EQ(b->model.nand_evter_stat, 0u) << c.path;
        // Nothing pending: nothing captured.
        ctrl->nand_stat = 0;
        EXPECT_EQ(check_nand_stat(ctrl), 0u);
        EXPECT_EQ(ctrl->nand_stat, 0u);
    }
}

TEST_F(Ifc, BankLookupAndChildren)
{
    auto b = bind("/ifc-tests/ifc@e8000000", 0xe8000000, 0x01000000, 60, 0);
    ASSERT_NE(b->ctrl(), nullptr) << b->log;
    // As a boot loader leaves them: bank 0 NOR at 0xee000000, bank 1 NAND
    // at 0xff800000, bank 2 at 0xfc000000 not valid, bank 5 beyond the
    // four banks of version 1.0.
    b->model.cspr[0] = 0xee000101;
    b->model.cspr[1] = 0xff800083;
    b->model.cspr[2] = 0xfc000100;
    b->model.cspr[5] = 0xfd000001;
    EXPECT_EQ(fsl_ifc_find(0xff80abcd), 1);
    EXPECT_EQ(fsl_ifc_find(0xee000000), 0);
    EXPECT_EQ(fsl_ifc_find(0xfc000000), -ENOENT);
    EXPECT_EQ(fsl_ifc_find(0xfd000000), -ENOENT);
    EXPECT_EQ(convert_ifc_address(0xff80abcd), 0xff800000u);
    // The NAND child is a device of its own.
    device_node* child = of_find_node_by_path("/ifc-tests/ifc@e8000000/nand@1,0");
    ASSERT_NE(child, nullptr);
    platform_device* pd = of_find_device_by_node(child);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->dev.parent, &b->pdev->dev);
    put_device(&pd->dev);
    // A device behind a bus child is made too.
    device_node* cpld = of_find_node_by_path("/ifc-tests/ifc@e8000000/bus/cpld");
    ASSERT_NE(cpld, nullptr);
    pd = of_find_device_by_node(cpld);
    ASSERT_NE(pd, nullptr);
    put_device(&pd->dev);
    // Once the controller is gone, nothing finds its record.
    b.reset();
    EXPECT_EQ(fsl_ifc_find(0xff80abcd), -ENODEV);
}

}  // namespace
