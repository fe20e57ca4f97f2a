/*
 * Tests the sending half of a file transfer, in which a sender measures and hashes its file on
 * construction, announces it in a start frame and then releases one chunk per acknowledgement
 * until it returns complete. The tests play the receiver by hand with acks that name the next byte
 * wanted; the last one joins a real receiver instead. Errors are compared by the name that errorOf
 * gives for them, so those strings are part of the tested contract. To reach failures during
 * hashing, some cases replace the disk's read operation or pass a cancellation flag that is
 * already set.
 */
#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileTransferReceiver.h"
#include "VeltoCore/Files/FileTransferSender.h"

namespace velto {
namespace {

using velto::testing::errorOf;
using velto::testing::patternBytes;
using velto::testing::writeFile;
using Message = FileTransferMessage;

class SenderTest : public ::testing::Test {
  protected:
    // The file is written before the sender opens it, because size and digest are fixed at that
    // moment. It stays in the folder under the same name, so a test can open it again or alter it
    // later.
    std::unique_ptr<FileTransferSender> senderFor(const std::string& name, const Bytes& content,
                                                  const UUID& id = UUID::random()) {
        writeFile(folder / name, content);
        return FileTransferSender::authorizedFile(folder / name, id, true);
    }

    // The offset counts the bytes the receiver holds, which is also where the next chunk begins.
    // The sender's own identifier is used, so the offset alone decides whether the ack is taken.
    static Message ack(const FileTransferSender& sender, std::uint64_t offset) {
        return Message::Ack{sender.transferID(), offset};
    }

    velto::testing::TemporaryFolder folder;
};

TEST_F(SenderTest, AnnouncesSizeAndDigestThenSendsStopAndWait) {
    auto content = patternBytes(100000);
    auto sender = senderFor("data.bin", content);
    auto start = sender->start(true);
    ASSERT_NE(start.get<Message::Start>(), nullptr);
    EXPECT_EQ(start.get<Message::Start>()->name, "data.bin");
    EXPECT_EQ(start.get<Message::Start>()->totalBytes, 100000u);
    EXPECT_EQ(start.get<Message::Start>()->sha256, sha256(content));
    EXPECT_EQ(start.get<Message::Start>()->mimeType, std::nullopt);

    EXPECT_EQ(errorOf([&] { sender->next(true, 45000); }), "backpressure");  // not admitted yet
    // An ack of 0 means that nothing is held yet; it opens the transfer at the first byte.
    sender->acknowledge(ack(*sender, 0), true);
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    // 100000 bytes at 45000 a frame give chunks at 0, 45000 and 90000, the last one 10000 long.
    // The ack of 100000 then makes the following call return complete, which ends the loop.
    while (true) {
        auto frame = sender->next(true, 45000);
        if (frame.get<Message::Complete>()) break;
        const auto* chunk = frame.get<Message::Chunk>();
        ASSERT_NE(chunk, nullptr);
        chunks.emplace_back(chunk->offset, chunk->data.size());
        EXPECT_TRUE(std::equal(chunk->data.begin(), chunk->data.end(),
                               content.begin() + static_cast<std::ptrdiff_t>(chunk->offset)));
        // One chunk may be under way at a time, so a second request before the ack is refused.
        EXPECT_EQ(errorOf([&] { sender->next(true, 45000); }), "backpressure");
        // Repeating the chunk's own offset confirms none of its bytes. The refusal leaves the
        // chunk pending, so the right ack on the next line is still accepted.
        EXPECT_EQ(errorOf([&] { sender->acknowledge(ack(*sender, chunk->offset), true); }), "invalidOffset");
        sender->acknowledge(ack(*sender, chunk->offset + chunk->data.size()), true);
    }
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(chunks, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                          {0, 45000}, {45000, 45000}, {90000, 10000}}));
    // Asking again after the end yields the same frame rather than an error.
    EXPECT_EQ(sender->next(true, 45000), Message(Message::Complete{sender->transferID()}));
}

TEST_F(SenderTest, HandshakeEdges) {
    auto sender = senderFor("data.bin", patternBytes(100000));
    struct Case {
        std::function<void()> action;
        std::string error;
    };
    sender->start(true);
    // Three ways to spoil the first ack: an offset one past the file's 100000 bytes, another
    // transfer's identifier, and a frame that is no ack. None of them uses up the handshake, which
    // still takes the valid ack below.
    EXPECT_EQ(errorOf([&] { sender->acknowledge(ack(*sender, 100001), true); }), "invalidOffset");
    EXPECT_EQ(errorOf([&] { sender->acknowledge(Message::Ack{UUID::random(), 0}, true); }), "invalidOffset");
    EXPECT_EQ(errorOf([&] { sender->acknowledge(Message::Complete{sender->transferID()}, true); }),
              "invalidOffset");
    // The receiver's first answer sets where sending begins.
    sender->acknowledge(ack(*sender, 60000), true);
    // A limit of zero could never make progress. The refusal does not count as a chunk sent, so
    // the next call is not held back.
    EXPECT_EQ(errorOf([&] { sender->next(true, 0); }), "invalidManifest");
    // From 60000 there are 40000 bytes left, fewer than the 48000 allowed, so the chunk is cut to
    // the rest of the file.
    auto chunk = sender->next(true, 48000);
    EXPECT_EQ(chunk.get<Message::Chunk>()->offset, 60000u);
    EXPECT_EQ(chunk.get<Message::Chunk>()->data.size(), 40000u);
    // A new start resets the handshake: the next ack may name any offset again.
    sender->start(true);
    sender->acknowledge(ack(*sender, 5), true);
    EXPECT_EQ(sender->next(true, 10).get<Message::Chunk>()->offset, 5u);
    // 15 is the correct answer to the chunk just taken (offset 5 plus 10 bytes), so the missing
    // authorization is the one reason to refuse it.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { sender->start(false); }, [&] { sender->acknowledge(ack(*sender, 15), false); },
             [&] { sender->next(false, 10); }}) {
        EXPECT_EQ(errorOf(call), "unauthorized");
    }
}

