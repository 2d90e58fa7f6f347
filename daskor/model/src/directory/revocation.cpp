/*
 * Supplies the default observed region with an exact, case-sensitive test for it, and hashes a
 * revocation over its JSON row value.
 */
#include "daskor/directory/revocation.hpp"

#include "daskor/directory/row_hash.hpp"

namespace daskor::directory {

std::string_view default_observed_region() noexcept { return "us"; }

bool is_default_observed_region(const std::string& region) noexcept { return region == default_observed_region(); }

common::json::Value Revocation::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_revocation(const Revocation& revocation) { return row_hash_of_value(revocation.to_row_value()); }

}  // namespace daskor::directory
