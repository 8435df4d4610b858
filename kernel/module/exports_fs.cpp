// The exports of the page cache, writeback, reclaim and tmpfs, the VFS, pipes,
// splice, polling, notification and file locks, and the pseudo file systems.
//
// Like the rest of the table (exports.cpp) the entries are placed by the
// link; unlike it, nothing refers to this file, so that a host program that
// takes from the kernel library only what it calls does not link every
// exporter. The board and the host programs that hold the whole library
// have them all.
#include <orvek/backing-dev.h>
#include <orvek/buffer_head.h>
#include <orvek/cdev.h>
#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/debugfs.h>
#include <orvek/devpts_fs.h>
#include <orvek/direct-io.h>
#include <orvek/eventfd.h>
#include <orvek/export.h>
#include <orvek/fadvise.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_iomap.h>
#include <orvek/fs_parser.h>
#include <orvek/fs_struct.h>
#include <orvek/kernfs.h>
#include <orvek/libfs.h>
#include <orvek/list_lru.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mnt_namespace.h>
#include <orvek/mount.h>
#include <orvek/mpage.h>
#include <orvek/namei.h>
#include <orvek/ns_common.h>
#include <orvek/oom.h>
#include <orvek/pagemap.h>
#include <orvek/pagevec.h>
#include <orvek/path.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/poll.h>
#include <orvek/posix_acl.h>
#include <orvek/ramfs.h>
#include <orvek/reclaim.h>
#include <orvek/shmem_fs.h>
#include <orvek/shrinker.h>
#include <orvek/splice.h>
#include <orvek/statfs.h>
#include <orvek/swap.h>
#include <orvek/sysfs.h>
#include <orvek/writeback.h>
#include <orvek/xattr.h>

