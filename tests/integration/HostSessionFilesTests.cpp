// The "files" channel of whole host sessions: a paired client at tier full browses, downloads
// and uploads through the session's real file worker on temporary folders; folders are shared
// through an injected chooser and revealed in a file manager double on a private bus.
#include "HostSessionHarness.h"

#include <sys/stat.h>

#include <stdexcept>

#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"
#include "support/HeldGate.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoCore/Files/InboxNames.h"
#include "VeltoCore/Pairing/PairedDevice.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoHost/Platform/DBus/FileManagerFileViewer.h"

namespace velto::host::sessiontest {
namespace {

namespace fs = std::filesystem;
using Browse = FileBrowserMessage;
using Frame = FileTransferMessage;
using velto::testing::readFile;
using velto::testing::TemporaryFolder;
using velto::testing::writeFile;

// Hash reads pass through it, so a download stays busy as long as a test needs.
using HeldReads = velto::HeldGate;

class FilesSessionTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        auto folders = velto::testing::SharingFolders::makeIn(temp.path());
        records = folders.records;
        photos = folders.shared;
        writeFile(photos / "a.txt", std::string("hello from the host"));
    }

    void TearDown() override {
        reads->release();
        HostFixture::TearDown();
    }

    std::unique_ptr<HostSharedFolderStore> store() {
        return std::make_unique<HostSharedFolderStore>(records, std::make_shared<SystemHostFolderBookmarkAccess>());
    }

    // A session whose folder chooser picks `chosen` (one per share, in order) and whose
    // failures are written down.
    Session openFiles(std::shared_ptr<FileViewer> viewer = nullptr) {
        return open([this, viewer](HostSessionCoordinator::Configuration& c) {
            FileTransferDiskOperations disk;
            auto reads = this->reads;
            auto read = disk.read;
            disk.read = [reads, read](int fd, std::uint8_t* buffer, std::size_t count, std::int64_t offset) {
                reads->pass();
                return read(fd, buffer, count, offset);
            };
            c.fileWorker = FileTransferWorker::make(c.executor, hashLoop.executor(), disk);
            c.fileAuthorizationFactory = [this] {
                HostFileAuthorization::Operations operations;
                operations.chooseFolder = [this]() -> asio::awaitable<std::optional<fs::path>> {
                    std::lock_guard guard(choicesMutex);
                    if (choices.empty()) co_return std::nullopt;
                    auto next = choices.front();
                    choices.erase(choices.begin());
                    co_return next;
                };
                operations.makeStore = [this] { return store(); };
                operations.reportFailure = [this](std::exception_ptr error) -> asio::awaitable<void> {
                    alerts.update([&](auto& a) { a.push_back(HostFileAuthorization::failureAlertText(error).title); });
                    co_return;
                };
                return std::make_shared<HostFileAuthorization>(std::move(operations));
            };
            c.fileViewer = viewer ? viewer : std::make_shared<FileManagerFileViewer>(DBusBus::at("unix:path=/nonexistent", DBusBus::Kind::session), "/bin/true");
        });
    }

