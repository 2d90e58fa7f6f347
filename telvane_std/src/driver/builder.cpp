/*
 * Gathers a node's settings through chained setters and turns them into a Driver that is ready to
 * start. The setters only store values in one shared Fields object; checking them against each
 * other and opening interfaces waits for Driver::start(). build() empties that object, merges it
 * with the configuration, opens the storage directory, settles the node's identity and fills the
 * Driver's core, in that order, because each step uses what the one before produced. Since the
 * fields are moved out, a builder serves one build() call.
 */
#include <system_error>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "driver_core.hpp"
#include "telvane_core/types.hpp"
#include "telvane_std/interfaces/interface_handle.hpp"
#include "telvane_std/node/clocks.hpp"
#include "telvane_std/node/probe_responder.hpp"
#include "telvane_std/storage/identity_file.hpp"

namespace telvane_std::driver::builder {

namespace {
constexpr std::string_view kLog = "telvane_std::driver::builder";

// The loop has no step of its own: decode_lossy moves i past what it read, and the loop ends only
// because each call advances it. Empty text gives an empty string.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) common::utf8::append(out, common::utf8::decode_lossy(text, i));
  return out;
}
}  // namespace

// An empty optional means "not set here", which leaves the choice to the configuration. A plain
// bool could not tell that from false: enable_transport(false) overrides a configuration that says
// true.
struct NodeBuilder::Fields {
  telvane_core::node::NodeConfig node_settings;
  std::optional<telvane_core::identity::Identity> identity;
  std::optional<config::Config> config;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> storage_path;
  std::optional<std::string> instance_name;
  std::optional<bool> enable_transport;
  std::optional<bool> shared_instance;
  std::optional<std::uint64_t> flush_interval_secs;
  std::vector<config::InterfaceConfig> interfaces;
  std::optional<std::string> connect_to_shared_instance;
  bool enable_events = false;
  std::optional<std::uint64_t> corrupt_one_in;
  // Null makes build() create a runtime that the Driver then owns and shuts down.
  std::shared_ptr<common::Runtime> runtime;
};

