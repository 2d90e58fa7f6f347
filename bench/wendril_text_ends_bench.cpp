// A text's two ends in two processes: this one sends ephemeral inline texts
// (wendril::host::send_inline_text, each waited for on the sending thread as
// a C++ host waits) over HTTPS on loopback with mutual TLS to a host in a
// process of its own (this program again, started with --receiver), whose
// consumer thread takes and settles each text, as a consumer that keeps up
// does. Each end is a host of its own engine on SQLite, with a development
// pair of its Ed25519 key (wendril_host_bench.cpp's deployment).
//
// The floor is a bare HTTPS pair on Beast and Asio alone
// (bench/bare_tls_pair.hpp), with mutual TLS too: a blocking client here,
// one thread a connection, posting bodies of the text's size to a bare
// server in the receiver's process that reads each, hands it to a consumer
// task and answers 202.
//
//   BM_TextEnds/1    texts one at a time, against the floor one post at a time
//   BM_TextEnds/64   64 texts in flight (64 sending threads, each one text
//                    after the other), against 64 floor connections
//   BM_TextLimit/1   hybrid-signed texts (both ends hold an ML-DSA-65 key
//   BM_TextLimit/64  too, and take only envelopes that carry both halves),
//                    one at a time and 64 in flight, against their limit:
//                    the bare pair whose client signs each body's message
//                    with one hybrid signature and whose server verifies it
//                    before answering (hybrid_limit.hpp), the crypto a text
//                    cannot do without in series with its round trip; the
//                    message is the canonical form a text's signatures
//                    cover. Each round is repeated with a busy loop on each
//                    of the process's cores (loaded_rate_ratio, loaded_per_s,
//                    loaded_floor_per_s). Goal: rate_ratio and
//                    loaded_rate_ratio at least 0.75 one at a time.
//
// Run as `bench_wendril_text_ends --callgrind N` under valgrind
// --tool=callgrind --trace-children=yes, it sends N hybrid texts one at a
// time and then N of the limit's posts, and each end dumps its instruction
// counts of each ("sender ours", "receiver limit"...): what a text costs in
// instructions, which a loaded machine does not move.
//
// Rounds of ours and of the floor alternate, each of the same count, so that
// both see the same machine. Each end counts its own process (every thread,
// getrusage) over each round: processor time and context switches (a thread
// that went to sleep, most often having handed work to another: counted,
// not timed), per text. Counters: per_s and floor_per_s, rate_ratio (ours
// over the floor's); cpu_us_per_text and switches_per_text at the sender,
// receiver_cpu_us_per_text and receiver_switches_per_text at the receiver,
// and each of the floor's (floor_...); of our switches, those the threads
// made themselves (voluntary_per_text, receiver_voluntary_per_text), which
// a loaded machine's preemptions do not add to; cpu_ratio, both ends'
// processor time per text over the floor's. Goals one at a time: at most 8 switches per
// text at the receiver and 4 at the sender. Under scripts/bench.sh --short
// (VISTREL_BENCH_SHORT) each case runs a round of a few texts, to show that
// it runs to its end.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bare_tls_pair.hpp"
#include "bench_mode.hpp"
#include "busy_loops.hpp"
#include "common/encoding.hpp"
#include "host_deployment.hpp"
#include "hybrid_limit.hpp"
#include "process_use.hpp"
#include "wendril/host/calls.hpp"
#include "wendril/host/feeds.hpp"
#include "wendril/http/tls.hpp"
#include "wendril/model/content.hpp"
#include "wendril/model/envelope.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/wendril.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using bench_support::fail;
using bench_support::HostDeployment;
using bench_support::HostPeer;
using bench_support::PemPair;
using bench_support::ProcessUse;

// One line from `in`, without its end; none at the end of the stream.
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
  if (line.empty()) return std::nullopt;
  return line;
}

