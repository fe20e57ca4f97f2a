#include "VeltoHost/App/HostMemory.h"

#include <malloc.h>

namespace velto::host {

void keepLargeBlocksReturnable() {
    // A threshold set by hand is never raised again.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlockBytes));
}

}  // namespace velto::host
