#pragma once
// Whether a directory key may be used now. Verification and rooting judge a
// key by the rule ingest applies to a trace's signing key, so a key that
// could not sign a trace neither verifies an envelope nor roots a binding.
#include <string>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/key_record.hpp"

namespace daskor::store::federation {
class FederationDirectory;
}

namespace wendril::runtime {

// True while the key is in force: valid_from reached, valid_until not
// reached, no revocation in effect (the earliest effective_at counts). The
// error is the display text of the directory's failure to list revocations.
common::Task<common::Result<bool, std::string>> key_in_force(daskor::store::federation::FederationDirectory& directory,
                                                             const daskor::directory::KeyRecord& key);

}  // namespace wendril::runtime
