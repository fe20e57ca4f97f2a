/*
 * Converts clipboard messages to and from a flat JSON object whose "type" member names the case.
 * Size is bounded at several stages: raw bytes before encoding, the finished text, the incoming
 * frame before parsing, and the Base64 text before and after decoding. Sending fails with
 * EncodingError, while an oversize incoming frame raises DecodingError. A new case has to be added
 * to the writer, to the reader's chain of type names and, if it brings new members, to the name
 * list.
 */
#include "VeltoCore/Protocol/ClipboardMessage.h"

#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/PeerText.h"

namespace velto {

namespace {

// Length of padded Base64 for maxBytes raw bytes, rounding up to whole groups of three: 4 raw
// bytes would need 4 * ((4 + 2) / 3) = 8 characters.
constexpr std::size_t maxBase64Bytes = 4 * ((ClipboardMessage::maxBytes + 2) / 3);

std::string describeBound(std::string_view what, std::size_t count, std::size_t max) {
    return std::string(what) + " " + std::to_string(count) + " exceeds " + std::to_string(max);
}

// Stored under "format" because "type" already names the message case in the same object.
void putFormat(OrderedJSON& object, ClipboardType type) { object["format"] = std::string(toString(type)); }

ClipboardType readFormat(const JSONObjectReader& r) {
    auto name = r.string("format");
    auto type = clipboardTypeFromString(name);
    if (!type) r.fail("format", json::invalidCaseDescription("ClipboardType", name));
    return *type;
}

Bytes readData(const JSONObjectReader& r) {
    auto text = r.string("data");
    // Checked on the text first, so an overlong payload is turned down without being decoded.
    if (text.size() > maxBase64Bytes) {
        r.fail("data", "encoded payload " + std::to_string(text.size()) + " exceeds bound for " +
                           std::to_string(ClipboardMessage::maxBytes) + " raw bytes");
    }
    auto bytes = base64Decode(text);
    // The raw size still needs its own check, because the text bound is rounded up to a full
    // group: with a limit of 4 bytes, 8 characters would pass it yet can decode to 6 bytes.
    if (!bytes || bytes->size() > ClipboardMessage::maxBytes) r.fail("data", "invalid or oversize base64 payload");
    // The explicit move is needed: *bytes is not itself a local variable, so a plain return would
    // copy the payload.
    return std::move(*bytes);
}

}  // namespace

std::string_view toString(ClipboardType type) {
    switch (type) {
        case ClipboardType::text: return "text";
        case ClipboardType::imagePng: return "imagePng";
        case ClipboardType::rtf: return "rtf";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "text";
}

std::optional<ClipboardType> clipboardTypeFromString(std::string_view text) {
    // Compares against toString, so each spelling is written in one place. A new type must be
    // added to this list too, or its name will not be recognised.
    for (auto type : {ClipboardType::text, ClipboardType::imagePng, ClipboardType::rtf}) {
        if (toString(type) == text) return type;
    }
    return std::nullopt;
}

// Tests the session's negotiated limits, whereas encoded() checks only the fixed bounds. The limit
// applies to raw bytes, not to their longer Base64 form, and a payload exactly at the limit fits.
bool ClipboardMessage::fits(const SessionCapabilities& capabilities) const {
    if (!capabilities.clipboard) return false;
    auto within = [&](const Bytes& data) { return std::int64_t(data.size()) <= capabilities.maxClipboardBytes; };
    if (const auto* response = get<Response>()) return within(response->data);
    if (const auto* content = get<Content>()) return within(content->data);
    // The other cases carry no payload, so the clipboard flag alone decides for them.
    return true;
}

Bytes ClipboardMessage::encoded() const {
    OrderedJSON object;
    struct Writer {
        OrderedJSON& o;
        void operator()(const Request& m) const {
            o["type"] = "request";
            o["requestID"] = m.requestID.uuidString();
        }
        void operator()(const Response& m) const {
            // Tested before the Base64 step, so an oversize payload is not encoded first.
            if (m.data.size() > maxBytes) throw EncodingError("clipboard response exceeds payload bound");
            o["type"] = "response";
            o["requestID"] = m.requestID.uuidString();
            putFormat(o, m.type);
            o["data"] = base64Encode(m.data);
            o["sequence"] = m.sequence;
        }
        void operator()(const ResponseClear& m) const {
            o["type"] = "responseClear";
            o["requestID"] = m.requestID.uuidString();
            o["sequence"] = m.sequence;
        }
        void operator()(const RequestDenied& m) const {
            o["type"] = "requestDenied";
            o["requestID"] = m.requestID.uuidString();
        }
        void operator()(const Content& m) const {
            if (m.data.size() > maxBytes) throw EncodingError(describeBound("clipboard payload", m.data.size(), maxBytes));
            o["type"] = "content";
            putFormat(o, m.type);
            o["data"] = base64Encode(m.data);
            o["sequence"] = m.sequence;
        }
        void operator()(const Clear& m) const {
            o["type"] = "clear";
            o["sequence"] = m.sequence;
        }
        void operator()(const PermissionDenied&) const { o["type"] = "permissionDenied"; }
    };
    std::visit(Writer{object}, value_);
    auto text = writeJSON(object);
    // Bounds the whole frame, which is larger than the raw payload: Base64 adds about a third, and
    // the other members come on top. decode applies the same limit, so a frame that passes here is
    // not refused there for its size.
    if (text.size() > maxEncodedBytes) {
        throw EncodingError(describeBound("encoded clipboard frame", text.size(), maxEncodedBytes));
    }
    return bytesOf(text);
}

ClipboardMessage ClipboardMessage::decode(ByteView data) {
    if (data.size() > maxEncodedBytes) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            describeBound("encoded clipboard frame", data.size(), maxEncodedBytes));
    }
    // The union of the members that the cases below read, including those that only some of them
    // use.
    static const JSONMemberNames names{"type", "requestID", "format", "data", "sequence"};
    JSON document = parseJSON(data, &names);
    JSONObjectReader r(document);
    auto type = r.string("type");
    if (type == "request") return Request{r.uuid("requestID")};
    if (type == "response") {
        auto requestID = r.uuid("requestID");
        auto format = readFormat(r);
        auto bytes = readData(r);
        // Members in braces are evaluated left to right, so "sequence" is read last, after the
        // format and payload have been accepted.
        return Response{requestID, format, std::move(bytes), r.uint64("sequence")};
    }
    if (type == "responseClear") {
        auto requestID = r.uuid("requestID");
        return ResponseClear{requestID, r.uint64("sequence")};
    }
    if (type == "requestDenied") return RequestDenied{r.uuid("requestID")};
    if (type == "content") {
        auto format = readFormat(r);
        auto bytes = readData(r);
        return Content{format, std::move(bytes), r.uint64("sequence")};
    }
    if (type == "clear") return Clear{r.uint64("sequence")};
    if (type == "permissionDenied") return PermissionDenied{};
    r.fail("type", "Unknown clipboard message type \"" + peerTextExcerpt(type) + "\".");
}

}  // namespace velto