    // A client paired earlier at tier full, connected until the host told it its tier.
    std::shared_ptr<TestClient> connectPaired(const Session& session) {
        auto key = std::make_shared<SoftwareDeviceSigner>();
        clientID = DeviceID(key->publicKey()).rawValue();
        pairStore->upsert(PairedDevice{DeviceID(key->publicKey()), "Ana's tablet", key->publicKey(), AuthorizationTier::full,
                                       PairingDate{}});
        auto c = client(session, PinnedHost{hostSigner->publicKey(), AuthorizationTier::full}, key);
        c->connect();
        EXPECT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::Tier>().empty(); }));
        return c;
    }

    void choose(fs::path folder) {
        std::lock_guard guard(choicesMutex);
        choices.push_back(std::move(folder));
    }

    // Message `index` (from 0) of those that came on "files", once it came. One that does not
    // come fails the test here, with what came and what the host logged, and ends it.
    Bytes filesMessage(const std::shared_ptr<TestClient>& c, std::size_t index) {
        if (c->waitFor([&](const auto& r) { return r.files.size() > index; })) return c->record.snapshot().files[index];
        auto came = c->record.snapshot();
        std::string logged;
        for (const auto& line : logLines.snapshot()) logged += "\n  " + line.category + ": " + line.message;
        ADD_FAILURE() << "no message " << index << " on \"files\" within " << deadline.count() << " s ("
                      << came.files.size() << " came; bye " << came.byeReason().value_or("none") << "); the host logged:"
                      << logged;
        throw std::runtime_error("no message on \"files\" within 30 s");
    }
    Browse browseReply(const std::shared_ptr<TestClient>& c, std::size_t index) {
        return Browse::decode(filesMessage(c, index));
    }
    Frame frameReply(const std::shared_ptr<TestClient>& c, std::size_t index) {
        return Frame::decode(filesMessage(c, index));
    }

    // Shares `folder` through the session and returns the announced root.
    FileBrowserRoot share(const Session& session, const std::shared_ptr<TestClient>& c, const fs::path& folder) {
        auto before = c->record.snapshot().files.size();
        choose(folder);
        loop.await(session.coordinator->shareFolder());
        auto message = browseReply(c, before);
        auto roots = message.get<Browse::Roots>();
        EXPECT_TRUE(roots);
        return roots && !roots->roots.empty() ? roots->roots.back() : FileBrowserRoot{};
    }

    std::vector<std::string> inboxNames(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder / ".velto-inbox")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder temp;
    fs::path records;
    fs::path photos;
    std::string clientID;
    EngineLoop hashLoop;
    std::shared_ptr<HeldReads> reads = std::make_shared<HeldReads>();
    std::mutex choicesMutex;
    std::vector<fs::path> choices;
    Watched<std::vector<std::string>> alerts;
};

TEST_F(FilesSessionTest, AClientListsDownloadsAndUploadsInASharedFolder) {
    auto session = openFiles();
    auto c = connectPaired(session);
    auto root = share(session, c, photos);
    EXPECT_EQ(root.displayName, "Photos");
    EXPECT_TRUE(store()->contains(photos, clientID));

    auto listID = UUID::random();
    c->send(Browse(Browse::ListRequest{listID, root.id, ""}).encoded(), "files");
    EXPECT_EQ(browseReply(c, 1),
              Browse(Browse::ListResponse{listID, {FileBrowserEntry{"a.txt", false, 19}}}));

    // Download: the start frame once the file is hashed, then a chunk for each ack.
    auto downloadID = UUID::random();
    c->send(Browse(Browse::DownloadRequest{downloadID, root.id, "a.txt"}).encoded(), "files");
    auto start = frameReply(c, 2);
    ASSERT_TRUE(start.get<Frame::Start>());
    EXPECT_EQ(start.get<Frame::Start>()->sha256, sha256(bytesOf("hello from the host")));
    c->send(Frame(Frame::Ack{downloadID, 0}).encoded(), "files");
    auto chunk = frameReply(c, 3);
    ASSERT_TRUE(chunk.get<Frame::Chunk>());
    EXPECT_EQ(stringOf(chunk.get<Frame::Chunk>()->data), "hello from the host");
    c->send(Frame(Frame::Ack{downloadID, 19}).encoded(), "files");
    EXPECT_EQ(frameReply(c, 4), Frame(Frame::Complete{downloadID}));

    // Upload into the private inbox.
    auto uploadID = UUID::random();
    Bytes content = bytesOf("from the tablet");
    c->send(Browse(Browse::UploadRequest{uploadID, root.id}).encoded(), "files");
    EXPECT_EQ(browseReply(c, 5), Browse(Browse::UploadAccepted{uploadID, root.id}));
    c->send(Frame(Frame::Start{uploadID, "note.txt", content.size(), std::nullopt, sha256(content)}).encoded(), "files");
    EXPECT_EQ(frameReply(c, 6), Frame(Frame::Ack{uploadID, 0}));
    c->send(Frame(Frame::Chunk{uploadID, 0, content}).encoded(), "files");
    EXPECT_EQ(frameReply(c, 7), Frame(Frame::Ack{uploadID, content.size()}));
    c->send(Frame(Frame::Complete{uploadID}).encoded(), "files");
    EXPECT_EQ(frameReply(c, 8), Frame(Frame::Complete{uploadID}));
    EXPECT_EQ(readFile(photos / ".velto-inbox" / "note.txt"), content);

    // A request for a root the worker does not hold is denied and the session goes on; the
    // client announcing roots itself ends it.
    auto strayID = UUID::random();
    auto before = c->record.snapshot().files.size();
    c->send(Browse(Browse::ListRequest{strayID, UUID::random(), ""}).encoded(), "files");
    EXPECT_EQ(browseReply(c, before), Browse(Browse::Denied{strayID}));
    c->send(Browse(Browse::Roots{{root}}).encoded(), "files");
    ASSERT_TRUE(session.waitForEnd());
    EXPECT_EQ(c->record.snapshot().byeReason(), std::nullopt);  // the channel closed, no bye
}

