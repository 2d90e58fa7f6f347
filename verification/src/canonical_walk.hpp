// The value walk both canonical writers share: iterative (a value tree of any
// depth cannot exhaust the stack), objects in the form's member order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace verification::detail {

// A Form supplies:
//   static bool name_less(std::string_view, std::string_view);  // member order
//   void string(std::string& out, std::string_view);
//   bool number(std::string& out, std::string_view text);       // false: stop
template <class Form>
class CanonicalWalk {
 public:
  explicit CanonicalWalk(Form& form) : form_(form) {}

  // Writes `root`, leaving out the top-level members named in `drop` when the
  // root is an object. False when the form refused a number.
  bool write(std::string& out, const common::json::Value& root,
             std::span<const std::string_view> drop = {}) {
    if (!open(out, root, drop)) return false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.size) {
        out.push_back(top.is_object ? '}' : ']');
        order_.resize(top.order_begin);
        stack_.pop_back();
        continue;
      }
      if (top.next != 0) out.push_back(',');
      const common::json::Value* child;
      if (top.is_object) {
        const common::json::Member& m = *order_[top.order_begin + top.next];
        form_.string(out, m.name);
        out.push_back(':');
        child = &m.value;
      } else {
        child = &top.container->as_array()[top.next];
      }
      ++top.next;  // before open(), which may grow the stack
      if (!open(out, *child, {})) return false;
    }
    return true;
  }

 private:
  struct Frame {
    const common::json::Value* container;
    std::size_t next;
    std::size_t size;
    std::size_t order_begin;  // first entry of this object's members in order_
    bool is_object;
  };

  bool open(std::string& out, const common::json::Value& v, std::span<const std::string_view> drop) {
    using common::json::Kind;
    switch (v.kind()) {
      case Kind::null: out.append("null"); return true;
      case Kind::boolean: out.append(v.as_bool() ? "true" : "false"); return true;
      case Kind::number: return form_.number(out, v.number_text());
      case Kind::string: form_.string(out, v.as_string()); return true;
      case Kind::array: {
        const auto& a = v.as_array();
        out.push_back('[');
        if (a.empty()) {
          out.push_back(']');
          return true;
        }
        stack_.push_back(Frame{&v, 0, a.size(), order_.size(), false});
        return true;
      }
      case Kind::object: {
        const auto& members = v.as_object().members();
        out.push_back('{');
        const std::size_t begin = order_.size();
        for (const auto& m : members)
          if (drop.empty() || std::find(drop.begin(), drop.end(), m.name) == drop.end())
            order_.push_back(&m);
        const std::size_t size = order_.size() - begin;
        if (size == 0) {
          out.push_back('}');
          return true;
        }
        // The map is normally in the form's order already: check, sort only when not.
        const auto first = order_.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto by_name = [](const common::json::Member* a, const common::json::Member* b) {
          return Form::name_less(a->name, b->name);
        };
        if (!std::is_sorted(first, order_.end(), by_name)) std::sort(first, order_.end(), by_name);
        stack_.push_back(Frame{&v, 0, size, begin, true});
        return true;
      }
    }
    return true;
  }

  Form& form_;
  std::vector<Frame> stack_;
  std::vector<const common::json::Member*> order_;
};

}  // namespace verification::detail
