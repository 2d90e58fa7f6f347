/*
 * Splits URI references into views of their five parts and builds new strings from chosen parts.
 * resolve_uri parses both texts, decides for each part whether the reference or the base supplies
 * it, removes dot segments where the reference brings a path, and hands the result to compose.
 * Nothing here checks characters or reports an error: any text parses into some set of parts. The
 * views point into the caller's text, so they are used only within the call, and no state is kept.
 */
#include "json_schema/uri.hpp"

#include "common/encoding.hpp"

#include <optional>

namespace common::json_schema::detail {

namespace {

// An absent part differs from an empty one: "a?" has an empty query and "a" has none, and compose
// writes the "?" back only for the first.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Parts parse(std::string_view s) {
  Parts p;
  // The order of the cuts matters: the fragment goes first because it may contain "?", ":" and
  // "/", and the query next for the same reason. In "a#b?c" there is no query.
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (const auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    // A slash is no scheme character, so the colon in "a/b:c" stays part of the path.
    for (std::size_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(s[i], i == 0);
    if (ok) {
      p.scheme = s.substr(0, colon);
      s = s.substr(colon + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    const auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  p.path = s;
  return p;
}

std::string remove_dot_segments(std::string_view path) {
  std::string in(path);
  std::string out;
  auto drop_last_segment = [&out] {
    const auto last = out.rfind('/');
    out.erase(last == std::string::npos ? 0 : last);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Moves one segment with its leading slash to out; the search skips that slash, or nothing
      // would move and the loop would not end. For "/b/c/../g" it moves "/b" and "/c", then "/../"
      // drops "/c", which leaves "/b/g".
      const auto next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

std::string merge(const Parts& base, std::string_view ref_path) {
  std::string out;
  if (base.authority && base.path.empty()) {
    out.push_back('/');
  } else if (const auto slash = base.path.rfind('/'); slash != std::string_view::npos) {
    out.append(base.path, 0, slash + 1);
  }
  out.append(ref_path);
  return out;
}

std::string compose(const std::optional<std::string_view>& scheme, const std::optional<std::string_view>& authority,
                    std::string_view path, const std::optional<std::string_view>& query,
                    const std::optional<std::string_view>& fragment) {
  std::string out;
  if (scheme) {
    out.append(*scheme);
    out.push_back(':');
  }
  if (authority) {
    out.append("//");
    out.append(*authority);
  }
  out.append(path);
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view reference) {
  const Parts r = parse(reference);
  const Parts b = parse(base_text);
  std::string path;
  if (r.scheme) {
    path = remove_dot_segments(r.path);
    return compose(r.scheme, r.authority, path, r.query, r.fragment);
  }
  if (r.authority) {
    path = remove_dot_segments(r.path);
    return compose(b.scheme, r.authority, path, r.query, r.fragment);
  }
  // A reference such as "#x" keeps the base path and, unless it has its own query, the base query.
  // The base fragment is never carried over.
  if (r.path.empty()) {
    return compose(b.scheme, b.authority, b.path, r.query ? r.query : b.query, r.fragment);
  }
  if (r.path[0] == '/') {
    path = remove_dot_segments(r.path);
  } else {
    path = remove_dot_segments(merge(b, r.path));
  }
  return compose(b.scheme, b.authority, path, r.query, r.fragment);
}

SplitUri split_fragment(std::string_view uri) {
  SplitUri out;
  const auto hash = uri.find('#');
  // Without a "#", hash is npos and substr takes the whole text.
  out.resource = std::string(uri.substr(0, hash));
  if (hash != std::string_view::npos) {
    out.has_fragment = true;
    out.fragment = common::percent_decode(uri.substr(hash + 1));
  }
  return out;
}

std::string normalize_uri(std::string_view uri) {
  if (!uri.empty() && uri.back() == '#') uri.remove_suffix(1);
  return std::string(uri);
}

}  // namespace common::json_schema::detail
