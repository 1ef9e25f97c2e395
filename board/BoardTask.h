#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace board {

// A piece of board work that can pause between board calls, so that one
// thread can drive several boards: while one board waits out its delay, the
// calls of another go out. A task starts suspended; a Scheduler resumes it,
// or another task awaits it (`co_await child(...)`), which runs the child to
// its end and hands over its value or exception. Each task allocates one
// frame when created, so tasks are made per range or per sector, never per
// byte.
template <typename T = void>
class BoardTask;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  // Hands control straight back to the awaiting task (no stack growth); a
  // task at the top returns to whoever resumed it last, the scheduler.
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      const std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  BoardTask<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  BoardTask<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] BoardTask {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit BoardTask(Handle h) noexcept : handle_(h) {}
  BoardTask(BoardTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  BoardTask& operator=(BoardTask&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  BoardTask(const BoardTask&) = delete;
  BoardTask& operator=(const BoardTask&) = delete;
  ~BoardTask() {
    if (handle_) handle_.destroy();
  }

  bool done() const noexcept { return !handle_ || handle_.done(); }
  std::coroutine_handle<> handle() const noexcept { return handle_; }

  // The task's value once it has finished; rethrows what ended it otherwise.
  T result() { return handle_.promise().take(); }

  // Awaited from another task: runs this one, then resumes the awaiting one.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle child;
      bool await_ready() const noexcept { return !child || child.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
        child.promise().continuation = parent;
        return child;
      }
      T await_resume() { return child.promise().take(); }
    };
    return Awaiter{handle_};
  }

 private:
  Handle handle_;
};

namespace detail {

template <typename T>
BoardTask<T> Promise<T>::get_return_object() noexcept {
  return BoardTask<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline BoardTask<void> Promise<void>::get_return_object() noexcept {
  return BoardTask<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace board
