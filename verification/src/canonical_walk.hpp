// What both canonical writers share: the value walk, which is iterative (a
// value tree of any depth cannot exhaust the stack) and writes objects in the
// form's member order. Strings go through the common JSON escaper.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_escape.hpp"

namespace verification::detail {

using Sink = common::json::StringSink;
using common::json::write_json_string;

// A Form supplies:
//   static bool name_less(std::string_view, std::string_view);  // member order
//   void string(Sink&, std::string_view);
//   bool number(Sink&, std::string_view text);                  // false: stop
template <class Form>
class CanonicalWalk {
 public:
  explicit CanonicalWalk(Form& form) : form_(form) {}

  // Writes `root`, leaving out the top-level members named in `drop` when the
  // root is an object. False when the form refused a number.
  bool write(Sink& out, const common::json::Value& root, std::span<const std::string_view> drop = {}) {
    if (!open(out, root, drop)) return false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.size) {
        out.put(top.is_object ? '}' : ']');
        order_.resize(top.order_begin);
        stack_.pop_back();
        continue;
      }
      if (top.next != 0) out.put(',');
      const common::json::Value* child;
      if (top.is_object) {
        const common::json::Member& m =
            top.members != nullptr ? top.members[top.next] : *order_[top.order_begin + top.next];
        form_.string(out, m.name);
        out.put(':');
        child = &m.value;
      } else {
        child = &top.elements[top.next];
      }
      ++top.next;  // before open(), which may grow the stack
      if (!open(out, *child, {})) return false;
    }
    return true;
  }

 private:
  struct Frame {
    const common::json::Value* elements;  // an array's elements
    const common::json::Member* members;  // an object already in order, else null
    std::size_t order_begin;              // otherwise: its first entry in order_
    std::size_t next;
    std::size_t size;
    bool is_object;
  };

  bool open(Sink& out, const common::json::Value& v, std::span<const std::string_view> drop) {
    using common::json::Kind;
    switch (v.kind()) {
      case Kind::null: out.append("null", 4); return true;
      case Kind::boolean:
        if (*v.if_bool())
          out.append("true", 4);
        else
          out.append("false", 5);
        return true;
      case Kind::number: return form_.number(out, v.number_text());
      case Kind::string: form_.string(out, *v.if_string()); return true;
      case Kind::array: {
        const auto& a = *v.if_array();
        out.put('[');
        if (a.empty()) {
          out.put(']');
          return true;
        }
        stack_.push_back(Frame{a.data(), nullptr, order_.size(), 0, a.size(), false});
        return true;
      }
      case Kind::object: {
        const auto& members = v.if_object()->members();
        out.put('{');
        const auto by_name = [](const common::json::Member& a, const common::json::Member& b) {
          return Form::name_less(a.name, b.name);
        };
        // The map is normally in the form's order already: walk it in place.
        if (drop.empty() && std::is_sorted(members.begin(), members.end(), by_name)) {
          if (members.empty()) {
            out.put('}');
            return true;
          }
          stack_.push_back(Frame{nullptr, members.data(), order_.size(), 0, members.size(), true});
          return true;
        }
        const std::size_t begin = order_.size();
        for (const auto& m : members)
          if (std::find(drop.begin(), drop.end(), m.name) == drop.end()) order_.push_back(&m);
        const std::size_t size = order_.size() - begin;
        if (size == 0) {
          out.put('}');
          return true;
        }
        std::sort(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.end(),
                  [&](const common::json::Member* a, const common::json::Member* b) { return by_name(*a, *b); });
        stack_.push_back(Frame{nullptr, nullptr, begin, 0, size, true});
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
