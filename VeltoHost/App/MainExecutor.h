#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

class QObject;

namespace velto::host {

struct MainWork;

// The main thread as an Asio executor: work handed to it runs on the Qt event loop, one item
// at a time, in the order it was posted. `HostService`, the pairing window and every other
// main-thread object run there. It never runs work inline, so a task posted from the main
// thread itself runs after the current event.
class MainExecutor {
public:
    // The context of the thread that runs the Qt event loop; made once on that thread, after
    // the application object, and kept until the loop has ended.
    class Context : public boost::asio::execution_context {
    public:
        Context();
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        MainExecutor executor() { return MainExecutor(this); }

        // Once the loop has ended and before the executors its work may hold go (the session
        // pool's strands and timers): ends this context's timers and drops every queued and
        // later posted item. The context itself stays until its owner destroys it, so that
        // work elsewhere may still post to it. Once is enough; the destructor does it too.
        void close();

    private:
        friend class MainExecutor;
        struct Receiver;
        void post(std::unique_ptr<MainWork> work);
        std::unique_ptr<Receiver> receiver_;
        std::mutex lock_;
        bool closing_ = false;  // under lock_: close() has begun
        bool closed_ = false;   // under lock_: work posted from then on is dropped
    };

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
        return {};
    }
    MainExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        context_->post(makeWork(std::forward<F>(f)));
    }

    friend bool operator==(const MainExecutor& a, const MainExecutor& b) noexcept { return a.context_ == b.context_; }
    friend bool operator!=(const MainExecutor& a, const MainExecutor& b) noexcept { return !(a == b); }

private:
    explicit MainExecutor(Context* context) : context_(context) {}

    template <class F>
    static std::unique_ptr<MainWork> makeWork(F&& f);

    Context* context_;
};

// One item of posted work, type-erased so that move-only handlers travel too.
struct MainWork {
    virtual ~MainWork() = default;
    virtual void run() = 0;
};

template <class F>
std::unique_ptr<MainWork> MainExecutor::makeWork(F&& f) {
    struct Holder final : MainWork {
        explicit Holder(F&& function) : function(std::forward<F>(function)) {}
        void run() override { std::move(function)(); }
        std::decay_t<F> function;
    };
    return std::make_unique<Holder>(std::forward<F>(f));
}

}  // namespace velto::host
