#include "library/cpp/coroutine/engine/poller.h"
