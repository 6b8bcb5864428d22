// An owned value on the heap that copies in depth: lets a step hold a step
// and a step hold a whole workflow.
#pragma once

#include <memory>
#include <utility>

#include "gax_json/json.hpp"

namespace gax_workflow {

template <class T>
class Box {
  // The deleter is a plain function chosen where T is complete, so a Box of a type that is
  // still incomplete (a step holding a workflow) can be destroyed by every compiler.
  static void destroy(T* p) { delete p; }
  using Ptr = std::unique_ptr<T, void (*)(T*)>;

 public:
  Box() : p_(new T(), &destroy) {}
  Box(T v) : p_(new T(std::move(v)), &destroy) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(new T(*o.p_), &destroy) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = Ptr(new T(*o.p_), &destroy);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  Ptr p_;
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