TEST_F(FilesSessionTest, EightFramesMayWaitAndTheNinthEndsTheSession) {
    auto session = openFiles();
    auto c = connectPaired(session);
    auto root = share(session, c, photos);

    // The download's hash holds the one frame in process; eight may wait behind it, and they
    // are answered in order once it is done.
    reads->hold();
    auto downloadID = UUID::random();
    c->send(Browse(Browse::DownloadRequest{downloadID, root.id, "a.txt"}).encoded(), "files");
    ASSERT_TRUE(reads->waitUntilWaiting(deadline));
    std::vector<UUID> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(UUID::random());
        c->send(Browse(Browse::ListRequest{waiting.back(), root.id, ""}).encoded(), "files");
    }
    reads->release();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.files.size() >= 1 + 1 + 8; }));
    EXPECT_TRUE(frameReply(c, 1).get<Frame::Start>());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto message = browseReply(c, 2 + i);
        auto reply = message.get<Browse::ListResponse>();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->requestID, waiting[i]);
    }
    c->send(Frame(Frame::Ack{downloadID, 0}).encoded(), "files");
    c->send(Frame(Frame::Ack{downloadID, 19}).encoded(), "files");
    EXPECT_EQ(frameReply(c, 11), Frame(Frame::Complete{downloadID}));
    c->send(Frame(Frame::Complete{downloadID}).encoded(), "files");

    // Busy again with eight waiting: one more ends the session.
    reads->hold();
    c->send(Browse(Browse::DownloadRequest{UUID::random(), root.id, "a.txt"}).encoded(), "files");
    ASSERT_TRUE(reads->waitUntilWaiting(deadline));
    for (int i = 0; i < 9; ++i) c->send(Browse(Browse::ListRequest{UUID::random(), root.id, ""}).encoded(), "files");
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.byeReason().has_value(); }));
    EXPECT_EQ(c->record.snapshot().byeReason(), "file_busy");
    reads->release();
    // The host said bye: the session lingers for the client's, then ends.
    ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::lingerDuration));
    sleeper.advance(HostSessionCoordinator::lingerDuration);
    ASSERT_TRUE(session.waitForEnd());
}

TEST_F(FilesSessionTest, AnOrdinaryEndKeepsAPartialUploadAndAnEmergencyStopRemovesIt) {
    for (bool emergency : {false, true}) {
        SCOPED_TRACE(emergency ? "emergency stop" : "ordinary end");
        auto session = openFiles();
        auto c = connectPaired(session);
        auto root = share(session, c, photos);
        auto uploadID = UUID::random();
        Bytes content(1000, 7);
        c->send(Browse(Browse::UploadRequest{uploadID, root.id}).encoded(), "files");
        c->send(Frame(Frame::Start{uploadID, "big.bin", content.size(), std::nullopt, sha256(content)}).encoded(),
                "files");
        c->send(Frame(Frame::Chunk{uploadID, 0, Bytes(content.begin(), content.begin() + 400)}).encoded(), "files");
        EXPECT_EQ(frameReply(c, 3), Frame(Frame::Ack{uploadID, 400}));
        auto part = inboxNames::partName(uploadID);
        auto manifest = inboxNames::manifestName(uploadID);
        EXPECT_TRUE(fs::exists(photos / ".velto-inbox" / part));

        if (emergency) {
            session.coordinator->emergencyStop();
        } else {
            c->sendSignaling(SignalingMessage::bye("disconnect"));
        }
        ASSERT_TRUE(session.waitForEnd());
        EXPECT_EQ(fs::exists(photos / ".velto-inbox" / part), !emergency);
        EXPECT_EQ(fs::exists(photos / ".velto-inbox" / manifest), !emergency);
        c->closePeer();
    }
}

