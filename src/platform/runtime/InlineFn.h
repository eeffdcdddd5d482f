// A callback moved around and run, its capture kept inside up to N bytes, so
// that storing one allocates nothing. With bMayAllocate a bigger capture
// goes to the heap; without, it does not compile.
// A value type: one owner at a time, no lock.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

// Hand-written type erasure: the converting constructor stores the callable in aStore and points
// pOps at a static table of functions made for its type, and later calls, moves and destruction go
// through that table. pOps also tells full from empty, so it has to change together with aStore. A
// move empties its source, which leaves one owner per capture.
template <class Sig, std::size_t N, bool bMayAllocate>
class InlineFn;

template <class R, class... A, std::size_t N, bool bMayAllocate>
class InlineFn<R(A...), N, bMayAllocate> {
 public:
  static constexpr std::size_t kInline = N;

  InlineFn() = default;
  InlineFn(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  // Without the exclusion of InlineFn, copying a non-const one would pick this template over the
  // deleted copy constructor.
  template <class F, class D = std::decay_t<F>, class = std::enable_if_t<!std::is_same_v<D, InlineFn>>>
  InlineFn(F&& f) {  // NOLINT(google-explicit-constructor): converts from any callable, as std::function does
    // The move must not throw because InlineFn's own moves are noexcept. With N = 16, a 24-byte
    // capture fails the first test.
    constexpr bool bFits =
        sizeof(D) <= N && alignof(D) <= alignof(void*) && std::is_nothrow_move_constructible_v<D>;
    static_assert(bFits || bMayAllocate, "the capture does not fit inside");
    if constexpr (bFits) {
      new (aStore) D(std::forward<F>(f));
      pOps = &InlineOps<D>::kOps;
    } else {
      *reinterpret_cast<D**>(aStore) = new D(std::forward<F>(f));
      pOps = &HeapOps<D>::kOps;
    }
  }

  InlineFn(InlineFn&& o) noexcept { Take(o); }
  InlineFn& operator=(InlineFn&& o) noexcept {
    if (this != &o) {
      Reset();
      Take(o);
    }
    return *this;
  }
  InlineFn(const InlineFn&) = delete;
  InlineFn& operator=(const InlineFn&) = delete;
  ~InlineFn() { Reset(); }

  explicit operator bool() const { return pOps != nullptr; }
  // Must not be called while empty: pOps is not checked here. CancelPending tests its hook first.
  R operator()(A... a) { return pOps->call(aStore, std::forward<A>(a)...); }

  void Reset() {
    if (pOps) pOps->destroy(aStore);
    pOps = nullptr;
  }

 private:
  static_assert(N >= sizeof(void*), "room for the heap pointer at least");

  struct Ops {
    R (*call)(void*, A...);
    void (*move)(void* pTo, void* pFrom);  // and destroys pFrom's
    void (*destroy)(void*);
  };

  template <class D>
  struct InlineOps {
    static D* Get(void* p) { return std::launder(static_cast<D*>(p)); }
    static R Call(void* p, A... a) { return (*Get(p))(std::forward<A>(a)...); }
    static void Move(void* pTo, void* pFrom) {
      new (pTo) D(std::move(*Get(pFrom)));
      Get(pFrom)->~D();
    }
    static void Destroy(void* p) { Get(p)->~D(); }
    static constexpr Ops kOps{&Call, &Move, &Destroy};
  };

  template <class D>
  struct HeapOps {
    static R Call(void* p, A... a) { return (**static_cast<D**>(p))(std::forward<A>(a)...); }
    // Only the pointer changes hands; Take then clears the source's pOps, so the object is deleted
    // once.
    static void Move(void* pTo, void* pFrom) { *static_cast<D**>(pTo) = *static_cast<D**>(pFrom); }
    static void Destroy(void* p) { delete *static_cast<D**>(p); }
    static constexpr Ops kOps{&Call, &Move, &Destroy};
  };

  // Expects this to be empty, since a capture still held would be overwritten without being
  // destroyed; hence the Reset before it in move assignment.
  void Take(InlineFn& o) {
    if (!o.pOps) return;
    o.pOps->move(aStore, o.aStore);
    pOps = o.pOps;
    o.pOps = nullptr;
  }

  alignas(void*) unsigned char aStore[N];
  const Ops* pOps = nullptr;
};
