// The envelope bytes the queue benchmarks enqueue: the queue checks a row's
// declared size and body hash against its bytes, so each row carries a real
// envelope whose body differs by row.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "crypto/sha.hpp"
#include "daskor/outbound/outbound_requests.hpp"

namespace bench_outbound {

// A 512-byte envelope whose body is a string of 501 digits naming `n`.
inline void fill_envelope(daskor::outbound::OutboundEnqueue& row, int n) {
  const std::string body = fmt::format("\"{:0>501}\"", n);
  const std::string text = fmt::format(R"({{"body":{}}})", body);
  row.envelope_bytes.assign(text.begin(), text.end());
  const auto digest = crypto::sha256(body);
  row.body_sha256.assign(digest.begin(), digest.end());
  row.body_size_bytes = static_cast<std::int32_t>(text.size());
}

}  // namespace bench_outbound
