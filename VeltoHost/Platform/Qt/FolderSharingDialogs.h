#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velto::host {

// The folder chooser of folder sharing: a directory dialog opened without a nested event loop
// and awaited; none when the host user cancels. Must be awaited on the GUI thread; without a
// widget application (or from another thread) nothing is shown and it answers none.
boost::asio::awaitable<std::optional<std::filesystem::path>> chooseFolderWithOpenPanel(std::string title,
                                                                                        std::string message);

// A save dialog proposing `fileName`, opened the same way and awaited; none when the host user
// cancels or there is no widget application.
boost::asio::awaitable<std::optional<std::filesystem::path>> chooseSaveLocationWithSavePanel(std::string fileName);

// A folder-sharing alert with one button, opened the same way and awaited until dismissed.
// Without a widget application the texts go to the log instead.
boost::asio::awaitable<void> showFileSharingAlert(std::string title, std::string text);

}  // namespace velto::host
