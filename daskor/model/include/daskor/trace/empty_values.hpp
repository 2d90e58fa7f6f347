// Empty-value pruning of trace component data, applied to a component's JSON
// form before its canonical bytes are taken: members and elements that are
// null, "", [] or {} are removed, innermost first, so a container emptied by
// the pruning goes too. Booleans and numbers always stay (false and 0
// included); the value passed in is never removed, only emptied.
//
//   {"a":{"b":null},"c":0,"d":false,"e":"","f":[null,[],{}]}  ->  {"c":0,"d":false}
//
// Changes the value in place; cannot fail. Not thread-safe on one value.
#pragma once

#include "common/json.hpp"

namespace daskor::trace {

void prune_empty_values(common::json::Value& value);

}  // namespace daskor::trace