namespace orvek {

// Page cache, writeback, reclaim and tmpfs.
EXPORT_SYMBOL(balance_dirty_pages_ratelimited);
// The flags form can be asked not to sleep, and then returns an error where the plain form would
// wait for writeback. A caller that passes such a flag has to check the result and retry from a
// place that may block.
EXPORT_SYMBOL(balance_dirty_pages_ratelimited_flags);
// Allocation gives the first reference. The usual order is bdi_alloc, bdi_register, bdi_unregister
// and then bdi_put, and the object stays valid until the last reference is put.
EXPORT_SYMBOL(bdi_alloc);
EXPORT_SYMBOL(bdi_dev_name);
EXPORT_SYMBOL(bdi_put);
EXPORT_SYMBOL(bdi_register);
EXPORT_SYMBOL(bdi_set_max_ratio);
EXPORT_SYMBOL(bdi_unregister);
EXPORT_SYMBOL(check_move_unevictable_folios);
// A tunable variable, counted in hundredths of a second: 500 stands for five seconds. Readers must
// convert before they use it as a timeout.
EXPORT_SYMBOL(dirty_writeback_interval);
// Errors are tracked per open file here, so each open file that syncs sees a writeback error once.
// filemap_check_errors instead clears flags kept on the mapping, and the keep_errors waits leave
// those flags for a later caller to find.
EXPORT_SYMBOL(file_check_and_advance_wb_err);
EXPORT_SYMBOL(file_fdatawait_range);
EXPORT_SYMBOL(file_ra_state_init);
EXPORT_SYMBOL(file_write_and_wait_range);
EXPORT_SYMBOL(filemap_check_errors);
EXPORT_SYMBOL(filemap_dirty_folio);
EXPORT_SYMBOL(filemap_fault);
EXPORT_SYMBOL(filemap_fdatawait_keep_errors);
EXPORT_SYMBOL(filemap_fdatawait_range);
EXPORT_SYMBOL(filemap_fdatawait_range_keep_errors);
EXPORT_SYMBOL(filemap_fdatawrite);
EXPORT_SYMBOL(filemap_fdatawrite_range);
EXPORT_SYMBOL(filemap_fdatawrite_wbc);
EXPORT_SYMBOL(filemap_flush);
// Two mappings are locked in an order set by their addresses, so two tasks that name the same pair
// the other way round cannot deadlock. Unlock with the same pair through the entry below.
EXPORT_SYMBOL(filemap_invalidate_lock_two);
EXPORT_SYMBOL(filemap_invalidate_unlock_two);
EXPORT_SYMBOL(filemap_map_pages);
EXPORT_SYMBOL(filemap_page_mkwrite);
EXPORT_SYMBOL(filemap_range_has_page);
EXPORT_SYMBOL(filemap_range_has_writeback);
EXPORT_SYMBOL(filemap_read);
EXPORT_SYMBOL(__filemap_set_wb_err);
EXPORT_SYMBOL(filemap_splice_read);
EXPORT_SYMBOL(filemap_write_and_wait_range);
EXPORT_SYMBOL(folio_add_lru);
EXPORT_SYMBOL(folio_add_wait_queue);
EXPORT_SYMBOL(__folio_batch_release);
EXPORT_SYMBOL(__folio_cancel_dirty);
// Writing a folio back runs in a fixed order: clear the dirty mark with the folio locked, start
// writeback, unlock, and end writeback when the I/O is done. If the folio cannot be written after
// all, folio_redirty_for_writepage puts the mark back, without which the data would be lost.
EXPORT_SYMBOL(folio_clear_dirty_for_io);
EXPORT_SYMBOL(folio_end_private_2);
EXPORT_SYMBOL(folio_end_writeback);
EXPORT_SYMBOL(folio_invalidate);
EXPORT_SYMBOL(__folio_lock);
EXPORT_SYMBOL(__folio_lock_killable);
EXPORT_SYMBOL(folio_mark_accessed);
EXPORT_SYMBOL(folio_mark_dirty);
EXPORT_SYMBOL(__folio_put);
EXPORT_SYMBOL(folio_redirty_for_writepage);
EXPORT_SYMBOL(__folio_start_writeback);
EXPORT_SYMBOL(folio_unlock);
EXPORT_SYMBOL(folio_wait_bit);
// The killable waits can return early with an error on a fatal signal. The condition may then not
// hold, so the result has to be checked before the folio is touched.
EXPORT_SYMBOL(folio_wait_bit_killable);
EXPORT_SYMBOL(folio_wait_private_2);
EXPORT_SYMBOL(folio_wait_private_2_killable);
EXPORT_SYMBOL(folio_wait_stable);
EXPORT_SYMBOL(folio_wait_writeback);
EXPORT_SYMBOL(folio_wait_writeback_killable);
EXPORT_SYMBOL(generic_error_remove_page);
EXPORT_SYMBOL(generic_fadvise);
EXPORT_SYMBOL(generic_file_direct_write);
EXPORT_SYMBOL(generic_file_mmap);
EXPORT_SYMBOL(generic_file_read_iter);
EXPORT_SYMBOL(generic_file_readonly_mmap);
EXPORT_SYMBOL(generic_file_write_iter);
// The underscored form expects the caller to hold the inode lock and leaves syncing to it, while
// generic_file_write_iter takes the lock itself. Calling the latter with the lock held would
// deadlock.
EXPORT_SYMBOL(__generic_file_write_iter);
EXPORT_SYMBOL(generic_perform_write);
EXPORT_SYMBOL(inode_to_bdi);
// The pages2 entries unmap pages and report an error if one could not be dropped.
// invalidate_mapping_pages is the gentler one: it passes over pages that are dirty, locked or
// under writeback, so some may remain afterwards.
EXPORT_SYMBOL(invalidate_inode_pages2);
EXPORT_SYMBOL(invalidate_inode_pages2_range);
EXPORT_SYMBOL(invalidate_mapping_pages);
EXPORT_SYMBOL(laptop_mode);
EXPORT_SYMBOL(list_lru_add);
EXPORT_SYMBOL(list_lru_count_node);
EXPORT_SYMBOL(list_lru_count_one);
EXPORT_SYMBOL(list_lru_del);
EXPORT_SYMBOL(list_lru_destroy);
EXPORT_SYMBOL(__list_lru_init);
// The two isolate entries are meant for the callback of a list_lru walk, where the list lock is
// already held. Elsewhere list_lru_add and list_lru_del are used, which take the lock themselves.
EXPORT_SYMBOL(list_lru_isolate);
EXPORT_SYMBOL(list_lru_isolate_move);
EXPORT_SYMBOL(list_lru_walk_node);
EXPORT_SYMBOL(list_lru_walk_one);
EXPORT_SYMBOL(mapping_read_folio_gfp);
EXPORT_SYMBOL(noop_backing_dev_info);
EXPORT_SYMBOL(noop_dirty_folio);
EXPORT_SYMBOL(page_cache_async_ra);
EXPORT_SYMBOL(page_cache_ra_unbounded);
EXPORT_SYMBOL(page_cache_sync_ra);
EXPORT_SYMBOL(pagecache_isize_extended);
EXPORT_SYMBOL(put_pages_list);
EXPORT_SYMBOL(read_cache_folio);
EXPORT_SYMBOL(read_cache_page);
EXPORT_SYMBOL(read_cache_page_gfp);
EXPORT_SYMBOL(readahead_expand);
EXPORT_SYMBOL(register_oom_notifier);
EXPORT_SYMBOL(register_shrinker);
EXPORT_SYMBOL(release_pages);
EXPORT_SYMBOL(set_page_dirty_lock);
EXPORT_SYMBOL(shmem_file_setup);
EXPORT_SYMBOL(shmem_file_setup_with_mnt);
EXPORT_SYMBOL(shmem_read_folio_gfp);
EXPORT_SYMBOL(shmem_read_mapping_page_gfp);
EXPORT_SYMBOL(shmem_truncate_range);
EXPORT_SYMBOL(synchronize_shrinkers);
// Tagging first and then writing the tagged pages bounds a data-integrity sync: pages dirtied
// after the tagging are not picked up, so a steady writer cannot keep write_cache_pages running
// for ever.
EXPORT_SYMBOL(tag_pages_for_writeback);
EXPORT_SYMBOL(truncate_inode_pages);
EXPORT_SYMBOL(truncate_inode_pages_final);
EXPORT_SYMBOL(truncate_inode_pages_range);
EXPORT_SYMBOL(truncate_pagecache);
EXPORT_SYMBOL(truncate_pagecache_range);
// Sets the new inode size and then drops the cached pages beyond it. truncate_pagecache does the
// second half alone, so its caller must have stored the new size first, or a fault could bring the
// old pages back.
EXPORT_SYMBOL(truncate_setsize);
EXPORT_SYMBOL(unregister_oom_notifier);
// A shrinker has to be unregistered before the cache behind it is torn down, because reclaim may
// call it at any time until then.
EXPORT_SYMBOL(unregister_shrinker);
EXPORT_SYMBOL(vfs_fadvise);
EXPORT_SYMBOL(wb_writeout_inc);
EXPORT_SYMBOL(write_cache_pages);

}  // namespace orvek
