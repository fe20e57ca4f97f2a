/*
 * Converts transfer frames to and from JSON and enforces their size and field limits in both
 * directions. Encoding visits the held case, checks its fields, writes the keys in order and then
 * measures the finished text. Decoding refuses oversize input, parses it, picks the case by "type"
 * and reads that case's keys through one reader that reports failures by key. Both directions
 * share the name rule and the limits, so a limit changed for one side changes for the other.
 */
#include "VeltoCore/Files/FileTransferMessage.h"

#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

namespace {

using Message = FileTransferMessage;

std::string exceedsText(std::string_view what, std::size_t count, std::size_t max) {
    return std::string(what) + " " + std::to_string(count) + " exceeds " + std::to_string(max);
}

std::string reasonText(std::size_t count) {
    return "reason " + std::to_string(count) + " bytes exceeds " + std::to_string(Message::maxReasonBytes);
}

// Measures the Base64 text before decoding it, so an oversize field costs no allocation.
Bytes boundedBytes(const JSONObjectReader& r, std::string_view key, std::size_t bound) {
    auto text = r.string(key);
    // Base64 uses 4 characters for every 3 bytes begun: a bound of 32 allows 4 * 11 = 44
    // characters, a bound of 48000 allows 64000.
    if (utf8ByteCount(text) > 4 * ((bound + 2) / 3)) {
        r.fail(key, "encoded payload " + std::to_string(utf8ByteCount(text)) + " exceeds bound for " +
                        std::to_string(bound) + " raw bytes");
    }
    auto bytes = base64Decode(text);
    // The text limit is rounded up, so 44 characters can still hold 33 bytes; the decoded size
    // decides.
    if (!bytes || bytes->size() > bound) r.fail(key, "invalid or oversize base64 payload");
    return std::move(*bytes);
}

// Checks the hash for its exact length, the name by validName and the MIME type only when there is
// one.
bool validStart(const Message::Start& m) {
    return m.sha256.size() == Message::sha256Bytes && Message::validName(m.name) &&
           (!m.mimeType || utf8ByteCount(*m.mimeType) <= Message::maxMimeTypeBytes);
}

}  // namespace

const UUID& FileTransferMessage::transferID() const {
    // Compiles only while every case has a transferID member, so a new case must have one too.
    return std::visit([](const auto& m) -> const UUID& { return m.transferID; }, value_);
}

bool FileTransferMessage::fits(const SessionCapabilities& capabilities) const {
    if (!capabilities.fileTransfer) return false;
    if (const auto* chunk = get<Chunk>()) {
        // A negative limit admits no chunk. It is tested first because the cast would turn it into
        // a huge unsigned number.
        return capabilities.maxFileChunkBytes >= 0 &&
               chunk->data.size() <= static_cast<std::uint64_t>(capabilities.maxFileChunkBytes);
    }
    return true;
}

