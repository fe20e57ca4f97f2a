/*
 * Keeps header fields in a plain vector and finds them by a linear scan that ignores the case of
 * names. Replacing is a removal followed by an append, so a replaced field moves to the end.
 */
#include "VeltoCore/Cloud/HTTPHeaders.h"

#include <algorithm>
#include <cctype>

namespace velto {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char may hold, hence
               // the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
    for (const auto& [name, value] : fields) set(name, value);
}

void HTTPHeaders::set(std::string name, std::string value) {
    // Must come before the append, which moves `name` away and would otherwise be removed again.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (sameName(fieldName, name)) return fieldValue;
    }
    return std::nullopt;
}

void HTTPHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return sameName(field.first, name); });
}

}  // namespace velto
