#include "telvane_core/resource/advertisement.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "crypto/sha.hpp"
#include "telvane_core/resource/msgpack.hpp"

namespace telvane_core::resource {

namespace {

namespace mp = msgpack;

void write_key(std::vector<std::uint8_t>& out, char key) {
  out.push_back(0xA1);
  out.push_back(static_cast<std::uint8_t>(key));
}

void write_fixed_bin(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.push_back(0xC4);
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A map key: fixstr, str 8 or str 16.
std::optional<std::span<const std::uint8_t>> read_key(mp::Input input, mp::MsgpackCursor& cursor) {
  if (cursor.position >= input.size()) return std::nullopt;
  const std::uint8_t marker = input[cursor.position++];
  std::size_t length = 0;
  if (marker >= 0xA0 && marker <= 0xBF) {
    length = marker & 0x1Fu;
  } else if (marker == 0xD9) {
    if (cursor.position >= input.size()) return std::nullopt;
    length = input[cursor.position++];
  } else if (marker == 0xDA) {
    auto n = mp::read_u16_be(input, cursor);
    if (!n) return std::nullopt;
    length = *n;
  } else {
    return std::nullopt;
  }
  if (length > input.size() - cursor.position) return std::nullopt;
  auto key = input.subspan(cursor.position, length);
  cursor.position += length;
  return key;
}

template <std::size_t N>
bool read_exact_bin(mp::Input input, mp::MsgpackCursor& cursor, std::array<std::uint8_t, N>& out) {
  auto bin = mp::read_bin(input, cursor);
  if (!bin || bin->size() != N) return false;
  std::copy(bin->begin(), bin->end(), out.begin());
  return true;
}

constexpr std::string_view kAdvertisementKeys = "tdnhroilqfm";

}  // namespace

std::uint8_t ResourceFlags::to_byte() const {
  return static_cast<std::uint8_t>(encrypted | compressed << 1 | split << 2 | is_request << 3 | is_response << 4 |
                                   has_metadata << 5);
}

ResourceFlags ResourceFlags::from_bits(std::uint64_t bits) {
  return ResourceFlags{(bits & 1) != 0, (bits & 2) != 0,  (bits & 4) != 0,
                       (bits & 8) != 0, (bits & 16) != 0, (bits & 32) != 0};
}

std::vector<std::uint8_t> ResourceAdvertisement::pack() const {
  std::vector<std::uint8_t> out;
  out.reserve(hashmap.size() + 134);
  out.push_back(0x8B);
  write_key(out, 't');
  mp::write_uint(out, transfer_size);
  write_key(out, 'd');
  mp::write_uint(out, data_size);
  write_key(out, 'n');
  mp::write_uint(out, parts);
  write_key(out, 'h');
  write_fixed_bin(out, resource_hash);
  write_key(out, 'r');
  write_fixed_bin(out, random_hash);
  write_key(out, 'o');
  write_fixed_bin(out, plain_hash);
  write_key(out, 'i');
  mp::write_uint(out, segment_index);
  write_key(out, 'l');
  mp::write_uint(out, total_segments);
  write_key(out, 'q');
  if (request_id)
    mp::write_bin(out, *request_id);
  else
    mp::write_nil(out);
  write_key(out, 'f');
  mp::write_uint(out, flags.to_byte());
  write_key(out, 'm');
  mp::write_bin(out, hashmap);
  return out;
}

std::optional<ResourceAdvertisement> ResourceAdvertisement::unpack(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] < 0x81 || bytes[0] > 0x8F) return std::nullopt;
  const std::size_t entries = bytes[0] & 0x0Fu;
  mp::MsgpackCursor cursor{1};
  ResourceAdvertisement ad;
  std::uint32_t seen = 0;  // one bit per letter of kAdvertisementKeys
  // Counts keep their low bits, as the wire's 32-bit fields do.
  auto read_uint_into = [&](auto& field) {
    auto v = mp::read_uint(bytes, cursor);
    if (v) field = static_cast<std::remove_reference_t<decltype(field)>>(*v);
    return v.has_value();
  };
  for (std::size_t e = 0; e < entries; ++e) {
    auto key = read_key(bytes, cursor);
    if (!key) return std::nullopt;
    const std::size_t letter =
        key->size() == 1 ? kAdvertisementKeys.find(static_cast<char>((*key)[0])) : std::string_view::npos;
    if (letter == std::string_view::npos) {
      if (!mp::skip_value(bytes, cursor)) return std::nullopt;
      continue;
    }
    bool ok = true;
    switch (kAdvertisementKeys[letter]) {
      case 't': ok = read_uint_into(ad.transfer_size); break;
      case 'd': ok = read_uint_into(ad.data_size); break;
      case 'n': ok = read_uint_into(ad.parts); break;
      case 'i': ok = read_uint_into(ad.segment_index); break;
      case 'l': ok = read_uint_into(ad.total_segments); break;
      case 'f': {
        std::uint64_t bits = 0;
        ok = read_uint_into(bits);
        ad.flags = ResourceFlags::from_bits(bits);
        break;
      }
      case 'h': ok = read_exact_bin(bytes, cursor, ad.resource_hash); break;
      case 'o': ok = read_exact_bin(bytes, cursor, ad.plain_hash); break;
      case 'r': ok = read_exact_bin(bytes, cursor, ad.random_hash); break;
      case 'q': {
        if (cursor.position < bytes.size() && bytes[cursor.position] == 0xC0) {
          ++cursor.position;
          ad.request_id.reset();
        } else {
          auto bin = mp::read_bin(bytes, cursor);
          ok = bin.has_value();
          if (ok) ad.request_id.emplace(bin->begin(), bin->end());
        }
        break;
      }
      case 'm': {
        auto bin = mp::read_bin(bytes, cursor);
        ok = bin.has_value();
        if (ok) ad.hashmap.assign(bin->begin(), bin->end());
        break;
      }
      default: break;
    }
    if (!ok) return std::nullopt;
    seen |= 1u << letter;
  }
  if (seen != (1u << kAdvertisementKeys.size()) - 1) return std::nullopt;
  return ad;
}

