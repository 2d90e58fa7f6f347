#pragma once
// The failure of a transport's send or listen. Each case's kind is the class
// name the queue records and the reachability tracker keeps as the reason.
// Plain values; safe to share between threads.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"

namespace wendril::runtime {

struct TransportErrorCases {
  struct Unreachable {
    static constexpr std::string_view kind = "unreachable";
    std::string detail;
    std::string message() const;  // "destination unreachable: {}"
  };
  struct Timeout {
    static constexpr std::string_view kind = "timeout";
    std::string after;  // how long, as text ("500ms")
    std::string message() const;  // "transport timeout after {}"
  };
  struct Config {
    static constexpr std::string_view kind = "config";
    std::string detail;
    std::string message() const;  // "transport configuration error: {}"
  };
  struct Io {
    static constexpr std::string_view kind = "io";
    std::string detail;
    std::string message() const;  // "transport-level i/o error: {}"
  };
  struct BodyTooLarge {
    static constexpr std::string_view kind = "body_too_large";
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    std::string message() const;  // "envelope too large: {} bytes > {}"
  };
  struct PeerBlackholed {
    static constexpr std::string_view kind = "peer_blackholed";
    std::string identity_hash;
    std::string reason;
    std::string until;
    std::string message() const;  // "peer blackholed: identity_hash={} reason={} until={}"
  };
};

class VISTREL_EXPORT TransportError
    : public TransportErrorCases,
      public common::ErrorCases<TransportErrorCases::Unreachable, TransportErrorCases::Timeout,
                                TransportErrorCases::Config, TransportErrorCases::Io,
                                TransportErrorCases::BodyTooLarge, TransportErrorCases::PeerBlackholed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

}  // namespace wendril::runtime
