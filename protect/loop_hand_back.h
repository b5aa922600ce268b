#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace velmora {

// Hands the jobs a worker thread finished back to the event loop that awaits
// them, past the loop's scheduler: a post from another thread to a loop
// asleep in epoll takes the scheduler's lock and re-arms epoll under it, so a
// worker held up inside that call held up the loop and every connection on
// it. Here the worker only takes the hand-back's own lock and writes an
// eventfd, which the loop reads like any descriptor while a job is out, and
// the loop resumes the awaiting coroutines itself.
class LoopHandBack {
 public:
  // Creates the eventfd; its error passes through.
  LoopHandBack();
  // Any thread, once the worker has run dry. Jobs the loop has not resumed
  // yet still resume there; with the loop already torn down, they are
  // destroyed unresumed.
  ~LoopHandBack();
  LoopHandBack(const LoopHandBack&) = delete;
  LoopHandBack& operator=(const LoopHandBack&) = delete;

  // Runs `work` through `worker` (an executor of the worker thread) and
  // completes with its result, or what it threw, on the awaiting
  // coroutine's executor. Loop thread only; every caller awaits from one
  // loop at a time.
  template <typename Result, typename WorkerExecutor, typename Work>
  boost::asio::awaitable<Result> run(WorkerExecutor worker, Work work);

  // The same for a result another thread produces: start(deliver) runs at
  // once on the loop and sees to it that deliver(produce) is called once,
  // from any thread, where produce() returns the result or throws. deliver
  // may be copied, as long as only one copy is called. The hand-back must
  // outlive that call.
  template <typename Result, typename Start>
  boost::asio::awaitable<Result> await(Start start);

 private:
  // A job done on the worker, waiting for the loop.
  class Finished {
   public:
    virtual ~Finished() = default;
    virtual void resume() = 0;  // loop only, once
  };

  template <typename Result, typename Handler>
  class Completion final : public Finished {
   public:
    explicit Completion(Handler handler) : handler_(std::move(handler)) {}

    boost::asio::any_io_executor executor() const { return boost::asio::get_associated_executor(handler_); }

    template <typename Work>
    void complete(Work& work) {
      try {
        result_ = work();
      } catch (...) {
        error_ = std::current_exception();
      }
    }

    // Inline when the loop runs the awaiting coroutine's executor, as it
    // does; queued there otherwise.
    void resume() override {
      deliver([](const auto& loop, auto done) { boost::asio::dispatch(loop, std::move(done)); });
    }

    // For a job that never left; queued, as this runs inside the await.
    void fail(std::exception_ptr error) {
      error_ = std::move(error);
      deliver([](const auto& loop, auto done) { boost::asio::post(loop, std::move(done)); });
    }

   private:
    template <typename Submit>
    void deliver(Submit submit) {
      const boost::asio::any_io_executor loop = executor();
      submit(loop, [handler = std::move(handler_), error = error_, result = std::move(result_)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    }

    Handler handler_;
    std::exception_ptr error_;
    Result result_{};
  };

  struct State;

  // Loop side, before a job leaves: one more to wait for.
  void expect(const boost::asio::any_io_executor& loop);
  // Any thread, once per job.
  void handBack(std::unique_ptr<Finished> finished);

  std::shared_ptr<State> state;
};

template <typename Result, typename Start>
boost::asio::awaitable<Result> LoopHandBack::await(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
      [this](auto handler, Start begin) {
        using Done = Completion<Result, decltype(handler)>;
        auto finished = std::make_unique<Done>(std::move(handler));
        try {
          expect(finished->executor());
        } catch (...) {
          finished->fail(std::current_exception());
          return;
        }
        auto slot = std::make_shared<std::unique_ptr<Done>>(std::move(finished));
        // The job is taken where it stands: a copy of it would copy the
        // request body it holds.
        std::move(begin)([this, slot](auto&& produce) {
          std::unique_ptr<Done> done = std::move(*slot);
          done->complete(produce);
          handBack(std::move(done));
        });
      },
      boost::asio::use_awaitable, std::move(start));
}

template <typename Result, typename WorkerExecutor, typename Work>
boost::asio::awaitable<Result> LoopHandBack::run(WorkerExecutor worker, Work work) {
  // The worker is drained before this hand-back goes, so every job delivers
  // while it is there.
  return await<Result>([worker, job = std::move(work)](auto deliver) mutable {
    boost::asio::post(worker, [deliver = std::move(deliver), job = std::move(job)]() mutable { deliver(job); });
  });
}

}  // namespace velmora