TEST_F(SenderTest, EmptyFileCompletesAtOnce) {
    auto sender = senderFor("empty", {});
    EXPECT_EQ(sender->start(true).get<Message::Start>()->sha256, sha256({}));
    // Offset 0 already equals the file's size, so complete follows directly and no empty chunk is
    // sent.
    sender->acknowledge(ack(*sender, 0), true);
    EXPECT_EQ(sender->next(true, 45000), Message(Message::Complete{sender->transferID()}));
}

TEST_F(SenderTest, RefusesWhatCannotBeSent) {
    writeFile(folder / "ok", "x");
    // A good descriptor, so that in the loop below the name alone causes the refusal.
    FileDescriptor file(::open((folder / "ok").c_str(), O_RDONLY | O_CLOEXEC));
    // A parent reference, a separator from another platform, no name at all, and 256 bytes, one
    // more than common file systems allow for a name.
    for (const std::string& name : std::vector<std::string>{"..", "a\\b", "", std::string(256, 'n')}) {
        EXPECT_EQ(errorOf([&] {
                      FileTransferSender::authorizedDescriptor(file.get(), name, UUID::random(), true);
                  }),
                  "invalidManifest")
            << name;
    }
    EXPECT_EQ(
        errorOf([&] { FileTransferSender::authorizedDescriptor(file.get(), "ok", UUID::random(), false); }),
        "unauthorized");
    // A folder can be opened but is no regular file, hence invalidManifest; a path that cannot be
    // opened gives ioFailure.
    EXPECT_EQ(errorOf([&] { FileTransferSender::authorizedFile(folder.path(), UUID::random(), true); }),
              "invalidManifest");
    EXPECT_EQ(errorOf([&] { FileTransferSender::authorizedFile(folder / "missing", UUID::random(), true); }),
              "ioFailure");
    // The link leads to a file that could be sent, so it is the link itself that is refused.
    std::filesystem::create_symlink(folder / "ok", folder / "link");
    EXPECT_EQ(errorOf([&] { FileTransferSender::authorizedFile(folder / "link", UUID::random(), true); }),
              "ioFailure");

    // 10 GiB is the most: one byte more is refused before reading; exactly 10 GiB passes the
    // check and gets as far as its first read (stopped there by the cancellation flag).
    auto sparse = folder / "sparse";
    // Growing an empty file by resizing writes no data, so on file systems with sparse files the
    // 10 GiB take almost no room.
    writeFile(sparse, "");
    std::filesystem::resize_file(sparse, FileTransferSender::maximumBytes + 1);
    auto stopped = std::make_shared<std::atomic<bool>>(true);
    // A sender takes over the descriptor it is given, so each construction needs a fresh one.
    auto open = [&] { return FileDescriptor(::open(sparse.c_str(), O_RDONLY | O_CLOEXEC)); };
    EXPECT_EQ(errorOf([&] { FileTransferSender(open(), "sparse", UUID::random(), {}, stopped); }),
              "invalidManifest");
    std::filesystem::resize_file(sparse, FileTransferSender::maximumBytes);
    EXPECT_EQ(errorOf([&] { FileTransferSender(open(), "sparse", UUID::random(), {}, stopped); }),
              "cancelled");
}

