#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "VeltoCore/Support/StrandCall.h"

namespace velto::host {

// A few threads for platform calls that block (opening displays, joining capture threads),
// so that the strands awaiting them stay free for other calls meanwhile.
boost::asio::thread_pool& blockingWorkPool();

// Runs `work` on the pool and resumes the caller on its own executor with the result or the
// exception. Blocking work cannot be cut short: a cancelled caller sees its cancellation at its
// next await.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> runBlocking(Work work) {
    using Result = std::invoke_result_t<Work>;
    return callOn(blockingWorkPool().get_executor(), [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
            work();
            co_return;
        } else {
            co_return work();
        }
    });
}

}  // namespace velto::host