MapHash map_hash(std::span<const std::uint8_t> part, const MapHash& random_hash) {
  // Every part of a resource is hashed on its own: one hasher per thread,
  // which finish() leaves empty, spares a digest context per part.
  thread_local crypto::Sha256 hasher;
  const auto digest = hasher.update(part).update(random_hash).finish();
  MapHash out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::vector<std::uint8_t> PartRequest::pack() const {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 4 + 32 + 4 * requested.size());
  if (last_map_hash) {
    out.push_back(kHashmapExhausted);
    out.insert(out.end(), last_map_hash->begin(), last_map_hash->end());
  } else {
    out.push_back(0x00);
  }
  out.insert(out.end(), resource_hash.begin(), resource_hash.end());
  for (const auto& h : requested) out.insert(out.end(), h.begin(), h.end());
  return out;
}

std::optional<PartRequest> PartRequest::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  PartRequest request;
  std::size_t offset = 1;
  if (bytes[0] == kHashmapExhausted) {
    if (bytes.size() < 1 + 4 + 32) return std::nullopt;
    MapHash last;
    std::copy_n(bytes.begin() + 1, 4, last.begin());
    request.last_map_hash = last;
    offset = 5;
  } else if (bytes.size() < 1 + 32) {
    return std::nullopt;
  }
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), 32, request.resource_hash.begin());
  offset += 32;
  const std::size_t count = (bytes.size() - offset) / 4;
  request.requested.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4 * i), 4, request.requested[i].begin());
  return request;
}

std::vector<std::uint8_t> HashmapUpdate::pack() const {
  std::vector<std::uint8_t> out;
  out.reserve(32 + 1 + 9 + 5 + hashes.size());
  out.insert(out.end(), resource_hash.begin(), resource_hash.end());
  mp::write_array_header(out, 2);
  mp::write_uint(out, segment);
  mp::write_bin(out, hashes);
  return out;
}

std::optional<HashmapUpdate> HashmapUpdate::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 33 || bytes[32] != 0x92) return std::nullopt;
  HashmapUpdate update;
  std::copy_n(bytes.begin(), 32, update.resource_hash.begin());
  mp::MsgpackCursor cursor{33};
  auto segment = mp::read_uint(bytes, cursor);
  if (!segment) return std::nullopt;
  auto hashes = mp::read_bin(bytes, cursor);
  if (!hashes) return std::nullopt;
  update.segment = *segment;
  update.hashes = *hashes;
  return update;
}

std::array<std::uint8_t, kResourceProofSize> make_resource_proof(crypto::Sha256 plain_state,
                                                                 const ResourceHash& resource_hash) {
  const auto digest = plain_state.update(resource_hash).finish();
  std::array<std::uint8_t, kResourceProofSize> proof;
  std::copy(resource_hash.begin(), resource_hash.end(), proof.begin());
  std::copy(digest.begin(), digest.end(), proof.begin() + 32);
  return proof;
}

}  // namespace telvane_core::resource