TEST_F(SenderTest, RefusesAFileThatChangesSizeWhileHashing) {
    writeFile(folder / "log.txt", patternBytes(100000));
    for (bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "grows" : "shrinks");
        // Written anew in each pass, as the growing pass leaves the file at 100004 bytes.
        writeFile(folder / "log.txt", patternBytes(100000));
        FileTransferDiskOperations disk;
        FileTransferDiskOperations real;
        bool changed = false;
        disk.read = [&](int fd, std::uint8_t* buffer, std::size_t count, std::int64_t offset) {
            // The exchange is false once, on the first read. By then the sender has taken the
            // size, so the file changes between measuring and reading, to 100004 or 50000 bytes
            // against the 100000 expected.
            if (!std::exchange(changed, true)) {
                if (grow) {
                    std::ofstream(folder / "log.txt", std::ios::app) << "more";
                } else {
                    std::filesystem::resize_file(folder / "log.txt", 50000);
                }
            }
            return real.read(fd, buffer, count, offset);
        };
        FileDescriptor file(::open((folder / "log.txt").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(errorOf([&] { FileTransferSender(std::move(file), "log.txt", UUID::random(), disk); }),
                  "integrity");
    }
}

TEST_F(SenderTest, ReadFailureWhileHashingIsIOFailure) {
    writeFile(folder / "a", patternBytes(10));
    FileTransferDiskOperations disk;
    // Returns -1, as a failed system read does, and leaves the buffer untouched.
    disk.read = [](int, std::uint8_t*, std::size_t, std::int64_t) -> std::int64_t { return -1; };
    FileDescriptor file(::open((folder / "a").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(errorOf([&] { FileTransferSender(std::move(file), "a", UUID::random(), disk); }), "ioFailure");
}

TEST_F(SenderTest, CheckpointsSurviveAndDetectChanges) {
    auto root = UUID::random();
    auto sender = senderFor("upload.bin", patternBytes(5000));
    // A peer name must not be empty, and 513 characters are too many.
    EXPECT_EQ(errorOf([&] { sender->checkpoint("", root); }), "invalidManifest");
    EXPECT_EQ(errorOf([&] { sender->checkpoint(std::string(513, 'p'), root); }), "invalidManifest");
    auto checkpoint = sender->checkpoint("host-device", root);
    checkpoint.persist(folder / "checkpoint.json");
    EXPECT_EQ(FileTransferSourceCheckpoint::load(folder / "checkpoint.json"), checkpoint);

    // The resumed sender takes its identifier from the checkpoint instead of drawing a new one,
    // which lets a receiver match it to the part it already holds.
    auto resumed =
        FileTransferSender::authorizedFile(folder / "upload.bin", checkpoint, "host-device", root, true);
    EXPECT_EQ(resumed->transferID(), checkpoint.transferID);
    EXPECT_EQ(errorOf([&] {
                  FileTransferSender::authorizedFile(folder / "upload.bin", checkpoint, "other", root, true);
              }),
              "wrongPeer");
    // A checkpoint is bound to the root as well as to the peer, and a wrong root is reported under
    // the same error.
    EXPECT_EQ(errorOf([&] {
                  FileTransferSender::authorizedFile(folder / "upload.bin", checkpoint, "host-device",
                                                     UUID::random(), true);
              }),
              "wrongPeer");
    // Touched but not changed: still another file as far as the checkpoint can tell.
    struct timespec later[2] = {{0, UTIME_NOW}, {2000000000, 0}};
    // The second entry sets the modification time to a fixed second, while size and bytes stay as
    // they were. A digest alone would still match, so the refusal rests on the file's recorded
    // attributes.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "upload.bin").c_str(), later, 0), 0);
    EXPECT_EQ(errorOf([&] {
                  FileTransferSender::authorizedFile(folder / "upload.bin", checkpoint, "host-device", root,
                                                     true);
              }),
              "integrity");

    writeFile(folder / "big.json", std::string(8193, ' '));
    EXPECT_EQ(errorOf([&] { FileTransferSourceCheckpoint::load(folder / "big.json"); }), "invalidManifest");
    EXPECT_EQ(errorOf([&] { FileTransferSourceCheckpoint::load(folder.path()); }), "invalidManifest");
}

TEST_F(SenderTest, SenderAndReceiverMoveAFileAndResume) {
    auto content = patternBytes(250000);
    auto inbox = folder / "inbox";
    std::filesystem::create_directory(inbox);
    auto sender = senderFor("big.bin", content);
    auto receiver = std::make_unique<FileTransferReceiver>(inbox, FileTransferSender::maximumBytes);
    auto reply = receiver->receive(sender->start(true), "peer", true);
    int chunks = 0;
    while (reply && reply->get<Message::Ack>()) {
        sender->acknowledge(*reply, true);
        auto frame = sender->next(true, 45000);
        // On the third pass the acks have reached 90000 and the frame just drawn starts there. It
        // is dropped undelivered, so the disk holds two chunks, 90000 bytes, which is what the new
        // receiver answers.
        if (++chunks == 3) {
            // The connection breaks: a new receiver and a new start carry on from the disk.
            receiver = std::make_unique<FileTransferReceiver>(inbox, FileTransferSender::maximumBytes);
            reply = receiver->receive(sender->start(true), "peer", true);
            EXPECT_EQ(reply, Message(Message::Ack{sender->transferID(), 90000}));
            // Skips delivery of the dropped frame; the sender draws that range again after the new
            // ack.
            continue;
        }
        reply = receiver->receive(frame, "peer", true);
    }
    EXPECT_EQ(reply, Message(Message::Complete{sender->transferID()}));
    EXPECT_EQ(velto::testing::readFile(inbox / "big.bin"), content);
}

}  // namespace
}  // namespace velto
