#include "daskor/rules/blob_write_failure.hpp"

#include <string>

namespace daskor::rules {

BlobStorageError classify_blob_write_failure(std::string_view text) {
  if (text.find("FOREIGN KEY") != std::string_view::npos)
    return BlobStorageError::AttestationEmissionFailed{"FK violation on holds_bytes attestation: " + std::string(text)};
  if (text.find("UNIQUE constraint failed") != std::string_view::npos)
    return BlobStorageError::AttestationEmissionFailed{"attestation_id collision: " + std::string(text)};
  return BlobStorageError::Backend{"put_blob tx: " + std::string(text)};
}

}  // namespace daskor::rules
