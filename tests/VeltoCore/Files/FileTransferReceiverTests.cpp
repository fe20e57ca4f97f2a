/*
 * Runs FileTransferReceiver on a real folder, feeding it frames and checking its replies, its
 * errors and the files it leaves. A start and each chunk are answered with the offset held so far,
 * and a complete is answered in kind once the content is published under a visible name. Several
 * receivers can be built over one inbox, which shows how uploads resume from disk and how locks
 * keep receivers apart. Single disk operations are replaced to bring about full disks, failed
 * writes and failed syncs. The last test checks the numbering of taken names without a receiver.
 */
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileTransferReceiver.h"
#include "VeltoCore/Files/InboxNames.h"

namespace velto {
namespace {

using velto::testing::errorOf;
using velto::testing::patternBytes;
using velto::testing::readFile;
using velto::testing::writeFile;
using Message = FileTransferMessage;

// The size limit given to the receivers: a start of exactly this size passes, one byte more is an
// invalid manifest.
constexpr std::uint64_t tenGiB = 10737418240;
const std::string peer = "client-device";

class ReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A subfolder, so that a test can place files outside the inbox but on the same file
        // system, as a hard link needs.
        inbox = folder / ".velto-inbox";
        std::filesystem::create_directory(inbox);
        // Set explicitly because the mode of a new folder otherwise depends on the umask.
        std::filesystem::permissions(inbox, std::filesystem::perms::owner_all);
    }

    // Each call builds a new receiver over the same folder, so what one knows of another's upload
    // comes from the disk. A test that supplies its own capacity must set overrideCapacity before
    // calling this, or its function is replaced here.
    std::unique_ptr<FileTransferReceiver> makeReceiver(FileTransferDiskOperations disk = {}) {
        // Plenty of room unless a test says otherwise: the build disk may be nearly full.
        if (!overrideCapacity) disk.capacity = [](int) { return std::optional<std::uint64_t>(); };
        return std::make_unique<FileTransferReceiver>(inbox, tenGiB, std::move(disk));
    }

    // Size and digest are taken from the content, so the start is consistent with the chunks that
    // follow.
    static Message startOf(const UUID& id, const std::string& name, const Bytes& content) {
        return Message::Start{id, name, content.size(), std::nullopt, sha256(content)};
    }

    // Sends every chunk from the receiver's answer to the start on; the reply to `complete`.
    static std::optional<Message> upload(FileTransferReceiver& receiver, const UUID& id,
                                         const std::string& name, const Bytes& content) {
        auto reply = receiver.receive(startOf(id, name, content), peer, true);
        // A reply other than an ack, such as a cancel for lack of space, ends the upload and goes
        // back to the caller as it is.
        if (!reply || !reply->get<Message::Ack>()) return reply;
        // Starting from the acknowledged offset makes this serve for resuming too: with 48000 of
        // 130000 bytes held, it sends 48000 and then 34000. Empty content skips the loop and goes
        // straight to complete.
        auto offset = reply->get<Message::Ack>()->offset;
        while (offset < content.size()) {
            auto size = std::min<std::uint64_t>(48000, content.size() - offset);
            Bytes data(content.begin() + static_cast<std::ptrdiff_t>(offset),
                       content.begin() + static_cast<std::ptrdiff_t>(offset + size));
            auto ack = receiver.receive(Message::Chunk{id, offset, data}, peer, true);
            EXPECT_EQ(ack, Message(Message::Ack{id, offset + size}));
            offset += size;
        }
        return receiver.receive(Message::Complete{id}, peer, true);
    }

    std::vector<std::string> inboxNames() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(inbox))
            names.push_back(e.path().filename().string());
        // The order of a directory listing is unspecified, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    velto::testing::TemporaryFolder folder;
    std::filesystem::path inbox;
    bool overrideCapacity = false;
};

