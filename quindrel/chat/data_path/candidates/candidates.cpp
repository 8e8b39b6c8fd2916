/*
 * Chooses the STUN servers and the ICE candidates for a data path offer. Candidates are sorted by
 * the type that type_of reads from their text, cut to a maximum count, and then dropped from the
 * end until the encoded offer fits one line.
 */
#include "quindrel/chat/data_path/candidates/candidates.h"

#include "quindrel/chat/attachment/values.h"
#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::chat::data_path {
namespace env = envelope;

namespace {

// Runs of whitespace count as one separator, so no token is empty. The views point into line,
// which must outlive them.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                               line[i] == '\n' || line[i] == '\f' || line[i] == '\v'))
      ++i;
    const size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                                line[i] == '\n' || line[i] == '\f' || line[i] == '\v'))
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string offer_line(std::string_view id, std::string_view ufrag, std::string_view password,
                       const std::vector<std::string>& candidates) {
  return env::ChatEnvelope(
             env::DataOffer{std::string(id), std::string(ufrag), std::string(password), candidates})
      .encode();
}

}  // namespace

std::vector<std::string> stun_servers(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const auto& uri : configured) {
    // Without a colon, find returns npos and the whole text is taken as the scheme. "STUN:host"
    // gives "stun" and is kept as written.
    const std::string scheme = lowered(std::string_view(uri).substr(0, uri.find(':')));
    if (scheme == "stun" || scheme == "stuns") out.push_back(uri);
  }
  // Also reached when servers were configured but none had a STUN scheme.
  if (out.empty())
    for (auto s : attachment::kBuiltInStunServers) out.emplace_back(s);
  return out;
}

std::string type_of(std::string_view candidate) {
  const auto t = tokens(candidate);
  // The token after the first "typ" is the type: "typ srflx raddr" gives "srflx", and "typ" at the
  // end gives an empty text, which no filter keeps.
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] == "typ") return i + 1 < t.size() ? std::string(t[i + 1]) : std::string();
  return {};
}

bool keeps_candidate(std::string_view candidate) {
  const std::string t = type_of(candidate);
  return t == "host" || t == "srflx" || t == "prflx";
}

std::vector<std::string> offerable(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  // One pass per type puts host candidates first, so the count limit cuts prflx before the others.
  // Order within a type is kept.
  for (const char* type : {"host", "srflx", "prflx"})
    for (const auto& c : candidates)
      if (out.size() < kMostCandidates && type_of(c) == type) out.push_back(c);
  return out;
}

std::vector<std::string> fit_offer(std::vector<std::string> candidates, std::string_view ufrag,
                                   std::string_view password) {
  // Only the length of the id matters for measuring the line.
  const std::string id(kTestIdLength, '0');
  // An empty or single-entry list comes back unchanged.
  while (candidates.size() > 1 &&
         offer_line(id, ufrag, password, candidates).size() > kMostLineBytes)
    candidates.pop_back();
  return candidates;
}

}  // namespace quindrel::chat::data_path
