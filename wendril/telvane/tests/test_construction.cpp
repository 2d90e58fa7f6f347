// Building a mesh transport: the identity file it keeps, the interfaces its
// configuration names, the attestation its announces carry, and what it
// refuses before any node runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "telvane_core/destination/destination.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/packet/packet.hpp"
#include "store_test_support.hpp"
#include "wendril/model/announce_attestation.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/telvane/identity_file.hpp"
#include "wendril/telvane/telvane_transport.hpp"

namespace {

using namespace std::chrono_literals;
using wendril::telvane::TelvaneTransport;
using wendril::telvane::TelvaneTransportConfig;
namespace ie = wendril::telvane::interface_entry;

// A path that cannot be opened gives an empty vector, just as an empty file does, so callers that
// need the file to exist check more than this.
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name of each thread of this process but the main one, by thread id.
std::map<std::string, std::string> other_threads() {
  std::map<std::string, std::string> names;
  // On Linux the main thread's id equals the process id, so this one comparison is enough to leave
  // it out.
  const std::string main_thread = std::to_string(::getpid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = task.path().filename().string();
    if (tid == main_thread) continue;
    std::ifstream comm(task.path() / "comm");
    // The kernel ends `comm` with a newline, which getline drops. The entry is made before the
    // read, so a thread that ends between the listing and the read stays in the map with an empty
    // name.
    std::getline(comm, names[tid]);
  }
  return names;
}

// googletest builds a new fixture for each test, so every test has its own temporary folder, while
// the static runtime is shared by the whole suite. Its threads therefore exist before any test
// body starts.
class MeshTransportConstruction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2}); }
  static void TearDownTestSuite() { runtime_.reset(); }

  // A valid starting point that tests change one field at a time. Port 0 lets the system choose a
  // free port, so tests running side by side do not collide. Two calls within one test name the
  // same identity file, so a second transport built from it loads the identity the first one
  // created.
  TelvaneTransportConfig config() {
    auto c = TelvaneTransportConfig::defaults(dir_.path() / "ids" / "identity", "node-a");
    c.listen_addr = {"127.0.0.1", 0};
    return c;
  }
  // The fixed seed makes every call return the same key pair, so a test can sign with one call's
  // signer and verify with another's. The signer's id differs from the "node-a" of config() so
  // that a test can tell which of the two ended up in an attestation.
  static std::shared_ptr<const wendril::model::EnvelopeSigner> signer() {
    const std::vector<std::uint8_t> seed(32, 5);
    return *wendril::model::KeyPairSigner::from_seeds("signer's own id", seed, std::nullopt);
  }

  store_test::TempDir dir_;
  static std::shared_ptr<common::Runtime> runtime_;
};
std::shared_ptr<common::Runtime> MeshTransportConstruction::runtime_;

// Neither parent folder of the path exists beforehand, so success also shows that the call creates
// the missing ones.
TEST_F(MeshTransportConstruction, TheIdentityFileIsCreatedOwnerOnlyAndKept) {
  const auto path = dir_.path() / "absent" / "dir" / "identity";
  // The capture must be in place before the first call: the count is 1 after the file is created
  // and must still be 1 after it is loaded.
  common::log::ScopedCapture logs("wendril::transport::telvane=info");
  auto made = wendril::telvane::load_or_create_transport_identity(path);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(read_all(path).size(), 64u);
  EXPECT_EQ(logs.count(common::log::Level::Info, "wendril::transport::telvane"), 1u);

  auto again = wendril::telvane::load_or_create_transport_identity(path);
  ASSERT_TRUE(again);
  // A second call that generated a new identity instead of reading the file would also succeed;
  // only the equal keys tell the two apart.
  EXPECT_EQ(again->public_key_bytes(), made->public_key_bytes());
  EXPECT_EQ(logs.count(common::log::Level::Info, "wendril::transport::telvane"), 1u);  // loading says nothing
}

TEST_F(MeshTransportConstruction, AnIdentityFileOfTheWrongSizeIsRefusedAndLeftAlone) {
  // One byte short and one byte long bracket the valid 64. The empty file exists, so it must be
  // refused like the others and not filled as if it were absent.
  for (std::size_t size : {63u, 65u, 0u}) {
    SCOPED_TRACE(size);
    const auto path = dir_.path() / ("identity-" + std::to_string(size));
    const std::vector<std::uint8_t> bytes(size, 7);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Without owner-only permissions the file could be refused for its mode, as the next test
    // shows, and its size would never be reached.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto loaded = wendril::telvane::load_or_create_transport_identity(path);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<wendril::telvane::identity_file_error::NotAnIdentity>()) << loaded.error();
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the wording open.
    EXPECT_EQ(loaded.error().message().rfind("parse identity " + path.string() + ": ", 0), 0u) << loaded.error();
    // The refusal must not replace the contents: a damaged identity may still be of use to its
    // owner, and a new one would change the node's destination.
    EXPECT_EQ(read_all(path), bytes);
  }
}

