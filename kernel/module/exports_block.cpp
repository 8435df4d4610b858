// The exports of the block layer, the MTD core and its chip drivers, and raw
// NAND.
//
// Like the rest of the table (exports.cpp) the entries are placed by the
// link; unlike it, nothing refers to this file, so that a host program that
// takes from the kernel library only what it calls does not link every
// exporter. The board and the host programs that hold the whole library
// have them all.
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/export.h>
#include <orvek/fsl_ifc.h>
#include <orvek/mtd/blktrans.h>
#include <orvek/mtd/cfi.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/rawnand.h>

namespace orvek {

// MTD core, NOR flash, SPI-NOR and SPI.
EXPORT_SYMBOL(add_mtd_blktrans_dev);
EXPORT_SYMBOL(cfi_build_cmd);
EXPORT_SYMBOL(cfi_build_cmd_addr);
EXPORT_SYMBOL(cfi_fixup);
EXPORT_SYMBOL(cfi_merge_status);
EXPORT_SYMBOL(cfi_qry_mode_off);
EXPORT_SYMBOL(cfi_qry_mode_on);
EXPORT_SYMBOL(cfi_qry_present);
EXPORT_SYMBOL(cfi_read_pri);
EXPORT_SYMBOL(cfi_send_gen_cmd);
EXPORT_SYMBOL(cfi_udelay);
EXPORT_SYMBOL(cfi_varsize_frob);
EXPORT_SYMBOL(del_mtd_blktrans_dev);
EXPORT_SYMBOL(deregister_mtd_blktrans);
EXPORT_SYMBOL(do_map_probe);
EXPORT_SYMBOL(map_destroy);
EXPORT_SYMBOL(mtd_blktrans_cease_background);
EXPORT_SYMBOL(mtd_do_chip_probe);
EXPORT_SYMBOL(register_mtd_blktrans);
EXPORT_SYMBOL(register_mtd_chip_driver);
EXPORT_SYMBOL(simple_map_init);
EXPORT_SYMBOL(unregister_mtd_chip_driver);

// Raw NAND flash.
EXPORT_SYMBOL(convert_ifc_address);
EXPORT_SYMBOL(fsl_ifc_ctrl_dev);
EXPORT_SYMBOL(fsl_ifc_find);
EXPORT_SYMBOL(nand_get_set_features_notsupp);
EXPORT_SYMBOL(nand_op_parser_exec_op);
EXPORT_SYMBOL(nand_subop_get_addr_start_off);
EXPORT_SYMBOL(nand_subop_get_data_len);
EXPORT_SYMBOL(nand_subop_get_data_start_off);
EXPORT_SYMBOL(nand_subop_get_num_addr_cyc);

}  // namespace orvek
