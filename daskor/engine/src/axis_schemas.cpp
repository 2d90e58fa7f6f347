#include "daskor/engine/axis_schemas.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daskor/rules/axis_schema.hpp"
#include "daskor/rules/dimension_policy.hpp"

namespace daskor::engine {

std::string SchemaResolverErrorCases::BlobMissing::message() const {
  return fmt::format("axis schema not found in blob storage (axis={}, sha256={})", axis, sha256);
}

std::string SchemaResolverErrorCases::NotJson::message() const {
  return fmt::format("axis schema bytes are not valid JSON (axis={}, sha256={}): {}", axis, sha256, detail);
}

std::string SchemaResolverErrorCases::Backend::message() const { return fmt::format("backend: {}", cause); }

std::string SchemaResolverError::message() const { return common::case_message(*this); }

common::Task<AxisSchemaResult> NoAxisSchemas::resolve(std::string) {
  co_return AxisSchemaResult(std::optional<common::json::Value>());
}

common::Task<AxisSchemaResult> PinnedAxisSchemas::resolve(std::string dimension) {
  const std::optional<std::string> axis = rules::dimension_axis(dimension);
  if (!axis) co_return AxisSchemaResult(std::optional<common::json::Value>());
  const auto pin = sha256_by_axis_.find(*axis);
  if (pin == sha256_by_axis_.end()) co_return AxisSchemaResult(std::optional<common::json::Value>());
  const std::string sha256 = pin->second;
  auto fetched = co_await fetch_(sha256);
  if (!fetched) co_return common::make_unexpected(std::move(fetched.error()));
  if (!*fetched)
    co_return common::make_unexpected(SchemaResolverError(SchemaResolverError::BlobMissing{*axis, sha256}));
  const std::string_view text(reinterpret_cast<const char*>((*fetched)->data()), (*fetched)->size());
  auto schema = common::json::parse(text);
  if (!schema)
    co_return common::make_unexpected(
        SchemaResolverError(SchemaResolverError::NotJson{*axis, sha256, schema.error().to_string()}));
  co_return AxisSchemaResult(std::optional<common::json::Value>(std::move(*schema)));
}

SchemaResolverSlot::SchemaResolverSlot() : resolver_(std::make_shared<NoAxisSchemas>()) {}

std::shared_ptr<SchemaResolver> SchemaResolverSlot::current() const {
  std::shared_lock lock(mutex_);
  return resolver_;
}

void SchemaResolverSlot::install(std::shared_ptr<SchemaResolver> resolver) {
  if (!resolver) resolver = std::make_shared<NoAxisSchemas>();
  std::unique_lock lock(mutex_);
  resolver_ = std::move(resolver);
}

common::Task<common::Result<void, FederationError>> check_axis_schema(std::shared_ptr<SchemaResolver> resolver,
                                                                      std::string attestation_type,
                                                                      common::json::Value envelope) {
  using Outcome = common::Result<void, FederationError>;
  if (attestation_type != "scores") co_return Outcome{};
  const std::optional<std::string> dimension = rules::envelope_dimension(envelope);
  if (!dimension) co_return Outcome{};
  auto schema = co_await resolver->resolve(*dimension);
  if (!schema)
    co_return common::make_unexpected(FederationError(FederationError::Backend{
        fmt::format("schema resolver: {} ({})", schema.error().message(), schema.error().kind())}));
  if (!*schema) co_return Outcome{};
  if (auto violations = rules::validate_axis_schema(**schema, envelope))
    co_return common::make_unexpected(rules::envelope_schema_violation(*dimension, *violations));
  co_return Outcome{};
}

}  // namespace daskor::engine
