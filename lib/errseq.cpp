// Error sequences, updated only by compare-and-exchange so an error may be
// set from interrupt context while files check it.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>

namespace orvek {

namespace {

constexpr errseq_t errno_mask = errseq_t(MAX_ERRNO);

errseq_t cmpxchg_errseq(errseq_t* eseq, errseq_t old, errseq_t newv)
{
    return errseq_t(arch_atomic_cmpxchg(reinterpret_cast<int*>(eseq), int(old), int(newv)));
}

}  // namespace

errseq_t errseq_set(errseq_t* eseq, int err)
{
    errseq_t old = READ_ONCE(*eseq);
    if (WARN(unlikely(err == 0 || 0u - unsigned(err) > unsigned(MAX_ERRNO)), "err = %d\n", err))
        return old;
    for (;;) {
        errseq_t newv = (old & ~(errno_mask | ERRSEQ_SEEN)) | errseq_t(-err);
        // Only an error someone saw starts a new sequence number.
        if (old & ERRSEQ_SEEN)
            newv += ERRSEQ_CTR_INC;
        if (newv == old)
            return newv;
        errseq_t cur = cmpxchg_errseq(eseq, old, newv);
        if (likely(cur == old || cur == newv))
            return cur;
        old = cur;
    }
}

errseq_t errseq_sample(errseq_t* eseq)
{
    errseq_t old = READ_ONCE(*eseq);
    return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t* eseq, errseq_t since)
{
    errseq_t cur = READ_ONCE(*eseq);
    if (likely(cur == since))
        return 0;
    return -int(cur & errno_mask);
}

int errseq_check_and_advance(errseq_t* eseq, errseq_t* since)
{
    errseq_t old = READ_ONCE(*eseq);
    if (old == *since)
        return 0;
    errseq_t newv = old | ERRSEQ_SEEN;
    if (newv != old)
        cmpxchg_errseq(eseq, old, newv);
    *since = newv;
    return -int(old & errno_mask);
}

}  // namespace orvek
