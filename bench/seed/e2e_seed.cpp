// Seeds an installation for the end-to-end benches: opens (or makes) its identity under the
// Secret Service on the session bus, as the program does, adds `conversations` contacts and
// writes `lines` chat lines to each through the chat history, half of them theirs.
//   e2e_seed <data folder> [lines per conversation = 1000] [conversations = 2]
// Prints one "contact <key>" line per contact.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/people/people.h"
#include "nq/identity.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/chat/store/chat_store.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_seed <data folder> [lines] [conversations]\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const long lines = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  const long conversations = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 2;
  auto session = quindrel_desktop::people::open_job(data, quindrel_desktop::people::keystore_sealer());
  if (!session) {
    std::fprintf(stderr, "e2e_seed: %s\n", session.error().detail.c_str());
    return 1;
  }
  auto history = quindrel::chat::history::History::open(data / quindrel::chat::store::kFileName);
  if (!history) {
    std::fprintf(stderr, "e2e_seed: %s\n", history.error().detail.c_str());
    return 1;
  }
  const int64_t start_ms = quindrel::chat::line::wall_ms() - lines * 60'000;
  for (long c = 0; c < conversations; ++c) {
    auto peer = nq::identity::Identity::generate();
    if (!peer) return 1;
    auto contact = (*session)->add_contact(peer->fingerprint().hex(), "Peer " + std::to_string(c + 1));
    if (!contact) {
      std::fprintf(stderr, "e2e_seed: the contact was refused\n");
      return 1;
    }
    for (long n = 0; n < lines; ++n) {
      char id[17];
      std::snprintf(id, sizeof id, "%016llx",
                    static_cast<unsigned long long>((uint64_t(c) << 32) | uint64_t(n)));
      quindrel::chat::line::ChatLine l(id, n % 2 == 0,
                                       "line " + std::to_string(n) + " of a conversation about the week", 0);
      l.at_ms = start_ms + n * 60'000;
      l.at_us = l.at_ms * 1000;
      if (auto r = history->record(contact->key, std::move(l), false); !r) {
        std::fprintf(stderr, "e2e_seed: %s\n", r.error().detail.c_str());
        return 1;
      }
    }
    std::printf("contact %s\n", contact->key.c_str());
  }
  return 0;
}
