// TODO(interim): services of later page-cache layers that the index, the
// folio lock and the read path call: working-set detection, writeback state,
// buffer records and the start of writeback of a range. Until they exist no
// folio is dirty or under writeback through them, so there is nothing to
// write or wait for, and no shadow entry is made.
#include <orvek/pagemap.h>

namespace orvek {

void folio_wait_writeback(folio* f)
{
    while (folio_test_writeback(f))
        folio_wait_bit(f, PG_writeback);
}
void folio_wait_stable(folio* f)
{
    address_space* mapping = folio_mapping_raw(f);
    if (mapping && (mapping->flags & (1ul << AS_STABLE_WRITES)))
        folio_wait_writeback(f);
}
void workingset_refault(folio*, void*) {}
bool __folio_end_writeback(folio* f) { return folio_test_clear_flag(f, PG_writeback); }
void folio_account_cleaned(folio*) {}
bool mapping_can_writeback(address_space*) { return false; }
bool try_to_free_buffers(folio* f) { return !folio_test_private(f); }
int kiocb_write_and_wait(kiocb*, size_t) { return 0; }
int __filemap_fdatawrite_range(address_space*, loff_t, loff_t, int) { return 0; }

}  // namespace orvek
