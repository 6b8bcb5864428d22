// An owned value on the heap that copies in depth: lets a step hold a step
// and a step hold a whole workflow.
#pragma once

#include <memory>
#include <utility>

#include "gax_json/json.hpp"

namespace gax_workflow {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace gax_workflow

template <class T>
struct gax_json::Codec<gax_workflow::Box<T>> {
  static std::expected<gax_workflow::Box<T>, gax_json::Error> read(const gax_json::Node& n) {
    auto r = gax_json::Codec<T>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return gax_workflow::Box<T>(std::move(*r));
  }
  static void write(gax_json::Writer& w, const gax_workflow::Box<T>& v) { gax_json::Codec<T>::write(w, *v); }
  static std::string_view expecting() { return gax_json::Codec<T>::expecting(); }
};
