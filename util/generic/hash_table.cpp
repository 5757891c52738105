/*
 * Defines the two null buckets shared by every empty hash table.
 */
#include "util/generic/hash_table.h"

namespace NPrivate {
    THashNodeBase* const EmptyHashBuckets[2] = {nullptr, nullptr};
}  // namespace NPrivate
