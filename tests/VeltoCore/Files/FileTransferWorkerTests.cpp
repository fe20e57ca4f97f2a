/*
 * Drives the worker that serves shared folders to a client: browsing, downloads and uploads, each
 * call a coroutine on an io context that the test thread runs itself, while hashing goes to a
 * thread pool. The usual path is to share a folder, send a browser message that admits a download
 * or upload under its root identifier, and then exchange transfer frames. Admission has to come
 * first, since a start or ack without it is refused. The fixture's run finishes one call before
 * the next begins; cases that need overlapping calls spawn them and pump the context. Expected
 * failures are compared by errorOf's names.
 */
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "FileTestSupport.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileTransferWorker.h"
#include "VeltoCore/Files/InboxNames.h"
#include "support/HeldGate.h"

namespace velto {
namespace {

namespace asio = boost::asio;
using velto::testing::errorOf;
using velto::testing::patternBytes;
using velto::testing::readFile;
using velto::testing::writeFile;
using Browse = FileBrowserMessage;
using Frame = FileTransferMessage;

// The one peer name used by frame(), so that sessions before and after an interruption come from
// the same client.
const std::string workerPeer = "client-device";

// A disk whose reads wait at a held gate, so a test can act while a hash is under way.
struct ReadGate : HeldGate {
    // Held from construction, so the very first read already stops. It waits there until the test
    // calls release().
    ReadGate() { hold(); }

    FileTransferDiskOperations disk() {
        FileTransferDiskOperations disk;
        // The closure keeps a pointer to the gate, so the gate must outlive any read made through
        // this disk. The real read is copied from a default set of operations.
        disk.read = [this, real = FileTransferDiskOperations().read](int fd, std::uint8_t* buffer,
                                                                     std::size_t count, std::int64_t offset) {
            pass();
            return real(fd, buffer, count, offset);
        };
        return disk;
    }
    // Asks without waiting, so that pumpUntil can poll it and keep the io context running in
    // between.
    bool hasStarted() { return waitUntilWaiting(std::chrono::nanoseconds(0)); }
};

class WorkerTest : public ::testing::Test {
  protected:
    // Gives a test an ordinary worker to start with; tests that need their own disk replace it
    // before sharing a folder.
    void SetUp() override {
        shared = tree / "Shared";
        std::filesystem::create_directory(shared);
        worker = make();
    }
    // Waits for work still on the pool, so that nothing there touches the fixture's fields while
    // they are destroyed.
    void TearDown() override { pool.join(); }

    // Unless keepCapacity is set beforehand, even a disk passed in has its capacity replaced by
    // one that reports nothing, and the space check then refuses no upload. The worker's clock
    // reads the uptime field, so time stands still unless a test changes it.
    std::shared_ptr<FileTransferWorker> make(FileTransferDiskOperations disk = {}) {
        // Free space is not this test's subject: the build disk may be nearly full.
        if (!keepCapacity) disk.capacity = [](int) { return std::optional<std::uint64_t>(); };
        return FileTransferWorker::make(io.get_executor(), pool.get_executor(), std::move(disk),
                                        [this] { return uptime; });
    }

    // Carries one call to its end on the test thread and returns its value. An error thrown in the
    // coroutine is stored in the future and thrown again by get(), which is how errorOf comes to
    // see it. It must not be used for work held at a gate, because io.run() would wait for that
    // work.
    template <class T>
    T run(asio::awaitable<T> work) {
        auto future = spawn(std::move(work));
        // A context that ran out of work stays stopped, and without the restart a second run()
        // would return at once and leave the future unfinished.
        io.restart();
        io.run();
        if constexpr (std::is_void_v<T>) {
            future.get();
        } else {
            // The optional added by spawn is filled whenever get() does not throw, so it can be
            // unwrapped unchecked.
            return std::move(*future.get());
        }
    }

    // co_spawn wants results it can default-construct.
    template <class T>
    auto spawn(asio::awaitable<T> work) {
        if constexpr (std::is_void_v<T>) {
            return asio::co_spawn(io, std::move(work), asio::use_future);
        } else {
            // The work is moved into the closure, which co_spawn keeps until the coroutine ends.
            // The closure is mutable because awaiting moves the work out again.
            return asio::co_spawn(
                io,
                [work = std::move(work)]() mutable -> asio::awaitable<std::optional<T>> {
                    T value = co_await std::move(work);
                    co_return std::optional<T>(std::move(value));
                },
                asio::use_future);
        }
    }

