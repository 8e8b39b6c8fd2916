// Errors of the chat database. Code decides on `kind`; `detail` is for the log and the page.
#pragma once

#include <expected>
#include <string>

namespace quindrel::chat::store {

enum class Failure {
  CannotOpen,    // the file or its folder cannot be opened or created
  NotADatabase,  // the file is not an SQLite database, or it is damaged
  Locked,        // another program holds the database
  ReadOnly,      // the file cannot be written
  Io,            // reading or writing the file failed, or the disk is full
  TooLarge,      // a value is larger than the store accepts
  WrongType,     // a column holds a value of another type than its field
  Statement,     // any other failure of a statement (a schema clash, a constraint)
};

struct Error {
  Failure kind;
  std::string detail;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quindrel::chat::store
