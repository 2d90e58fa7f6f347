// Signed traces into the bytes of a trace batch envelope, the form the
// engine's ingest reads, and the best-effort local copy of each batch.
//
//   BatchContext context{now_text, consent, "generic", "2.7.9", std::nullopt};
//   auto bytes = build_batch(std::span(&trace, 1), context);   // BatchError when unsigned
//   copies.write(trace.trace_id, *bytes);                        // never fails the caller
//
// build_batch is a pure function. LocalCopies is shared by a client's
// threads: its sequence counter is atomic, each write creates its own file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/trace/deployment.hpp"
#include "vistrel_core/capture/partial_trace_store.hpp"

namespace vistrel_core::capture {

struct BatchContext {
  std::string batch_timestamp;
  std::string consent_timestamp;
  std::string trace_level;
  std::string trace_schema_version;
  std::optional<common::json::Value> correlation_metadata;
};

struct BatchErrorCases {
  struct Empty {
    static constexpr std::string_view kind = "batch_empty";
    std::string message() const;  // "cannot build a batch with zero traces"
  };
  struct Unsigned {
    static constexpr std::string_view kind = "batch_unsigned";
    std::string trace_id;
    std::string message() const;  // "trace {} is unsigned (seal + sign before batching)"
  };
  struct Serialize {
    static constexpr std::string_view kind = "batch_serialize";
    std::string text;
    std::string message() const;  // "serialize batch: {}"
  };
};

class VISTREL_EXPORT BatchError
    : public BatchErrorCases,
      public common::ErrorCases<BatchErrorCases::Empty, BatchErrorCases::Unsigned, BatchErrorCases::Serialize> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// One "complete_trace" event per trace (its level the context's), the
// context's members around them; compact JSON, members in name order.
tl::expected<std::string, BatchError> build_batch(std::span<const CaptureTrace> traces, const BatchContext& context);

// The current time as batch and signing timestamps carry it: RFC 3339 with
// "+00:00" and a fraction only when it is not zero.
std::string timestamp_now();

// The JSON object of the set members of `metadata`, in name order; nullopt
// when none is set.
VISTREL_EXPORT std::optional<common::json::Value> correlation_json(const daskor::trace::CorrelationMetadata& metadata);

// One past the highest copy number among the files of `folder` (0 when it
// holds none, or cannot be read).
std::uint64_t first_free_copy_number(const std::filesystem::path& folder);

// Copies of every batch a client hands to the engine, in one folder, named
// "vistrel-batch-" + the sequence number (at least eight digits) + ".json".
// A copy never replaces a file: the numbers go on after the highest one the
// folder holds when the client starts (an earlier process's copies stay),
// and each copy is created exclusively, so a number that another process
// took meanwhile is passed over for the next free one.
class VISTREL_EXPORT LocalCopies {
 public:
  // The log target and the text after the I/O error of a failed write.
  struct LogSite {
    std::string_view target;
    std::string_view message_suffix;  // "" or " [cohabitation path]"
  };

  // Reads the folder once for its highest copy number.
  LocalCopies(std::optional<std::filesystem::path> folder, LogSite site) : folder_(std::move(folder)), site_(site) {
    if (folder_) next_seq_.store(first_free_copy_number(*folder_));
  }

  // Without a folder: nothing, and no number is used. Otherwise takes the
  // next number (used up even when the write fails) and writes `batch` to a
  // new file of that name, mode 0600; a name already there (a file, a
  // symbolic link) is never opened: the folder is read again and the copy
  // takes the number after its highest. A failure is one WARN event with
  // trace_id, seq and path; the caller carries on.
  void write(std::string_view trace_id, std::string_view batch);

  // The path a sequence number names.
  std::filesystem::path path_for(std::uint64_t seq) const;

 private:
  std::optional<std::filesystem::path> folder_;
  LogSite site_;
  std::atomic<std::uint64_t> next_seq_{0};
};

}  // namespace vistrel_core::capture
