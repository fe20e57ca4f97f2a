/*
 * Maps a decoding error kind to its enumerator's name, as static text that the caller must not
 * free.
 */
#include "VeltoCore/Support/CodingError.h"

namespace velto {

const char* toString(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "dataCorrupted";
}

}  // namespace velto
