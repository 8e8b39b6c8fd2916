/*
 * Builds a mailto link that carries a code in its subject and body, both percent-encoded so that
 * their characters cannot end a field early.
 */
#include "app/people/report/report.h"

#include "app/words/words.h"

namespace quindrel_desktop::people {

std::string abuse_mailto(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Unsigned, since a negative char would index outside kHex. A newline, byte 10, becomes %0A; é
    // in UTF-8 becomes %C3%A9.
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string report_mail(std::string_view code) {
  const std::string subject = words::t("report_email_subject", code);
  const std::string body = std::string(code) + "\n\n";
  return "mailto:" + std::string(kReportAddress) + "?subject=" + abuse_mailto(subject) +
         "&body=" + abuse_mailto(body);
}

}  // namespace quindrel_desktop::people
