// The bytes are a database file from outside: open it as the chat database and read every
// kind of row back. Failures are fine; crashes, hangs and unbounded reads are not.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>

#include "quindrel/chat/store/chat_store.h"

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

  (void)store->load_all();
  (void)store->load_heads();
  (void)store->load_calls();
  (void)store->load_unread();
  (void)store->load_timers();
  (void)store->all_ids();
  (void)store->next_expiry();
  (void)store->unsent_mine();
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
