#include "library/cpp/coroutine/engine/stack/stack_allocator.h"
