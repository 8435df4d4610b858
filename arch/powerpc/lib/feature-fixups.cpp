// Feature fix-ups of the kernel text for the CPU found at boot.
#include <orvek/arch/cputable.h>

namespace orvek {

ORVEK_C_BEGIN
u32 saved_cpu_features;
u32 saved_mmu_features;
ORVEK_C_END

// TODO(interim): no code section of the image depends on a feature yet, so
// the fix-up tables are empty and only the feature words are kept for the
// end-of-boot check.
__init void apply_feature_fixups()
{
    saved_cpu_features = cur_cpu_spec->cpu_features;
    saved_mmu_features = cur_cpu_spec->mmu_features;
}

}  // namespace orvek
