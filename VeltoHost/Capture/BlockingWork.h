#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::host {

// A few threads for platform calls that block (opening displays, joining capture threads),
// so that the strands awaiting them stay free for other calls meanwhile.
boost::asio::thread_pool& blockingWorkPool();

// Runs `work` on the pool and resumes the caller on its own executor with the result or the
// exception.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> runBlocking(Work work) {
    using Result = std::invoke_result_t<Work>;
    return boost::asio::co_spawn(
        blockingWorkPool().get_executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace velto::host
