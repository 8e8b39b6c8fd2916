// Reporting a person: the mail to the report desk, prepared for the user's mail program.
#pragma once

#include <string>
#include <string_view>

namespace quindrel_desktop::people {

// The desk that receives abuse reports. A placeholder under a reserved domain until the
// operator names the real desk.
inline constexpr std::string_view kReportAddress = "report@quindrel.invalid";

// Every byte of the UTF-8 text kept when it is an ASCII letter, digit, "-", ".", "_" or "~",
// every other byte written as "%" and two upper-case hex digits.
std::string abuse_mailto(std::string_view text);

// "mailto:<desk>?subject=<Report: code>&body=<code, two line feeds>", both encoded; the
// subject in the current language. Any thread.
std::string report_mail(std::string_view code);

}  // namespace quindrel_desktop::people
