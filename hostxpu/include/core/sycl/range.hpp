// One-dimensional index space types: range, id, nd_range, nd_item.
#pragma once
#include <cstddef>

namespace sycl {
// Being inline, this namespace lets callers write sycl::range while the symbols themselves are
// mangled with _V1 in their names.
inline namespace _V1 {

// The primary templates are declared without a body and specialised below for one dimension, so an
// object of type range<2> does not compile.
template <int Dims = 1>
class range;
template <int Dims = 1>
class id;
template <int Dims = 1>
class nd_range;
template <int Dims = 1>
class nd_item;

template <>
class range<1> {
 public:
  // Not explicit, so a plain integer converts: nd_range<1>(64, 32) builds both of its ranges this
  // way.
  constexpr range(size_t size = 0) : size_(size) {}
  // The dimension argument is ignored, here and in the other accessors that take one.
  constexpr size_t get(int) const { return size_; }
  constexpr size_t operator[](int) const { return size_; }
  constexpr size_t size() const { return size_; }

 private:
  size_t size_;
};

template <>
class id<1> {
 public:
  constexpr id(size_t value = 0) : value_(value) {}
  constexpr size_t get(int) const { return value_; }
  constexpr size_t operator[](int) const { return value_; }
  constexpr operator size_t() const { return value_; }

 private:
  size_t value_;
};

template <>
class nd_range<1> {
 public:
  constexpr nd_range(range<1> global, range<1> local, id<1> offset = id<1>())
      : global_(global), local_(local), offset_(offset) {}
  constexpr range<1> get_global_range() const { return global_; }
  constexpr range<1> get_local_range() const { return local_; }
  constexpr id<1> get_offset() const { return offset_; }
  constexpr range<1> get_group_range() const {
    // Whole groups, rounded down: global 64 with local 32 gives 2, and so does global 70. A local
    // size of zero gives 0 instead of a division by zero.
    return range<1>(local_.size() ? global_.size() / local_.size() : 0);
  }

 private:
  range<1> global_;
  range<1> local_;
  id<1> offset_;
};

// What a work-item knows of its place in the launch. Built by the executor.
template <>
class nd_item<1> {
 public:
  constexpr nd_item(size_t group, size_t local_id, size_t local_range, size_t group_range,
                    size_t offset)
      : group_(group), local_id_(local_id), local_range_(local_range),
        group_range_(group_range), offset_(offset) {}

  // Counts the launch offset in: group 1, local range 32, local id 5 and offset 100 give 100 + 32
  // + 5 = 137.
  constexpr size_t get_global_id(int = 0) const { return offset_ + group_ * local_range_ + local_id_; }
  // Leaves the offset out, so the same item has linear id 37 and numbering starts at 0 for any
  // offset.
  constexpr size_t get_global_linear_id() const { return group_ * local_range_ + local_id_; }
  constexpr size_t get_local_id(int = 0) const { return local_id_; }
  constexpr size_t get_local_linear_id() const { return local_id_; }
  constexpr size_t get_group(int) const { return group_; }
  constexpr size_t get_group_linear_id() const { return group_; }
  constexpr size_t get_local_range(int = 0) const { return local_range_; }
  constexpr size_t get_group_range(int = 0) const { return group_range_; }
  constexpr size_t get_global_range(int = 0) const { return group_range_ * local_range_; }
  constexpr id<1> get_offset() const { return id<1>(offset_); }

 private:
  size_t group_;
  size_t local_id_;
  size_t local_range_;
  size_t group_range_;
  size_t offset_;
};

}  // namespace _V1
}  // namespace sycl
