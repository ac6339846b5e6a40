// The tests' helper threads and waits, none of which leaves a verdict to the scheduler: what a
// helper thread throws fails the test with its message (never std::terminate), and every join and
// every wait for a state has a generous deadline past which the test fails, named.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace service::db::test_support {

// Long enough for any wait of the suite on two loaded cores under ThreadSanitizer; a wait that
// ends by its deadline is a hang, not a slow machine.
inline constexpr std::chrono::seconds kDeadline{120};

// The running test's full name, for the messages of a hang.
inline std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? "(no test)" : std::string(info->test_suite_name()) + "." + info->name();
}

// Waits until `ready()` holds, polling it; false, with a failure naming `what`, when it still does
// not at the deadline.
inline bool eventually(const std::function<bool()>& ready, const std::string& what,
                       std::chrono::seconds within = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "not within " << within.count() << " s: " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread of the test. What it throws fails the test at once, with the thread's name and the
// message, so that the cause is on record even when another thread's hang ends the run later.
// join() (or the destructor) waits for it up to the deadline. A thread still running at the
// deadline ends the run (std::abort) with the test's and the thread's names: it cannot be
// abandoned while it uses the test's objects, and a hang must not wait for ctest's timeout to be
// named.
class TestThread {
 public:
  TestThread(std::string name, std::function<void()> body)
      : name_(std::move(name)), state_(std::make_shared<State>()) {
    thread_ = std::thread([name = name_, state = state_, body = std::move(body)] {
      std::string error;
      try {
        body();
      } catch (const std::exception& thrown) {
        error = thrown.what();
        if (error.empty()) {
          error = "an exception with no message";
        }
      } catch (...) {
        error = "an exception that is not a std::exception";
      }
      if (!error.empty()) {
        ADD_FAILURE() << "the thread \"" << name << "\" threw: " << error;
      }
      const std::scoped_lock lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    });
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  TestThread(TestThread&&) = default;
  TestThread& operator=(TestThread&&) = delete;
  ~TestThread() { join(); }

  void join(std::chrono::seconds within = kDeadline) {
    if (!thread_.joinable()) {
      return;
    }
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->ended.wait_for(lock, within, [this] { return state_->done; })) {
        std::fprintf(stderr, "%s: the thread \"%s\" did not end within %lld s\n",
                     current_test_name().c_str(), name_.c_str(),
                     static_cast<long long>(within.count()));
        std::abort();
      }
    }
    thread_.join();
  }

  // Whether the thread's body has returned or thrown.
  bool ended() const {
    const std::scoped_lock lock(state_->mutex);
    return state_->done;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };

  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace service::db::test_support
