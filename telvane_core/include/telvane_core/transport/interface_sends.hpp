#pragma once

// Outbound dispatch of the transport's actions, without the I/O: which
// interface gets which bytes, with each interface's access code applied. The
// driver then hands each send to its interface; how it treats a busy or gone
// interface is its own business (a frame meant for one interface is worth a
// retry, a broadcast copy is not, hence `high_priority`).
//
// Pure apart from its warnings; safe from any thread.
//
// Ownership: an InterfaceTarget borrows its name from the driver, so the
// targets live only as long as the driver's interfaces, and the planning calls
// read them (and the access-code configurations) for the call only; each send
// owns its bytes.

#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "telvane_core/ifac/ifac_config.hpp"
#include "telvane_core/transport/output.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::transport {

// An interface as the driver holds it, in the driver's order.
struct InterfaceTarget {
  InterfaceId id = 0;
  // Empty when the interface has no name; logs then write "iface:{id}".
  std::string_view name;
};

struct InterfaceSend {
  InterfaceId interface = 0;
  // The frame as it goes on the wire, access code included.
  Bytes data;
  // Set for a frame meant for this one interface, clear for a broadcast copy.
  bool high_priority = false;

  bool operator==(const InterfaceSend&) const = default;
};

// The sends that `actions` make, in action order and, within a broadcast, in
// the order of `interfaces`. A send to an interface that is not in the list
// goes nowhere. An interface in `ifac` gets the frame with its code applied;
// when that fails, the warning "IFAC apply failed on iface {}: {}" (target
// telvane_core::transport) is logged and that interface is skipped for that
// action only.
std::vector<InterfaceSend> plan_interface_sends(std::span<const TransportAction> actions,
                                                std::span<const InterfaceTarget> interfaces,
                                                const std::map<InterfaceId, ifac::IfacConfig>& ifac);
// The same sends, but the bytes of a send action that goes out without an
// access code move into its send rather than being copied: the caller's
// actions are spent afterwards.
std::vector<InterfaceSend> take_interface_sends(std::vector<TransportAction>& actions,
                                                std::span<const InterfaceTarget> interfaces,
                                                const std::map<InterfaceId, ifac::IfacConfig>& ifac);

}  // namespace telvane_core::transport
