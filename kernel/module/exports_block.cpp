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

// Block layer.
EXPORT_SYMBOL(bd_link_disk_holder);
EXPORT_SYMBOL(bd_prepare_to_claim);
EXPORT_SYMBOL(bd_unlink_disk_holder);
EXPORT_SYMBOL(bdev_disk_changed);
EXPORT_SYMBOL(bio_split_to_limits);
EXPORT_SYMBOL(__blk_alloc_disk);
EXPORT_SYMBOL(blk_dump_rq_flags);
EXPORT_SYMBOL(blk_mark_disk_dead);
EXPORT_SYMBOL(blk_mq_alloc_request_hctx);
EXPORT_SYMBOL(blk_mq_alloc_tag_set);
EXPORT_SYMBOL(blk_mq_complete_request);
EXPORT_SYMBOL(blk_mq_complete_request_remote);
EXPORT_SYMBOL(blk_mq_delay_kick_requeue_list);
EXPORT_SYMBOL(blk_mq_delay_run_hw_queue);
EXPORT_SYMBOL(blk_mq_delay_run_hw_queues);
EXPORT_SYMBOL(blk_mq_end_request);
EXPORT_SYMBOL(__blk_mq_end_request);
EXPORT_SYMBOL(blk_mq_end_request_batch);
EXPORT_SYMBOL(blk_mq_flush_busy_ctxs);
EXPORT_SYMBOL(blk_mq_free_request);
EXPORT_SYMBOL(blk_mq_freeze_queue);
EXPORT_SYMBOL(blk_mq_kick_requeue_list);
EXPORT_SYMBOL(blk_mq_map_queues);
EXPORT_SYMBOL(blk_mq_pci_map_queues);
EXPORT_SYMBOL(blk_mq_queue_inflight);
EXPORT_SYMBOL(blk_mq_quiesce_queue);
EXPORT_SYMBOL(blk_mq_quiesce_tagset);
EXPORT_SYMBOL(blk_mq_requeue_request);
EXPORT_SYMBOL(blk_mq_run_hw_queue);
EXPORT_SYMBOL(blk_mq_run_hw_queues);
EXPORT_SYMBOL(blk_mq_sched_mark_restart_hctx);
EXPORT_SYMBOL(blk_mq_start_hw_queue);
EXPORT_SYMBOL(blk_mq_start_hw_queues);
EXPORT_SYMBOL(blk_mq_start_request);
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queue);
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);
EXPORT_SYMBOL(blk_mq_stop_hw_queue);
EXPORT_SYMBOL(blk_mq_stop_hw_queues);
EXPORT_SYMBOL(blk_mq_tagset_busy_iter);
EXPORT_SYMBOL(blk_mq_tagset_wait_completed_request);
EXPORT_SYMBOL(blk_mq_unfreeze_queue);
EXPORT_SYMBOL(blk_mq_unique_tag);
EXPORT_SYMBOL(blk_mq_unquiesce_queue);
EXPORT_SYMBOL(blk_mq_unquiesce_tagset);
EXPORT_SYMBOL(blk_mq_update_nr_hw_queues);
EXPORT_SYMBOL(blk_rq_poll);
EXPORT_SYMBOL(blk_update_request);
EXPORT_SYMBOL(fs_bio_set);
EXPORT_SYMBOL(invalidate_disk);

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
