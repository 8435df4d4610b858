// The board's CPU record and its patching, recorded for the vDSO tests.
#include <gtest/gtest.h>

#include "vdso_support.h"

namespace orvek {

cpu_spec* cur_cpu_spec;

void do_feature_fixups(u32 value, void* fixup_start, void* fixup_end)
{
    vdso_test::fixup_calls.push_back({'f', value, fixup_start, fixup_end});
}

void do_lwsync_fixups(u32 value, void* fixup_start, void* fixup_end)
{
    vdso_test::fixup_calls.push_back({'l', value, fixup_start, fixup_end});
}

}  // namespace orvek
