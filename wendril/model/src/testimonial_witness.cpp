/*
 * Holds a witness payload as JSON text, parsing it when a value is asked for, and converts whole
 * witnesses to and from JSON.
 */
#include "wendril/model/testimonial_witness.hpp"

#include <utility>

#include "json_records.hpp"

namespace wendril::model {

namespace json = common::json;

WitnessPayload::WitnessPayload(const json::Value& value) : text_(json::to_string(value)) {}

// Stores the text without parsing it, so the caller must have checked that it is JSON.
WitnessPayload WitnessPayload::from_checked_text(std::string text) {
  WitnessPayload payload;
  payload.text_ = std::move(text);
  return payload;
}

// Parses again on each call.
json::Result<json::Value> WitnessPayload::value() const { return json::parse(text_); }

// Identical texts are equal without parsing. Otherwise both are parsed and compared as JSON
// values, and a text that does not parse makes the result false.
bool operator==(const WitnessPayload& a, const WitnessPayload& b) {
  if (a.text_ == b.text_) return true;
  auto left = a.value();
  auto right = b.value();
  return left && right && *left == *right;
}

json::Result<TestimonialWitness> read_testimonial_witness(std::string_view text) {
  return json::from_text<TestimonialWitness>(text);
}

std::string write_testimonial_witness(const TestimonialWitness& witness) { return json::to_text(witness); }

json::Value testimonial_witness_to_value(const TestimonialWitness& witness) { return json::to_value(witness); }

}  // namespace wendril::model