NodeBuilder::NodeBuilder() : fields_(std::make_shared<Fields>()) {}
// The transport.enable_transport inside these settings does not count: build() overwrites it with
// the merged value.
NodeBuilder& NodeBuilder::node_settings(telvane_core::node::NodeConfig settings) {
  fields_->node_settings = std::move(settings);
  return *this;
}
NodeBuilder& NodeBuilder::identity(telvane_core::identity::Identity identity) {
  fields_->identity = std::move(identity);
  return *this;
}
NodeBuilder& NodeBuilder::config(config::Config config) {
  fields_->config = std::move(config);
  return *this;
}
NodeBuilder& NodeBuilder::config_path(std::filesystem::path path) {
  fields_->config_path = std::move(path);
  return *this;
}
NodeBuilder& NodeBuilder::storage_path(std::filesystem::path path) {
  fields_->storage_path = std::move(path);
  return *this;
}
// Takes effect only when the instance is shared; otherwise build() drops the name.
NodeBuilder& NodeBuilder::instance_name(std::string name) {
  fields_->instance_name = std::move(name);
  return *this;
}
NodeBuilder& NodeBuilder::enable_transport(bool on) {
  fields_->enable_transport = on;
  return *this;
}
NodeBuilder& NodeBuilder::flush_interval_secs(std::uint64_t secs) {
  fields_->flush_interval_secs = secs;
  return *this;
}
NodeBuilder& NodeBuilder::shared_instance_server(std::string name) {
  fields_->shared_instance = true;
  fields_->instance_name = std::move(name);
  return *this;
}
// Excludes sharing, whether that was asked for here or in the configuration: build() accepts both,
// but Driver::start() then refuses. As a client, the node skips its configured interfaces.
NodeBuilder& NodeBuilder::shared_instance_client(std::string name) {
  fields_->connect_to_shared_instance = std::move(name);
  return *this;
}
NodeBuilder& NodeBuilder::enable_events(bool on) {
  fields_->enable_events = on;
  return *this;
}
NodeBuilder& NodeBuilder::corrupt_one_in(std::uint64_t n) {
  fields_->corrupt_one_in = n;
  return *this;
}
NodeBuilder& NodeBuilder::runtime(std::shared_ptr<common::Runtime> runtime) {
  fields_->runtime = std::move(runtime);
  return *this;
}
NodeBuilder& NodeBuilder::add_interface(config::InterfaceConfig entry) {
  fields_->interfaces.push_back(std::move(entry));
  return *this;
}
// The type text must match what start_interfaces() compares with, letter for letter. The address
// is parsed only at start, so a bad one is reported there.
NodeBuilder& NodeBuilder::add_tcp_server_interface(const std::string& ip, std::uint16_t port) {
  config::InterfaceConfig entry;
  entry.type = "TCPServerInterface";
  entry.listen_ip = ip;
  entry.listen_port = port;
  return add_interface(std::move(entry));
}
NodeBuilder& NodeBuilder::add_tcp_client_interface(const std::string& host, std::uint16_t port) {
  config::InterfaceConfig entry;
  entry.type = "TCPClientInterface";
  entry.target_host = host;
  entry.target_port = port;
  return add_interface(std::move(entry));
}
NodeBuilder& NodeBuilder::add_udp_interface(const std::string& listen_ip, std::uint16_t listen_port,
                                            const std::string& forward_ip, std::uint16_t forward_port) {
  config::InterfaceConfig entry;
  entry.type = "UDPInterface";
  entry.listen_ip = listen_ip;
  entry.listen_port = listen_port;
  entry.forward_ip = forward_ip;
  entry.forward_port = forward_port;
  return add_interface(std::move(entry));
}
NodeBuilder& NodeBuilder::add_auto_interface(std::string group_id, std::string discovery_scope,
                                             std::optional<std::string> devices,
                                             std::optional<std::string> ignored_devices, std::uint16_t discovery_port,
                                             std::uint16_t data_port, bool multicast_loopback) {
  config::InterfaceConfig entry;
  entry.type = "AutoInterface";
  // Group ids may come in as arbitrary bytes; the entry gets them as valid UTF-8. The other texts
  // are passed on as given.
  entry.group_id = lossy_utf8(group_id);
  entry.discovery_scope = std::move(discovery_scope);
  entry.devices = std::move(devices);
  entry.ignored_devices = std::move(ignored_devices);
  entry.discovery_port = discovery_port;
  entry.data_port = data_port;
  entry.multicast_loopback = multicast_loopback;
  return add_interface(std::move(entry));
}

