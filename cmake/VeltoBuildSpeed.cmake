# A cold build compiles the sources of each library and test binary in batches (unity build):
# the heavy headers are then parsed once per batch instead of once per file. Off for work on a
# few files at a time, where a batch would recompile its neighbours.
option(VELTO_UNITY_BUILD "Compile the sources of each library and test binary in batches" ON)
set(VELTO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch in a unity build")

function(velto_unity_build target)
  if(NOT VELTO_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTO_UNITY_BATCH_SIZE})
  # Inside a batch every source is an included file, and GCC then warns about each of its types
  # that holds a member of an anonymous namespace (the coroutine frames of callOn among them).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The heavy third-party headers, compiled once per set of flags and loaded by every unit of a
# target. A target whose flags differ from the one that made them (the libwebrtc units, built
# without NDEBUG) gets its own; GCC refuses a mismatched one (-Winvalid-pch, an error here).
option(VELTO_PRECOMPILED_HEADERS "Precompile the heavy third-party headers" ON)
set(velto_pch_common
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp>)
# Every Qt header the host uses: parsed before any unit of a batch can define X11's macros
# (None, Unsorted, ...), which break Qt's headers when they come later.
set(velto_pch_qt
  <QAction> <QApplication> <QButtonGroup> <QByteArray> <QCheckBox> <QClipboard> <QCloseEvent>
  <QColor> <QCoreApplication> <QCursor> <QDateTime> <QDesktopServices> <QDir> <QEvent> <QFile>
  <QFileDialog> <QFileInfo> <QFileSystemWatcher> <QFont> <QFontDatabase> <QGridLayout>
  <QGroupBox> <QGuiApplication> <QHBoxLayout> <QIcon> <QKeyEvent> <QKeySequence> <QLabel>
  <QListWidget> <QMenu> <QMessageBox> <QMimeData> <QObject> <QPainter> <QPainterPath> <QPixmap>
  <QPointer> <QProgressBar> <QPushButton> <QRadioButton> <QRect> <QScreen> <QScrollArea>
  <QSettings> <QSplitter> <QStackedWidget> <QStandardPaths> <QString> <QSystemTrayIcon>
  <QThread> <QThreadPool> <QTimer> <QUrl> <QVBoxLayout> <QWidget> <QtGlobal>)
set(velto_pch_tests <gtest/gtest.h> <boost/asio/use_future.hpp> <future>)
set(velto_pch_webrtc
  <api/peer_connection_interface.h> <api/media_stream_interface.h> <api/make_ref_counted.h>
  <api/video/video_frame.h> <api/video/i420_buffer.h> <api/video/video_sink_interface.h>
  <rtc_base/logging.h> <rtc_base/thread.h>)

#   velto_precompiled_headers(<target> <header list>...)   its own, from these lists
#   velto_precompiled_headers(<target> REUSE_FROM <other>)  another target's, same flags
function(velto_precompiled_headers target)
  if(NOT VELTO_PRECOMPILED_HEADERS)
    return()
  endif()
  if(ARGV1 STREQUAL "REUSE_FROM")
    target_precompile_headers(${target} REUSE_FROM ${ARGV2})
    return()
  endif()
  set(headers)
  foreach(list IN LISTS ARGN)
    list(APPEND headers ${${list}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
