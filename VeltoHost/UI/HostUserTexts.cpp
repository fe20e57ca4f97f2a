/*
 * Looks a text up in Qt's translations under the one context its table uses, then puts the
 * arguments in unchanged.
 */
#include "VeltoHost/UI/HostUserTexts.h"

#include <QCoreApplication>
#include <QString>

namespace velto::host {

std::string uiText(const char* text) {
    return QCoreApplication::translate("Morrowglint", text).toStdString();
}

namespace {

QString qtString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string uiText(const char* text, std::string_view argument) {
    return QCoreApplication::translate("Morrowglint", text).arg(qtString(argument)).toStdString();
}

std::string uiText(const char* text, std::string_view first, std::string_view second) {
    // One `arg` call fills both, so a "%2" inside the first argument stays as written.
    return QCoreApplication::translate("Morrowglint", text).arg(qtString(first), qtString(second)).toStdString();
}

}  // namespace velto::host
