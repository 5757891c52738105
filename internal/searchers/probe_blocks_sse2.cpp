#define PROBE_BLOCK_WIDTH 16
#define PROBE_BLOCK_FUNCTION FindProbeBlocksSse2
#include "internal/searchers/probe_blocks_impl.h"
