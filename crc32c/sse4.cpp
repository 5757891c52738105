// This file alone is built with -mcrc32: crcutil's header uses the crc32
// instruction, which may run only after HasSse42().

#include <crc32c_sse4.h>

#include "crc32c/implementations.h"

crcutil_interface::CRC* NewCrc32cSse4() {
    using TImplementation = crcutil_interface::Implementation<crcutil::Crc32cSSE4>;
    return new TImplementation(crcutil::Crc32cSSE4::FixedGeneratingPolynomial(), crcutil::Crc32cSSE4::FixedDegree(),
                               true);
}
