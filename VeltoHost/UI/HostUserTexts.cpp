#include "VeltoHost/UI/HostUserTexts.h"

#include <QCoreApplication>
#include <QString>

namespace velto::host {

std::string uiText(const char* text) {
    return QCoreApplication::translate("Morrowglint", text).toStdString();
}

std::string uiText(const char* text, std::string_view argument) {
    return QCoreApplication::translate("Morrowglint", text)
        .arg(QString::fromUtf8(argument.data(), static_cast<qsizetype>(argument.size())))
        .toStdString();
}

}  // namespace velto::host