void write_line(std::FILE* out, const std::string& line) {
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

// The words of a line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A hybrid peer's line carries its signed record too (base64), "-" for none.
std::string peer_line(const HostPeer& peer) {
  return fmt::format("peer {} {} {} {}", peer.key_id, peer.pubkey_b64, peer.port,
                     peer.record_json.empty() ? "-" : common::base64_encode(peer.record_json));
}

HostPeer peer_of(const std::string& line) {
  const auto w = words(line);
  if (w.size() != 5 || w[0] != "peer") fail("pipe", "expected a peer line, got: " + line);
  std::string record;
  if (w[4] != "-") {
    const auto decoded = common::base64_decode(w[4]);
    if (!decoded) fail("pipe", "peer record not base64");
    record.assign(decoded->begin(), decoded->end());
  }
  return {w[1], w[2], static_cast<std::uint16_t>(std::stoul(w[3])), std::move(record)};
}

// A development pair made here, in memory.
PemPair minted(const std::string& name) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(name.size() * 31 + i * 7 + 1);
  auto pair = wendril::http::mint_dev_self_signed_pair(name, "127.0.0.1", seed);
  if (!pair) fail("dev pair", pair.error().message());
  return {(*pair)->cert_pem(), (*pair)->key_pem()};
}

// The receiving end, in a process of its own: its host, its consumer and
// the floor's server (for hybrid ends, the limit's, which verifies each
// body). Lines in (standard input): the sender's peer line,
// then the floor client's certificate; out (standard output): its own peer
// line, then "ready {floor port} {floor server's certificate}"; then each
// "usage" is answered "usage {cpu seconds} {switches}", and "zero" and
// "dump NAME" (callgrind's counts zeroed, or dumped as "receiver NAME")
// "ok", until standard input ends.
int receiver_main(const std::filesystem::path& base, bool hybrid) {
  ::setenv("DASKOR_KEYRING_PATH_OK", "1", 1);
  HostDeployment b(base, "bench-b", hybrid);
  write_line(stdout, peer_line(b.as_peer()));
  const HostPeer a = peer_of(read_line(stdin).value_or(""));
  const auto client_cert = read_line(stdin);
  if (!client_cert) fail("pipe", "no client certificate");
  const auto decoded = common::base64_decode(*client_cert);
  if (!decoded) fail("pipe", "client certificate not base64");
  b.start(a);
  auto feed = wendril::host::InlineTextFeed::open(b.host->wendril());
  std::thread consumer([&feed] {
    while (auto text = feed->next()) wendril::host::InlineTextFeed::settle(*text, true);
  });
  const PemPair server = minted("bare-server");
  bench_support::BareTlsServer floor(server, text_of(*decoded), 4, 64,
                                     hybrid ? bench_support::limit_body_verifies : nullptr);
  while (b.host->https_port() == 0) std::this_thread::sleep_for(5ms);
  write_line(stdout, fmt::format("ready {} {}", floor.port(), common::base64_encode(server.cert_pem)));
  while (auto line = read_line(stdin)) {
    const auto w = words(*line);
    if (*line == "zero") {
      // A dump zeroes every thread's counts.
      CALLGRIND_DUMP_STATS_AT("receiver before");
      write_line(stdout, "ok");
    } else if (w.size() == 2 && w[0] == "dump") {
      CALLGRIND_DUMP_STATS_AT(("receiver " + w[1]).c_str());
      write_line(stdout, "ok");
    }
    if (*line != "usage") continue;
    const ProcessUse use = ProcessUse::now();
    write_line(stdout, fmt::format("usage {} {} {}", use.cpu, use.switches, use.voluntary));
  }
  feed->close();
  consumer.join();
  std::_Exit(0);  // the floor's threads run for the whole process
}

