/*
 * Checks the percent-encoding of report text, then the whole mail link built from it with the
 * English words loaded.
 */
#include "app/people/report/report.h"

#include <gtest/gtest.h>

#include "app/words/words.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::people {
namespace {

TEST(ReportMailto, KeepsUnreservedBytesAndEncodesEveryOther) {
  struct Case {
    std::string_view in, want;
  };
  // The last row gives its length, since a NUL byte would otherwise end the literal: three bytes
  // in, nine characters out.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" \n:+", "%20%0A%3A%2B"},
      {"é", "%C3%A9"},
      {"%&=?/#", "%25%26%3D%3F%2F%23"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(abuse_mailto(c.in), c.want) << c.in;
}

TEST(ReportMailto, TheMailNamesTheCodeInSubjectAndBody) {
  nq::testing::TempDir dir;
  // The subject's word depends on the current language, so English is started before a link is
  // built.
  words::start(dir.path(), "en");
  EXPECT_EQ(report_mail("ABCD-EFGH"),
            "mailto:" + std::string(kReportAddress) +
                "?subject=Report%3A%20ABCD-EFGH&body=ABCD-EFGH%0A%0A");
  EXPECT_EQ(report_mail("é"),
            "mailto:" + std::string(kReportAddress) + "?subject=Report%3A%20%C3%A9&body=%C3%A9%0A%0A");
}

}  // namespace
}  // namespace quindrel_desktop::people
