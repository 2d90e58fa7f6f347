// The 26 message types: wire names both ways and the ordinals.
#include <gtest/gtest.h>

#include <string>

#include "envelope_fixture.hpp"
#include "wendril/model/envelope.hpp"

namespace message_type_test {

using namespace wendril::model;
using namespace envelope_fixture;

// Walks the ordinals from 0 up to the count, turning each into a wire name and back, then reads it
// from a whole envelope in both accepted JSON forms, a plain string and an object with a null
// value.
TEST(MessageType, EveryValueReadsBackFromItsWireNameInBothForms) {
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
    const auto t = static_cast<MessageType>(i);
    EXPECT_EQ(ordinal(t), i);
    const std::string name(wire_name(t));
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_EQ(message_type_from_wire_name(name), t);
    for (const std::string& form : {"\"" + name + "\"", "{\"" + name + "\":null}"}) {
      auto e = read_envelope(object_of(replaced(required_members(), "message_type", form)));
      ASSERT_TRUE(e) << form;
      EXPECT_EQ(e->message_type, t);
      // Whichever form was read, writing gives the plain string.
      EXPECT_NE(write_envelope(*e).find("\"message_type\":\"" + name + "\""), std::string::npos);
    }
  }
  // The loop could still pass if the enumerators were reordered; these literals fix positions 22
  // and 25.
  EXPECT_EQ(wire_name(MessageType::AccordEventsBatch), "AccordEventsBatch");
  EXPECT_EQ(ordinal(MessageType::InlineText), 22u);
  EXPECT_EQ(wire_name(MessageType::Withdraws), "Withdraws");
  EXPECT_EQ(ordinal(MessageType::Withdraws), 25u);
  EXPECT_FALSE(message_type_from_wire_name("DsarResponse"));
  EXPECT_FALSE(message_type_from_wire_name("inlinetext"));
}

}  // namespace message_type_test
