/*
 * Translates between the desktop's clipboard and ClipboardSnapshot, one format at a time. Both
 * directions first get the clipboard through guiThreadClipboard(), whose null result means that it
 * may not be used from here. Contents are copied on the way in and out, so a snapshot shares no
 * memory with Qt.
 */
#include "VeltoHost/Platform/Qt/QtClipboardBackend.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QThread>

namespace velto::host {

namespace {

// The cast gives null for a QCoreApplication without a GUI, which has no clipboard to offer.
QClipboard* guiThreadClipboard() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) return nullptr;
    return QGuiApplication::clipboard();
}

Bytes bytesOf(const QByteArray& data) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data.constData());
    return Bytes(begin, begin + data.size());
}

QByteArray byteArrayOf(const Bytes& data) {
    // The explicit size makes this a copy of all bytes, zero bytes included, which PNG data
    // contains.
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

}  // namespace

ClipboardSnapshot QtClipboardBackend::read() {
    auto* clipboard = guiThreadClipboard();
    if (!clipboard) return ClipboardSnapshot::Unsupported{};
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data) return ClipboardSnapshot::Empty{};
    // Text wins when several formats are offered: a copied piece of rich text that also comes as
    // plain text is read as text, and its formatting is not carried.
    if (data->hasText()) return ClipboardSnapshot::Content{ClipboardType::text, bytesOf(data->text().toUtf8())};
    if (data->hasFormat(pngMimeType))
        return ClipboardSnapshot::Content{ClipboardType::imagePng, bytesOf(data->data(pngMimeType))};
    if (data->hasFormat(rtfMimeType))
        return ClipboardSnapshot::Content{ClipboardType::rtf, bytesOf(data->data(rtfMimeType))};
    if (!data->formats().isEmpty()) return ClipboardSnapshot::Unsupported{};
    return ClipboardSnapshot::Empty{};
}

bool QtClipboardBackend::write(const ClipboardSnapshot& snapshot) {
    auto* clipboard = guiThreadClipboard();
    // An unsupported snapshot is refused before the clear, so the desktop's present contents
    // survive.
    if (!clipboard || snapshot.get<ClipboardSnapshot::Unsupported>()) return false;
    clipboard->clear(QClipboard::Clipboard);
    const auto* content = snapshot.get<ClipboardSnapshot::Content>();
    // An empty snapshot is complete with the clear.
    if (!content) return true;

    auto* mime = new QMimeData;
    switch (content->type) {
        case ClipboardType::text:
            mime->setText(QString::fromUtf8(byteArrayOf(content->data)));
            break;
        case ClipboardType::imagePng:
            mime->setData(pngMimeType, byteArrayOf(content->data));
            break;
        case ClipboardType::rtf:
            mime->setData(rtfMimeType, byteArrayOf(content->data));
            break;
    }
    clipboard->setMimeData(mime, QClipboard::Clipboard);  // takes ownership
    // True only if this program owns the clipboard after the set, so a write that did not take
    // hold is reported as false.
    return clipboard->ownsClipboard();
}

}  // namespace velto::host
