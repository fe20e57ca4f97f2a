#include "VeltoHost/Capture/BlockingWork.h"

namespace velto::host {

boost::asio::thread_pool& blockingWorkPool() {
    // Never destroyed: capture threads may still be joined from it during static teardown.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

}  // namespace velto::host