TEST_F(ReceiverTest, UploadsVerifiesAndPublishes) {
    auto receiver = makeReceiver();
    // Takes three chunks: 48000, 48000 and 4000 bytes.
    auto content = patternBytes(100000);
    auto id = UUID::random();
    EXPECT_EQ(upload(*receiver, id, "report.pdf", content), Message(Message::Complete{id}));
    EXPECT_EQ(receiver->publishedName(), "report.pdf");
    EXPECT_EQ(readFile(inbox / "report.pdf"), content);
    // The part and manifest files must be gone once the file is published.
    EXPECT_EQ(inboxNames(), std::vector<std::string>{"report.pdf"});
    struct stat info {};
    ASSERT_EQ(::stat((inbox / "report.pdf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Publishing through a hard link gives the file two names for a while; a count of 1 shows that
    // the part's name was removed.
    EXPECT_EQ(info.st_nlink, 1u);

    // An empty file: acknowledged at 0 and published at once.
    auto empty = UUID::random();
    EXPECT_EQ(receiver->receive(startOf(empty, "empty", {}), peer, true), Message(Message::Ack{empty, 0}));
    EXPECT_EQ(receiver->receive(Message::Complete{empty}, peer, true), Message(Message::Complete{empty}));
    EXPECT_TRUE(readFile(inbox / "empty").empty());
}

TEST_F(ReceiverTest, RefusesBadStarts) {
    auto receiver = makeReceiver();
    auto id = UUID::random();
    struct Case {
        Message start;
        std::string peerID;
        std::string error;
    };
    // Each start breaks one rule: a reserved name, a name too long, a short digest, one byte over
    // the size limit, an empty peer and a peer of 513 bytes.
    std::vector<Case> cases = {
        {Message::Start{id, ".velto-x", 1, std::nullopt, Bytes(32)}, peer, "invalidManifest"},
        {Message::Start{id, std::string(256, 'n'), 1, std::nullopt, Bytes(32)}, peer, "invalidManifest"},
        {Message::Start{id, "a", 1, std::nullopt, Bytes(31)}, peer, "invalidManifest"},
        {Message::Start{id, "a", tenGiB + 1, std::nullopt, Bytes(32)}, peer, "invalidManifest"},
        {Message::Start{id, "a", 1, std::nullopt, Bytes(32)}, "", "invalidManifest"},
        {Message::Start{id, "a", 1, std::nullopt, Bytes(32)}, std::string(513, 'p'), "invalidManifest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { receiver->receive(c.start, c.peerID, true); }), c.error);
    }
    // The start itself is valid, so the false in the last argument is the only reason for the
    // refusal.
    EXPECT_EQ(errorOf([&] { receiver->receive(startOf(id, "a", {}), peer, false); }), "unauthorized");
    // A refused start must not leave a part or manifest behind.
    EXPECT_TRUE(inboxNames().empty());
    // Exactly the maximum passes.
    EXPECT_EQ(receiver->receive(Message::Start{id, "big", tenGiB, std::nullopt, Bytes(32)}, peer, true),
              Message(Message::Ack{id, 0}));
}

TEST_F(ReceiverTest, ChunksMustComeInOrderAndFit) {
    auto receiver = makeReceiver();
    auto id = UUID::random();
    auto content = patternBytes(10);
    ASSERT_EQ(receiver->receive(startOf(id, "a", content), peer, true), Message(Message::Ack{id, 0}));
    Bytes first(content.begin(), content.begin() + 4);
    EXPECT_EQ(receiver->receive(Message::Chunk{id, 0, first}, peer, true), Message(Message::Ack{id, 4}));
    struct Case {
        Message frame;
        std::string peerID;
        std::string error;
    };
    // The receiver holds 4 of 10 bytes, so the next chunk must begin at 4 and carry 1 to 6 bytes.
    // Seven bytes at 4 would end at 11.
    std::vector<Case> cases = {
        {Message::Chunk{id, 0, first}, peer, "invalidOffset"},     // the same chunk again
        {Message::Chunk{id, 4, {}}, peer, "invalidOffset"},        // empty
        {Message::Chunk{id, 4, Bytes(7)}, peer, "invalidOffset"},  // past the size
        {Message::Chunk{id, 5, Bytes(1)}, peer, "invalidOffset"},  // a gap
        {Message::Chunk{id, 4, Bytes(1)}, "another-device", "wrongPeer"},
        {Message::Chunk{UUID::random(), 4, Bytes(1)}, peer, "wrongPeer"},
        {Message::Complete{id}, "another-device", "wrongPeer"},
        {Message::Cancel{id, "stop"}, "another-device", "wrongPeer"},
        {Message::Complete{id}, peer, "integrity"},                 // bytes missing
        {startOf(UUID::random(), "b", content), peer, "conflict"},  // another transfer while active
    };
    // The cases run one after another on the same receiver. The ack of 4 below shows that none of
    // them moved the offset or ended the transfer.
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { receiver->receive(c.frame, c.peerID, true); }), c.error);
    // A repeated identical start answers where the receiver is.
    EXPECT_EQ(receiver->receive(startOf(id, "a", content), peer, true), Message(Message::Ack{id, 4}));
    // An ack or a cancel of another transfer is nothing to the receiver.
    EXPECT_EQ(receiver->receive(Message::Ack{id, 4}, peer, true), std::nullopt);
    EXPECT_EQ(receiver->receive(Message::Cancel{UUID::random(), "x"}, peer, true), std::nullopt);

    // Five bytes, which bring the offset to 9 and leave the last one out.
    Bytes rest(content.begin() + 4, content.end() - 1);
    EXPECT_EQ(receiver->receive(Message::Chunk{id, 4, rest}, peer, true), Message(Message::Ack{id, 9}));
    // An early complete is refused without ending the transfer: the missing byte is still accepted
    // and the next complete publishes the file.
    EXPECT_EQ(errorOf([&] { receiver->receive(Message::Complete{id}, peer, true); }), "integrity");
    EXPECT_EQ(receiver->receive(Message::Chunk{id, 9, Bytes{content.back()}}, peer, true),
              Message(Message::Ack{id, 10}));
    EXPECT_EQ(receiver->receive(Message::Complete{id}, peer, true), Message(Message::Complete{id}));
    EXPECT_EQ(readFile(inbox / "a"), content);
}

TEST_F(ReceiverTest, WrongDigestIsNotPublished) {
    auto receiver = makeReceiver();
    auto id = UUID::random();
    auto content = patternBytes(10);
    // The size is right and only the digest belongs to other content, so the mismatch cannot show
    // before complete.
    ASSERT_TRUE(
        receiver->receive(Message::Start{id, "a", 10, std::nullopt, sha256(bytesOf("other"))}, peer, true));
    ASSERT_TRUE(receiver->receive(Message::Chunk{id, 0, content}, peer, true));
    EXPECT_EQ(errorOf([&] { receiver->receive(Message::Complete{id}, peer, true); }), "integrity");
    // The refusal leaves the transfer active; it is not dropped as after a failed chunk write.
    EXPECT_TRUE(receiver->isActive());
    EXPECT_FALSE(std::filesystem::exists(inbox / "a"));
}

TEST_F(ReceiverTest, ResumesAfterTheReceiverIsDropped) {
    auto id = UUID::random();
    auto content = patternBytes(130000);
    {
        // The block ends this receiver in the middle of the upload. Its hold on the part file must
        // end with it, or the receivers below would meet a conflict.
        auto receiver = makeReceiver();
        ASSERT_TRUE(receiver->receive(startOf(id, "movie.mov", content), peer, true));
        Bytes first(content.begin(), content.begin() + 48000);
        ASSERT_TRUE(receiver->receive(Message::Chunk{id, 0, first}, peer, true));
    }
    // Dropping a receiver, unlike a cancel from the peer, keeps both files, since resuming needs
    // them.
    EXPECT_EQ(inboxNames(),
              (std::vector<std::string>{inboxNames::manifestName(id), inboxNames::partName(id)}));

    // Another device cannot take the upload over, and leaves it as it was.
    auto other = makeReceiver();
    EXPECT_EQ(errorOf([&] { other->receive(startOf(id, "movie.mov", content), "another-device", true); }),
              "wrongPeer");
    // The right device with a different name is refused as well: a start must agree with the
    // stored manifest.
    EXPECT_EQ(errorOf([&] { other->receive(startOf(id, "other.mov", content), peer, true); }), "wrongPeer");
    EXPECT_EQ(std::filesystem::file_size(inbox / inboxNames::partName(id)), 48000u);

    // The refused receiver still exists at this point, so its failed starts must have let go of
    // the part file.
    auto receiver = makeReceiver();
    EXPECT_EQ(upload(*receiver, id, "movie.mov", content), Message(Message::Complete{id}));
    EXPECT_EQ(readFile(inbox / "movie.mov"), content);
    EXPECT_EQ(inboxNames(), std::vector<std::string>{"movie.mov"});
}

TEST_F(ReceiverTest, ShortWriteOrFailedSyncKeepsOnlyAcknowledgedBytes) {
    for (std::string fault : {"short write", "failed write", "failed sync"}) {
        SCOPED_TRACE(fault);
        // Clears the file published in the previous round; otherwise this round's file would get a
        // numbered name.
        for (const auto& e : std::filesystem::directory_iterator(inbox)) std::filesystem::remove(e.path());
        auto id = UUID::random();
        auto content = patternBytes(100000);
        // The second chunk's write or sync fails once; the small manifest write does not count.
        int chunks = 0;
        bool failSync = false;
        FileTransferDiskOperations disk;
        // Default operations, which the replacements below call for the real work.
        FileTransferDiskOperations real;
        disk.write = [&](int fd, ByteView bytes) -> std::int64_t {
            // The size test comes first, so smaller writes do not advance the counter. Only the
            // second full chunk meets the fault; when it is sent again the counter reaches 3 and
            // the write goes through.
            if (bytes.size() < 48000 || ++chunks != 2) return real.write(fd, bytes);
            if (fault == "failed sync") {
                failSync = true;
                return real.write(fd, bytes);
            }
            if (fault == "failed write") return -1;
            // Leaves 24000 bytes on disk that were never acknowledged.
            return real.write(fd, bytes.first(bytes.size() / 2));  // half written
        };
        // The exchange clears the flag as it reads it, so one sync fails and later ones, including
        // those of the retry, are real.
        disk.sync = [&](int fd) { return std::exchange(failSync, false) ? -1 : real.sync(fd); };
        {
            auto receiver = makeReceiver(disk);
            ASSERT_TRUE(receiver->receive(startOf(id, "data.bin", content), peer, true));
            Bytes first(content.begin(), content.begin() + 48000),
                second(content.begin() + 48000, content.begin() + 96000);
            ASSERT_EQ(receiver->receive(Message::Chunk{id, 0, first}, peer, true),
                      Message(Message::Ack{id, 48000}));
            EXPECT_EQ(errorOf([&] {
                          receiver->receive(Message::Chunk{id, 48000, second}, peer, true);
                      }),
                      "ioFailure");
            // A failed chunk ends the transfer in memory, so the sender has to send its start
            // again.
            EXPECT_FALSE(receiver->isActive());
            // The part must be back at the acknowledged length whatever reached the disk: 72000
            // bytes after the half write, 96000 after the failed sync.
            EXPECT_EQ(std::filesystem::file_size(inbox / inboxNames::partName(id)), 48000u);
            // The same receiver takes the upload up again where the disk holds it.
            EXPECT_EQ(upload(*receiver, id, "data.bin", content), Message(Message::Complete{id}));
        }
        EXPECT_EQ(readFile(inbox / "data.bin"), content);
    }
}

TEST_F(ReceiverTest, ManifestFailuresLeaveNothingBehind) {
    FileTransferDiskOperations disk;
    // Every sync fails, so the start cannot store its manifest durably and must remove what it has
    // created.
    disk.sync = [](int) { return -1; };
    auto receiver = makeReceiver(disk);
    auto id = UUID::random();
    EXPECT_EQ(errorOf([&] { receiver->receive(startOf(id, "a", Bytes(3)), peer, true); }), "ioFailure");
    EXPECT_TRUE(inboxNames().empty());

    // A stored manifest that is a second name of another file is not trusted.
    velto::testing::writeFile(folder / "elsewhere", "{}");
    // The link gives the manifest's file a second name outside the inbox, where it could be
    // changed.
    ASSERT_EQ(::link((folder / "elsewhere").c_str(), (inbox / inboxNames::manifestName(id)).c_str()), 0);
    // Uses working disk operations, so the error can only come from the linked manifest.
    auto clean = makeReceiver();
    EXPECT_EQ(errorOf([&] { clean->receive(startOf(id, "a", Bytes(3)), peer, true); }), "integrity");
}

TEST_F(ReceiverTest, PeerCancelDeletesTheUpload) {
    auto receiver = makeReceiver();
    auto id = UUID::random();
    auto content = patternBytes(20);
    ASSERT_TRUE(receiver->receive(startOf(id, "a", content), peer, true));
    ASSERT_TRUE(
        receiver->receive(Message::Chunk{id, 0, Bytes(content.begin(), content.begin() + 5)}, peer, true));
    // A cancel from the peer gets no reply and removes both the part and the manifest.
    EXPECT_EQ(receiver->receive(Message::Cancel{id, "user"}, peer, true), std::nullopt);
    EXPECT_TRUE(inboxNames().empty());
    // The same identifier begins again at 0, not at the 5 bytes received before the cancel.
    EXPECT_EQ(receiver->receive(startOf(id, "a", content), peer, true), Message(Message::Ack{id, 0}));
}

TEST_F(ReceiverTest, TwoReceiversOnOneInboxConflict) {
    auto first = makeReceiver();
    auto second = makeReceiver();
    auto id = UUID::random();
    auto content = patternBytes(10);
    ASSERT_TRUE(first->receive(startOf(id, "a", content), peer, true));
    // The part file is held by the first receiver.
    EXPECT_EQ(errorOf([&] { second->receive(startOf(id, "a", content), peer, true); }), "conflict");

    // While anyone holds the inbox itself, no start is prepared in it.
    FileDescriptor held(::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errorOf([&] { second->receive(startOf(UUID::random(), "b", content), peer, true); }),
              "conflict");
    // The transfer already running is not held up by the lock on the inbox; only new starts are.
    EXPECT_TRUE(first->receive(Message::Chunk{id, 0, content}, peer, true));
}

TEST_F(ReceiverTest, RefusesStartsThatDoNotFit) {
    // Must be set before makeReceiver, which would otherwise replace the capacity function.
    overrideCapacity = true;
    // A start needs its own size plus 1073741824 bytes free. With 99 bytes above that, a file of
    // 100 bytes is one byte short.
    std::optional<std::uint64_t> free = 1073741824 + 99;
    FileTransferDiskOperations disk;
    // Reads the variable at each call, so the test can change the free space under a living
    // receiver.
    disk.capacity = [&](int) { return free; };
    auto receiver = makeReceiver(disk);
    auto id = UUID::random();
    // Lack of space is answered with a cancel frame and not thrown, and nothing is created or left
    // active.
    EXPECT_EQ(receiver->receive(Message::Start{id, "a", 100, std::nullopt, Bytes(32)}, peer, true),
              Message(Message::Cancel{id, "insufficient_space"}));
    EXPECT_FALSE(receiver->isActive());
    EXPECT_TRUE(inboxNames().empty());
    free = 1073741824 + 100;
    EXPECT_EQ(receiver->receive(Message::Start{id, "a", 100, std::nullopt, Bytes(32)}, peer, true),
              Message(Message::Ack{id, 0}));
    // The next start reuses the identifier with another size, so the active transfer has to be out
    // of the way first.
    receiver->cancelActive();
    free.reset();  // unknown: no check
    EXPECT_EQ(receiver->receive(Message::Start{id, "a", tenGiB, std::nullopt, Bytes(32)}, peer, true),
              Message(Message::Ack{id, 0}));
}

TEST_F(ReceiverTest, TakenNamesGetNumberedVariants) {
    auto receiver = makeReceiver();
    writeFile(inbox / "photo.jpg", "one");
    writeFile(inbox / "photo 2.jpg", "two");
    auto id = UUID::random();
    EXPECT_EQ(upload(*receiver, id, "photo.jpg", bytesOf("three")), Message(Message::Complete{id}));
    // Numbering starts at 2 and takes the first free name; 2 is taken, so this becomes 3.
    EXPECT_EQ(receiver->publishedName(), "photo 3.jpg");
    EXPECT_EQ(readFile(inbox / "photo.jpg"), bytesOf("one"));

    // Takes every number up to 1000, the last one tried. The upload then ends in a cancel and its
    // files are deleted.
    for (int n = 3; n <= 1000; ++n) writeFile(inbox / ("photo " + std::to_string(n) + ".jpg"), "");
    auto full = UUID::random();
    EXPECT_EQ(upload(*receiver, full, "photo.jpg", bytesOf("lost")),
              Message(Message::Cancel{full, "conflict"}));
    EXPECT_FALSE(std::filesystem::exists(inbox / inboxNames::partName(full)));
    EXPECT_FALSE(std::filesystem::exists(inbox / inboxNames::manifestName(full)));
    // The name of the earlier upload must not remain as the result of the failed one.
    EXPECT_EQ(receiver->publishedName(), std::nullopt);
}

TEST_F(ReceiverTest, PublishesByExclusiveRenameWithoutHardLinks) {
    FileTransferDiskOperations disk;
    disk.link = [](int, const char*, const char*) {
        // EPERM is what link reports on a file system without hard links.
        errno = EPERM;
        return -1;
    };
    auto receiver = makeReceiver(disk);
    writeFile(inbox / "notes.txt", "kept");
    auto id = UUID::random();
    EXPECT_EQ(upload(*receiver, id, "notes.txt", bytesOf("new")), Message(Message::Complete{id}));
    // The rename must fail on an existing name, as link does. A plain rename would replace
    // notes.txt without an error.
    EXPECT_EQ(receiver->publishedName(), "notes 2.txt");
    EXPECT_EQ(readFile(inbox / "notes.txt"), bytesOf("kept"));
    EXPECT_EQ(readFile(inbox / "notes 2.txt"), bytesOf("new"));
    EXPECT_EQ(inboxNames(), (std::vector<std::string>{"notes 2.txt", "notes.txt"}));
}

TEST_F(ReceiverTest, FailedSyncAfterPublishingWithdrawsTheName) {
    int syncs = 0;
    bool failPublishSync = false;
    FileTransferDiskOperations disk;
    FileTransferDiskOperations real;
    // While the flag is off the counter stands still, so syncs of the start and the chunk do not
    // count. Once it is set, the first sync of the complete fails and later ones are real.
    disk.sync = [&](int fd) { return failPublishSync && ++syncs == 1 ? -1 : real.sync(fd); };
    auto receiver = makeReceiver(disk);
    auto id = UUID::random();
    auto content = bytesOf("payload");
    ASSERT_TRUE(receiver->receive(startOf(id, "a.txt", content), peer, true));
    ASSERT_TRUE(receiver->receive(Message::Chunk{id, 0, content}, peer, true));
    failPublishSync = true;
    EXPECT_EQ(errorOf([&] { receiver->receive(Message::Complete{id}, peer, true); }), "ioFailure");
    // The name was already visible when the sync failed, so it has to be taken back.
    EXPECT_FALSE(std::filesystem::exists(inbox / "a.txt"));
    // All bytes are still held, so a second complete publishes the file without sending any chunk
    // again.
    EXPECT_TRUE(receiver->isActive());
    EXPECT_EQ(receiver->receive(Message::Complete{id}, peer, true), Message(Message::Complete{id}));
    EXPECT_EQ(readFile(inbox / "a.txt"), content);
}

TEST(ReceiverNames, NumberedNames) {
    std::string longStem(300, 's');
    // 254 bytes of this are 127 whole letters. Adding " 2" would make 256, one too many, so a
    // whole letter is dropped: 252 + 2 = 254 bytes.
    std::string accented;
    while (accented.size() < 260) accented += "\u00E9";  // two bytes each
    struct Case {
        std::string name;
        int number;
        std::string numbered;
    };
    // The number goes before the last dot. A dot at the very start does not begin an extension, so
    // .profile gets its number at the end. For 251 letters and ".txt", already 255 bytes, the stem
    // shrinks to 249 to make room for " 2". An extension of 252 letters is too long to keep whole,
    // so the name is treated as one stem and cut at its end: 2 + 251 + 2 = 255.
    std::vector<Case> cases = {
        {"report.pdf", 2, "report 2.pdf"},
        {"archive.tar.gz", 2, "archive.tar 2.gz"},
        {"README", 2, "README 2"},
        {".profile", 2, ".profile 2"},
        {"notes.", 2, "notes 2."},
        {"photo.jpg", 1000, "photo 1000.jpg"},
        {std::string(251, 'a') + ".txt", 2, std::string(249, 'a') + " 2.txt"},
        {accented.substr(0, 254), 2, accented.substr(0, 252) + " 2"},
        {"a." + std::string(252, 'x'), 2, "a." + std::string(252, 'x').substr(0, 251) + " 2"},
    };
    for (const auto& c : cases) {
        auto numbered = FileTransferReceiver::numberedName(c.name, c.number);
        EXPECT_EQ(numbered, c.numbered) << c.name.substr(0, 20);
        EXPECT_LE(numbered.size(), 255u);
    }
    // A stem is cut by whole characters: a letter and its accent go together.
    std::string decomposed;
    while (decomposed.size() < 252) decomposed += "e\u0301";
    auto cut = FileTransferReceiver::numberedName(decomposed.substr(0, 252), 10);
    // Six bytes: the letter, two for its accent and three for " 10".
    EXPECT_EQ(cut.substr(cut.size() - 6), "e\u0301 10");
    EXPECT_LE(cut.size(), 255u);
}

}  // namespace
}  // namespace velto
