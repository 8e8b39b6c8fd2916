// The bytes are a database file from outside: open it as the chat database and read every
// kind of row back. Failures are fine; crashes, hangs and unbounded reads are not. Every line
// that reads must also write back unchanged, so nothing read can be lost on its next save.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>

#include "quindrel/chat/store/chat_store.h"
#include "tests/support/fuzz_check.h"

using quindrel::chat::store::ChatStore;
using quindrel::chat::store::Connection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto c = Connection::open_memory();
  if (!c) return 0;
  auto* image = static_cast<unsigned char*>(sqlite3_malloc64(size ? size : 1));
  if (!image) return 0;
  if (size) std::memcpy(image, data, size);
  if (sqlite3_deserialize(c->raw(), "main", image, static_cast<sqlite3_int64>(size),
                          static_cast<sqlite3_int64>(size),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
      SQLITE_OK)
    return 0;
  auto store = ChatStore::prepare(std::move(*c));
  if (!store) return 0;

  if (auto all = store->load_all(); all && !all->empty()) {
    auto copy = ChatStore::in_memory();
    NQ_FUZZ_CHECK(copy.has_value());
    size_t n = 0;
    for (const auto& [thread, l] : *all) {
      if (++n > 64) break;
      NQ_FUZZ_CHECK(copy->upsert(thread, l).has_value());
      auto back = copy->load_message(l.id);
      NQ_FUZZ_CHECK(back.has_value() && back->has_value());
      auto expect = l;
      if (expect.at_us == 0) expect.at_us = (*back)->line.at_us;  // stamped on write
      NQ_FUZZ_CHECK((*back)->thread == thread && (*back)->line == expect);
    }
  }
  (void)store->load_heads();
  (void)store->load_calls();
  (void)store->load_unread();
  (void)store->load_timers();
  (void)store->all_ids();
  (void)store->next_expiry();
  (void)store->unsent_mine();
  if (auto first = store->unsent_mine_after(std::nullopt, 2); first && !first->empty())
    (void)store->unsent_mine_after(
        std::pair{first->back().line.at_us, first->back().line.id}, 2);
  (void)store->unfinished_transfers_mine();
  if (auto threads = store->strings("SELECT DISTINCT thread FROM messages LIMIT 4", {})) {
    for (const auto& t : *threads) {
      (void)store->load_latest(t, 100);
      (void)store->oldest_beyond(t, 2);
      (void)store->unreceipted_theirs(t);
      (void)store->timer(t);
    }
  }
  // Not the history's sweep: it would delete whatever files the rows name.
  (void)store->expired(int64_t{1} << 50);
  return 0;
}
