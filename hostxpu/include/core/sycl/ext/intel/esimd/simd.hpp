// ESIMD vectors on the host: simd<T, N>, read/write region views (select,
// bit_cast_view) and element-wise arithmetic. simd<half, N> and simd<float, N>
// arithmetic runs on F16C/AVX2 registers.
#pragma once
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sycl/detail/half_vector.hpp"
#include "sycl/half.hpp"

namespace sycl {
inline namespace _V1 {
namespace ext {
namespace intel {
namespace esimd {

// Both templates are declared ahead because the traits below specialise on them and each class
// returns the other.
template <typename T, int N>
class simd;
template <typename T, int W, int S>
class simd_view;

namespace detail {

// Any type that is neither a vector nor a view answers with void and 0 lanes, so the operator
// constraints can query a plain scalar without a compile error.
template <typename X>
struct simd_like : std::false_type {
  using element = void;
  static constexpr int length = 0;
};
template <typename T, int N>
struct simd_like<simd<T, N>> : std::true_type {
  using element = T;
  static constexpr int length = N;
};
template <typename T, int W, int S>
struct simd_like<simd_view<T, W, S>> : std::true_type {
  using element = std::remove_const_t<T>;
  // The const of a read-only view is dropped, so it pairs with a vector or a writable view of the
  // same element type.
  static constexpr int length = W;
};

// References and cv-qualifiers are stripped first, since the partial specialisations match only
// the bare class types.
template <typename X>
using simd_like_t = simd_like<std::remove_cv_t<std::remove_reference_t<X>>>;
template <typename X>
constexpr bool is_simd_like_v = simd_like_t<X>::value;
template <typename X>
using element_t = typename simd_like_t<X>::element;
template <typename X>
constexpr int length_v = simd_like_t<X>::length;

// Element types must match exactly and nothing is converted here: simd<half, 8> plus simd<float,
// 8> finds no operator until one side is converted explicitly. A view of 8 half lanes does pair
// with simd<half, 8>.
template <typename A, typename B>
constexpr bool same_shape() {
  if constexpr (is_simd_like_v<A> && is_simd_like_v<B>)
    return std::is_same_v<element_t<A>, element_t<B>> && length_v<A> == length_v<B>;
  else
    return false;
}

// A scalar operand that broadcasts against vectors of T.
template <typename U, typename T>
constexpr bool is_scalar_for_v =
    !is_simd_like_v<U> && (std::is_arithmetic_v<U> || std::is_same_v<U, T>) && std::is_constructible_v<T, U>;

// Tag for results that are overwritten completely right away.
struct no_init_t {};

// Picks the widest of 32, 16 or the element's own alignment that divides the vector's size, so
// alignment adds no padding. 16 halves are 32 bytes and align to 32, 8 halves align to 16, and 3
// floats are 12 bytes and keep alignof(float).
template <typename T>
constexpr size_t simd_alignment(int n) {
  const size_t bytes = sizeof(T) * size_t(n);
  return bytes % 32 == 0 ? 32 : bytes % 16 == 0 ? 16 : alignof(T);
}

// Element-wise conversion of N lanes.
template <typename To, typename From, int N>
HOSTXPU_INLINE void convert_lanes(const From* src, To* dst) noexcept {
  namespace hv = ::sycl::detail::half_vector;
  if constexpr (std::is_same_v<To, From>) {
    // A byte copy leaves every bit pattern as it is, NaN payloads included; src and dst must not
    // overlap.
    std::memcpy(dst, src, sizeof(To) * size_t(N));
  } else if constexpr (std::is_same_v<To, ::sycl::half> && std::is_same_v<From, float>) {
    hv::active::from_float<N>(src, dst);
  } else if constexpr (std::is_same_v<To, float> && std::is_same_v<From, ::sycl::half>) {
    hv::active::to_float<N>(src, dst);
  } else if constexpr (std::is_same_v<From, ::sycl::half>) {
    // half converts only to float, which is exact, so the one lossy step is the cast to To: a half
    // of 2.5 becomes the int 2.
    for (int i = 0; i < N; ++i) dst[i] = static_cast<To>(float(src[i]));
  } else {
    // double and integer sources reach half through its own constructors here and so round once; a
    // detour through float could round twice.
    for (int i = 0; i < N; ++i) dst[i] = static_cast<To>(src[i]);
  }
}

}  // namespace detail

// Owns its N lanes by value. Views made by select and bit_cast_view point into this storage, so
// they must not outlive the vector, and writes through them change it.
template <typename T, int N>
class simd {
  static_assert(N > 0, "a simd vector has at least one lane");

 public:
  using element_type = T;
  static constexpr int length = N;

  // The empty initialiser sets every lane to zero.
  HOSTXPU_INLINE simd() noexcept : v_{} {}
  // Lanes stay indeterminate, so the caller has to write all of them before any is read.
  HOSTXPU_INLINE explicit simd(detail::no_init_t) noexcept {}
  // Implicit on purpose of use: a scalar can stand wherever a vector is expected, and it fills
  // every lane.
  HOSTXPU_INLINE simd(T value) noexcept {
    for (int i = 0; i < N; ++i) v_[i] = value;
  }
  // Converts the scalar once and then broadcasts it. Without this overload, copy-initialising
  // simd<half, 4> from a float would need two user-defined conversions in a row, which the
  // language does not allow.
  template <typename U, std::enable_if_t<std::is_arithmetic_v<U> && !std::is_same_v<U, T>, int> = 0>
  HOSTXPU_INLINE simd(U value) noexcept : simd(T(value)) {}
  simd(const simd&) = default;
  simd& operator=(const simd&) = default;

  // From another vector or a view of N lanes, converting each element.
  template <typename X, std::enable_if_t<detail::is_simd_like_v<X> && detail::length_v<X> == N &&
                                             !std::is_same_v<X, simd>,
                                         int> = 0>
  HOSTXPU_INLINE simd(const X& other) noexcept {
    using U = detail::element_t<X>;
    // A vector already has its lanes side by side and converts straight from its storage; a view
    // of the same element type only needs gathering.
    if constexpr (std::is_same_v<X, simd<U, N>>) {
      detail::convert_lanes<T, U, N>(other.data(), v_);
    } else if constexpr (std::is_same_v<U, T>) {
      other.gather(v_);
    } else {
      // convert_lanes reads consecutive elements, so a view that may be strided is first packed
      // into this buffer.
      U lanes[N];
      other.gather(lanes);
      detail::convert_lanes<T, U, N>(lanes, v_);
    }
  }

  // The index is not checked; it must lie in 0 to N-1.
  HOSTXPU_INLINE T operator[](int i) const noexcept { return v_[i]; }
  HOSTXPU_INLINE T& operator[](int i) noexcept { return v_[i]; }

  HOSTXPU_INLINE T* data() noexcept { return v_; }
  const T* data() const noexcept { return v_; }

  // The offset counts elements, not bytes. On simd<float, 8>, select<4, 2>(1) starts at byte 4 and
  // covers lanes 1, 3, 5 and 7.
  template <int W, int S = 1>
  HOSTXPU_INLINE simd_view<T, W, S> select(uint16_t offset = 0) noexcept {
    check_region<W, S>(offset);
    return simd_view<T, W, S>(reinterpret_cast<unsigned char*>(v_) + size_t(offset) * sizeof(T));
  }
  // On a const vector the view carries const T, which makes any write through it a compile error.
  template <int W, int S = 1>
  HOSTXPU_INLINE simd_view<const T, W, S> select(uint16_t offset = 0) const noexcept {
    check_region<W, S>(offset);
    return simd_view<const T, W, S>(reinterpret_cast<const unsigned char*>(v_) + size_t(offset) * sizeof(T));
  }

  // The lane count follows from the byte size: simd<half, 8> holds 16 bytes and is seen as 4
  // uint32_t lanes. Three floats cannot be viewed as 8-byte elements, as 12 is not a multiple of
  // 8.
  template <typename T2>
  HOSTXPU_INLINE simd_view<T2, int(N * sizeof(T) / sizeof(T2)), 1> bit_cast_view() noexcept {
    static_assert((N * sizeof(T)) % sizeof(T2) == 0, "the vector's bytes must hold whole elements");
    return simd_view<T2, int(N * sizeof(T) / sizeof(T2)), 1>(reinterpret_cast<unsigned char*>(v_));
  }
  template <typename T2>
  HOSTXPU_INLINE simd_view<const T2, int(N * sizeof(T) / sizeof(T2)), 1> bit_cast_view() const noexcept {
    static_assert((N * sizeof(T)) % sizeof(T2) == 0, "the vector's bytes must hold whole elements");
    return simd_view<const T2, int(N * sizeof(T) / sizeof(T2)), 1>(reinterpret_cast<const unsigned char*>(v_));
  }

  // The whole result is computed before it is assigned, so x may be a view of this same vector.
  template <typename X>
  HOSTXPU_INLINE simd& operator+=(const X& x) noexcept { return *this = *this + x; }
  template <typename X>
  HOSTXPU_INLINE simd& operator-=(const X& x) noexcept { return *this = *this - x; }
  template <typename X>
  HOSTXPU_INLINE simd& operator*=(const X& x) noexcept { return *this = *this * x; }
  template <typename X>
  HOSTXPU_INLINE simd& operator/=(const X& x) noexcept { return *this = *this / x; }

  HOSTXPU_INLINE simd operator-() const noexcept {
    simd r{detail::no_init_t{}};
    // The cast undoes integer promotion for narrow types. For half the unary minus just flips the
    // sign bit, so zero becomes negative zero, which 0 - x would not give.
    for (int i = 0; i < N; ++i) r.v_[i] = T(-v_[i]);
    return r;
  }

  // Has the same form as simd_view::gather; out needs room for N elements and must not overlap
  // this vector.
  HOSTXPU_INLINE void gather(T* out) const noexcept { std::memcpy(out, v_, sizeof v_); }

 private:
  template <int W, int S>
  HOSTXPU_INLINE static void check_region(uint16_t offset) noexcept {
    // The shape is checked at compile time as if the offset were 0. With N = 8, W = 4 and S = 2
    // the last lane is 6, so the region can fit.
    static_assert(W > 0 && S > 0 && (W - 1) * S < N, "region exceeds the vector");
    // The offset is known only at run time: in that example 1 reaches lane 7 and passes, while 2
    // reaches lane 8 and fails. With NDEBUG the assert is compiled out, so keeping the offset in
    // range is the caller's duty.
    assert(int(offset) + (W - 1) * S < N && "region exceeds the vector");
    (void)offset;
  }

  alignas(detail::simd_alignment<T>(N)) T v_[N];
};

// Lanes offset, offset+S, ..., offset+(W-1)*S of a vector's bytes, read as T.
// Lanes are moved with memcpy, so a view may reinterpret the bytes freely.
template <typename T, int W, int S>
class simd_view {
 public:
  using element_type = std::remove_const_t<T>;
  static constexpr int length = W;
  // Also selects the pointer type, so a read-only view never holds a mutable pointer.
  static constexpr bool writable = !std::is_const_v<T>;
  using byte_pointer = std::conditional_t<writable, unsigned char*, const unsigned char*>;

  // p already includes the region's offset. The view keeps neither an owner nor a bound, so its
  // creator must have checked the region.
  HOSTXPU_INLINE explicit simd_view(byte_pointer p) noexcept : p_(p) {}
  // Copy construction binds the new view to the same bytes, unlike assignment, which moves lanes.
  simd_view(const simd_view&) = default;

  // Returns a copy, so a lane cannot be assigned through the index. Lane 3 of a float view with S
  // = 2 is read from byte 3 * 2 * 4 = 24.
  HOSTXPU_INLINE element_type operator[](int i) const noexcept {
    element_type x;
    std::memcpy(&x, p_ + size_t(i) * S * sizeof(element_type), sizeof x);
    return x;
  }

  HOSTXPU_INLINE void gather(element_type* out) const noexcept {
    if constexpr (S == 1) {
      std::memcpy(out, p_, sizeof(element_type) * W);
    } else {
      for (int i = 0; i < W; ++i) std::memcpy(out + i, p_ + size_t(i) * S * sizeof(element_type), sizeof(element_type));
    }
  }

  // Takes a packed snapshot that later writes to the viewed vector do not affect.
  HOSTXPU_INLINE simd<element_type, W> read() const noexcept {
    simd<element_type, W> r{detail::no_init_t{}};
    gather(r.data());
    return r;
  }

  // Const because only the viewed bytes change, not the view itself. With S above 1 the lanes
  // between the written ones keep their values.
  HOSTXPU_INLINE void write(const simd<element_type, W>& v) const noexcept {
    static_assert(writable, "the view is read-only");
    if constexpr (S == 1) {
      std::memcpy(p_, v.data(), sizeof(element_type) * W);
    } else {
      for (int i = 0; i < W; ++i) std::memcpy(p_ + size_t(i) * S * sizeof(element_type), v.data() + i, sizeof(element_type));
    }
  }

  // Assignment writes lanes; it never rebinds the view.
  HOSTXPU_INLINE simd_view& operator=(const simd_view& other) noexcept {
    // Reading every lane before writing makes overlapping regions work: with lanes a b c d e,
    // v.select<4>(1) = v.select<4>(0) leaves a a b c d.
    write(other.read());
    return *this;
  }
  template <typename X, std::enable_if_t<detail::is_simd_like_v<X> && detail::length_v<X> == W, int> = 0>
  HOSTXPU_INLINE simd_view& operator=(const X& x) noexcept {
    // Other vectors and views are converted into a temporary vector first, so a source that
    // overlaps this region is also read in full before the first write.
    if constexpr (std::is_same_v<X, simd<element_type, W>>)
      write(x);  // no intermediate copy
    else
      write(simd<element_type, W>(x));
    return *this;
  }
  template <typename U, std::enable_if_t<detail::is_scalar_for_v<U, element_type>, int> = 0>
  HOSTXPU_INLINE simd_view& operator=(U x) noexcept {
    // The scalar is converted to the element type once, then written to all W lanes.
    write(simd<element_type, W>(element_type(x)));
    return *this;
  }

  // The compound operators read the region, compute on a packed vector and write back, so x may
  // overlap the region.
  template <typename X>
  HOSTXPU_INLINE simd_view& operator+=(const X& x) noexcept { write(read() + x); return *this; }
  template <typename X>
  HOSTXPU_INLINE simd_view& operator-=(const X& x) noexcept { write(read() - x); return *this; }
  template <typename X>
  HOSTXPU_INLINE simd_view& operator*=(const X& x) noexcept { write(read() * x); return *this; }
  template <typename X>
  HOSTXPU_INLINE simd_view& operator/=(const X& x) noexcept { write(read() / x); return *this; }

  HOSTXPU_INLINE byte_pointer bytes() const noexcept { return p_; }

  // Strides multiply and the offset counts this view's lanes. If the view covers lanes 0, 2, 4 and
  // 6 of a vector, select<2, 2>(1) takes its lanes 1 and 3, which are lanes 2 and 6 of the vector.
  template <int W2, int S2 = 1>
  HOSTXPU_INLINE simd_view<T, W2, S * S2> select(uint16_t offset = 0) const noexcept {
    static_assert(W2 > 0 && S2 > 0 && (W2 - 1) * S2 < W, "region exceeds the view");
    assert(int(offset) + (W2 - 1) * S2 < W && "region exceeds the view");
    return simd_view<T, W2, S * S2>(p_ + size_t(offset) * S * sizeof(element_type));
  }

  template <typename T2>
  HOSTXPU_INLINE auto bit_cast_view() const noexcept {
    // With gaps between lanes, a wider T2 would take in bytes that do not belong to the region.
    static_assert(S == 1, "only a contiguous region can be reinterpreted");
    static_assert((W * sizeof(element_type)) % sizeof(T2) == 0, "the region's bytes must hold whole elements");
    using target = std::conditional_t<writable, T2, const T2>;
    return simd_view<target, int(W * sizeof(element_type) / sizeof(T2)), 1>(p_);
  }

 private:
  byte_pointer p_;
};

namespace detail {

// The lanes of an operand as a pointer to W consecutive elements: a vector's own,
// those of a contiguous binary16 view in place (the F16C path reads them as bytes),
// and otherwise a copy that lives to the end of the full expression.
template <typename T>
struct lanes_in_place {
  // Borrowed, not owned: valid only while the viewed vector lives. data() mirrors simd::data(), so
  // the operators treat both results of lanes() alike.
  const T* p;
  const T* data() const noexcept { return p; }
};

template <typename T, int N>
HOSTXPU_INLINE const simd<T, N>& lanes(const simd<T, N>& v) noexcept { return v; }
template <typename T, int W, int S>
HOSTXPU_INLINE auto lanes(const simd_view<T, W, S>& v) noexcept {
  using E = std::remove_const_t<T>;
  // The pointer is usable only if the lanes are adjacent. Other element types take the copy
  // because their loops would dereference it as T, while the bytes may belong to a vector of
  // another type or be less aligned.
  if constexpr (S == 1 && std::is_same_v<E, ::sycl::half> && HOSTXPU_HAVE_F16C_VECTORS)
    return lanes_in_place<E>{reinterpret_cast<const E*>(v.bytes())};
  else
    return v.read();
}

// Vectors of half, and of float where the CPU has the vector paths.
template <typename T>
constexpr bool has_vector_path_v =
    std::is_same_v<T, ::sycl::half> || (std::is_same_v<T, float> && HOSTXPU_HAVE_F16C_VECTORS);

template <::sycl::detail::half_vector::op O, typename T, int N>
HOSTXPU_INLINE simd<T, N> binary(const T* a, const T* b) noexcept {
  namespace hv = ::sycl::detail::half_vector;
  simd<T, N> r{no_init_t{}};
  if constexpr (has_vector_path_v<T>) {
    hv::active::binary<O, N>(a, b, r.data());
  } else {
    // Narrow integers are computed as int and cut back to T, so uint8_t lanes 200 and 100 add up
    // to 300 and store 44. For integer division no lane of b may be zero.
    for (int i = 0; i < N; ++i) {
      if constexpr (O == hv::op::add) r[i] = T(a[i] + b[i]);
      else if constexpr (O == hv::op::sub) r[i] = T(a[i] - b[i]);
      else if constexpr (O == hv::op::mul) r[i] = T(a[i] * b[i]);
      else r[i] = T(a[i] / b[i]);
    }
  }
  return r;
}

// a is always the vector and b the scalar; ScalarFirst tells which one is the left operand. It
// decides the result of 1 - v against v - 1, and for half it also keeps track of which operand is
// first when both are NaN.
template <::sycl::detail::half_vector::op O, bool ScalarFirst, typename T, int N>
HOSTXPU_INLINE simd<T, N> binary_scalar(const T* a, T b) noexcept {
  if constexpr (has_vector_path_v<T>) {
    simd<T, N> r{no_init_t{}};
    ::sycl::detail::half_vector::active::binary_scalar<O, ScalarFirst, N>(a, b, r.data());
    return r;
  } else {
    // Without a vector path the scalar fills a whole vector, and swapping the two pointers
    // restores the operand order.
    const simd<T, N> broadcast(b);
    return ScalarFirst ? binary<O, T, N>(broadcast.data(), a) : binary<O, T, N>(a, broadcast.data());
  }
}

}  // namespace detail

// Defines three overloads per symbol: two vectors or views of one shape, vector with scalar, and
// scalar with vector. Their constraints exclude one another. The scalar is converted to the
// element type before the operation, so an int vector times 2.5 is multiplied by 2, and a half
// vector plus a float stays half, unlike a single half plus a float. Copies made by lanes() live
// until the call has returned, which keeps the data() pointers valid.
#define HOSTXPU_SIMD_BINARY(symbol, operation)                                                       \
  template <typename A, typename B, std::enable_if_t<detail::same_shape<A, B>(), int> = 0>         \
  HOSTXPU_INLINE simd<detail::element_t<A>, detail::length_v<A>> operator symbol(const A& a, const B& b) noexcept { \
    return detail::binary<::sycl::detail::half_vector::op::operation, detail::element_t<A>, detail::length_v<A>>( \
        detail::lanes(a).data(), detail::lanes(b).data());                                           \
  }                                                                                                 \
  template <typename A, typename U,                                                                 \
            std::enable_if_t<detail::is_simd_like_v<A> && detail::is_scalar_for_v<U, detail::element_t<A>>, int> = 0> \
  HOSTXPU_INLINE simd<detail::element_t<A>, detail::length_v<A>> operator symbol(const A& a, const U& b) noexcept { \
    using T = detail::element_t<A>;                                                                 \
    return detail::binary_scalar<::sycl::detail::half_vector::op::operation, false, T, detail::length_v<A>>( \
        detail::lanes(a).data(), T(b));                                                              \
  }                                                                                                 \
  template <typename U, typename B,                                                                 \
            std::enable_if_t<detail::is_simd_like_v<B> && detail::is_scalar_for_v<U, detail::element_t<B>>, int> = 0> \
  HOSTXPU_INLINE simd<detail::element_t<B>, detail::length_v<B>> operator symbol(const U& a, const B& b) noexcept { \
    using T = detail::element_t<B>;                                                                 \
    return detail::binary_scalar<::sycl::detail::half_vector::op::operation, true, T, detail::length_v<B>>( \
        detail::lanes(b).data(), T(a));                                                              \
  }
// The second argument must name a half_vector::op value. A further operator also needs its own
// branch in binary(), whose last else treats whatever is not add, sub or mul as a division.
HOSTXPU_SIMD_BINARY(+, add)
HOSTXPU_SIMD_BINARY(-, sub)
HOSTXPU_SIMD_BINARY(*, mul)
HOSTXPU_SIMD_BINARY(/, div)
#undef HOSTXPU_SIMD_BINARY

}  // namespace esimd
}  // namespace intel
}  // namespace ext
}  // namespace _V1
}  // namespace sycl
