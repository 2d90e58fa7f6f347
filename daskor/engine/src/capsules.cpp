/*
 * Forwards to the backend's directory() and adds no state or check.
 */
#include "daskor/engine/capsules.hpp"

#include "daskor/store/federation/federation_directory.hpp"

namespace daskor::engine {

FederationDirectoryShare federation_directory_of(const store::Store& backend) { return backend.directory(); }

}  // namespace daskor::engine