TEST_F(MeshTransportConstruction, AnIdentityPathThatIsNoOwnerOnlyFileIsRefusedUnread) {
  // Read as the engine reads its seeds: what would block the start for
  // ever, never end, or let others read the keys is refused, and nothing is
  // written in its place (nor, for an empty path, in the working folder).
  const auto fifo = dir_.path() / "fifo";
  // Opening a FIFO for reading blocks until a writer comes, and none does here. Mode 0600 leaves
  // the file type as the only ground for refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto shared = dir_.path() / "shared";
  // The size is the right 64 bytes, so only the 0644 mode set next can cause the refusal.
  std::ofstream(shared, std::ios::binary) << std::string(64, '\x07');
  ::chmod(shared.c_str(), 0644);
  const auto folder = dir_.path() / "folder";
  std::filesystem::create_directory(folder);
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  // The last path holds a NUL after the FIFO's name: a C call would stop there and open the FIFO
  // instead. The expected message shows the NUL as a backslash and a zero, so the whole path stays
  // readable.
  const std::vector<Case> cases{
      {fifo, "read identity " + fifo.string() + ": " + fifo.string() + " is not a regular file"},
      {"/dev/zero", "read identity /dev/zero: /dev/zero is not a regular file"},
      {folder, "read identity " + folder.string() + ": " + folder.string() + " is not a regular file"},
      {shared, "read identity " + shared.string() + ": " + shared.string() +
                   " is accessible by group or others (mode 0644); it must be owner-only (chmod 600)"},
      {std::filesystem::path(), "identity path is empty"},
      {std::filesystem::path(fifo.string() + std::string(1, '\0') + "evil"),
       "identity path \"" + fifo.string() + "\\0evil\" holds a NUL byte"},
  };
  const auto working = std::filesystem::current_path();
  // A file written for the empty path would land in the working folder, so that folder is made the
  // one listed below.
  std::filesystem::current_path(dir_.path());
  for (const auto& c : cases) {
    auto loaded = wendril::telvane::load_or_create_transport_identity(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().message(), c.error);
  }
  std::filesystem::current_path(working);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  // directory_iterator gives entries in no set order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "folder", "shared"}));
  // The listing above does not descend into folders, so a file written inside this one needs its
  // own check.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The node runs on the runtime it is given: opening it adds the one lane
// that waits for its events, no worker and no runtime of its own, and every
// thread the library started is named as common/runtime.hpp says.
TEST_F(MeshTransportConstruction, TheNodeRunsOnTheGivenRuntimeAndAddsOnlyItsEventLane) {
  // Taken once the suite's runtime is running, so its workers count as already present and only
  // what create() starts shows up as new.
  const auto before = other_threads();
  auto made = TelvaneTransport::create(config(), {}, runtime_);
  ASSERT_TRUE(made) << made.error().message();
  // A multiset keeps duplicates: two event lanes of the same name would fail the comparison, where
  // a set would hide the second.
  std::multiset<std::string> added;
  const auto now = other_threads();
  for (const auto& [tid, name] : now)
    if (!before.contains(tid)) added.insert(name);
  EXPECT_EQ(added, std::multiset<std::string>{"vis-mesh-ev"});
  // This goes over all the threads, the runtime's earlier ones included, not just the added one.
  for (const auto& [tid, name] : now) EXPECT_EQ(name.rfind(common::kThreadNamePrefix, 0), 0u) << tid << " " << name;
}

TEST_F(MeshTransportConstruction, ConfigurationsRefusedBeforeAnyNodeRuns) {
  struct Case {
    std::string name;
    std::function<void(TelvaneTransportConfig&)> change;
    std::string text;
  };
  const std::vector<Case> cases{
      {"zero announce interval", [](auto& c) { c.announce_interval = 0ms; },
       "announce_interval must be greater than zero"},
      {"zero upkeep interval", [](auto& c) { c.upkeep_interval = 0ms; }, "upkeep_interval must be greater than zero"},
      {"negative greeting delay", [](auto& c) { c.greeting_delay = -1ms; }, "greeting_delay must not be negative"},
      {"no rooting concurrency", [](auto& c) { c.rooting_concurrency = 0; }, "rooting_concurrency must be at least 1"},
      {"local server then client",
       [](auto& c) {
         c.interfaces = {ie::Local{true, "a"}, ie::Local{false, "b"}};
       },
       "Local interface conflict: transport is configured as both Local server and Local client (mutually "
       "exclusive on one node)"},
      {"LoRa radio",
       [](auto& c) {
         c.interfaces = {ie::LoRaNode{"/dev/ttyUSB0", 868.1, 125, 14, 7, 5}};
       },
       "LoRaNode interface"},
      {"I2P", [](auto& c) { c.interfaces = {ie::I2p{}}; }, "I2P interface configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh valid configuration, so its one change is what gets refused.
    auto cfg = config();
    c.change(cfg);
    auto made = TelvaneTransport::create(cfg, {}, runtime_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), "config");
    // The expected text is only part of the message, so wording around it may change without
    // breaking the test.
    EXPECT_NE(made.error().message().find(c.text), std::string::npos) << made.error().message();
  }
}

TEST_F(MeshTransportConstruction, InterfacesAreListedInTheOrderTheyWereAdded) {
  struct Case {
    std::string name;
    std::function<void(TelvaneTransportConfig&)> change;
    std::vector<std::pair<std::string, std::string>> specs;  // name, kind
  };
  const std::vector<Case> cases{
      {"default server", [](auto&) {}, {{"tcp-server-127.0.0.1:0", "TCPServerInterface"}}},
      {"server and two bootstrap peers",
       [](auto& c) {
         c.bootstrap_peers = {{"127.0.0.1", 1}, {"::1", 2}};
       },
       {{"tcp-server-127.0.0.1:0", "TCPServerInterface"},
        {"tcp-client-127.0.0.1:1", "TCPClientInterface"},
        {"tcp-client-[::1]:2", "TCPClientInterface"}}},
      // An interface list replaces the server and the bootstrap peers.
      {"interface list",
       [](auto& c) {
         // The bootstrap peer is set only so that its absence from the expected list shows it was
         // replaced.
         c.bootstrap_peers = {{"127.0.0.1", 1}};
         c.interfaces = {ie::TcpClient{{"127.0.0.1", 3}}, ie::Udp{{"127.0.0.1", 0}, {"127.0.0.1", 9}}};
       },
       {{"tcp-client-127.0.0.1:3", "TCPClientInterface"}, {"udp-127.0.0.1:0", "UDPInterface"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    // A folder per case gives each node its own identity and storage, so no case sees what an
    // earlier one left.
    cfg.identity_path = dir_.path() / c.name / "identity";
    c.change(cfg);
    auto made = TelvaneTransport::create(cfg, {}, runtime_);
    ASSERT_TRUE(made) << made.error().message();
    const auto specs = (*made)->interface_specs();
    // The loop below indexes the expected list by the actual one's positions, so unequal sizes
    // must end the test here.
    ASSERT_EQ(specs.size(), c.specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // Ids are positions in the list, counted from 0, which is why the lookup of specs.size()
      // after the loop must find nothing.
      EXPECT_EQ(specs[i].id, i);
      EXPECT_EQ(std::pair(specs[i].name, specs[i].kind), c.specs[i]);
      // The test opens no listener on the client ports 1, 2 and 3, so online is expected here
      // without any connection having been set up.
      EXPECT_TRUE(specs[i].online);
    }
    EXPECT_FALSE((*made)->interface_spec_by_id(specs.size()));
    // The node keeps its storage beside the identity file.
    EXPECT_TRUE(std::filesystem::is_directory(cfg.identity_path.parent_path() / "telvane_storage"));
  }
}

TEST_F(MeshTransportConstruction, TheAttestationBindsTheMeshIdentityToTheConfiguredKey) {
  auto cfg = config();
  cfg.local_epoch = 42;
  auto auth = wendril::telvane::TelvaneAuth{};
  auth.signer = signer();
  auto made = TelvaneTransport::create(cfg, auth, runtime_);
  ASSERT_TRUE(made) << made.error().message();
  const auto& app = (*made)->announce_app_data();
  ASSERT_TRUE(app);
  auto att = wendril::model::AnnounceAttestation::decode(*app);
  ASSERT_TRUE(att);
  EXPECT_EQ(att->federation_key_id, "node-a");  // the configured id, not the signer's
  EXPECT_EQ(att->epoch, 42u);
  const auto& pk = (*made)->transport_public_key();
  std::array<std::uint8_t, 32> ed25519{};
  // The public key is 64 bytes with the Ed25519 half last, so bytes 32 to 63 are the ones the
  // attestation must name.
  std::copy(pk.begin() + 32, pk.end(), ed25519.begin());
  EXPECT_EQ(*att->transport_identity_key(), ed25519);
  EXPECT_TRUE(att->verify(signer()->ed25519_public_key()));
  // A restart keeps the identity, so the same destination.
  const auto dest = (*made)->destination_hash();
  // The first node is let go before the second opens the same identity file and storage folder.
  // `app` and `pk` are references that may point into it and must not be used from here on; `dest`
  // is a copy.
  made->reset();
  auto again = TelvaneTransport::create(cfg, auth, runtime_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->destination_hash(), dest);
}

// The announce carries the key id inside its attestation; a relay forwards
// it with its own transport id in the header, and a mesh packet is at most
// 500 bytes. A key id too long for that is refused when the transport is
// built, with the longest that fits for the epoch; the longest one's
// announce, relayed, is exactly a full packet.
TEST_F(MeshTransportConstruction, AKeyIdItsAnnounceCannotCarryIsRefusedNamingTheLongestThatFits) {
  struct Case {
    std::uint64_t epoch;
    std::size_t longest;
  };
  // The epoch takes room from the key id: 1234567 has six digits more than 0, and the longest id
  // is six bytes shorter, 17 instead of 23.
  for (const Case c : {Case{0, 23}, Case{1'234'567, 17}}) {
    SCOPED_TRACE(c.epoch);
    auto auth = wendril::telvane::TelvaneAuth{};
    auth.signer = signer();
    auto too_long = config();
    // One byte past the limit, 24 or 18, gives the 501 bytes named in the message.
    too_long.federation_key_id = std::string(c.longest + 1, 'k');
    too_long.local_epoch = c.epoch;
    auto refused = TelvaneTransport::create(too_long, auth, runtime_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), "config");
    EXPECT_NE(refused.error().message().find(
                  fmt::format("cannot be announced over the mesh: its announce would be 501 bytes as a relay forwards "
                              "it, over the 500-byte mesh packet; with local_epoch {} the longest key id that fits is "
                              "{} bytes",
                              c.epoch, c.longest)),
              std::string::npos)
        << refused.error().message();

    auto longest = config();
    longest.federation_key_id = std::string(c.longest, 'k');
    longest.local_epoch = c.epoch;
    auto made = TelvaneTransport::create(longest, auth, runtime_);
    ASSERT_TRUE(made) << made.error().message();
    const auto& app = *(*made)->announce_app_data();
    telvane_core::OsRandomSource random;
    // The announce is rebuilt under a fresh identity; its keys, hashes and signature have fixed
    // sizes, so the packet is as long as the transport's own would be.
    const auto identity = telvane_core::identity::Identity::generate(random);
    const std::array<std::string, 1> aspects{"wendril"};
    auto destination = *telvane_core::destination::Destination::create(
        identity, telvane_core::destination::Direction::In, telvane_core::packet::DestinationType::Single, "quelm",
        aspects);
    const telvane_core::ByteView app_bytes(reinterpret_cast<const std::uint8_t*>(app.data()), app.size());
    auto relayed = *destination.announce(app_bytes, random, 1'700'000'000'000);
    // The second header type is the one with room for a transport id, so the relayed packet is
    // longer than the announce as first sent, and the limit has to be measured on it.
    relayed.header_type = telvane_core::packet::HeaderType::Header2;
    relayed.transport_type = telvane_core::packet::TransportType::Transport;
    relayed.transport_id = telvane_core::TransportId(identity.hash());
    relayed.hops = 1;
    // Equality, not an upper bound: together with the refusal above it shows that the stated limit
    // is exact.
    EXPECT_EQ(relayed.pack()->size(), telvane_core::packet::MTU);
    // `app` refers to the transport's data, so the release waits until the packet is measured. It
    // comes before the next case, which uses the same identity path.
    made->reset();
  }
}

// A missing signer is a supported setup: create() succeeds and says so with a warning instead of
// an error.
TEST_F(MeshTransportConstruction, WithoutASignerTheAnnouncesCarryNoAttestation) {
  common::log::ScopedCapture logs("wendril::transport::telvane=warn");
  auto made = TelvaneTransport::create(config(), {}, runtime_);
  ASSERT_TRUE(made);
  EXPECT_FALSE((*made)->announce_app_data());
  EXPECT_TRUE(logs.contains(common::log::Level::Warn, "wendril::transport::telvane", "without a federation signer"));
}

TEST_F(MeshTransportConstruction, ListenRunsOnce) {
  auto made = TelvaneTransport::create(config(), {}, runtime_);
  ASSERT_TRUE(made);
  // `rx` is not read, but it keeps the receiving end of the channel alive for both calls.
  auto [tx, rx] = wendril::runtime::make_inbound_channel(*runtime_, 4);
  auto [stop, watching] = common::make_watch();
  stop.send(true);  // the first listen returns at once
  auto first = runtime_->block_on((*made)->listen(tx, watching));
  EXPECT_TRUE(first);
  // This watch is never signalled, so the second listen has to return by itself with the error; if
  // it started to listen, block_on would not come back.
  auto [stop2, watching2] = common::make_watch();
  auto second = runtime_->block_on((*made)->listen(tx, watching2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "transport configuration error: listen called twice");
}

}  // namespace
