#include "internal/searchers/probe_blocks.h"

namespace NSearchers {
    size_t FindProbeBlocks(const char* data, size_t size, size_t* pos, const TProbeBytes& probes,
                           TCandidateCheck check, const void* context) {
        static const auto loop = [] {
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") ? &FindProbeBlocksAvx2 : &FindProbeBlocksSse2;
        }();
        return loop(data, size, pos, probes, check, context);
    }
}  // namespace NSearchers