    // Runs the io context until `done` holds, for work that waits on another thread.
    bool pumpUntil(const std::function<bool()>& done) {
        // The deadline turns a hang into a failed check. It is generous because slow machines hash
        // slowly, and a condition that holds early ends the wait early.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Short slices let the condition be tested again even when no handler ran, as happens
            // when a pool thread reaches the gate. The restart is needed for the same reason as in
            // run.
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    // Polls with a zero wait: blocking on the future here would stop the thread that has to run
    // the io context and complete it.
    template <class Future>
    void pump(Future& future) {
        pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }

    FileBrowserRoot share(const std::filesystem::path& folder, const UUID& id = UUID::random()) {
        return run(worker->authorizeSharedFolder(folder, id, true));
    }

    // An empty result means the worker has nothing to answer, as with an accepted download
    // request.
    std::optional<Browse> browse(const Browse& message, bool authorized = true) {
        return run(worker->browser(message, authorized));
    }

    // The last argument caps the size of chunks the worker sends, here at 45000 bytes.
    std::optional<Frame> frame(const Frame& message, bool authorized = true) {
        return run(worker->receiveTransfer(message, workerPeer, authorized, 45000));
    }

    // The client's side of a download: the start frame, then an ack for everything that comes.
    Bytes download(const UUID& rootID, const std::string& path) {
        auto requestID = UUID::random();
        // The request gets no browser reply. The worker opens and hashes the file, and the start
        // frame is then fetched through preparedStart, carrying the request's identifier as the
        // transfer's.
        EXPECT_EQ(browse(Browse::DownloadRequest{requestID, rootID, path}), std::nullopt);
        auto start = run(worker->preparedStart(true));
        EXPECT_EQ(start.transferID(), requestID);
        Bytes received;
        // The acks carry the total received so far. For 100001 bytes they are 0, 45000, 90000 and
        // 100001, and the last brings complete instead of a chunk.
        auto next = frame(Frame::Ack{requestID, 0});
        while (next && next->get<Frame::Chunk>()) {
            const auto& data = next->get<Frame::Chunk>()->data;
            received.insert(received.end(), data.begin(), data.end());
            next = frame(Frame::Ack{requestID, received.size()});
        }
        EXPECT_EQ(next, Frame(Frame::Complete{requestID}));
        EXPECT_EQ(sha256(received), start.get<Frame::Start>()->sha256);
        // The client closes the download with its own complete, which gets no answer; the worker
        // then takes another request.
        EXPECT_EQ(frame(Frame::Complete{requestID}), std::nullopt);
        return received;
    }

    // The client's side of an upload; the host's answer to `complete`.
    std::optional<Frame> upload(const UUID& rootID, const std::string& name, const Bytes& content,
                                const UUID& id = UUID::random()) {
        // Without this admission the start frame below would be refused as unauthorized.
        EXPECT_EQ(browse(Browse::UploadRequest{id, rootID}), Browse(Browse::UploadAccepted{id, rootID}));
        auto reply = frame(Frame::Start{id, name, content.size(), std::nullopt, sha256(content)});
        // Anything but an ack, such as a cancel for lack of space, ends the upload and becomes the
        // result for the caller to check.
        if (!reply || !reply->get<Frame::Ack>()) return reply;
        // Begins where the receiver says it stands, which serves new and resumed uploads alike:
        // after an ack of 45000 for 100000 bytes, chunks go out at 45000 and 90000. Empty content
        // skips the loop and goes straight to complete.
        for (auto offset = reply->get<Frame::Ack>()->offset; offset < content.size();) {
            auto size = std::min<std::uint64_t>(45000, content.size() - offset);
            Bytes data(content.begin() + static_cast<std::ptrdiff_t>(offset),
                       content.begin() + static_cast<std::ptrdiff_t>(offset + size));
            EXPECT_EQ(frame(Frame::Chunk{id, offset, data}), Frame(Frame::Ack{id, offset + size}));
            offset += size;
        }
        return frame(Frame::Complete{id});
    }

    // The order of these fields matters. They are destroyed from the last to the first, so the
    // worker goes before the pool and the io context whose executors it was given, and the folder
    // on disk goes last.
    velto::testing::TemporaryFolder tree;
    std::filesystem::path shared;
    asio::io_context io;
    asio::thread_pool pool{2};
    double uptime = 100;
    bool keepCapacity = false;
    std::shared_ptr<FileTransferWorker> worker;
};

TEST_F(WorkerTest, BrowsesDownloadsAndUploadsInASharedFolder) {
    std::filesystem::create_directory(shared / "docs");
    // No multiple of the 45000 chunk size, so the download ends with a shorter chunk of 10001
    // bytes.
    auto content = patternBytes(100001);
    writeFile(shared / "docs" / "report.pdf", content);
    auto root = share(shared);
    EXPECT_EQ(root.displayName, "Shared");
    // Sharing made the private inbox, which browsing never shows.
    struct stat inbox {};
    ASSERT_EQ(::lstat((shared / ".velto-inbox").c_str(), &inbox), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for others.
    EXPECT_EQ(inbox.st_mode & 0777, 0700u);

    auto listID = UUID::random();
    auto listed = browse(Browse::ListRequest{listID, root.id, ""});
    ASSERT_TRUE(listed && listed->get<Browse::ListResponse>());
    EXPECT_EQ(listed->get<Browse::ListResponse>()->requestID, listID);
    // The folder holds two entries on disk, docs and the inbox, and the inbox is left out of the
    // listing.
    ASSERT_EQ(listed->get<Browse::ListResponse>()->entries.size(), 1u);
    EXPECT_EQ(listed->get<Browse::ListResponse>()->entries[0].name, "docs");
    EXPECT_TRUE(listed->get<Browse::ListResponse>()->entries[0].isDirectory);
    // No cursor asks for the first page, and an empty nextCursor in the answer means there is no
    // further one.
    auto page = browse(Browse::ListPageRequest{listID, root.id, "docs", std::nullopt});
    ASSERT_TRUE(page && page->get<Browse::ListPageResponse>());
    EXPECT_EQ(page->get<Browse::ListPageResponse>()->entries,
              (std::vector<FileBrowserEntry>{{"report.pdf", false, 100001}}));
    EXPECT_EQ(page->get<Browse::ListPageResponse>()->nextCursor, std::nullopt);

    EXPECT_EQ(download(root.id, "docs/report.pdf"), content);

    auto uploaded = patternBytes(120000, 7);
    auto id = UUID::random();
    EXPECT_EQ(upload(root.id, "from phone.jpg", uploaded, id), Frame(Frame::Complete{id}));
    EXPECT_EQ(run(worker->publishedName()), "from phone.jpg");
    // The upload lands in the inbox, not beside the files the client browses.
    EXPECT_EQ(readFile(shared / ".velto-inbox" / "from phone.jpg"), uploaded);
    EXPECT_EQ(run(worker->receivedDirectory(root.id, true)), shared / ".velto-inbox");
}

TEST_F(WorkerTest, EveryOperationNeedsAuthorization) {
    auto root = share(shared);
    auto id = UUID::random();
    // The folder and root used here are valid, so the authorization flag is what makes these calls
    // fail.
    std::vector<std::function<void()>> calls = {
        [&] { run(worker->authorizeSharedFolder(shared, UUID::random(), false)); },
        [&] { run(worker->authorizeRoot(shared, UUID::random(), false)); },
        [&] {
            run(worker->authorizeRoots({{shared, root.id}}, false));
        },
        [&] { run(worker->validateSharedFolder(shared, false)); },
        [&] { run(worker->configureReceiveDirectory(shared, false)); },
        [&] { run(worker->receivedDirectory(root.id, false)); },
        [&] {
            browse(Browse::ListRequest{id, root.id, ""}, false);
        },
        [&] {
            browse(Browse::UploadRequest{id, root.id}, false);
        },
        [&] {
            // An authorized cancel for an unknown transfer is quietly ignored, so this error too
            // comes from the flag.
            frame(Frame::Cancel{id, "x"}, false);
        },
        [&] { run(worker->sourceCheckpoint(workerPeer, root.id, false)); },
    };
    for (const auto& call : calls) EXPECT_EQ(errorOf(call), "unauthorized");
    // preparedStart checks for a sender first.
    EXPECT_EQ(errorOf([&] { run(worker->preparedStart(false)); }), "invalidManifest");
    writeFile(shared / "f", "x");
    // Leaves a hashed sender waiting, so the next preparedStart gets past its first check and
    // fails on the flag.
    browse(Browse::DownloadRequest{id, root.id, "f"});
    EXPECT_EQ(errorOf([&] { run(worker->preparedStart(false)); }), "unauthorized");
}

TEST_F(WorkerTest, AtMostSixteenFolders) {
    std::vector<std::pair<std::filesystem::path, UUID>> folders;
    // One folder more than the worker accepts; the seventeenth is real and empty, so the count is
    // what stands against it.
    for (int i = 0; i < 17; ++i) {
        auto folder = tree / ("f" + std::to_string(i));
        std::filesystem::create_directory(folder);
        folders.emplace_back(folder, UUID::random());
    }
    for (int i = 0; i < 16; ++i)
        share(folders[static_cast<std::size_t>(i)].first, folders[static_cast<std::size_t>(i)].second);
    auto [extra, extraID] = folders[16];
    EXPECT_EQ(errorOf([&] { run(worker->validateSharedFolder(extra, true)); }), "conflict");
    EXPECT_EQ(errorOf([&] { share(extra, extraID); }), "conflict");
    EXPECT_EQ(errorOf([&] { run(worker->authorizeRoots({{extra, extraID}}, true)); }), "conflict");
    // authorizeRoot answers the same folder with another error name, so a caller cannot look for
    // conflict alone.
    EXPECT_EQ(errorOf([&] { run(worker->authorizeRoot(extra, extraID, true)); }), "unauthorized");
    // A held identifier is no new folder.
    EXPECT_EQ(share(folders[3].first, folders[3].second).id, folders[3].second);
}

TEST_F(WorkerTest, RestoresAllOrNothing) {
    auto a = tree / "a", b = tree / "b";
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    auto idA = UUID::random(), idB = UUID::random();
    // An identifier may appear once in a request, even before the worker holds any folder.
    EXPECT_EQ(errorOf([&] { run(worker->authorizeRoots({{a, idA}, {b, idA}}, true)); }), "conflict");
    EXPECT_EQ(errorOf([&] {
                  run(worker->authorizeRoots({{a, idA}, {tree / "missing", idB}}, true));
              }),
              "ioFailure");
    // The first folder of the failed request was good, yet its root is unknown afterwards: the
    // failure of the second undid it.
    EXPECT_EQ(errorOf([&] { browse(Browse::ListRequest{UUID::random(), idA, ""}); }), "unauthorized");

    auto restored = run(worker->authorizeRoots({{a, idA}, {b, idB}}, true));
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0], (FileBrowserRoot{idA, "a"}));
    EXPECT_EQ(restored[1], (FileBrowserRoot{idB, "b"}));
    // The result covers the folders of this request, not those already held, so it is empty
    // although two are held.
    EXPECT_TRUE(run(worker->authorizeRoots({}, true)).empty());
    // The same identifier again for the same folder is kept; for another folder it is refused.
    EXPECT_EQ(run(worker->authorizeRoots({{a, idA}}, true)).size(), 1u);
    EXPECT_EQ(errorOf([&] { run(worker->authorizeRoots({{b, idA}}, true)); }), "conflict");
    EXPECT_EQ(errorOf([&] { share(b, idA); }), "conflict");
    EXPECT_EQ(errorOf([&] { run(worker->authorizeRoot(b, idA, true)); }), "conflict");
    // Nothing was ever received in a restored folder.
    EXPECT_EQ(errorOf([&] { run(worker->receivedDirectory(idA, true)); }), "ioFailure");
    // An unknown root gives unauthorized, which sets it apart from a known root whose inbox does
    // not exist.
    EXPECT_EQ(errorOf([&] { run(worker->receivedDirectory(UUID::random(), true)); }), "unauthorized");
}

TEST_F(WorkerTest, InboxMustBePrivate) {
    struct Case {
        std::string name;
        // Receives the path where the inbox belongs and puts something unsuitable there before the
        // worker sees the folder.
        std::function<void(const std::filesystem::path&)> prepare;
    };
    std::vector<Case> cases = {
        {"open to others",
         [](const auto& inbox) {
             // create_directory leaves the mode subject to the process's umask, so chmod sets it
             // exactly.
             std::filesystem::create_directory(inbox);
             ::chmod(inbox.c_str(), 0755);
         }},
        {"a link",
         [&](const auto& inbox) {
             // The target is itself a private folder, so being reached through a link is what
             // disqualifies it. Its name is built from the case's folder, giving "target of a
             // link".
             auto target = tree / ("target of " + inbox.parent_path().filename().string());
             std::filesystem::create_directory(target);
             ::chmod(target.c_str(), 0700);
             std::filesystem::create_symlink(target, inbox);
         }},
        {"a file", [](const auto& inbox) { writeFile(inbox, "x"); }},
    };
    // Giving a folder to another user takes root's rights, so this case joins the table just when
    // the test has them.
    if (::geteuid() == 0) {
        cases.push_back({"another owner", [](const auto& inbox) {
                             std::filesystem::create_directory(inbox);
                             ::chmod(inbox.c_str(), 0700);
                             // The mode is already 0700, which leaves the owner as the one thing
                             // wrong.
                             ASSERT_EQ(::chown(inbox.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = tree / c.name;
        std::filesystem::create_directory(folder);
        c.prepare(folder / ".velto-inbox");
        // Validation, sharing and setting the receive folder must agree, so that a folder which
        // passes the check is not refused later for its inbox.
        EXPECT_EQ(errorOf([&] { run(worker->validateSharedFolder(folder, true)); }), "unauthorized");
        EXPECT_EQ(errorOf([&] { share(folder); }), "unauthorized");
        EXPECT_EQ(errorOf([&] { run(worker->configureReceiveDirectory(folder, true)); }), "unauthorized");
    }
    // errorOf returns "none" when the call throws nothing: a folder without an inbox is
    // acceptable.
    EXPECT_EQ(errorOf([&] { run(worker->validateSharedFolder(shared, true)); }), "none");
    EXPECT_EQ(errorOf([&] { run(worker->validateSharedFolder(tree / "missing", true)); }), "ioFailure");
}

TEST_F(WorkerTest, ReadOnlyFolderCannotReceive) {
    // Root may write whatever the permission bits say, so the refusal could not be seen.
    VELTO_SKIP_AS_ROOT();
    ::chmod(shared.c_str(), 0500);
    EXPECT_EQ(errorOf([&] { run(worker->validateSharedFolder(shared, true)); }), "ioFailure");
    EXPECT_EQ(errorOf([&] { share(shared); }), "ioFailure");
    // The 0500 mode still lets the test look inside, and the failed share left no inbox behind.
    EXPECT_FALSE(std::filesystem::exists(shared / ".velto-inbox"));
}

TEST_F(WorkerTest, AdmitsOneUploadAtATime) {
    auto root = share(shared);
    auto id = UUID::random();
    EXPECT_EQ(browse(Browse::UploadRequest{id, root.id}), Browse(Browse::UploadAccepted{id, root.id}));
    // Asking again with the same identifier is accepted, so a client may repeat its request; a
    // different identifier meets a conflict.
    EXPECT_EQ(browse(Browse::UploadRequest{id, root.id}), Browse(Browse::UploadAccepted{id, root.id}));
    EXPECT_EQ(errorOf([&] { browse(Browse::UploadRequest{UUID::random(), root.id}); }), "conflict");
    EXPECT_EQ(errorOf([&] {
                  // The root is judged before the busy state: an unknown one gives unauthorized
                  // even while another upload is admitted.
                  browse(Browse::UploadRequest{UUID::random(), UUID::random()});
              }),
              "unauthorized");
    // While an upload is admitted no folder can be added.
    auto other = tree / "other";
    std::filesystem::create_directory(other);
    EXPECT_EQ(errorOf([&] { share(other); }), "conflict");
    EXPECT_EQ(errorOf([&] { run(worker->configureReceiveDirectory(other, true)); }), "conflict");
    // A start for a transfer never admitted is refused.
    EXPECT_EQ(errorOf([&] {
                  // The 32 bytes have the length of a SHA-256 digest, so the frame is well formed
                  // and fails for want of an admission.
                  frame(Frame::Start{UUID::random(), "a", 1, std::nullopt, Bytes(32)});
              }),
              "unauthorized");
    // A cancel before the start ends the admission.
    EXPECT_EQ(frame(Frame::Cancel{id, "user"}), std::nullopt);
    auto next = UUID::random();
    // Had the cancel left the admission in place, this new identifier would meet the conflict seen
    // above.
    EXPECT_EQ(browse(Browse::UploadRequest{next, root.id}), Browse(Browse::UploadAccepted{next, root.id}));
}

TEST_F(WorkerTest, InsufficientSpaceEndsTheAdmission) {
    // Has to be set before make, which would otherwise replace the capacity chosen below.
    keepCapacity = true;
    FileTransferDiskOperations disk;
    // The upload is 5 bytes and is refused with 10 free, so the check asks for more than the size
    // of the content.
    disk.capacity = [](int) { return std::optional<std::uint64_t>(10); };
    worker = make(disk);
    auto root = share(shared);
    auto id = UUID::random();
    // Lack of space is answered with a cancel frame that the client can read, not with a thrown
    // error. upload hands it back because it is no ack.
    EXPECT_EQ(upload(root.id, "a", Bytes(5), id), Frame(Frame::Cancel{id, "insufficient_space"}));
    auto next = UUID::random();
    EXPECT_EQ(browse(Browse::UploadRequest{next, root.id}), Browse(Browse::UploadAccepted{next, root.id}));
}

TEST_F(WorkerTest, FramesWithNothingToGoTo) {
    auto id = UUID::random();
    // An ack needs a download to drive and a complete needs an upload to finish, and their errors
    // differ. A cancel is harmless without a transfer, so it passes in silence.
    EXPECT_EQ(errorOf([&] { frame(Frame::Ack{id, 0}); }), "invalidManifest");
    EXPECT_EQ(errorOf([&] { frame(Frame::Complete{id}); }), "unauthorized");
    EXPECT_EQ(frame(Frame::Cancel{id, "x"}), std::nullopt);
    // False says that no hash was running under this identifier.
    EXPECT_FALSE(run(worker->cancelHash(id)));
    // These messages travel from host to client; the worker refuses them as input even though they
    // are well formed.
    for (const Browse& reply :
         {Browse(Browse::UploadAccepted{id, id}), Browse(Browse::Roots{}),
          Browse(Browse::ListResponse{id, {}}), Browse(Browse::ListPageResponse{id, {}, std::nullopt}),
          Browse(Browse::Denied{id})}) {
        EXPECT_EQ(errorOf([&] { browse(reply); }), "invalidManifest");
    }
    EXPECT_EQ(errorOf([&] {
                  browse(Browse::ListPageRequest{id, UUID::random(), "", std::nullopt});
              }),
              "unauthorized");
    // A download from an unknown root reports conflict, unlike the listing above, which reports
    // unauthorized.
    EXPECT_EQ(errorOf([&] { browse(Browse::DownloadRequest{id, UUID::random(), "x"}); }), "conflict");
}

TEST_F(WorkerTest, OneDownloadAtATime) {
    auto root = share(shared);
    writeFile(shared / "a", patternBytes(1000));
    auto first = UUID::random();
    EXPECT_EQ(browse(Browse::DownloadRequest{first, root.id, "a"}), std::nullopt);
    // The first file is already hashed but no frame has been sent; the download holds its place
    // from the request on.
    EXPECT_EQ(errorOf([&] { browse(Browse::DownloadRequest{UUID::random(), root.id, "a"}); }), "conflict");
    // A cancel naming the download ends it; then another is accepted.
    EXPECT_EQ(frame(Frame::Cancel{first, "user"}), std::nullopt);
    EXPECT_EQ(download(root.id, "a"), patternBytes(1000));
    // Errors of the file pass through and leave no download behind.
    EXPECT_EQ(errorOf([&] {
                  browse(Browse::DownloadRequest{UUID::random(), root.id, "missing"});
              }),
              "ioFailure");
    EXPECT_EQ(errorOf([&] {
                  // An empty path names the shared folder itself, which cannot be downloaded.
                  browse(Browse::DownloadRequest{UUID::random(), root.id, ""});
              }),
              "invalidManifest");
    EXPECT_EQ(download(root.id, "a"), patternBytes(1000));
}

TEST_F(WorkerTest, CancelWhileHashingThenDownloadAgain) {
    ReadGate gate;
    worker = make(gate.disk());
    auto root = share(shared);
    writeFile(shared / "big", patternBytes(200000));
    auto requestID = UUID::random();
    // Spawned directly, because run would wait for a hash that cannot finish while the gate is
    // held.
    auto hashing = asio::co_spawn(
        io, worker->browser(Browse::DownloadRequest{requestID, root.id, "big"}, true), asio::use_future);
    ASSERT_TRUE(pumpUntil([&] { return gate.hasStarted(); }));
    // The worker serves other calls while the hash runs.
    auto listID = UUID::random();
    auto listing =
        asio::co_spawn(io, worker->browser(Browse::ListRequest{listID, root.id, ""}, true), asio::use_future);
    pump(listing);
    EXPECT_EQ(listing.get()->get<Browse::ListResponse>()->entries.size(), 1u);
    // The place is taken while the file is still being hashed, before any start frame exists.
    EXPECT_EQ(errorOf([&] {
                  auto again = asio::co_spawn(
                      io, worker->browser(Browse::DownloadRequest{UUID::random(), root.id, "big"}, true),
                      asio::use_future);
                  pump(again);
                  again.get();
              }),
              "conflict");
    auto cancel =
        asio::co_spawn(io, worker->receiveTransfer(Frame::Cancel{requestID, "user"}, workerPeer, true, 45000),
                       asio::use_future);
    // The cancel completes while the read is still held, so it does not wait for the hash; it
    // leaves word for the hash to stop.
    pump(cancel);
    EXPECT_EQ(cancel.get(), std::nullopt);
    gate.release();
    // After the release the hash notices the cancel, and the error reaches the request that began
    // it, not the cancel.
    pump(hashing);
    EXPECT_EQ(errorOf([&] { hashing.get(); }), "cancelled");
    // No sender was kept from the cancelled hash. The gate stays open from here on, so the
    // download below runs through.
    EXPECT_EQ(errorOf([&] { run(worker->preparedStart(true)); }), "invalidManifest");
    EXPECT_EQ(download(root.id, "big"), patternBytes(200000));
}

TEST_F(WorkerTest, DroppingTheWorkerStopsItsHash) {
    ReadGate gate;
    // Shared between the test and the closure, so the counter remains valid for as long as either
    // needs it.
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto disk = gate.disk();
    disk.read = [reads, gated = disk.read](int fd, std::uint8_t* buffer, std::size_t count,
                                           std::int64_t offset) {
        // Counted before the gate, so the read that is waiting there is already included as the
        // first.
        ++*reads;
        return gated(fd, buffer, count, offset);
    };
    worker = make(disk);
    auto root = share(shared);
    writeFile(shared / "big", patternBytes(500000));
    auto hashing = asio::co_spawn(
        io, worker->browser(Browse::DownloadRequest{UUID::random(), root.id, "big"}, true), asio::use_future);
    ASSERT_TRUE(pumpUntil([&] { return gate.hasStarted(); }));
    // Must come before the release: otherwise the hash could run to its end before the worker is
    // gone.
    worker.reset();
    gate.release();
    pump(hashing);
    EXPECT_EQ(errorOf([&] { hashing.get(); }), "cancelled");
    EXPECT_LE(reads->load(), 2);  // stopped at the read after the one under way
}

TEST_F(WorkerTest, ResumesAnUploadAcrossSessions) {
    auto root = share(shared);
    auto id = UUID::random();
    auto content = patternBytes(100000);
    EXPECT_EQ(browse(Browse::UploadRequest{id, root.id}), Browse(Browse::UploadAccepted{id, root.id}));
    ASSERT_TRUE(frame(Frame::Start{id, "clip.mov", content.size(), std::nullopt, sha256(content)}));
    // Puts 45000 of the 100000 bytes on disk before the session ends.
    ASSERT_TRUE(frame(Frame::Chunk{id, 0, Bytes(content.begin(), content.begin() + 45000)}));
    // Suspending keeps the partial file but forgets the roots, so the listing below is refused
    // until the folder is authorized again.
    run(worker->suspend());
    EXPECT_TRUE(std::filesystem::exists(shared / ".velto-inbox" / inboxNames::partName(id)));
    EXPECT_EQ(errorOf([&] { browse(Browse::ListRequest{UUID::random(), root.id, ""}); }), "unauthorized");

    // The next session restores the folder and picks the upload up where the disk holds it.
    auto next = make();
    worker = next;
    run(worker->authorizeRoots({{shared, root.id}}, true));
    // Uses the same transfer identifier, name and digest as before, by which the kept part is
    // found. With 45000 bytes held, chunks remain for 45000 and 90000.
    EXPECT_EQ(upload(root.id, "clip.mov", content, id), Frame(Frame::Complete{id}));
    EXPECT_EQ(readFile(shared / ".velto-inbox" / "clip.mov"), content);
}

TEST_F(WorkerTest, RevokeDeletesThePartialUpload) {
    auto root = share(shared);
    auto id = UUID::random();
    EXPECT_EQ(browse(Browse::UploadRequest{id, root.id}), Browse(Browse::UploadAccepted{id, root.id}));
    ASSERT_TRUE(frame(Frame::Start{id, "a", 10, std::nullopt, Bytes(32)}));
    // Unlike suspend, revoking removes the partial data and its manifest along with the roots.
    run(worker->revoke());
    EXPECT_FALSE(std::filesystem::exists(shared / ".velto-inbox" / inboxNames::partName(id)));
    EXPECT_FALSE(std::filesystem::exists(shared / ".velto-inbox" / inboxNames::manifestName(id)));
    EXPECT_EQ(errorOf([&] { browse(Browse::UploadRequest{id, root.id}); }), "unauthorized");
}

TEST_F(WorkerTest, ASwappedSharedFolderReceivesNothing) {
    auto root = share(shared);
    // A marker that tells the shared folder from the empty one that takes its path.
    writeFile(shared / "original.txt", "");
    std::filesystem::rename(shared, tree / "Moved");
    // The path is the same but now names another directory, so trusting the path alone would put
    // files in a folder nobody shared.
    std::filesystem::create_directory(shared);
    auto id = UUID::random();
    EXPECT_EQ(errorOf([&] { browse(Browse::UploadRequest{id, root.id}); }), "unauthorized");
    EXPECT_EQ(errorOf([&] { run(worker->receivedDirectory(root.id, true)); }), "unauthorized");
    // Not even an inbox was created in the newcomer.
    EXPECT_TRUE(std::filesystem::is_empty(shared));
    // Browsing still sees the folder that was shared, wherever it went.
    auto listed = browse(Browse::ListRequest{UUID::random(), root.id, ""});
    // The one entry is original.txt, now under Moved. The folder at the old path would have listed
    // none.
    EXPECT_EQ(listed->get<Browse::ListResponse>()->entries.size(), 1u);
}

TEST_F(WorkerTest, SendsAnUploadAsAClientWould) {
    // The sending side: this worker's sender against another worker's receiver.
    auto receiving = make();
    auto root = run(receiving->authorizeSharedFolder(shared, UUID::random(), true));
    auto content = patternBytes(70000);
    writeFile(tree / "source.bin", content);
    auto start = run(worker->prepareUpload(tree / "source.bin", true));
    // Taken while the sender exists, since suspending ends it; the checkpoint is what carries the
    // transfer over.
    auto checkpoint = run(worker->sourceCheckpoint("host", root.id, true));
    // One outgoing file at a time, even when it is the same file.
    EXPECT_EQ(errorOf([&] { run(worker->prepareUpload(tree / "source.bin", true)); }), "conflict");
    auto id = start.transferID();
    EXPECT_EQ(run(receiving->browser(Browse::UploadRequest{id, root.id}, true)),
              Browse(Browse::UploadAccepted{id, root.id}));
    auto reply = run(receiving->receiveTransfer(start, "client", true, 45000));
    int sent = 0;
    while (reply && reply->get<Frame::Ack>()) {
        auto next = run(worker->receiveTransfer(*reply, "host", true, 45000));
        // The first ack, 0, yields the chunk that is delivered; the second, 45000, yields one that
        // is dropped here. The receiver therefore holds 45000 of the 70000 bytes.
        if (++sent == 2) break;  // the client stops after one chunk went through
        reply = run(receiving->receiveTransfer(*next, "client", true, 45000));
    }
    run(worker->suspend());
    // The refused attempt leaves nothing behind that would block the proper resume below.
    EXPECT_EQ(
        errorOf([&] { run(worker->resumeUpload(tree / "source.bin", checkpoint, "other", root.id, true)); }),
        "wrongPeer");
    // Equal in identifier, name, size and digest, so the receiver recognises the transfer it
    // already has.
    auto again = run(worker->resumeUpload(tree / "source.bin", checkpoint, "host", root.id, true));
    EXPECT_EQ(again, start);
    reply = run(receiving->receiveTransfer(again, "client", true, 45000));
    // The receiving worker was never suspended; a second start for its open upload is answered
    // with what it holds. The remaining 25000 bytes fit in one chunk.
    EXPECT_EQ(reply, Frame(Frame::Ack{id, 45000}));
    while (reply && reply->get<Frame::Ack>()) {
        auto next = run(worker->receiveTransfer(*reply, "host", true, 45000));
        reply = run(receiving->receiveTransfer(*next, "client", true, 45000));
    }
    EXPECT_EQ(reply, Frame(Frame::Complete{id}));
    EXPECT_EQ(readFile(shared / ".velto-inbox" / "source.bin"), content);
}

}  // namespace
}  // namespace velto
