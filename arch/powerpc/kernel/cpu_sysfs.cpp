// What the CPU devices read of the processor record.
#include <orvek/arch/cputable.h>
#include <orvek/cpu_device.h>

namespace orvek {

void arch_cpu_user_features(const char** platform, u32 words[2])
{
    *platform = cur_cpu_spec ? cur_cpu_spec->platform_name : nullptr;
    words[0] = cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0;
    words[1] = cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0;
}

}  // namespace orvek
