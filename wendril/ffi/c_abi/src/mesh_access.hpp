#pragma once
// The installed object's mesh transport, for the operations that read it.
#include <memory>

namespace wendril::runtime {
class Wendril;
}
namespace wendril::telvane {
class TelvaneTransport;
}

namespace wendril::ffi::c_abi {

// The one mesh transport among the object's transports, or null.
std::shared_ptr<telvane::TelvaneTransport> find_mesh(const runtime::Wendril& wendril);

}  // namespace wendril::ffi::c_abi
