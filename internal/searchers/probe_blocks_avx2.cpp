// Compiled with -mavx2; called only where the processor has it.
#define PROBE_BLOCK_WIDTH 32
#define PROBE_BLOCK_FUNCTION FindProbeBlocksAvx2
#include "internal/searchers/probe_blocks_impl.h"