// The limit alone, for the Python benchmark (bench/wendril_inline_bench.py),
// whose process cannot hold a bare TLS client of its own beside the
// modules: its server and a client of one connection, in this process. Lines
// in (standard input): "posts N", answered "done" once N posts are answered,
// and "usage", answered with this process's use as JSON ({"cpu": seconds,
// "switches": n, "voluntary": n}), until standard input ends.
int limit_main() {
  const PemPair server = minted("bare-server");
  const PemPair client = minted("bare-client");
  bench_support::BareTlsServer floor(server, client.cert_pem, 4, 64, bench_support::limit_body_verifies);
  const std::array<std::uint8_t, 32> seed{};
  auto signer = wendril::model::KeyPairSigner::from_seeds("bench-a", seed, std::nullopt);
  if (!signer) fail("limit", "signer");
  bench_support::BareTlsClient limit(floor.port(), 1, server.cert_pem, client,
                                     bench_support::text_message(**signer, "bench-b"), bench_support::limit_signed_body);
  write_line(stdout, "ready");
  while (auto line = read_line(stdin)) {
    const auto w = words(*line);
    if (w.size() == 2 && w[0] == "posts") {
      limit.post_all(std::stoi(w[1]));
      write_line(stdout, "done");
    } else if (*line == "usage") {
      const ProcessUse use = ProcessUse::now();
      write_line(stdout, fmt::format(R"({{"cpu": {}, "switches": {}, "voluntary": {}}})", use.cpu, use.switches,
                                     use.voluntary));
    }
  }
  std::_Exit(0);  // the floor's threads run for the whole process
}

// The sending end: this process's host, the receiver's process and the
// floor's client certificate; hybrid or Ed25519-only at both ends.
struct Ends {
  const bool hybrid;
  std::filesystem::path base;
  pid_t receiver = -1;
  std::FILE* to = nullptr;
  std::FILE* from = nullptr;
  std::optional<HostDeployment> a;
  PemPair floor_client = minted("bare-client");
  std::uint16_t floor_port = 0;
  std::string floor_server_cert;

