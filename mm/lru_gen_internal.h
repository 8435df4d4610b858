// The multi-generational LRU's own steps, shared by its files (lru_gen*.cpp),
// the reverse map's look-around and the tests: the capability switches,
// aging, eviction and switching the layer.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mmzone.h>
#include <orvek/types.h>

#include "internal.h"

namespace orvek {

struct file;
struct kobj_attribute;
struct kobject;
struct page_vma_mapped_walk;
struct scan_control;
struct seq_file;
struct seq_operations;

enum : int { LRU_GEN_ANON = 0, LRU_GEN_FILE = 1 };

// The two youngest generations count as active.
inline bool lru_gen_is_active(const lruvec* lv, int gen)
{
    unsigned long max_seq = lv->lrugen.max_seq;
    return gen == int(max_seq % MAX_NR_GENS) || gen == int((max_seq - 1) % MAX_NR_GENS);
}

// How many generations a type has (2 to 4).
inline int get_nr_gens(const lruvec* lv, int type)
{
    return int(lv->lrugen.max_seq - lv->lrugen.min_seq[type] + 1);
}

ORVEK_C_BEGIN
// Opens a new youngest generation; a type that has four first retires its
// oldest (anonymous folios stay put unless can_swap).
void inc_max_seq(lruvec* lv, bool can_swap);
// Ages once per sequence: false when max_seq was aged already.
bool try_to_inc_max_seq(lruvec* lv, unsigned long max_seq, bool can_swap);
// Evicts one batch from the oldest generation; the pages scanned (0: nothing
// to evict until the lruvec is aged).
unsigned long evict_folios(lruvec* lv, scan_control* sc, int swappiness);
// For a young PTE found by the reverse map: ages its neighbours too.
void lru_gen_look_around(struct page_vma_mapped_walk* pvmw);
// The pass's first priority, from the inactive file pages and the request.
void lru_gen_set_initial_priority(pglist_data* pgdat, scan_control* sc);
// The file pages one pass scans at sc->priority; *need_aging when the
// generations are too few or too lopsided to evict from.
long lru_gen_nr_to_scan(lruvec* lv, scan_control* sc, bool* need_aging);
// Under the lruvec lock: applies a reclaimer's batch of look-around moves.
void lru_gen_reset_batch_size(lruvec* lv, lru_gen_mm_walk* walk);
// Switches the layer, moving every folio between the generation lists and
// the classic lists.
void lru_gen_change_state(bool enabled);

// The controls (mm/lru_gen_controls.cpp): the time-to-live in ticks, the
// sysfs files of /sys/kernel/mm/lru_gen, the debugfs files' walk and
// command writer, and the boot-time set-up.
extern unsigned long lru_gen_min_ttl;
ssize_t enabled_show(kobject* kobj, kobj_attribute* attr, char* buf);
ssize_t enabled_store(kobject* kobj, kobj_attribute* attr, const char* buf, size_t len);
ssize_t min_ttl_ms_show(kobject* kobj, kobj_attribute* attr, char* buf);
ssize_t min_ttl_ms_store(kobject* kobj, kobj_attribute* attr, const char* buf, size_t len);
void* lru_gen_seq_start(seq_file* m, loff_t* pos);
void lru_gen_seq_stop(seq_file* m, void* v);
void* lru_gen_seq_next(seq_file* m, void* v, loff_t* pos);
int lru_gen_seq_show(seq_file* m, void* v);
// Runs the commands of a text in the kernel: 0, or the first command's
// error (earlier commands keep their effect).
int lru_gen_run_text(char* text);
// Runs the commands of the text at src: len, or the first command's error.
ssize_t lru_gen_seq_write(file* f, const char __user* src, size_t len, loff_t* pos);
extern const seq_operations lru_gen_seq_ops;
extern const seq_operations lru_gen_full_seq_ops;
int init_lru_gen();
ORVEK_C_END

}  // namespace orvek
