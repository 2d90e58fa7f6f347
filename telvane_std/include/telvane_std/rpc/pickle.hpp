#pragma once

// A data-only reader and writer of Python's pickle streams, for the
// shared-instance RPC. The reader understands the opcodes that Python 3
// writes for plain data (protocols 2 to 5: None, bool, int, float, bytes,
// str, list, tuple, set, frozenset, dict, the memo and frames) and refuses
// every opcode that names or calls code (GLOBAL, STACK_GLOBAL, REDUCE, BUILD,
// INST, OBJ, NEWOBJ, extensions, persistent ids, out-of-band buffers), so a
// stream can never make this process import or run anything. A length
// beyond the bytes left is refused before anything is allocated; nesting and
// the size of what memo references expand to are bounded, so a small stream
// cannot make a large value. The limits hold while the stream is read too:
// every value, mark and memo entry it makes counts as it is made, so what the
// reader holds at any time stays within them.
//
// Python 3 writes bytes in protocol 2 as a call to a codec function: such a
// stream is refused like any call; clients pickle with protocol 3 or later
// (multiprocessing does).
//
// The writer produces protocol 3 streams that Python's pickle module reads;
// sets, which protocol 3 can only write as calls, are refused.
//
// Stateless functions; safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "telvane_std/rpc/value.hpp"

namespace telvane_std::rpc {

struct PickleLimits {
  // Containers inside containers.
  std::size_t max_depth = 64;
  // Values the decoded result may hold in all, and bytes of their texts,
  // byte strings and long integers, memo references expanded; while the
  // stream is read, the values, marks and memo entries it makes, and the
  // bytes it carries.
  std::size_t max_values = 100'000;
  std::size_t max_bytes = 16 * 1024 * 1024;
};

struct PickleErrorCases {
  // A stream refused or not understood: what was refused and the offset of
  // the opcode that met it ("opcode REDUCE refused: it names or calls code at
  // offset 12", "value larger than the limit at offset 3").
  struct Unreadable {
    static constexpr std::string_view kind = "pickle_unreadable";
    std::string what;
    std::size_t offset = 0;
    std::string message() const;  // "{what} at offset {offset}"
  };
  // A value protocol 3 cannot hold as data ("protocol 3 cannot hold a set").
  struct Unwritable {
    static constexpr std::string_view kind = "pickle_unwritable";
    std::string what;
    std::string message() const;  // what
  };
};

class PickleError : public PickleErrorCases,
                    public common::ErrorCases<PickleErrorCases::Unreadable, PickleErrorCases::Unwritable> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// The value of a whole stream (protocol marker to STOP); Unreadable on
// failure.
tl::expected<RpcValue, PickleError> pickle_decode(std::span<const std::uint8_t> stream, PickleLimits limits = {});
// Unwritable for what protocol 3 cannot hold.
tl::expected<std::vector<std::uint8_t>, PickleError> pickle_encode(const RpcValue& value);

}  // namespace telvane_std::rpc
