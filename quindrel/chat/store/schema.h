// The chat database's schema: the statements of a new file and the upgrade of an older one.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/chat/store/connection.h"

namespace quindrel::chat::store {

// The columns every file's `messages` has had from the start.
const std::set<std::string>& base_columns();

// The statements of a new file, in execution order.
std::vector<Sql> create();

// Given the columns `messages` has now, the statements that bring the file up to date.
std::vector<Sql> ensure(const std::set<std::string>& columns);

// The column names of `table` (the table name is a bound parameter).
Result<std::set<std::string>> columns_of(Connection& connection, std::string_view table);

// Makes or upgrades the schema inside one transaction; on failure it is rolled back, so the
// file is left as it was.
Result<void> prepare_schema(Connection& connection);

}  // namespace quindrel::chat::store