  explicit Ends(bool with_pqc) : hybrid(with_pqc) {
    std::string pattern = (std::filesystem::temp_directory_path() / "wendril-text-ends-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("ends", "mkdtemp");
    base = pattern;
    ::setenv("DASKOR_KEYRING_PATH_OK", "1", 1);
    spawn_receiver();
    const HostPeer b = peer_of(read_line(from).value_or(""));
    a.emplace(base, "bench-a", hybrid);
    write_line(to, peer_line(a->as_peer()));
    write_line(to, common::base64_encode(floor_client.cert_pem));
    a->start(b);
    const auto ready = words(read_line(from).value_or(""));
    if (ready.size() != 3 || ready[0] != "ready") fail("pipe", "the receiver did not start");
    floor_port = static_cast<std::uint16_t>(std::stoul(ready[1]));
    const auto cert = common::base64_decode(ready[2]);
    if (!cert) fail("pipe", "floor certificate not base64");
    floor_server_cert = text_of(*cert);
    while (a->host->https_port() == 0) std::this_thread::sleep_for(5ms);
  }
  ~Ends() {
    a.reset();
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    int status = 0;
    if (receiver > 0) ::waitpid(receiver, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }

  ProcessUse receiver_use() {
    write_line(to, "usage");
    const auto w = words(read_line(from).value_or(""));
    if (w.size() != 4 || w[0] != "usage") fail("pipe", "no usage from the receiver");
    return {std::stod(w[1]), std::stod(w[2]), std::stod(w[3])};
  }

  const std::shared_ptr<const wendril::runtime::Wendril>& sender() const { return a->host->wendril(); }

  // Asks the receiver for one of its callgrind commands ("zero", "dump NAME").
  void tell_receiver(const std::string& line) {
    write_line(to, line);
    if (read_line(from).value_or("") != "ok") fail("pipe", "the receiver did not answer " + line);
  }

 private:
  void spawn_receiver() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) fail("ends", "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, down[1]);
    posix_spawn_file_actions_addclose(&actions, up[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string folder = base.string();
    std::array<char*, 5> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--receiver"),
                                 const_cast<char*>(folder.c_str()), const_cast<char*>(hybrid ? "hybrid" : "ed25519"),
                                 nullptr};
    if (posix_spawn(&receiver, self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      fail("ends", "spawn the receiver");
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);
    to = ::fdopen(down[1], "w");
    from = ::fdopen(up[0], "r");
  }
};

Ends& ends(bool hybrid) {
  if (hybrid) {
    static Ends e(true);
    return e;
  }
  static Ends e(false);
  return e;
}

// A text's envelope as this end signs it, for the floor's body size.
std::vector<std::uint8_t> text_sized_body(const wendril::runtime::Wendril& sender) {
  const auto& signer = sender.envelope_signer();
  auto envelope = wendril::model::build_envelope(
      wendril::model::MessageType::InlineText, signer.key_id(), "bench-b",
      wendril::model::to_value(wendril::model::InlineText{"text 0", std::nullopt}), std::nullopt);
  if (!envelope) fail("envelope", envelope.error().message());
  if (auto signed_ok = wendril::model::sign_envelope(signer, *envelope); !signed_ok)
    fail("envelope", signed_ok.error().message());
  const std::string bytes = wendril::model::write_envelope(*envelope);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// `count` texts, `in_flight` at once: each of `in_flight` threads (the
// calling one when 1) sends one text after the other, waiting for each.
void send_texts(Ends& e, int count, int in_flight) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto lane = [&] {
    auto& runtime = *e.sender()->runtime();
    for (int i = next++; i < count; i = next++)
      if (!runtime.block_on(wendril::host::send_inline_text(e.sender(), "bench-b", fmt::format("text {}", i))))
        ++failures;
  };
  if (in_flight == 1) {
    lane();
  } else {
    std::vector<std::thread> lanes;
    for (int k = 0; k < in_flight; ++k) lanes.emplace_back(lane);
    for (auto& t : lanes) t.join();
  }
  if (failures.load() != 0) fail("send", fmt::format("{} of {} texts failed", failures.load(), count));
}

// What one side's rounds took, at both ends.
struct Side {
  double seconds = 0;
  ProcessUse sender;
  ProcessUse receiver;
};

template <class Run>
void measure(Ends& e, Side& into, const Run& run) {
  const ProcessUse receiver_before = e.receiver_use();
  const ProcessUse sender_before = ProcessUse::now();
  const auto started = std::chrono::steady_clock::now();
  run();
  into.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  into.sender += ProcessUse::since(sender_before);
  into.receiver += e.receiver_use() - receiver_before;
}

// Our texts against `floor`'s posts, `in_flight` at once, in alternating
// rounds. With `loaded`, each round is followed by one of both under a busy
// loop on each of this process's cores (the receiver's too: it runs on the
// same), whose figures are reported beside the quiet ones as loaded_...
void against_floor(benchmark::State& state, Ends& e, bench_support::BareTlsClient& floor, bool loaded = false) {
  const int in_flight = static_cast<int>(floor.connections());
  const bool short_run = bench_support::short_mode();
  const int count = short_run ? 4 * in_flight : (in_flight == 1 ? 2000 : 12800);
  const int rounds = short_run ? 1 : 4;
  // Every connection of both opened before the first round.
  send_texts(e, in_flight, in_flight);
  floor.post_all(in_flight);
  Side ours, bare, ours_loaded, bare_loaded;
  std::size_t busy_cores = 0;
  auto round_of_both = [&](int r, Side& our_side, Side& floor_side) {
    // Alternating which goes first, so that neither always follows the other's leftovers.
    auto run_ours = [&] { measure(e, our_side, [&] { send_texts(e, count, in_flight); }); };
    auto run_floor = [&] { measure(e, floor_side, [&] { floor.post_all(count); }); };
    if (r % 2 == 0) {
      run_ours();
      run_floor();
    } else {
      run_floor();
      run_ours();
    }
  };
  for (auto _ : state)
    for (int r = 0; r < rounds; ++r) {
      round_of_both(r, ours, bare);
      if (loaded) {
        bench_support::BusyLoops busy;
        busy_cores = busy.cores();
        round_of_both(r + 1, ours_loaded, bare_loaded);
      }
    }
  const double texts = static_cast<double>(state.iterations()) * rounds * count;
  state.SetItemsProcessed(static_cast<std::int64_t>(texts));
  state.counters["per_s"] = texts / ours.seconds;
  state.counters["floor_per_s"] = texts / bare.seconds;
  state.counters["rate_ratio"] = bare.seconds / ours.seconds;
  auto per_text = [&](const char* name, double value) { state.counters[name] = value / texts; };
  per_text("cpu_us_per_text", ours.sender.cpu * 1e6);
  per_text("receiver_cpu_us_per_text", ours.receiver.cpu * 1e6);
  per_text("switches_per_text", ours.sender.switches);
  per_text("receiver_switches_per_text", ours.receiver.switches);
  per_text("voluntary_per_text", ours.sender.voluntary);
  per_text("receiver_voluntary_per_text", ours.receiver.voluntary);
  per_text("floor_cpu_us_per_text", bare.sender.cpu * 1e6);
  per_text("floor_receiver_cpu_us_per_text", bare.receiver.cpu * 1e6);
  per_text("floor_switches_per_text", bare.sender.switches);
  per_text("floor_receiver_switches_per_text", bare.receiver.switches);
  state.counters["cpu_ratio"] = (ours.sender.cpu + ours.receiver.cpu) / (bare.sender.cpu + bare.receiver.cpu);
  if (loaded) {
    state.counters["loaded_per_s"] = texts / ours_loaded.seconds;
    state.counters["loaded_floor_per_s"] = texts / bare_loaded.seconds;
    state.counters["loaded_rate_ratio"] = bare_loaded.seconds / ours_loaded.seconds;
    state.counters["loaded_busy_cores"] = static_cast<double>(busy_cores);
  }
}

void BM_TextEnds(benchmark::State& state) {
  Ends& e = ends(false);
  bench_support::BareTlsClient floor(e.floor_port, static_cast<int>(state.range(0)), e.floor_server_cert,
                                     e.floor_client, text_sized_body(*e.sender()));
  against_floor(state, e, floor);
}
BENCHMARK(BM_TextEnds)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TextLimit(benchmark::State& state) {
  Ends& e = ends(true);
  bench_support::BareTlsClient limit(e.floor_port, static_cast<int>(state.range(0)), e.floor_server_cert,
                                     e.floor_client, bench_support::text_message(e.sender()->envelope_signer(), "bench-b"),
                                     bench_support::limit_signed_body);
  against_floor(state, e, limit, true);
}
BENCHMARK(BM_TextLimit)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Under callgrind (valgrind --tool=callgrind --trace-children=yes): `count`
// hybrid texts one at a time, then as many of the limit's posts, each end's
// counts zeroed before and dumped after each ("sender ours", "receiver
// ours", "sender limit", "receiver limit"), after a warm-up of both; for
// instruction counts a text that a loaded machine does not move.
int callgrind_main(int count) {
  Ends& e = ends(true);
  bench_support::BareTlsClient limit(e.floor_port, 1, e.floor_server_cert, e.floor_client,
                                     bench_support::text_message(e.sender()->envelope_signer(), "bench-b"),
                                     bench_support::limit_signed_body);
  send_texts(e, 20, 1);
  limit.post_all(20);
  auto counted = [&](const char* name, const auto& run) {
    e.tell_receiver("zero");
    CALLGRIND_DUMP_STATS_AT("sender before");
    run();
    CALLGRIND_DUMP_STATS_AT((std::string("sender ") + name).c_str());
    e.tell_receiver(std::string("dump ") + name);
  };
  counted("ours", [&] { send_texts(e, count, 1); });
  counted("limit", [&] { limit.post_all(count); });
  std::error_code ignored;
  std::filesystem::remove_all(e.base, ignored);
  std::_Exit(0);  // the floor's threads run for the whole process
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--limit") return limit_main();
  if (argc == 3 && std::string(argv[1]) == "--callgrind") return callgrind_main(std::stoi(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "--receiver") return receiver_main(argv[2], std::string(argv[3]) == "hybrid");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
