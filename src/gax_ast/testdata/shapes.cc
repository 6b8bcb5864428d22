#include <cmath>
#include <memory>
#include <vector>
#include "shapes.hpp"

#define SHAPES_VERSION 3

namespace geo {

/// Anything with an area.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual double area() const = 0;
  virtual const char* name() const { return "shape"; }
  int id = 0;

 protected:
  Shape() = default;
};

class Circle : public Shape {
 public:
  explicit Circle(double r) : r_(r) {}
  double area() const override { return M_PI * r_ * r_; }
  bool operator==(const Circle& o) const;

 private:
  double r_;
};

struct Point {
  double x, y;
  double dist(const Point& o) const;
};

template <typename T>
T clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

template <typename T>
class Registry {
 public:
  void add(std::unique_ptr<T> item) { items_.push_back(std::move(item)); }
  template <typename F>
  void each(F f) const;

 private:
  std::vector<std::unique_ptr<T>> items_;
};

namespace detail {
double square(double v);
}

double total_area(const std::vector<std::unique_ptr<Shape>>& shapes);

}  // namespace geo

double geo::total_area(const std::vector<std::unique_ptr<geo::Shape>>& shapes) {
  double sum = 0;
  for (const auto& s : shapes) sum += s->area();
  return sum;
}

bool geo::Circle::operator==(const Circle& o) const { return r_ == o.r_; }

using ShapeList = std::vector<std::unique_ptr<geo::Shape>>;
typedef geo::Point Vec2;

extern "C" int shapes_count(void);
