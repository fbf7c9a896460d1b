// Helpers the HTTP engine's sources share (http_parser.cpp,
// http_manager.cpp, http_write.cpp); not for users of the engine.
#ifndef NB_COMMON_NETWORK_HTTP_INTERNAL_H
#define NB_COMMON_NETWORK_HTTP_INTERNAL_H

#include <new>

#include "common/src/datatypes/buffer.h"

// Gives a buffer's block back: emptying or assigning keeps it.
inline void HttpReleaseBlock(CBuffer& buffer) {
    buffer.~CBuffer();
    new (&buffer) CBuffer();
}

#endif
