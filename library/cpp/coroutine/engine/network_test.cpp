#include "library/cpp/coroutine/engine/network.h"
