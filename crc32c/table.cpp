/*
 * Makes the portable CRC-32C engine from crcutil's generic table code, for processors lacking
 * SSE4.2.
 */
#include <generic_crc.h>

#include "crc32c/implementations.h"

crcutil_interface::CRC* NewCrc32cTable() {
    using TImplementation =
        crcutil_interface::Implementation<crcutil::GenericCrc<crcutil::uint64, crcutil::uint64, crcutil::uint64, 4>>;
    return new TImplementation(0x82f63b78, 32, true);
}
