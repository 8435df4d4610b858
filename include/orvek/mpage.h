// Multi-page bio I/O for block-mapped file systems: whole page-cache folios
// are read and written with bios that span many folios while their blocks
// follow each other on disk, falling back to the buffer-head paths for a
// folio that does not fit (blocks out of order, data after a hole, buffers
// in a state these paths cannot use).
#pragma once

#include <orvek/buffer_head.h>
#include <orvek/compiler.h>

namespace orvek {

struct address_space;
struct folio;
struct readahead_control;
struct writeback_control;

ORVEK_C_BEGIN
// Reads every folio of the readahead request; each is unlocked when its
// read ends (up to date on success, with its error flag on failure).
void mpage_readahead(readahead_control* rac, get_block_t* get_block);
// Reads one locked folio the same way: always 0 (errors reach the folio).
int mpage_read_folio(folio* f, get_block_t* get_block);
// Writes the dirty folios the request asks for: 0 or the first error of
// the walk (write errors are recorded on the mapping).
int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t* get_block);
ORVEK_C_END

}  // namespace orvek
