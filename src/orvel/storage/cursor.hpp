#pragma once
// Cursor<T>: a pull sequence that reads nothing until the first step.
//
// The storage readers that stream (stub rows, embeddings, index-field rows)
// hand out a Cursor. Creating one does no work; the first next() opens the
// read, and every later next() hands out one more element or nothing once the
// sequence is spent. An error of the read surfaces from the next() that
// requested the element, and a cursor that raised is finished.
//
// A cursor may refer to the backend that made it: use it while that backend
// is alive and open.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::storage {

template <typename T>
class Cursor {
 public:
  // One step: the next element, or nothing when the sequence is spent.
  using Step = std::function<std::optional<T>()>;
  // Opens the read at the first step and returns the stepping function.
  using Opener = std::function<Step()>;

  // A cursor that ends at once.
  Cursor() = default;
  explicit Cursor(Opener open) : open_(std::move(open)) {}

  // A cursor over the elements that `read_all` returns, called at the first step.
  static Cursor over(std::function<std::vector<T>()> read_all) {
    return Cursor([read_all = std::move(read_all)]() -> Step {
      auto items = std::make_shared<std::vector<T>>(read_all());
      auto pos = std::make_shared<std::size_t>(0);
      return [items, pos]() -> std::optional<T> {
        if (*pos >= items->size()) return std::nullopt;
        return std::move((*items)[(*pos)++]);
      };
    });
  }

  // The next element, or nothing when the sequence is spent.
  std::optional<T> next() {
    if (done_) return std::nullopt;
    try {
      if (!step_) {
        if (!open_) {
          done_ = true;
          return std::nullopt;
        }
        Opener open = std::move(open_);
        open_ = nullptr;
        step_ = open();
        if (!step_) {
          done_ = true;
          return std::nullopt;
        }
      }
      std::optional<T> item = step_();
      if (!item) finish();
      return item;
    } catch (...) {
      finish();
      throw;
    }
  }

  // Every remaining element.
  std::vector<T> collect() {
    std::vector<T> out;
    while (auto item = next()) out.push_back(std::move(*item));
    return out;
  }

  // The cursor as the stepping function a consumer pulls from.
  Step as_step() {
    return [this]() { return next(); };
  }

  bool finished() const { return done_; }

 private:
  void finish() {
    done_ = true;
    step_ = nullptr;
    open_ = nullptr;
  }

  Opener open_;
  Step step_;
  bool done_ = false;
};

// The state of a cursor that walks a table in key order a page at a time:
// the last key read, the page being handed out and how far it went, the rows
// found unreadable so far, and whether the table is spent.
template <typename Row>
struct KeysetPager {
  std::string key;
  std::vector<Row> page;
  std::size_t pos = 0;
  std::int64_t unreadable = 0;
  bool done = false;
};

}  // namespace orvel::storage
