// The speculation mitigations: the state set up at start, the CPU devices'
// "spectre_v1"/"spectre_v2" reports, and the run-time switch of the
// speculation barrier.
#include <orvek/arch/cputable.h>
#include <orvek/arch/setup.h>
#include <orvek/cpu_device.h>
#include <orvek/debugfs.h>
#include <orvek/errno.h>
#include <orvek/seq_buf.h>

namespace orvek {

namespace {

// The reports are built in a page less its last byte.
constexpr size_t REPORT_SIZE = 4095;

bool security_ftr_enabled(u64 bit) { return (powerpc_security_features & bit) != 0; }

// Ends the report with a newline and returns the number of bytes used in the buffer, so the
// newline counts towards the length that the show functions return.
ssize_t finish_report(seq_buf* s)
{
    seq_buf_puts(s, "\n");
    return ssize_t(seq_buf_used(s));
}

}  // namespace

ORVEK_C_BEGIN
u64 powerpc_security_features = 0x0001c3c0;
bool barrier_nospec_enabled;
bool btb_flush_enabled;
ORVEK_C_END

int barrier_nospec_get(void*, u64* val)
{
    *val = barrier_nospec_enabled ? 1 : 0;
    return 0;
}

int barrier_nospec_set(void*, u64 val)
{
    // Only 0 and 1 are accepted; a larger value fails before the flag or the code is touched.
    if (val > 1)
        return -EINVAL;
    bool enable = val == 1;
    // The fixups run only when the state changes, so writing the current value again succeeds
    // without doing anything. The flag and the fixups must change together, because the spectre_v1
    // report reads the flag alone.
    if (enable != barrier_nospec_enabled) {
        barrier_nospec_enabled = enable;
        do_barrier_nospec_fixups(enable);
    }
    return 0;
}

DEFINE_DEBUGFS_ATTRIBUTE(fops_barrier_nospec, barrier_nospec_get, barrier_nospec_set, "%llu\n");

ssize_t cpu_show_spectre_v1(device*, device_attribute*, char* buf)
{
    seq_buf s;
    seq_buf_init(&s, buf, REPORT_SIZE);
    // Without this feature bit the report ends here, whatever the state of the barrier switch.
    if (!security_ftr_enabled(SEC_FTR_BNDS_CHK_SPEC_BAR)) {
        seq_buf_puts(&s, "Not affected");
        return finish_report(&s);
    }
    seq_buf_puts(&s, barrier_nospec_enabled ? "Mitigation: __user pointer sanitization" : "Vulnerable");
    if (security_ftr_enabled(SEC_FTR_SPEC_BAR_ORI31))
        seq_buf_puts(&s, ", ori31 speculation barrier enabled");
    return finish_report(&s);
}

ssize_t cpu_show_spectre_v2(device*, device_attribute*, char* buf)
{
    seq_buf s;
    seq_buf_init(&s, buf, REPORT_SIZE);
    bool serialised = security_ftr_enabled(SEC_FTR_BCCTRL_SERIALISED);
    bool cache_off = security_ftr_enabled(SEC_FTR_COUNT_CACHE_DISABLED);
    // The branch predictor flush is reported only when neither bit is set. With both set the line
    // reads "Mitigation: Indirect branch serialisation (kernel only), Indirect branch cache
    // disabled".
    if (serialised || cache_off) {
        seq_buf_puts(&s, "Mitigation: ");
        if (serialised)
            seq_buf_puts(&s, "Indirect branch serialisation (kernel only)");
        if (serialised && cache_off)
            seq_buf_puts(&s, ", ");
        if (cache_off)
            seq_buf_puts(&s, "Indirect branch cache disabled");
    } else {
        seq_buf_puts(&s, btb_flush_enabled ? "Mitigation: Branch predictor state flush" : "Vulnerable");
    }
    return finish_report(&s);
}

}  // namespace orvek
