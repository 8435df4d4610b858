// Error sequences: one word through which an error (such as a writeback
// failure) reaches every watcher exactly once. Bits 0-11 hold the last
// errno, bit 12 says it was seen, bits 13-31 count new errors after a seen one.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using errseq_t = u32;

constexpr errseq_t ERRSEQ_SEEN = 0x1000;
constexpr errseq_t ERRSEQ_CTR_INC = 0x2000;

ORVEK_C_BEGIN
// Records a negative errno; returns the value the update replaced.
errseq_t errseq_set(errseq_t* eseq, int err);
// A sample to check against later: 0 while the current error is unseen.
errseq_t errseq_sample(errseq_t* eseq);
int errseq_check(errseq_t* eseq, errseq_t since);
// The error recorded since *since (negative) or 0; advances *since.
int errseq_check_and_advance(errseq_t* eseq, errseq_t* since);
ORVEK_C_END

}  // namespace orvek
