// Helpers the chat tests share: fixture files, raw bytes, a direct SQLite handle for
// writing rows the store itself would never write.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quindrel/chat/line/chat_line.h"

namespace quindrel::chat::testing {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(NQ_SOURCE_DIR) / "quindrel/chat/store/testdata" / name;
}

inline std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs SQL on the file through a connection of its own, outside the store.
inline void raw_exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// The standard output of a command.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline line::ChatLine text_line(const std::string& id, bool mine, int64_t at_us,
                                const std::string& text = "x") {
  line::ChatLine l(id, mine, text, at_us / 1000);
  l.at_us = at_us;
  return l;
}

}  // namespace quindrel::chat::testing
