// A readiness waiter's callback: moved, run at most once, and kept inline up
// to kInline bytes (a socket's wait captures its record, its operation and
// a number),
// so that a wait costs no allocation; larger ones go to the heap.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include <asio.hpp>

class WaitFn {
 public:
  static constexpr size_t kInline = 40;

  WaitFn() = default;

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, WaitFn>>>
  WaitFn(F&& f) {  // NOLINT(google-explicit-constructor): a lambda converts
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(void*) &&
                  std::is_nothrow_move_constructible_v<T>) {
      new (buf_) T(std::forward<F>(f));
      ops_ = &InlineOps<T>::kOps;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
      ops_ = &HeapOps<T>::kOps;
    }
  }

  WaitFn(WaitFn&& o) noexcept { Take(o); }
  WaitFn& operator=(WaitFn&& o) noexcept {
    if (this != &o) {
      Reset();
      Take(o);
    }
    return *this;
  }
  WaitFn(const WaitFn&) = delete;
  WaitFn& operator=(const WaitFn&) = delete;
  ~WaitFn() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()(const asio::error_code& ec) { ops_->call(buf_, ec); }

  void Reset() {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    void (*call)(void*, const asio::error_code&);
    void (*move)(void* dst, void* src);  // and destroys src
    void (*destroy)(void*);
  };

  template <class T>
  struct InlineOps {
    static void Call(void* p, const asio::error_code& ec) { (*static_cast<T*>(p))(ec); }
    static void Move(void* dst, void* src) {
      new (dst) T(std::move(*static_cast<T*>(src)));
      static_cast<T*>(src)->~T();
    }
    static void Destroy(void* p) { static_cast<T*>(p)->~T(); }
    static constexpr Ops kOps{&Call, &Move, &Destroy};
  };

  template <class T>
  struct HeapOps {
    static void Call(void* p, const asio::error_code& ec) { (**static_cast<T**>(p))(ec); }
    static void Move(void* dst, void* src) { *static_cast<T**>(dst) = *static_cast<T**>(src); }
    static void Destroy(void* p) { delete *static_cast<T**>(p); }
    static constexpr Ops kOps{&Call, &Move, &Destroy};
  };

  void Take(WaitFn& o) {
    if (!o.ops_) return;
    o.ops_->move(buf_, o.buf_);
    ops_ = o.ops_;
    o.ops_ = nullptr;
  }

  alignas(void*) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};