// Looks at bytes and does not check that they are valid UTF-8; FileTransferReceiver::start does
// that itself.
bool FileTransferMessage::validName(std::string_view name) {
    if (name.empty() || utf8ByteCount(name) > maxNameBytes) return false;
    if (name == "." || name == "..") return false;
    // The explicit length of 3 keeps the NUL in the set; taken as a C string, the literal would
    // end before its first character.
    return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

Bytes FileTransferMessage::encoded() const {
    OrderedJSON o;
    struct Writer {
        OrderedJSON& o;
        void operator()(const Start& m) const {
            // Checked before the first key is set, as in the other cases with limits, so a bad
            // frame throws without being partly written.
            if (!validStart(m)) {
                throw EncodingError("invalid transfer start (sha256 " + std::to_string(m.sha256.size()) +
                                    " bytes, bad name, or mimeType over 255 bytes)");
            }
            o["type"] = "start";
            o["transferID"] = m.transferID.uuidString();
            o["name"] = m.name;
            o["totalBytes"] = m.totalBytes;
            // A missing MIME type leaves the key out altogether.
            if (m.mimeType) o["mimeType"] = *m.mimeType;
            o["sha256"] = base64Encode(m.sha256);
        }
        void operator()(const Chunk& m) const {
            // A full chunk of 48000 bytes becomes 64000 Base64 characters, which leaves 808 bytes
            // of the frame for the other fields. An empty chunk passes here, though
            // FileTransferReceiver refuses one.
            if (m.data.size() > defaultChunkBytes) {
                throw EncodingError(exceedsText("chunk payload", m.data.size(), defaultChunkBytes));
            }
            o["type"] = "chunk";
            o["transferID"] = m.transferID.uuidString();
            o["offset"] = m.offset;
            o["data"] = base64Encode(m.data);
        }
        void operator()(const Ack& m) const {
            o["type"] = "ack";
            o["transferID"] = m.transferID.uuidString();
            o["offset"] = m.offset;
        }
        void operator()(const Complete& m) const {
            o["type"] = "complete";
            o["transferID"] = m.transferID.uuidString();
        }
        void operator()(const Cancel& m) const {
            if (utf8ByteCount(m.reason) > maxReasonBytes)
                throw EncodingError(reasonText(utf8ByteCount(m.reason)));
            o["type"] = "cancel";
            o["transferID"] = m.transferID.uuidString();
            o["reason"] = m.reason;
        }
    };
    std::visit(Writer{o}, value_);
    auto text = writeJSON(o);
    // Measured on the finished text, since JSON escaping and Base64 make fields longer than their
    // raw byte counts.
    if (text.size() > maxEncodedBytes) {
        throw EncodingError(exceedsText("encoded file frame", text.size(), maxEncodedBytes));
    }
    return bytesOf(text);
}

FileTransferMessage FileTransferMessage::decode(ByteView data) {
    if (data.size() > maxEncodedBytes) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            exceedsText("encoded file frame", data.size(), maxEncodedBytes));
    }
    JSON document = parseJSON(data);
    JSONObjectReader r(document);
    auto type = r.string("type");
    if (type == "start") {
        Start m;
        m.transferID = r.uuid("transferID");
        m.name = r.string("name");
        m.totalBytes = r.uint64("totalBytes");
        m.mimeType = r.optionalString("mimeType");
        m.sha256 = boundedBytes(r, "sha256", sha256Bytes);
        // boundedBytes sets only an upper limit, so a hash that is too short is caught here.
        if (m.sha256.size() != sha256Bytes) {
            r.fail("sha256", "sha256 must be 32 bytes, got " + std::to_string(m.sha256.size()));
        }
        // Runs after the hash checks, so a frame with a bad hash and a bad name is reported under
        // "sha256".
        if (!validName(m.name)) r.fail("name", "invalid transfer name");
        if (m.mimeType && utf8ByteCount(*m.mimeType) > maxMimeTypeBytes)
            r.fail("mimeType", "mimeType exceeds 255 bytes");
        return m;
    }
    if (type == "chunk") {
        Chunk m;
        m.transferID = r.uuid("transferID");
        m.offset = r.uint64("offset");
        m.data = boundedBytes(r, "data", defaultChunkBytes);
        return m;
    }
    if (type == "ack") {
        Ack m;
        m.transferID = r.uuid("transferID");
        m.offset = r.uint64("offset");
        return m;
    }
    if (type == "complete") return Complete{r.uuid("transferID")};
    if (type == "cancel") {
        Cancel m;
        m.transferID = r.uuid("transferID");
        m.reason = r.string("reason");
        if (utf8ByteCount(m.reason) > maxReasonBytes) r.fail("reason", reasonText(utf8ByteCount(m.reason)));
        return m;
    }
    // The type is matched exactly, including letter case; anything else ends here.
    r.fail("type", "Cannot initialize FileTransferMessage from invalid String value " + type);
}

}  // namespace velto
