#include "wendril/model/testimonial_witness.hpp"

#include "json_records.hpp"

namespace wendril::model {

namespace json = common::json;

json::Result<TestimonialWitness> read_testimonial_witness(std::string_view text) {
  return json::from_text<TestimonialWitness>(text);
}

std::string write_testimonial_witness(const TestimonialWitness& witness) { return json::to_text(witness); }

json::Value testimonial_witness_to_value(const TestimonialWitness& witness) { return json::to_value(witness); }

}  // namespace wendril::model
