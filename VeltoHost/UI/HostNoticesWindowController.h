#pragma once
// The about window: the product, its version and the notice files, one shown at a time.
// Created on its first show and kept: closing only hides it, and every later show brings the
// same window (with its selection, size and position) to the front. Main thread.

#include <filesystem>
#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "VeltoHost/UI/HostNotices.h"

class QListWidget;
class QStackedWidget;

namespace velto::host {

class HostNoticeDocumentView;

// The split view of the window: the sidebar with the product, version and file list, and the
// selected file's text.
class HostNoticesView : public QWidget {
  public:
    explicit HostNoticesView(std::vector<HostNoticeDocument> documents, QWidget* parent = nullptr);

    const std::vector<HostNoticeDocument>& documents() const { return documents_; }
    // The file name of the selected document.
    std::optional<std::string> selection() const { return selection_; }
    void select(const std::string& fileName);
    // The view showing the selected file; null when none is selected.
    HostNoticeDocumentView* documentView() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void selectionChanged();

    std::vector<HostNoticeDocument> documents_;
    std::optional<std::string> selection_;
    QListWidget* list_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QPointer<HostNoticeDocumentView> documentView_;
};

// One file's text in chunks of 60 lines, read off the GUI thread when the view is made.
class HostNoticeDocumentView : public QWidget {
  public:
    explicit HostNoticeDocumentView(HostNoticeDocument document, QWidget* parent = nullptr);

    const HostNoticeDocument& document() const { return document_; }
    const std::vector<std::string>& chunks() const { return chunks_; }
    bool failed() const { return failed_; }
    bool loaded() const { return loaded_; }

  private:
    void apply(std::optional<std::string> text);

    HostNoticeDocument document_;
    std::vector<std::string> chunks_;
    bool failed_ = false;
    bool loaded_ = false;
    QWidget* content_ = nullptr;
};

class HostNoticesWindowController {
  public:
    // `folder` finds the notice files when the window is first made; the default is the
    // folder installed with the program.
    explicit HostNoticesWindowController(std::function<std::optional<std::filesystem::path>()> folder = [] {
        return noticesFolderURL();
    });

    void show();
    QWidget* window() const { return window_; }
    HostNoticesView* view() const;

  private:
    std::function<std::optional<std::filesystem::path>()> folder_;
    QPointer<QWidget> window_;
};

// Puts a new window in the middle of the screen it will appear on.
void centreOnScreen(QWidget* window);

}  // namespace velto::host
