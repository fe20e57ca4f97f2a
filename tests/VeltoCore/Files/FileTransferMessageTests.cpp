/*
 * Checks the JSON form of file transfer frames: what encoding writes, what decoding accepts or
 * refuses, and where the limits on names, digests, chunks and whole frames lie. Tables of cases
 * run through encoded() and decode(), and refusals are mostly compared as exact message texts. For
 * that, the helpers turn a thrown coding error into a string. The valid frames share one fixed
 * identifier, so the expected JSON can be written out literally.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VeltoCore/Files/FileTransferMessage.h"
#include "VeltoCore/Support/CodingError.h"

namespace velto {
namespace {

const UUID transfer = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const std::string transferText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Catches only the given error type; any other exception escapes and fails the test. An action
// that throws nothing yields "no failure", which matches no expected text, so a missing refusal
// shows up as a mismatch.
template <class Error>
std::string failureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "no failure";
}

std::string decodeFailure(const std::string& json) {
    return failureText<DecodingError>([&] { FileTransferMessage::decode(bytesOf(json)); });
}

std::string encodeFailure(const FileTransferMessage& message) {
    return failureText<EncodingError>([&] { message.encoded(); });
}

// The default name holds a slash, which the name rule refuses, so a caller that wants a frame that
// can be encoded must pass a name such as "x".
FileTransferMessage::Start start(std::string name = "a/b.txt", Bytes digest = Bytes(32, 0xFB)) {
    return {transfer, std::move(name), 7, std::nullopt, std::move(digest)};
}

TEST(FileTransferMessage, WritesEveryCaseAndReadsItBack) {
    struct Case {
        FileTransferMessage message;
        std::string json;
    };
    // Base64 of 32 bytes of 0xFB: each three bytes give "+/v7", ten such groups cover 30 bytes,
    // and the last two give "+/s=". Both special characters of the standard alphabet occur in it.
    std::string digest = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";
    // The first size is the largest 64-bit value, which would lose digits if it passed through a
    // double. A start without a MIME type leaves the key out instead of writing null. The slashes
    // in the MIME type, the Base64 texts and the cancel reason must stay unescaped.
    std::vector<Case> cases = {
        {FileTransferMessage::Start{transfer, "report.pdf", 18446744073709551615u, "application/pdf",
                                    Bytes(32, 0xFB)},
         R"({"type":"start","transferID":")" + transferText +
             R"(","name":"report.pdf","totalBytes":18446744073709551615,"mimeType":"application/pdf","sha256":")" +
             digest + R"("})"},
        {FileTransferMessage::Start{transfer, "x", 0, std::nullopt, Bytes(32, 0xFB)},
         R"({"type":"start","transferID":")" + transferText + R"(","name":"x","totalBytes":0,"sha256":")" +
             digest + R"("})"},
        {FileTransferMessage::Chunk{transfer, 90000, bytesOf("hi?")},
         R"({"type":"chunk","transferID":")" + transferText + R"(","offset":90000,"data":"aGk/"})"},
        {FileTransferMessage::Ack{transfer, 45000},
         R"({"type":"ack","transferID":")" + transferText + R"(","offset":45000})"},
        {FileTransferMessage::Complete{transfer},
         R"({"type":"complete","transferID":")" + transferText + R"("})"},
        {FileTransferMessage::Cancel{transfer, "insufficient_space/disk"},
         R"({"type":"cancel","transferID":")" + transferText + R"(","reason":"insufficient_space/disk"})"},
    };
    for (const auto& c : cases) {
        // Compared as text, so key order and the absence of spaces are part of the check; reading
        // back alone would not notice a change in either.
        EXPECT_EQ(stringOf(c.message.encoded()), c.json);
        EXPECT_EQ(FileTransferMessage::decode(c.message.encoded()), c.message) << c.json;
        EXPECT_EQ(c.message.transferID(), transfer);
    }
}

TEST(FileTransferMessage, ReadsLeniently) {
    // 43 letters and one pad are 44 characters, the Base64 length of exactly 32 bytes.
    std::string digest = std::string(42, 'A') + "A=";
    // Lower-case identifiers, a null MIME type, keys of other cases and any key order.
    auto lower =
        R"({"sha256":")" + digest +
        R"(","type":"start","mimeType":null,"transferID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","name":"x","totalBytes":1})";
    auto decoded = FileTransferMessage::decode(bytesOf(lower));
    ASSERT_NE(decoded.get<FileTransferMessage::Start>(), nullptr);
    EXPECT_EQ(decoded.get<FileTransferMessage::Start>()->mimeType, std::nullopt);
    EXPECT_EQ(decoded.transferID(), transfer);

    // "!!" is not Base64, yet the ack is read: a field that belongs to another frame type is not
    // looked at.
    auto ack = FileTransferMessage::decode(
        bytesOf(R"({"type":"ack","transferID":")" + transferText + R"(","offset":3,"data":"!!"})"));
    EXPECT_EQ(ack, FileTransferMessage(FileTransferMessage::Ack{transfer, 3}));

    // Empty data is valid in the format. Refusing an empty chunk is left to the receiver, which
    // answers it with invalidOffset.
    auto empty = FileTransferMessage::decode(
        bytesOf(R"({"type":"chunk","transferID":")" + transferText + R"(","offset":0,"data":""})"));
    EXPECT_TRUE(empty.get<FileTransferMessage::Chunk>()->data.empty());
}

TEST(FileTransferMessage, RefusesBrokenFieldsWhenReading) {
    // Leaves out name and sha256, so each case supplies both and breaks just one field.
    auto startWith = [](const std::string& fields) {
        return R"({"type":"start","transferID":")" + transferText + R"(","totalBytes":1,)" + fields + "}";
    };
    std::string good = std::string(43, 'A') + "=";
    struct Case {
        std::string json;
        std::string error;
    };
    std::vector<Case> cases = {
        {startWith(R"("name":"x","sha256":")" + std::string(40, 'A') + "AA==\""),
         "sha256 must be 32 bytes, got 31"},
        {startWith(R"("name":"x","sha256":")" + std::string(48, 'A') + "\""),
         "encoded payload 48 exceeds bound for 32 raw bytes"},
        {startWith(R"("name":"x","sha256":"@@@@")"), "invalid or oversize base64 payload"},
        {startWith(R"("name":"..","sha256":")" + good + "\""), "invalid transfer name"},
        {startWith(R"("name":"a\\b","sha256":")" + good + "\""), "invalid transfer name"},
        {startWith(R"("name":"x","mimeType":")" + std::string(256, 'm') + R"(","sha256":")" + good + "\""),
         "mimeType exceeds 255 bytes"},
        {R"({"type":"chunk","transferID":")" + transferText + R"(","offset":0,"data":")" +
             std::string(64004, 'A') + "\"}",
         "encoded payload 64004 exceeds bound for 48000 raw bytes"},
        {R"({"type":"chunk","transferID":")" + transferText + R"(","offset":0,"data":"AAAA\nAAAA"})",
         "invalid or oversize base64 payload"},
        {R"({"type":"cancel","transferID":")" + transferText + R"(","reason":")" + std::string(1025, 'r') +
             "\"}",
         "reason 1025 bytes exceeds 1024"},
    };
    // The output is cut to 120 characters because one case is over 64000 long.
    for (const auto& c : cases) EXPECT_EQ(decodeFailure(c.json), c.error) << c.json.substr(0, 120);

    // Shape errors are the decoder's own.
    for (const std::string& json :
         std::vector<std::string>{R"({"type":"resume","transferID":")" + transferText + "\"}",
                                  R"({"type":"ack","transferID":"nope","offset":1})",
                                  R"({"type":"ack","transferID":")" + transferText + R"(","offset":-1})",
                                  R"({"type":"complete"})", R"([1])"}) {
        EXPECT_THROW(FileTransferMessage::decode(bytesOf(json)), DecodingError) << json;
    }
}

TEST(FileTransferMessage, RefusesBrokenFieldsWhenWriting) {
    // A bad start gives one shared text in which only the digest length varies, so a bad name or
    // MIME type is reported with 32 bytes.
    EXPECT_EQ(encodeFailure(start("x", Bytes(31))),
              "invalid transfer start (sha256 31 bytes, bad name, or mimeType over 255 bytes)");
    EXPECT_EQ(encodeFailure(start("x", Bytes(33))),
              "invalid transfer start (sha256 33 bytes, bad name, or mimeType over 255 bytes)");
    EXPECT_EQ(encodeFailure(start("a/b")),
              "invalid transfer start (sha256 32 bytes, bad name, or mimeType over 255 bytes)");
    auto longType = start("x");
    longType.mimeType = std::string(256, 't');
    EXPECT_EQ(encodeFailure(longType),
              "invalid transfer start (sha256 32 bytes, bad name, or mimeType over 255 bytes)");
    // 255 bytes is the last length that passes, one below the case above.
    longType.mimeType = std::string(255, 't');
    EXPECT_NO_THROW(FileTransferMessage(longType).encoded());

    EXPECT_EQ(encodeFailure(FileTransferMessage::Chunk{transfer, 0, Bytes(48001)}),
              "chunk payload 48001 exceeds 48000");
    EXPECT_EQ(encodeFailure(FileTransferMessage::Cancel{transfer, std::string(1025, 'r')}),
              "reason 1025 bytes exceeds 1024");
    // A reason of exactly 1024 bytes must pass both ways, which keeps the writing and reading
    // limits equal.
    FileTransferMessage fullReason = FileTransferMessage::Cancel{transfer, std::string(1024, 'r')};
    EXPECT_EQ(FileTransferMessage::decode(fullReason.encoded()), fullReason);
}

TEST(FileTransferMessage, FullChunkFitsTheFrameBound) {
    // The longest chunk frame: the offset has all 20 digits and the data is full. Three 0xFF bytes
    // are 24 one bits, or four times the value 63, so the text is 64000 slashes. Escaping them
    // would double the data and break the bound.
    FileTransferMessage full =
        FileTransferMessage::Chunk{transfer, 18446744073709551615u, Bytes(48000, 0xFF)};
    auto encoded = full.encoded();
    EXPECT_NE(stringOf(encoded).find("\"data\":\"" + std::string(64000, '/') + "\""), std::string::npos);
    EXPECT_LE(encoded.size(), FileTransferMessage::maxEncodedBytes);
    EXPECT_EQ(FileTransferMessage::decode(encoded), full);
}

TEST(FileTransferMessage, MeasuresDataBeforeParsing) {
    // 64808 bytes are parsed (and fail as JSON); one more is refused unread.
    auto padded = [](std::size_t size) {
        // Trailing spaces are valid JSON, so only the size differs between the two frames. The
        // size must not be below the length of the text, or the unsigned subtraction wraps.
        std::string json = R"({"type":"complete","transferID":")" + transferText + "\"}";
        json.append(size - json.size(), ' ');
        return json;
    };
    EXPECT_EQ(FileTransferMessage::decode(bytesOf(padded(64808))),
              FileTransferMessage(FileTransferMessage::Complete{transfer}));
    EXPECT_EQ(decodeFailure(padded(64809)), "encoded file frame 64809 exceeds 64808");
    // The line above has shown that this throws; the block looks at the error itself. The coding
    // path is empty because the size is measured before any key is read.
    try {
        FileTransferMessage::decode(bytesOf(padded(64809)));
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_TRUE(e.codingPath().empty());
    }
}

TEST(FileTransferMessage, NameRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The limit counts bytes, not characters: 127 + 2 * 2 + 124 = 255. Only "." and ".." are
    // refused among the dot names. The name with a zero byte needs its length given, or the string
    // would end after "a".
    std::vector<Case> cases = {
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {".hidden", true},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
        {std::string(127, 'n') + "\u00E9\u00E9" + std::string(124, 'n'), true},  // 255 bytes
        {"r\u00E9sum\u00E9 \U0001F600.txt", true},
    };
    for (const auto& c : cases) EXPECT_EQ(FileTransferMessage::validName(c.name), c.valid) << c.name;
}

TEST(FileTransferMessage, FitsNegotiatedCapabilities) {
    SessionCapabilities on;
    on.fileTransfer = true;
    // Below the 48000 bytes the format allows, so the chunk of 45001 at the end is a valid frame
    // that only this session refuses. With file transfer off, even an ack or a cancel does not
    // fit.
    on.maxFileChunkBytes = 45000;
    SessionCapabilities off = on;
    off.fileTransfer = false;
    std::vector<FileTransferMessage> frames = {
        start("x"), FileTransferMessage::Chunk{transfer, 0, Bytes(45000)},
        FileTransferMessage::Ack{transfer, 0}, FileTransferMessage::Complete{transfer},
        FileTransferMessage::Cancel{transfer, "conflict"}};
    for (const auto& frame : frames) {
        EXPECT_TRUE(frame.fits(on));
        EXPECT_FALSE(frame.fits(off));
    }
    EXPECT_FALSE(FileTransferMessage(FileTransferMessage::Chunk{transfer, 0, Bytes(45001)}).fits(on));
}

}  // namespace
}  // namespace velto
