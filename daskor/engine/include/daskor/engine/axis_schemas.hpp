// Where the directory service finds the JSON Schema of an attestation axis.
// Before it stores a "scores" attestation, the service (directory_service.hpp)
// asks its installed resolver for the schema of the envelope's dimension and,
// when there is one, refuses an envelope that violates it (check_axis_schema). Axis schemas are content
// the federation publishes; the resolver a service starts with knows none,
// so that until another is installed no envelope is schema-checked.
//
//   SchemaResolverSlot slot;                        // holds NoAxisSchemas
//   slot.install(std::make_shared<PinnedAxisSchemas>(pins, fetch));
//   auto ok = co_await check_axis_schema(slot.current(), "scores", dimension, envelope);
//
// PinnedAxisSchemas resolves an axis through a pinned SHA-256 digest and a
// fetch of the bytes stored under it (the blob store's), so that a schema is
// exactly the content its digest names.
//
// Ownership: resolvers are shared (std::shared_ptr); a slot hands out a copy
// of its handle, so a resolver replaced while a write runs serves that write
// to its end. Thread-safety: a slot may be read and replaced from any thread;
// a resolver must allow concurrent resolve calls (the two here do).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/errors.hpp"

namespace daskor::engine {

struct SchemaResolverErrorCases {
  struct BlobMissing {
    static constexpr std::string_view kind = "schema_resolver_blob_missing";
    std::string axis;
    std::string sha256;
    std::string message() const;  // "axis schema not found in blob storage (axis={}, sha256={})"
  };
  struct NotJson {
    static constexpr std::string_view kind = "schema_resolver_not_json";
    std::string axis;
    std::string sha256;
    std::string detail;
    std::string message() const;  // "axis schema bytes are not valid JSON (axis={}, sha256={}): {}"
  };
  struct Backend {
    static constexpr std::string_view kind = "schema_resolver_backend";
    std::string cause;
    std::string message() const;  // "backend: {}"
  };
};

class SchemaResolverError
    : public SchemaResolverErrorCases,
      public common::ErrorCases<SchemaResolverErrorCases::BlobMissing, SchemaResolverErrorCases::NotJson,
                                SchemaResolverErrorCases::Backend> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

using AxisSchemaResult = common::Result<std::optional<common::json::Value>, SchemaResolverError>;

class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  // The schema of `dimension`'s axis (the dimension as the envelope has it),
  // nothing when the axis has none, or why it could not be had.
  virtual common::Task<AxisSchemaResult> resolve(std::string dimension) = 0;
};

// Knows no schema: every dimension resolves to nothing, at once.
class NoAxisSchemas final : public SchemaResolver {
 public:
  common::Task<AxisSchemaResult> resolve(std::string dimension) override;
};

// Axis schemas by pinned digest. An axis (dimension_axis of the dimension)
// without a pin has no schema; a pinned one is fetched by its lower-case
// hexadecimal SHA-256 and read as JSON.
class PinnedAxisSchemas final : public SchemaResolver {
 public:
  // The stored bytes under a digest, nothing when none are stored, or the
  // storage's failure as a Backend case.
  using Fetched = common::Result<std::optional<std::vector<std::uint8_t>>, SchemaResolverError>;
  using Fetch = std::function<common::Task<Fetched>(std::string sha256)>;

  PinnedAxisSchemas(std::map<std::string, std::string, std::less<>> sha256_by_axis, Fetch fetch)
      : sha256_by_axis_(std::move(sha256_by_axis)), fetch_(std::move(fetch)) {}

  common::Task<AxisSchemaResult> resolve(std::string dimension) override;

 private:
  std::map<std::string, std::string, std::less<>> sha256_by_axis_;
  Fetch fetch_;
};

// The installed resolver of a directory service, NoAxisSchemas until another is
// installed.
class SchemaResolverSlot {
 public:
  SchemaResolverSlot();
  // A copy of the handle; the lock is held only while it is copied.
  std::shared_ptr<SchemaResolver> current() const;
  // Null puts back the resolver that knows no schema.
  void install(std::shared_ptr<SchemaResolver> resolver);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<SchemaResolver> resolver_;
};

// The axis-schema step of the service's put_attestation. Only a "scores" attestation whose
// envelope names its dimension (a JSON string) is checked: its schema is
// asked of `resolver`, and when there is one the whole envelope must satisfy
// it. Failures: Backend "schema resolver: {text} ({code})";
// EnvelopeSchemaViolation with every violation.
common::Task<common::Result<void, FederationError>> check_axis_schema(std::shared_ptr<SchemaResolver> resolver,
                                                                      std::string attestation_type,
                                                                      common::json::Value envelope);

}  // namespace daskor::engine