Result<Driver> NodeBuilder::build() {
  Fields f = std::move(*fields_);
  config::Config cfg;
  // A configuration given as an object wins, and the path is then not read. A path with no file
  // behind it leaves the defaults, while a file that fails to load ends the build.
  if (f.config) {
    cfg = std::move(*f.config);
  } else if (f.config_path) {
    std::error_code ec;
    if (std::filesystem::exists(*f.config_path, ec)) {
      auto loaded = config::load(*f.config_path);
      if (!loaded) return tl::unexpected(Error(error::Config{loaded.error().message()}));
      cfg = std::move(*loaded);
    }
  }
  // The builder's value goes before the configuration's: with 60 set here and 300 in the file, the
  // flush interval is 60; unset here, it is 300.
  const bool transport = f.enable_transport.value_or(cfg.telvane.enable_transport);
  const bool shared = f.shared_instance.value_or(cfg.telvane.shared_instance);
  const std::string name = f.instance_name.value_or(cfg.telvane.instance_name);
  const std::uint64_t flush_secs = f.flush_interval_secs.value_or(cfg.telvane.flush_interval_secs);
  const std::filesystem::path dir =
      f.storage_path ? *f.storage_path
                     : (cfg.telvane.storage_path ? *cfg.telvane.storage_path : config::find_config_dir() / "storage");

  auto storage = storage::FileStorage::open(dir);
  if (!storage) return tl::unexpected(Error(error::Storage{storage.error().message()}));
  // One instant serves as the mesh clock's epoch and as started_at, so uptime counts from build(),
  // not from start(). The epoch is set before the probe responder below reads that clock.
  const auto origin = std::chrono::steady_clock::now();
  interfaces::set_mesh_clock_epoch(origin);

  // The order decides the ids, as start_interfaces() uses an entry's index as its interface id.
  // With two entries from the configuration and one added here, the added one gets id 2, and later
  // connections count from 3.
  std::vector<config::InterfaceConfig> entries;
  for (auto& e : cfg.interfaces) entries.push_back(std::move(e.config));
  for (auto& e : f.interfaces) entries.push_back(std::move(e));

  const auto identity_path = dir / "transport_identity";
  std::optional<telvane_core::identity::Identity> identity = std::move(f.identity);
  // A given identity is also written to the file, where a later build without one can find it. The
  // build goes on if that write fails.
  if (identity) {
    (void)storage::save_identity_file(identity_path, *identity);
  } else {
    auto loaded = storage::load_identity_file(identity_path);
    // A failed read ends the build instead of counting as "no identity yet": generating one then
    // would change the node's hash. Only an empty inner optional leads to a new identity.
    if (!loaded) return tl::unexpected(Error(error::Storage{"failed to load identity: " + loaded.error().message()}));
    const char* verb = "Loaded";
    if (*loaded) {
      identity = std::move(**loaded);
    } else {
      telvane_core::OsRandomSource random;
      identity = telvane_core::identity::Identity::generate(random);
      // A new identity must reach the disk before it is used, or the next run would generate a
      // different one.
      if (auto saved = storage::save_identity_file(identity_path, *identity); !saved)
        return tl::unexpected(Error(error::Storage{"failed to save identity: " + saved.error().message()}));
      verb = "Generated new";
    }
    const auto& hash = identity->hash();
    VLOG_INFO(kLog, "{} transport identity: {}", verb,
              common::hex_encode(std::span<const std::uint8_t>(hash.data(), 8)));
    VLOG_INFO(kLog, {{"event", "IDENTITY"}, {"node", common::hex_encode(hash)}}, "IDENTITY");
  }

  auto core = std::make_shared<Driver::Core>();
  std::shared_ptr<common::Runtime> runtime = std::move(f.runtime);
  if (!runtime) {
    common::RuntimeOptions options;
    options.worker_threads = 1;
    runtime = common::Runtime::create(options);
    // Tells ~Driver to shut the runtime down; one passed in by the caller is left running.
    core->own_runtime = true;
  }
  // The core keeps a plain pointer, since the runtime's tasks hold the core and an owning pointer
  // back would form a cycle. The Driver holds the runtime and lets go of the core first.
  core->runtime = runtime.get();
  auto settings = std::move(f.node_settings);
  settings.transport.enable_transport = transport;
  // The identity is present here: each branch above filled it or returned.
  core->node = std::make_unique<node::FileNode>(std::move(settings), std::move(*identity), std::move(*storage), nullptr,
                                                std::make_unique<node::SystemWallClock>());
  // Needs the node made just above. Without a responder, probe stays empty and dispatch() filters
  // no probe events.
  if (cfg.telvane.respond_to_probes)
    core->probe = node::start_probe_responder(*core->node, telvane_core::at_ms(interfaces::mesh_clock_ms()));
  core->interface_configs = std::move(entries);
  core->started_at = origin;
  core->flush_interval_secs = flush_secs;
  core->transport_enabled = transport;
  core->corrupt_one_in = f.corrupt_one_in;
  if (f.enable_events) core->events = std::make_shared<EventQueue>();
  // Left empty when not sharing, which is how start() knows to open neither the local server nor
  // the RPC server.
  if (shared) core->share_instance = name;
  core->connect_to_shared_instance = std::move(f.connect_to_shared_instance);
  return Driver(std::move(core), std::move(runtime));
}

}  // namespace telvane_std::driver::builder
