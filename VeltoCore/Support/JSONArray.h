#pragma once

#include <string_view>
#include <vector>

#include "VeltoCore/Support/JSON.h"

namespace velto::json {

// The array under `key`, each element read by `read(element, codingPath)`; a bad element fails
// the whole array with its index in the key path.
template <class T, class Read>
std::vector<T> readArray(const JSONObjectReader& reader, std::string_view key, Read read) {
    const auto& elements = reader.array(key);
    std::vector<T> values;
    values.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) values.push_back(read(elements[i], indexPath(reader.pathTo(key), i)));
    return values;
}

}  // namespace velto::json
