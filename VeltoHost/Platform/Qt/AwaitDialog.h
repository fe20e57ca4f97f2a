#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::host {

// Runs `open(finish)` and completes with what `finish` is given, once; the awaiting coroutine
// resumes on its own executor, never inside the dialog's signal.
template <class Result, class Open>
boost::asio::awaitable<Result> awaitDialog(Open open) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [open = std::move(open)](auto handler) mutable {
            using Handler = decltype(handler);
            auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
            open([pending](Result result) {
                if (!*pending) return;
                Handler h = std::move(**pending);
                pending->reset();
                auto executor = asio::get_associated_executor(h);
                asio::post(executor, [h = std::move(h), result = std::move(result)]() mutable {
                    std::move(h)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace velto::host
