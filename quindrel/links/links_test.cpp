/*
 * Runs link_in over a table of argument lists and compares the result with each row's expectation.
 */
#include "quindrel/links/links.h"

#include <gtest/gtest.h>

using quindrel::links::link_in;

TEST(LinkIn, FindsTheFirstLinkAfterTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  // The first row holds a link only as the program path, and the last has no arguments at all.
  const std::vector<Case> cases = {
      {{"nq://program"}, std::nullopt},
      {{"app", "--flag", " \"nq://abc\" "}, "nq://abc"},
      {{"app", "\" nq://abc \""}, std::nullopt},  // spaces inside the quotes stay
      {{"app", "NQ://AbC"}, "NQ://AbC"},
      {{"app", "nq:/"}, std::nullopt},
      {{"app", "nq://"}, "nq://"},
      {{"app", "x", "nq://one", "nq://two"}, "nq://one"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_in(c.args), c.want) << c.args.size();
}