TEST_F(FilesSessionTest, ChunksLargerThanNegotiatedCloseTheChannel) {
    auto session = openFiles();
    auto c = connectPaired(session);
    auto root = share(session, c, photos);
    auto uploadID = UUID::random();
    Bytes content(45001, 1);
    c->send(Browse(Browse::UploadRequest{uploadID, root.id}).encoded(), "files");
    c->send(Frame(Frame::Start{uploadID, "big.bin", content.size(), std::nullopt, sha256(content)}).encoded(), "files");
    c->send(Frame(Frame::Chunk{uploadID, 0, Bytes(content.begin(), content.begin() + 45000)}).encoded(), "files");
    EXPECT_EQ(frameReply(c, 3), Frame(Frame::Ack{uploadID, 45000}));
    // Resent from the start one byte too long: refused before the worker sees it.
    Bytes tooLong(45001, 2);
    c->send(Frame(Frame::Chunk{uploadID, 45000, tooLong}).encoded(), "files");
    ASSERT_TRUE(session.waitForEnd());
    EXPECT_EQ(c->record.snapshot().byeReason(), std::nullopt);
    bool transferFailure = false;
    JSON report = parseJSON(support.exportForUserRequest());
    for (const auto& event : report["events"]) {
        transferFailure = transferFailure || event.value("failure", std::string()) == "transfer";
    }
    EXPECT_TRUE(transferFailure);
    // The failure revoked the upload.
    EXPECT_FALSE(fs::exists(photos / ".velto-inbox" / inboxNames::partName(uploadID)));
}

TEST_F(FilesSessionTest, SharingAndRestoringFollowTheSessionsState) {
    auto session = openFiles();
    // Before the session is connected nothing is asked.
    choose(photos);
    loop.await(session.coordinator->shareFolder());
    {
        std::lock_guard guard(choicesMutex);
        EXPECT_EQ(choices.size(), 1u);
        choices.clear();
    }

    auto c = connectPaired(session);
    // Restoring with nothing remembered: the host user is told, the client hears nothing.
    loop.await(session.coordinator->restoreSharedFolders());
    EXPECT_EQ(alerts.snapshot(), std::vector<std::string>{"No folders restored"});
    // A cancelled choice changes nothing.
    loop.await(session.coordinator->shareFolder());
    auto root = share(session, c, photos);
    // The same folder again: the same root, announced once.
    auto again = share(session, c, photos);
    EXPECT_EQ(again, root);
    auto last = browseReply(c, c->record.snapshot().files.size() - 1);
    EXPECT_EQ(last, Browse(Browse::Roots{{root}}));
    // A folder the worker refuses is reported and nothing is sent.
    auto closed = temp / "Closed";
    fs::create_directories(closed / ".velto-inbox");
    ::chmod((closed / ".velto-inbox").c_str(), 0755);
    auto sent = c->record.snapshot().files.size();
    choose(closed);
    loop.await(session.coordinator->shareFolder());
    EXPECT_EQ(alerts.snapshot().back(), "Folder not shared");
    EXPECT_EQ(c->record.snapshot().files.size(), sent);
}

TEST_F(FilesSessionTest, RevealShowsTheInboxesByNameAndNothingAfterAnEmergencyStop) {
    std::string whyNot;
    auto bus = velto::testing::PrivateDBus::start(&whyNot);
    if (!bus) GTEST_SKIP() << whyNot;
    velto::testing::FileManager1Double fileManager(bus->address());
    auto viewer = std::make_shared<FileManagerFileViewer>(DBusBus::at(bus->address(), DBusBus::Kind::session));

    // Two folders remembered for the client, "B" first; each with its private inbox.
    auto session = openFiles(viewer);
    auto c = connectPaired(session);
    for (const auto* name : {"B", "A"}) {
        fs::create_directories(temp / name / ".velto-inbox");
        ::chmod((temp / name / ".velto-inbox").c_str(), 0700);
        store()->remember(temp / name, clientID);
    }
    loop.await(session.coordinator->restoreSharedFolders());
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.files.empty(); }));
    loop.await(session.coordinator->revealReceivedFiles());
    auto uri = [](const fs::path& path) { return "file://" + path.string(); };
    EXPECT_EQ(fileManager.shownItems(), (std::vector<std::vector<std::string>>{
                                            {uri(temp / "A" / ".velto-inbox"), uri(temp / "B" / ".velto-inbox")}}));

    session.coordinator->emergencyStop();
    loop.await(session.coordinator->revealReceivedFiles());
    ASSERT_TRUE(session.waitForEnd());
    loop.await(session.coordinator->revealReceivedFiles());
    EXPECT_EQ(fileManager.shownItems().size(), 1u);
}

}  // namespace
}  // namespace velto::host::sessiontest
