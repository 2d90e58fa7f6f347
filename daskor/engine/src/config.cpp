/*
 * Builds one text from four configuration fields, labelled and separated by NUL bytes; an absent
 * local key id reads the same as an empty one.
 */
#include "daskor/engine/config.hpp"

namespace daskor::engine {

std::string config_fingerprint(const EngineConfig& config) {
  std::string out;
  out.reserve(config.dsn.size() + config.signing_key_id.size() + 32);
  out += "dsn=";
  out += config.dsn;
  out += '\0';
  out += "sk=";
  out += config.signing_key_id;
  out += '\0';
  out += "lk=";
  out += config.local_key_id.value_or("");
  out += '\0';
  out += "lpk=";
  out += config.local_pqc_key_id.value_or("");
  return out;
}

}  // namespace daskor::engine
