// What a mesh node reads from its interfaces and files: Telvane packets,
// MessagePack (the core's subset with its resource advertisements, and the
// storage's full values), KISS streams from serial radios, and frames with
// interface access codes. The first byte picks the reader ('a' packet, 'b'
// MessagePack, 'c' KISS, 'd' access code); the rest is the input.
//
// Properties: a packet that unpacks packs back to the same bytes, and its
// hash ignores hops and the header flags a forwarder changes; the core's
// MessagePack skip, raw read and scalar readers agree with the full reader
// on every value both accept, an advertisement or value that reads writes
// back to one that reads the same; a KISS stream decodes to the same frames
// whatever pieces it arrives in, no frame exceeds the decoder's limit, and
// every frame framed again decodes to itself; an access-coded frame is what
// apply() makes of what verify() returns, and apply() then verify() gives
// the packet back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "support.hpp"
#include "telvane_core/ifac/ifac_config.hpp"
#include "telvane_core/loranode/kiss.hpp"
#include "telvane_core/packet/packet.hpp"
#include "telvane_core/resource/advertisement.hpp"
#include "telvane_core/resource/msgpack.hpp"
#include "telvane_std/msgpack/value.hpp"

namespace {

using Input = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

std::string hex(Input bytes) { return common::hex_encode(bytes); }

void check_packet(Input raw) {
  using telvane_core::packet::Packet;
  auto packet = Packet::unpack(raw);
  if (!packet) return;
  Bytes out(raw.size() + 3);
  auto written = packet->pack_into(out);
  if (!written) fuzz::fail("unpacked packet does not pack", hex(raw));
  out.resize(*written);
  fuzz::require(out == Bytes(raw.begin(), raw.end()), "packet packs to other bytes", hex(raw) + "\n" + hex(out));

  // A forwarder changes hops and may set bit 7 (access code) or bit 5; the
  // packet keeps its identity.
  Bytes forwarded = out;
  forwarded[1] = static_cast<std::uint8_t>(forwarded[1] + 1);
  forwarded[0] ^= 0xA0;
  fuzz::require(Packet::hash(forwarded) == Packet::hash(raw), "packet hash depends on hops or flags", hex(raw));
}

void check_core_msgpack(Input input) {
  namespace core = telvane_core::resource::msgpack;
  namespace full = telvane_std::msgpack;
  const auto value = full::decode(input);

  core::MsgpackCursor skipped;
  if (core::skip_value(input, skipped)) {
    fuzz::require(skipped.position <= input.size(), "skip went past the input", hex(input));
    core::MsgpackCursor raw_cursor;
    const auto raw = core::read_raw_value(input, raw_cursor);
    fuzz::require(raw.has_value() && raw->size() == skipped.position && raw_cursor.position == skipped.position,
                  "raw value and skip disagree", hex(input));
    if (value) {
      fuzz::require(value->consumed == skipped.position, "core and full reader take different lengths", hex(input));
    } else {
      fuzz::require(value.error().kind() == full::MsgpackErrorKind::TooDeep,
                    "full reader refuses what the core skips: " + value.error().message(), hex(input));
    }
  }

  core::MsgpackCursor cursor;
  if (const auto n = core::read_uint(input, cursor)) {
    const auto* u = value ? value->value.get_if<std::uint64_t>() : nullptr;
    fuzz::require(u != nullptr && *u == *n, "core reads an unsigned the full reader does not", hex(input));
  }
  cursor = {};
  if (const auto bin = core::read_bin(input, cursor)) {
    const auto* b = value ? value->value.get_if<full::Binary>() : nullptr;
    fuzz::require(b != nullptr && b->bytes == Bytes(bin->begin(), bin->end()),
                  "core reads a bin the full reader does not", hex(input));
  }

  if (auto advertisement = telvane_core::resource::ResourceAdvertisement::unpack(input)) {
    const Bytes packed = advertisement->pack();
    auto again = telvane_core::resource::ResourceAdvertisement::unpack(packed);
    fuzz::require(again.has_value() && *again == *advertisement, "advertisement does not read back", hex(input));
  }

  if (value) {
    // Values compare by their encodings, which keeps NaN equal to itself.
    const Bytes written = full::encode(value->value);
    auto again = full::decode(written);
    if (!again) fuzz::fail("written value does not read back: " + again.error().message(), hex(written));
    fuzz::require(again->consumed == written.size(), "written value reads back shorter", hex(written));
    fuzz::require(full::encode(again->value) == written, "value written twice gives two encodings", hex(written));
    fuzz::require(written.size() <= value->consumed, "smallest encoding is longer than the input's", hex(input));
  }
}

void check_kiss(Input stream) {
  using namespace telvane_core::loranode;
  constexpr std::size_t kMaxFrame = 64;
  KissDecoder whole(kMaxFrame);
  const auto frames = whole.feed(stream);

  const std::size_t split = stream.empty() ? 0 : stream[0] % (stream.size() + 1);
  KissDecoder pieces(kMaxFrame);
  auto in_pieces = pieces.feed(stream.first(split));
  const auto rest = pieces.feed(stream.subspan(split));
  in_pieces.insert(in_pieces.end(), rest.begin(), rest.end());
  fuzz::require(in_pieces == frames, "KISS frames depend on how the stream is cut", hex(stream));

  for (const KissFrame& frame : frames) {
    fuzz::require(frame.data.size() <= kMaxFrame, "KISS frame beyond the decoder's limit", hex(stream));
    KissDecoder again(kMaxFrame);
    const auto reframed = again.feed(kiss_command(frame.command, frame.data));
    fuzz::require(reframed.size() == 1 && reframed[0] == frame, "KISS frame does not survive framing", hex(stream));
  }
}

void check_ifac(Input input) {
  using telvane_core::ifac::IfacConfig;
  static const IfacConfig ifac = [] {
    const std::string name = "fuzz-net";
    const std::string pass = "fuzz-pass";
    auto made = IfacConfig::create(Input(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
                                   Input(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()), 8);
    if (!made) fuzz::fail("fixed access code settings refused");
    return *made;
  }();

  if (auto packet = ifac.verify(input)) {
    auto coded = ifac.apply(*packet);
    fuzz::require(coded && *coded == Bytes(input.begin(), input.end()), "verified frame is not what apply makes",
                  hex(input));
  }
  if (input.size() < 2) return;
  auto coded = ifac.apply(input);
  if (!coded) fuzz::fail("apply refuses a packet of two bytes or more", hex(input));
  auto back = ifac.verify(*coded);
  Bytes expected(input.begin(), input.end());
  expected[0] &= 0x7F;
  fuzz::require(back && *back == expected, "applied code does not verify back", hex(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Input input(data + 1, size - 1);
  switch (static_cast<std::uint8_t>(data[0] - 'a') % 4) {
    case 0: check_packet(input); break;
    case 1: check_core_msgpack(input); break;
    case 2: check_kiss(input); break;
    default: check_ifac(input); break;
  }
  return 0;
}
