/*
 * Pins down the JSON form of FileBrowserMessage and the rules a message must meet. Messages are
 * encoded and compared with handwritten text, then decoded again, so a changed key or key order
 * fails even when both directions still agree with each other. Limits on counts, paths, labels and
 * total size are tested on both sides of their edge. Two kinds of failure are kept apart: JSON of
 * the wrong shape raises DecodingError, while a broken rule or too much data raises
 * FileTransferError with invalidManifest.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VeltoCore/Files/FileBrowserMessage.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Support/CodingError.h"

namespace velto {
namespace {

using Message = FileBrowserMessage;

const UUID first = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID second = *UUID::fromString("0B6A2B9E-8F44-4C4B-9D6E-1A2B3C4D5E6F");
// The same identifiers as text, in the uppercase form the encoder writes. Change each together
// with its UUID above, or the expected JSON no longer matches.
const std::string firstText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const std::string secondText = "0B6A2B9E-8F44-4C4B-9D6E-1A2B3C4D5E6F";

// False when nothing is thrown or when the error carries another case. Other exception types pass
// through and fail the test.
bool isInvalidManifest(const std::function<void()>& action) {
    try {
        action();
    } catch (const FileTransferError& e) {
        return e.errorCase() == FileTransferError::Case::invalidManifest;
    }
    return false;
}

// Entries with an even index are folders, and the names are distinct and valid, so only the count
// can break a rule.
std::vector<FileBrowserEntry> entries(std::size_t count, const std::string& prefix = "e") {
    std::vector<FileBrowserEntry> result;
    for (std::size_t i = 0; i < count; ++i) result.push_back({prefix + std::to_string(i), i % 2 == 0, i});
    return result;
}

// The identifiers are random, so two calls never give lists to compare with each other.
std::vector<FileBrowserRoot> roots(std::size_t count) {
    std::vector<FileBrowserRoot> result;
    for (std::size_t i = 0; i < count; ++i) result.push_back({UUID::random(), "Folder " + std::to_string(i)});
    return result;
}

TEST(FileBrowserMessage, WritesEveryCaseAndReadsItBack) {
    struct Case {
        Message message;
        std::string json;
    };
    // An absent cursor is left out rather than written as null, while an empty list is still
    // written as []. The size 18446744073709551615 is the largest unsigned 64-bit value; passing
    // through a double would round it.
    std::vector<Case> cases = {
        {Message::UploadRequest{first, second},
         R"({"uploadRequest":{"transferID":")" + firstText + R"(","rootID":")" + secondText + R"("}})"},
        {Message::UploadAccepted{first, second},
         R"({"uploadAccepted":{"transferID":")" + firstText + R"(","rootID":")" + secondText + R"("}})"},
        {Message::Roots{{{first, "Photos 2024"}}},
         R"({"roots":{"_0":[{"id":")" + firstText + R"(","displayName":"Photos 2024"}]}})"},
        {Message::Roots{{}}, R"({"roots":{"_0":[]}})"},
        {Message::ListPageRequest{first, second, "a/b", std::nullopt},
         R"({"listPageRequest":{"requestID":")" + firstText + R"(","rootID":")" + secondText +
             R"(","relativePath":"a/b"}})"},
        {Message::ListPageRequest{first, second, "", second},
         R"({"listPageRequest":{"requestID":")" + firstText + R"(","rootID":")" + secondText +
             R"(","relativePath":"","cursor":")" + secondText + R"("}})"},
        {Message::ListPageResponse{first, {{"a", true, 96}, {"b.txt", false, 18446744073709551615u}}, second},
         R"({"listPageResponse":{"requestID":")" + firstText +
             R"(","entries":[{"name":"a","isDirectory":true,"bytes":96},{"name":"b.txt","isDirectory":false,"bytes":18446744073709551615}],"nextCursor":")" +
             secondText + R"("}})"},
        {Message::ListRequest{first, second, ""}, R"({"listRequest":{"requestID":")" + firstText +
                                                      R"(","rootID":")" + secondText +
                                                      R"(","relativePath":""}})"},
        {Message::ListResponse{first, {}},
         R"({"listResponse":{"requestID":")" + firstText + R"(","entries":[]}})"},
        {Message::DownloadRequest{first, second, "x/y.bin"}, R"({"downloadRequest":{"requestID":")" +
                                                                 firstText + R"(","rootID":")" + secondText +
                                                                 R"(","relativePath":"x/y.bin"}})"},
        {Message::Denied{first}, R"({"denied":{"requestID":")" + firstText + R"("}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringOf(c.message.encoded()), c.json);
        // Reading back alone would miss a mistake made the same way in both directions, hence the
        // comparison with fixed text as well.
        EXPECT_EQ(Message::decode(c.message.encoded()), c.message) << c.json;
    }
}

TEST(FileBrowserMessage, RequestIdentifierOfEachCase) {
    // An upload request has no requestID field; its transfer identifier is returned instead.
    EXPECT_EQ(Message(Message::UploadRequest{first, second}).requestID(), first);
    EXPECT_EQ(Message(Message::ListPageRequest{first, second, "", std::nullopt}).requestID(), first);
    EXPECT_EQ(Message(Message::ListRequest{first, second, ""}).requestID(), first);
    EXPECT_EQ(Message(Message::DownloadRequest{first, second, ""}).requestID(), first);
    for (const Message& reply :
         {Message(Message::UploadAccepted{first, second}), Message(Message::Roots{}),
          Message(Message::ListPageResponse{first, {}, second}), Message(Message::ListResponse{first, {}}),
          Message(Message::Denied{first})}) {
        // Replies yield nothing, even those built with an identifier, such as Denied{first}.
        EXPECT_EQ(reply.requestID(), std::nullopt);
    }
}

TEST(FileBrowserMessage, ReadsLeniently) {
    // Accepts four deviations at once: a lowercase identifier, a null cursor read as absent, an
    // extra field, and an unknown case beside the known one.
    auto lower = R"({"listPageRequest":{"requestID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","rootID":")" +
                 secondText + R"(","relativePath":"a","cursor":null,"extra":1},"unknownCase":{}})";
    EXPECT_EQ(Message::decode(bytesOf(lower)),
              Message(Message::ListPageRequest{first, second, "a", std::nullopt}));

    auto both = R"({"listRequest":{"requestID":")" + firstText + R"(","rootID":")" + secondText +
                R"(","relativePath":""},"roots":{"_0":[]}})";
    // Only known case names count towards the one that is expected: the first text has two, the
    // other two have none.
    for (const std::string& json : {both, std::string(R"({"unknown":{}})"), std::string("{}")}) {
        // EXPECT_THROW would check the type only; catching by hand lets the kind and the wording
        // be compared too.
        try {
            Message::decode(bytesOf(json));
            ADD_FAILURE() << json;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
    // In turn: a missing field, a number for an identifier, an unreadable identifier, an array at
    // the top level, and text that breaks off.
    for (const std::string& json :
         {std::string(R"({"denied":{}})"), std::string(R"({"denied":{"requestID":7}})"),
          std::string(R"({"roots":{"_0":[{"id":"x","displayName":"a"}]}})"), std::string("[1]"),
          std::string("{")}) {
        EXPECT_THROW(Message::decode(bytesOf(json)), DecodingError) << json;
    }
}

TEST(FileBrowserMessage, RelativePathRule) {
    struct Case {
        std::string path;
        bool valid;
    };
    // Below the limit for one component, so the long path built from it can fail only on its total
    // length.
    std::string component(200, 'c');
    std::string exact1024;
    for (int i = 0; i < 5; ++i) exact1024 += component + "/";
    // Five components with their slashes make 5 * 201 = 1005 bytes, so 19 more are added to reach
    // 1024.
    exact1024 += std::string(1024 - exact1024.size(), 'd');
    // The empty path is valid and stands for the root folder itself. The name with a zero byte is
    // given its length, 3, because the string would otherwise end after "a". The 256-byte name is
    // far below 1024 and fails on the component limit.
    std::vector<Case> cases = {
        {"", true},
        {"Documents", true},
        {"Documents/report.pdf", true},
        {"/Documents", false},
        {"Documents/", false},
        {"a//b", false},
        {".", false},
        {"a/../b", false},
        {"a/./b", false},
        {".velto-inbox", false},
        {"a/.hidden", false},
        {".\u0301accent", true},  // a full stop carrying a mark is not a leading full stop
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {exact1024, true},
        {exact1024 + "d", false},
        {std::string(256, 'c'), false},
    };
    // Guards the table: with any other length, the two cases around the limit would prove nothing.
    ASSERT_EQ(exact1024.size(), 1024u);
    for (const auto& c : cases)
        EXPECT_EQ(Message::validRelativePath(c.path), c.valid) << c.path.substr(0, 40);
}

TEST(FileBrowserMessage, MessageRulesHoldBothWays) {
    struct Case {
        Message message;
        bool valid;
    };
    // A shared folder's label may start with a dot, but an entry's name may not. An empty download
    // path passes here, although AuthorizedFileRoot::sender later refuses it, since the message
    // rule covers only the form of the path.
    std::vector<Case> cases = {
        {Message::Roots{roots(16)}, true},
        {Message::Roots{roots(17)}, false},
        {Message::Roots{{{first, ".dotted"}}}, true},
        {Message::Roots{{{first, ".."}}}, false},
        {Message::Roots{{{first, "a/b"}}}, false},
        {Message::ListResponse{first, entries(32)}, true},
        {Message::ListResponse{first, entries(33)}, false},
        {Message::ListPageResponse{first, entries(32), second}, true},
        {Message::ListPageResponse{first, entries(33), std::nullopt}, false},
        {Message::ListResponse{first, {{".hidden", false, 0}}}, false},
        {Message::ListPageResponse{first, {{"a\\b", false, 0}}, std::nullopt}, false},
        {Message::DownloadRequest{first, second, ""}, true},
        {Message::DownloadRequest{first, second, "a/../b"}, false},
        {Message::ListRequest{first, second, "/etc"}, false},
        {Message::ListPageRequest{first, second, ".velto-inbox", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        // Tests both directions: valid messages must encode without this error, invalid ones must
        // raise it.
        EXPECT_EQ(isInvalidManifest([&] { c.message.encoded(); }), !c.valid);
    }
    // The same rules on the read side: hand-written JSON of the invalid cases.
    std::string tooMany = R"({"listResponse":{"requestID":")" + firstText + R"(","entries":[)";
    // 33 entries, one over the limit; the comma is left out before the first.
    for (int i = 0; i < 33; ++i)
        tooMany += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) +
                   R"(","isDirectory":false,"bytes":0})";
    tooMany += "]}}";
    // The hidden component is in the middle, so checking only the first or last one would miss it.
    std::string hidden = R"({"downloadRequest":{"requestID":")" + firstText + R"(","rootID":")" + secondText +
                         R"(","relativePath":"a/.ssh/id"}})";
    for (const auto& json : {tooMany, hidden}) {
        EXPECT_TRUE(isInvalidManifest([&] { Message::decode(bytesOf(json)); }));
    }
}

TEST(FileBrowserMessage, MeasuresDataBeforeParsing) {
    // Trailing spaces are legal JSON, so the message stays the same and only its size varies. The
    // size must be at least that of the bare message, 63 bytes, or the unsigned subtraction wraps.
    auto padded = [](std::size_t size) {
        std::string json = R"({"denied":{"requestID":")" + firstText + R"("}})";
        json.append(size - json.size(), ' ');
        return json;
    };
    EXPECT_EQ(Message::decode(bytesOf(padded(65536))), Message(Message::Denied{first}));
    // One space more than the accepted 65536 bytes. The text would still parse, so the refusal
    // comes from the size alone.
    EXPECT_TRUE(isInvalidManifest([&] { Message::decode(bytesOf(padded(65537))); }));
}

TEST(FileBrowserMessage, LabelsAFolder) {
    std::string longName;
    while (longName.size() < 300) longName += "\u00E9";  // two bytes each
    struct Case {
        std::string path;
        std::string label;
    };
    // The backslash becomes U+2216, a similar-looking character. The long name is 150 letters of
    // two bytes; 127 fit in 254 bytes, and half a letter more would be needed to fill 255. The
    // path "/" has no last component, so it gets a fixed label.
    std::vector<Case> cases = {
        {"/home/ann/Photos", "Photos"},
        {"/home/ann/Photos/", "Photos"},
        {"/home/ann/./Photos", "Photos"},
        {"/home/ann/.dotfiles", ".dotfiles"},
        {"/home/ann/back\\slash", "back\u2216slash"},
        {"/home/ann/" + longName, longName.substr(0, 254)},
        {"/", "Shared Folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileBrowserRoot::label(c.path), c.label) << c.path;

    // Characters are never split: an accent that would pass the byte limit goes with its letter.
    std::string decomposed;
    while (decomposed.size() < 256) decomposed += "e\u0301";  // three bytes each
    // The loop stops at 86 letters, 258 bytes; 85 of them fill the limit of 255 exactly.
    auto cut = FileBrowserRoot::label("/x/" + decomposed);
    EXPECT_EQ(cut.size(), 255u);
    // The size alone would not show that the last letter still has its accent.
    EXPECT_EQ(cut.substr(cut.size() - 3), "e\u0301");
}

}  // namespace
}  // namespace velto
